'use strict';
// Helpers for the celebration and rating tests: a started page with a recording confetti canvas, a
// capture put into page state, and the celebration entered the way a capture's end enters it.
//
//   const page = await celebrationPage({ answers });
//   celebCapture(page, { latency: 30, id: 'ag-1', ... });
//   await enterCelebration(page);        // showScreen('celebration') and its first frame: t = 0
//   page.shapes()                        // shapes drawn on the confetti canvas since its last clear

const { loadPage } = require('./harness');
const { series, pings } = require('./fixtures');

function installConfettiCanvas(page) {
  const frames = [];
  let current = null;
  const ctx = {
    globalAlpha: 1,
    fillStyle: '',
    clearRect() { current = []; frames.push(current); },
    save() {}, restore() {}, translate() {}, rotate() {}, beginPath() {}, arc() {},
    fill() { if (current) current.push({ shape: 'circle', color: ctx.fillStyle, alpha: ctx.globalAlpha }); },
    fillRect() { if (current) current.push({ shape: 'rect', color: ctx.fillStyle, alpha: ctx.globalAlpha }); },
  };
  page.window.HTMLCanvasElement.prototype.getContext = () => ctx;
  page.confettiFrames = frames;
  page.shapes = () => (frames.length ? frames[frames.length - 1] : []);
}

async function celebrationPage(options = {}) {
  const page = await loadPage({ start: false, ...options });
  installConfettiCanvas(page);
  await page.start();
  await page.tick(10);
  return page;
}

// latency: ms of 20 internet pings (none when null); lost: lost pings beside them; dl/ul: lists of rates.
function celebCapture(page, {
  latency = 30, lost = 0, dl = [], ul = [], id = null, complete = { samples: 100, duration_sec: 120 }, state = {},
} = {}) {
  page.g.resetCaptureState();
  const ok = latency === null ? [] : pings('1.1.1.1', 20, { rtt: latency });
  const lostRows = lost ? pings('1.1.1.1', lost, { lost: true }) : [];
  page.set('capture.probeData', ok.length || lostRows.length ? { ping: series({ ok, lost: lostRows }) } : {});
  page.set('capture.throughputResults', dl.map((mbps) => ({ direction: 'download', mbps }))
    .concat(ul.map((mbps) => ({ direction: 'upload', mbps }))));
  page.set('capture.captureInfo', id === null ? { ssid: 'CafeNet' } : { ssid: 'CafeNet', capture_id: id });
  page.set('capture.captureComplete', complete);
  for (const [name, value] of Object.entries(state)) page.set('capture.' + name, value);
}

async function enterCelebration(page) {
  page.g.showScreen('celebration');
  await page.tick(16);
}

module.exports = { celebrationPage, celebCapture, enterCelebration };
