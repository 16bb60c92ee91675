'use strict';
// Helpers for the capture-screen tests: a page with fake data files and a recording canvas, and a
// capture driven through the fake bridge.
//
//   const page = await capturePage({ files, width, storage, answers });
//   await startRunning(page, { location: 'Hilton SFO' });   // Start clicked, host accepted, strip laid out
//   await status(page, { icmp_rtt_ms: 20 });                // one "status" capture-event
//   page.canvas.ops                                          // recorded 2D drawing calls

const { loadPage } = require('./harness');

const plain = (v) => JSON.parse(JSON.stringify(v));

function iso(ms) {
  return new Date(ms).toISOString();
}

// files: { 'data/name.json': body }; a body { __status: 500 } answers that status, { __text: '...' }
// answers that raw text (which may not parse); a file not listed answers 404.
function installFakeFetch(page, files = {}) {
  const requested = [];
  page.window.fetch = async (url) => {
    requested.push(String(url));
    const entry = Object.prototype.hasOwnProperty.call(files, url) ? files[url] : { __status: 404 };
    const status = entry && entry.__status ? entry.__status : 200;
    const text = entry && typeof entry.__text === 'string' ? entry.__text : JSON.stringify(entry);
    return { ok: status >= 200 && status < 300, status, json: async () => JSON.parse(text) };
  };
  return requested;
}

// A 2D context that records what is drawn: one entry per fill or stroke with the current style.
function installFakeCanvas(page) {
  const canvas = { ops: [], clears: 0 };
  const ctx = {
    globalAlpha: 1, fillStyle: '', strokeStyle: '', lineWidth: 1,
    clearRect() { canvas.clears++; canvas.ops = []; },
    beginPath() {}, moveTo() {}, lineTo() {}, closePath() {},
    fill() { canvas.ops.push({ op: 'fill', color: ctx.fillStyle, alpha: ctx.globalAlpha }); },
    stroke() { canvas.ops.push({ op: 'stroke', color: ctx.strokeStyle, width: ctx.lineWidth }); },
  };
  page.window.HTMLCanvasElement.prototype.getContext = () => ctx;
  page.canvas = canvas;
  return canvas;
}

function setStripWidth(page, width) {
  const wrap = page.$('honeycomb-wrap');
  if (wrap) Object.defineProperty(wrap, 'clientWidth', { configurable: true, get: () => width });
}

async function capturePage({ files = {}, width = 700, storage, answers, now } = {}) {
  const page = await loadPage({ start: false, storage, answers, now });
  page.requested = installFakeFetch(page, files);
  installFakeCanvas(page);
  setStripWidth(page, width);
  await page.start();
  await page.tick(10);
  return page;
}

async function startRunning(page, { location = 'Hilton SFO' } = {}) {
  page.$('input-location').value = location;
  page.click('start-btn');
  // The running screen's strip, trivia line and chips come a frame each after it is shown.
  await page.tick(60);
}

async function capEvent(page, payload) {
  await page.bridge.emit('capture-event', payload);
}

async function status(page, fields = {}) {
  await capEvent(page, { event: 'status', ...fields });
}

module.exports = { plain, iso, installFakeFetch, installFakeCanvas, setStripWidth, capturePage, startRunning, capEvent, status };
