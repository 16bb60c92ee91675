'use strict';
// The results charts' time axes, drawn by the real charting library: labels stay distinct whatever
// the capture's span and the card's width.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');
const { series, pings, iso } = require('./fixtures');

const T0 = Date.UTC(2025, 0, 15, 19, 6, 10);
const SPANS_S = [4, 45, 100, 240, 1800, 3 * 3600, 20 * 3600, 30 * 3600, 3 * 86400];
const WIDTHS = [308, 552, 670];
// The loss heatmap draws on a canvas, which the test document lacks; the window's layout test reads it.
const CHARTS = ['results-latency', 'results-throughput-dl', 'results-signal', 'results-observed', 'results-dns-quic'];

// A capture of the given span: 60 replies and readings spread over it, four speed tests.
function captureOver(page, spanMs) {
  const step = spanMs / 59;
  const at = (i) => T0 + Math.round(i * step);
  const rows = (n, fn) => Array.from({ length: n }, (_, i) => fn(i));
  page.set('capture.probeData', {
    ping: series({ ok: pings('a', 60, { start: T0, step, rtt: (i) => 20 + (i % 7) }) }),
    dns: series({ ok: pings('d', 60, { start: T0, step }) }),
  });
  page.set('capture.rssiHistory', rows(60, (i) => ({ ts: iso(at(i)), rssi: -60 - (i % 5) })));
  page.set('capture.observedThroughput', rows(60, (i) => ({ ts: iso(at(i)), dlMbps: i % 9, ulMbps: 1 })));
  page.set('capture.throughputResults', rows(4, (i) => ({ direction: 'download', mbps: 10 + i, ts: iso(at(i * 19)) })));
  page.set('capture.speedTestRanges', []);
}

test('no time axis repeats a label, from seconds-long captures to days-long ones', async () => {
  const page = await loadPage({ start: false, plotly: 'real' });
  page.g.showScreen('results');
  for (const width of WIDTHS) {
    // A chart keeps the width it was first drawn at: each width starts afresh.
    for (const id of CHARTS) {
      page.g.clearPlot(id);
      page.$(id).style.width = width + 'px';
    }
    for (const spanS of SPANS_S) {
      captureOver(page, spanS * 1000);
      page.g.renderResultsCharts();
      await page.flush();
      for (const id of CHARTS) {
        const labels = [...page.document.querySelectorAll('#' + id + ' .xaxislayer-above .xtick text')]
          .map((t) => t.textContent);
        const where = `${id} over ${spanS} s at ${width} px: ${labels.join(' | ')}`;
        assert.ok(labels.length >= 2, where);
        assert.equal(new Set(labels).size, labels.length, where);
      }
    }
  }
  assert.deepEqual(page.errors, []);
  page.close();
});

test('a lone reading gets an axis seconds wide with labels that differ', async () => {
  const page = await loadPage({ start: false, plotly: 'real' });
  page.g.showScreen('results');
  captureOver(page, 7000);
  page.set('capture.throughputResults', [{ direction: 'download', mbps: 12, ts: iso(T0 + 3000) },
    { direction: 'upload', mbps: 3, ts: iso(T0 + 5000) }]);
  page.set('capture.probeData', { ping: series({ ok: pings('a', 1, { start: T0 }) }), dns: series({ ok: pings('d', 1, { start: T0 }) }) });
  page.g.renderResultsCharts();
  await page.flush();
  for (const id of ['results-latency', 'results-throughput-dl', 'results-throughput-ul', 'results-dns-quic']) {
    const el = page.$(id);
    // The library keeps a range it was given as given, and writes one it chose as "2025-01-15 19:06:05.5".
    const range = el._fullLayout.xaxis.range.map((t) => Date.parse(/T/.test(t) ? t : t.replace(' ', 'T') + 'Z'));
    const labels = [...el.querySelectorAll('.xaxislayer-above .xtick text')].map((t) => t.textContent);
    const where = `${id}: ${labels.join(' | ')}`;
    assert.ok(range[1] - range[0] >= 10000, where + ' over ' + (range[1] - range[0]) + ' ms');
    assert.ok(labels.length >= 2, where);
    assert.equal(new Set(labels).size, labels.length, where);
  }
  assert.deepEqual(page.errors, []);
  page.close();
});

test('speed and throughput axes start at 0, whatever the rates', async () => {
  const page = await loadPage({ start: false, plotly: 'real' });
  page.g.showScreen('results');
  // [downloads, uploads, interface readings (dl, ul)]: a lone slow upload, a lone fast download, steady rates.
  const cases = [[[18], [0.31], [[0.3, 0.1], [0.32, 0.12]]], [[40, 41, 42], [9.5, 9.6, 9.7], [[50, 9], [51, 9.5], [52, 9.2]]]];
  for (const [dl, ul, observed] of cases) {
    captureOver(page, 60000);
    const at = (i) => iso(T0 + 5000 * (i + 1));
    page.set('capture.throughputResults', dl.map((mbps, i) => ({ direction: 'download', mbps, ts: at(i) }))
      .concat(ul.map((mbps, i) => ({ direction: 'upload', mbps, ts: at(i) }))));
    page.set('capture.observedThroughput', observed.map(([d, u], i) => ({ ts: at(i), dlMbps: d, ulMbps: u })));
    page.g.renderResultsCharts();
    await page.flush();
    // Each chart against the highest rate it draws: the axis runs from 0 to above it.
    const charts = [['results-throughput-dl', dl], ['results-throughput-ul', ul], ['results-observed', observed.flat()]]
      .concat(dl.length >= 3 ? [['results-throughput-box', dl.concat(ul)]] : []);
    for (const [id, rates] of charts) {
      const range = page.$(id)._fullLayout.yaxis.range;
      const where = `${id} of ${dl} / ${ul}: ${range}`;
      assert.equal(range[0], 0, where);
      assert.ok(range[1] > Math.max(...rates), where);
    }
  }
  assert.deepEqual(page.errors, []);
  page.close();
});
