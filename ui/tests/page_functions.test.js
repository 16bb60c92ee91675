'use strict';
// Every page function the page reaches by name must exist in the build: a missing one is skipped at
// run time (with a console warning), which is how a missing handler goes unnoticed.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { loadPage, appParts, UI_DIR } = require('./harness');

// Functions of screens and add-ons that are not built yet. Remove a name here when its part lands;
// this is the only list of them.
const EXPECTED_MISSING = new Set([]);

const CHANNELS = ['probe-batch', 'capture-event', 'capture-ended', 'upload-event', 'browser-event',
  'bootstrap-progress', 'close-requested'];

function pageCallTargets() {
  const names = new Map();
  for (const file of appParts()) {
    const text = fs.readFileSync(file, 'utf8');
    for (const m of text.matchAll(/pageCall\(\s*\(\)\s*=>\s*([A-Za-z_$][\w$]*)/g)) {
      names.set(m[1], path.basename(file));
    }
  }
  return names;
}

function inlineHandlerTargets() {
  const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  const names = new Map();
  for (const m of html.matchAll(/\son[a-z]+\s*=\s*"([^"]*)"/gi)) {
    for (const call of m[1].matchAll(/([A-Za-z_$][\w$]*)\s*\(/g)) names.set(call[1], 'index.html');
  }
  return names;
}

test('every pageCall target and inline handler names a function of the build', async () => {
  const page = await loadPage({ start: false, plotly: false });
  const targets = new Map([...pageCallTargets(), ...inlineHandlerTargets()]);
  assert.ok(targets.size > 40, 'the scan finds the page\'s calls');
  const missing = [];
  const built = [];
  for (const [name, where] of targets) {
    const kind = page.eval(`typeof ${name}`);
    const defined = kind === 'function';
    if (!defined && !EXPECTED_MISSING.has(name)) missing.push(`${name} (${where})`);
    if (defined && EXPECTED_MISSING.has(name)) built.push(name);
  }
  assert.deepEqual(missing, [], 'called by name but not defined');
  assert.deepEqual(built, [], 'built now: remove from EXPECTED_MISSING');
  for (const name of EXPECTED_MISSING) assert.ok(targets.has(name), `${name} is no longer called by name`);
  page.close();
});

test('the page listens on its seven channels and each reaches a defined handler', async () => {
  const page = await loadPage({ answers: { run_bootstrap: null } });
  await page.flush();
  assert.deepEqual([...page.bridge.channels()].sort(), [...CHANNELS].sort());
  const payloads = {
    'probe-batch': [],
    'capture-event': { event: 'note', text: 'x' },
    'capture-ended': { error: null, stderr: [] },
    'upload-event': { event: 'heartbeat_uploaded', delivered: true },
    'bootstrap-progress': { stage: 'checking' },
    'close-requested': { capture_running: true },
  };
  for (const [channel, payload] of Object.entries(payloads)) await page.bridge.emit(channel, payload);
  const missing = page.console.filter((l) => l.text.startsWith('pageCall: no page function'))
    .map((l) => l.text.split(' ').pop()).filter((name) => !EXPECTED_MISSING.has(name));
  assert.deepEqual(missing, []);
  page.close();
});

test('pageCall warns once per missing name and goes on', async () => {
  const page = await loadPage({ start: false, plotly: false });
  page.eval('pageCall(() => notAPageFunction, 1); pageCall(() => notAPageFunction, 2); pageCall(() => alsoMissing)');
  const warnings = page.console.filter((l) => l.text.startsWith('pageCall: no page function'));
  assert.deepEqual(warnings.map((l) => l.text), ['pageCall: no page function notAPageFunction',
    'pageCall: no page function alsoMissing']);
  assert.equal(page.eval('pageCall(() => escapeHtml, "<")'), '&lt;');
  page.close();
});

test('setText and setVisible write only what changes: an unchanged value makes no DOM mutation', async () => {
  const page = await loadPage({ start: false });
  const el = page.$('latency-stats');
  page.g.setText('latency-stats', 'P50: 7ms');
  page.g.setVisible('latency-stats', false);
  const records = [];
  new page.window.MutationObserver((list) => records.push(...list))
    .observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
  page.g.setText('latency-stats', 'P50: 7ms');
  page.g.setVisible('latency-stats', false);
  await page.flush();
  assert.equal(records.length, 0);
  // Different text, or the same text held in markup, is written.
  page.g.setText('latency-stats', 'P50: 8ms');
  assert.equal(el.textContent, 'P50: 8ms');
  el.innerHTML = '<b>x</b>';
  page.g.setText('latency-stats', 'x');
  assert.equal(el.innerHTML, 'x');
  page.g.setVisible('latency-stats', true);
  assert.equal(el.hidden, false);
  page.close();
});
