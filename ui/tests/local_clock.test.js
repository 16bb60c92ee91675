'use strict';
// Outside UTC every chart reads the page's local clock, as the notes and Local logs beside them do.
// India is five and a half hours from UTC: a chart that read UTC, or ticks placed on UTC's whole hours,
// are half an hour off here.
process.env.TZ = 'Asia/Kolkata';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');
const { series, pings, iso } = require('./fixtures');

// 12:00:00 UTC is 17:30:00 in India.
const NOON_UTC = Date.UTC(2025, 0, 15, 12, 0, 0);
const plain = (v) => JSON.parse(JSON.stringify(v));

test('the test runs in India\'s time', () => {
  assert.equal(new Date(NOON_UTC).getHours(), 17);
});

test('live chart: time labels and the hover header in local time, ticks on the local clock\'s steps', async () => {
  const page = await loadPage({ start: false, plotly: false, now: NOON_UTC });
  const g = page.g;
  const start = NOON_UTC - 120000;
  const traces = g.liveTraces(Object.assign(g.emptyLivePoints(), { ping: { x: [iso(NOON_UTC - 60000)], y: [30] } }),
    { x: [], y: [] });
  g.drawLiveChart('newPlot', traces, g.chartLayout(iso(start), iso(NOON_UTC), 100, []));
  const labels = [...page.$('chart').querySelectorAll('.live-xtick')].map((t) => t.textContent);
  assert.ok(labels.length >= 3, labels.join());
  assert.ok(labels.every((l) => /^17:(28|29|30):\d\d$/.test(l)), labels.join());
  assert.equal(g.clockText(NOON_UTC - 60000), '17:29:00');

  // Hour-long steps fall on the local clock's whole hours, not UTC's (here half past).
  for (const [span, width] of [[6 * 3600000, 600], [12 * 3600000, 900]]) {
    const ticks = plain(g.liveTimeTicks(NOON_UTC + 7 * 60000, NOON_UTC + 7 * 60000 + span, width));
    assert.ok(ticks.length >= 2, String(span));
    for (const t of ticks) assert.match(g.clockText(t), /:00:00$/, String(span));
  }
  page.close();
});

test('results charts: the library is handed local times, its axes and bands read the local clock', async () => {
  const page = await loadPage({ start: false, plotly: 'real', now: NOON_UTC + 3600000 });
  page.g.showScreen('results');
  page.set('capture.probeData', { ping: series({ ok: pings('a', 60, { start: NOON_UTC, step: 10000 }) }) });
  page.set('capture.throughputResults', [{ direction: 'download', mbps: 12, ts: iso(NOON_UTC + 60000) },
    { direction: 'download', mbps: 14, ts: iso(NOON_UTC + 300000) }]);
  page.set('capture.speedTestRanges', [{ start: iso(NOON_UTC + 55000), end: iso(NOON_UTC + 70000) }]);
  page.set('capture.rssiHistory', [{ ts: iso(NOON_UTC), rssi: -60 }, { ts: iso(NOON_UTC + 590000), rssi: -62 }]);
  page.g.renderResultsCharts();
  await page.flush();
  for (const id of ['results-latency', 'results-throughput-dl', 'results-signal']) {
    const el = page.$(id);
    const labels = [...el.querySelectorAll('.xaxislayer-above .xtick text')].map((t) => t.textContent);
    assert.ok(labels.length >= 2, id);
    assert.ok(labels.every((l) => /^17:[34]\d/.test(l)), `${id}: ${labels.join(' | ')}`);
    const range = el._fullLayout.xaxis.range;
    assert.match(String(range[0]), /^2025-01-15[ T]17:(2|3)/, id);
  }
  const band = page.$('results-latency')._fullLayout.shapes[0];
  assert.match(String(band.x0), /^2025-01-15[ T]17:30:55/);
  // The page's own record of the capture stays in UTC.
  assert.equal(page.get('capture.probeData').ping.times[0], iso(NOON_UTC));
  assert.deepEqual(page.errors, []);
  page.close();
});
