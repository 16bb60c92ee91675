'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');
const { capturePage, startRunning, status } = require('./capture_helpers');

const T0 = Date.UTC(2025, 0, 15, 8, 0, 0);

test('a day of signal readings stays bounded and keeps the old envelope and the recent tail', async () => {
  const page = await loadPage({ start: false, plotly: false });
  // One reading a second for 24 h: a slow wave between -80 and -40 dBm, with one deep dip.
  const summary = page.eval(`
    capture.rssiHistory = [];
    let longest = 0;
    for (let i = 0; i < 86400; i++) {
      const rssi = i === 5000 ? -95 : Math.round(-60 + 20 * Math.sin(i / 3000));
      capture.rssiHistory.push({ ts: new Date(${T0} + i * 1000).toISOString(), rssi });
      compactRssiHistoryIfNeeded(capture.rssiHistory);
      longest = Math.max(longest, capture.rssiHistory.length);
    }
    const times = capture.rssiHistory.map((e) => Date.parse(e.ts));
    ({
      longest,
      length: capture.rssiHistory.length,
      ordered: times.every((t, i) => i === 0 || t > times[i - 1]),
      min: Math.min(...capture.rssiHistory.map((e) => e.rssi)),
      max: Math.max(...capture.rssiHistory.map((e) => e.rssi)),
      tail: capture.rssiHistory.slice(-2500).map((e) => Date.parse(e.ts) - ${T0}),
    })`);
  assert.ok(summary.longest <= 40001, `never above the high-water mark (${summary.longest})`);
  assert.ok(summary.length < 10000, `bounded (${summary.length})`);
  assert.ok(summary.ordered, 'time order kept');
  assert.equal(summary.min, -95, 'the deep dip survives');
  assert.equal(summary.max, -40);
  assert.deepEqual([...summary.tail], Array.from({ length: 2500 }, (_, k) => (86400 - 2500 + k) * 1000));
  page.close();
});

test('the status events of a capture feed the bounded history', async () => {
  const page = await capturePage();
  await startRunning(page);
  page.eval(`for (let i = 0; i < 40000; i++) capture.rssiHistory.push({ ts: new Date(${T0} + i * 1000).toISOString(), rssi: -50 });`);
  await status(page, { rssi: -61 });
  assert.ok(page.g.capture.rssiHistory.length < 10000);
  assert.equal(page.g.capture.rssiHistory.at(-1).rssi, -61);
  page.close();
});

test('unparsable times do not stall the compaction', async () => {
  const page = await loadPage({ start: false, plotly: false });
  const out = page.eval(`compactRssiHistory([{ ts: 'x', rssi: -1 }, { ts: 'y', rssi: -2 }, { ts: 'z', rssi: -3 }], 1, 10, 1000)`);
  assert.equal(out.length, 3);
  page.close();
});
