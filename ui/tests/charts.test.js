'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');
const { series, pings, iso } = require('./fixtures');

const plain = (v) => JSON.parse(JSON.stringify(v));
// Page values come from another realm; compare their JSON form.
const same = (actual, expected, message) => assert.deepEqual(plain(actual), expected, message);

async function chartPage(options) {
  return loadPage({ start: false, ...options });
}

test('decimateIndices spreads at most cap indices evenly and never thins a short list', async () => {
  const { g } = await chartPage({ plotly: false });
  same(plain(g.decimateIndices(10, 800)), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  const idx = plain(g.decimateIndices(1000, 800));
  assert.equal(idx.length, 800);
  assert.equal(idx[0], 0);
  assert.equal(idx[799], 998);
  assert.ok(idx.every((v, i) => i === 0 || v > idx[i - 1]));
  const big = plain(g.decimateIndices(1000003, 7));
  assert.ok(big.every((v) => v < 1000003));
  same(plain(g.pickIndices(['a', 'b', 'c', 'd'], [3, 0])), ['d', 'a']);
});

test('sampledRtts takes each protocol by its share and keeps a sparse one', async () => {
  const { g } = await chartPage({ plotly: false });
  const data = {
    ping: { rtts: new Array(30000).fill(1) },
    udp: { rtts: new Array(10000).fill(2) },
    tcp: { rtts: [] },
  };
  const pool = g.sampledRtts(data, ['ping', 'udp', 'tcp', 'quic'], 20000);
  assert.equal(pool.filter((v) => v === 1).length, 15000);
  assert.equal(pool.filter((v) => v === 2).length, 5000);
  const sparse = g.sampledRtts({ ping: { rtts: new Array(1000000).fill(1) }, dns: { rtts: [7] } }, ['ping', 'dns'], 20000);
  assert.equal(sparse.filter((v) => v === 7).length, 1);
  assert.equal(g.sampledRtts({ ping: { rtts: [1, 2, 3] } }, ['ping'], 20000).length, 3);
});

test('percentiles and the latency axis top', async () => {
  const { g } = await chartPage({ plotly: false });
  const pool = Array.from({ length: 100 }, (_, i) => i + 1);
  same(plain(g.rttPercentiles(pool)), { n: 100, p50: 51, p95: 95, p99: 99 });
  assert.equal(g.rttPercentiles([]), null);
  assert.equal(g.latencyAxisMax([1, 1, 1, 1]), null);
  assert.equal(g.latencyAxisMax([1, 1, 1, 1, 1]), 10);
  assert.equal(g.latencyAxisMax(new Array(100).fill(80)), 120);
});

test('lowerBound finds the first element not less than the target', async () => {
  const { g } = await chartPage({ plotly: false });
  const list = [1, 3, 3, 5];
  const cases = [[0, 0], [1, 0], [2, 1], [3, 1], [4, 3], [5, 3], [6, 4]];
  for (const [target, index] of cases) assert.equal(g.lowerBound(list, target), index, String(target));
  assert.equal(g.lowerBound([], 5), 0);
});

// ---- Live chart ----

function liveState(page, { probes = {}, blocked = [], speed = [], video = [] } = {}) {
  const data = {};
  for (const [k, rows] of Object.entries(probes)) data[k] = series(rows);
  page.set('capture.probeData', data);
  page.set('capture.blockedProbes', page.eval('new Set()'));
  for (const key of blocked) page.eval(`capture.blockedProbes.add(${JSON.stringify(key)})`);
  page.set('capture.speedTestRanges', speed);
  page.set('capture.videoStreamingRanges', video);
}

test('the live chart starts with six empty protocol traces and an empty loss trace', async () => {
  const page = await chartPage();
  page.$('latency-stats').textContent = 'old';
  let contexts = 0;
  page.window.HTMLCanvasElement.prototype.getContext = () => { contexts++; return null; };
  page.g.initChart();
  const call = page.live.last();
  assert.equal(call.method, 'newPlot');
  same(call.data.map((t) => t.name), ['ICMP', 'UDP', 'TCP', 'HTTP', 'DNS', 'QUIC', 'Loss']);
  assert.ok(call.data.slice(0, 6).every((t) => t.type === 'scatter' && t.x.length === 0));
  assert.equal(call.data[6].type, 'scatter');
  same(plain(call.layout.yaxis.range), [0, 100]);
  assert.ok(page.$('chart').querySelector('svg'), 'drawn by the page');
  assert.equal(page.plotly.calls.length, 0, 'without the charting library');
  assert.equal(contexts, 0, 'nor a graphics context');
  assert.equal(page.$('latency-stats').textContent, '');
  assert.equal(page.g.capture.chartInitialized, true);
});

test('updateChart does nothing before the chart exists', async () => {
  const page = await chartPage();
  liveState(page, { probes: { ping: { ok: pings('a', 5) } } });
  page.g.updateChart();
  assert.equal(page.live.calls.length, 0);
});

test('the live window keeps the sample at its start and drops the one a millisecond older', async () => {
  const page = await chartPage();
  const now = page.clock.now();
  const start = now - 120000;
  liveState(page, {
    probes: {
      ping: { ok: [['a', 11, start - 1], ['a', 12, start], ['a', 13, now]], lost: [['a', start - 1], ['a', start + 5]] },
      dns: { ok: [['d', 7, now - 10]] },
    },
  });
  page.g.initChart();
  page.g.updateChart();
  const { data, layout } = page.live.last();
  same(plain(data[0].y), [12, 13]);
  same(plain(data[0].x), [iso(start), iso(now)]);
  same(plain(data[4].y), [7]);
  same(plain(data[6].x), [iso(start + 5)]);
  same(plain(data[6].y), [0]);
  same(plain(layout.xaxis.range), [iso(start), iso(now)]);
});

test('blocked targets and suppressed losses stay off the live chart', async () => {
  const page = await chartPage();
  const now = page.clock.now();
  liveState(page, {
    probes: {
      udp: {
        ok: [['good', 10, now - 3000], ['blocked', 99, now - 2000]],
        lost: [['blocked', now - 1500], ['good', now - 1000, true], ['good', now - 500]],
      },
    },
    blocked: ['udp:blocked'],
  });
  page.g.initChart();
  page.g.updateChart();
  const { data } = page.live.last();
  same(plain(data[1].y), [10]);
  same(plain(data[6].x), [iso(now - 500)]);
});

test('the live y range and header follow the window pool', async () => {
  const cases = [
    // [rtts in window, y max, header]
    [[], 100, ''],
    [[5, 6], 100, ''],
    [[5, 6, 7, 8], 100, 'P50: 7ms | P95: 7ms | 4 pts'],
    [[1, 1, 1, 1, 1], 10, 'P50: 1ms | P95: 1ms | 5 pts'],
    [new Array(100).fill(80), 120, 'P50: 80ms | P95: 80ms | 100 pts'],
  ];
  for (const [rtts, yMax, header] of cases) {
    const page = await chartPage();
    const now = page.clock.now();
    liveState(page, { probes: { ping: { ok: rtts.map((r, i) => ['a', r, now - 1000 - i]) } } });
    page.g.initChart();
    page.g.updateChart();
    const { layout } = page.live.last();
    assert.equal(layout.yaxis.range[1], yMax, JSON.stringify(rtts));
    assert.equal(page.$('latency-stats').textContent, header, JSON.stringify(rtts));
  }
});

test('the live header keeps its text while the window holds fewer than 3 RTTs', async () => {
  const page = await chartPage();
  const now = page.clock.now();
  liveState(page, { probes: { ping: { ok: [['a', 10, now], ['a', 20, now], ['a', 30, now]] } } });
  page.g.initChart();
  page.g.updateChart();
  assert.equal(page.$('latency-stats').textContent, 'P50: 20ms | P95: 20ms | 3 pts');
  await page.tick(121000);
  page.g.updateChart();
  assert.equal(page.$('latency-stats').textContent, 'P50: 20ms | P95: 20ms | 3 pts');
});

test('speed-test and video bands are clipped to the window; an open one reaches now', async () => {
  const page = await chartPage();
  const now = page.clock.now();
  const start = now - 120000;
  liveState(page, {
    speed: [
      { start: iso(now - 300000), end: null },
      { start: iso(now - 600000), end: iso(now - 180000) },
      { start: iso(now - 30000), end: iso(now - 20000) },
    ],
    video: [{ start: iso(now - 10000), end: null }],
  });
  page.g.initChart();
  page.g.updateChart();
  const shapes = page.live.last().layout.shapes;
  same(shapes.map((s) => [s.x0, s.x1, s.fillcolor]), [
    [iso(start), iso(now), '#F59E0B'],
    [iso(now - 30000), iso(now - 20000), '#F59E0B'],
    [iso(now - 10000), iso(now), 'rgba(20,184,166,1)'],
  ]);
  assert.ok(shapes.every((s) => s.opacity === 0.12 && s.yref === 'paper' && s.line.width === 0));
});

// The page's own drawing of the live figure: 600 px wide in jsdom (no layout), plot area x 50 to 584,
// y 8 to 138.
test('the page draws each live sample where its time and RTT fall, losses on the axis, bands behind', async () => {
  const page = await chartPage();
  const now = page.clock.now();
  const start = now - 120000;
  liveState(page, {
    probes: {
      ping: { ok: [['a', 0, start], ['a', 50, start + 60000], ['a', 100, now]], lost: [['a', now - 30000]] },
      dns: { ok: [['d', 25, now - 90000]] },
    },
    speed: [{ start: iso(now - 60000), end: null }],
  });
  page.g.initChart();
  page.g.updateChart();
  const svg = page.$('chart').querySelector('svg.live-plot');
  const paths = [...svg.querySelectorAll('path.live-trace')].map((p) => p.getAttribute('d'));
  assert.equal(paths.length, 7);
  // A marker is a round-capped dot at its centre; the y axis runs 0 to 100 over 130 px.
  same(paths[0].match(/M[\d.]+,[\d.]+/g), ['M50.0,138.0', 'M317.0,73.0', 'M584.0,8.0']);
  same(paths[4].match(/M[\d.]+,[\d.]+/g), ['M183.5,105.5']);
  same(paths[6].match(/M[\d.]+,[\d.]+/g), ['M447.5,135.0'], 'a loss is a cross on the axis');
  const band = svg.querySelector('rect.live-band');
  same([band.getAttribute('x'), band.getAttribute('width')], ['317', '267']);
  const xLabels = [...svg.querySelectorAll('text.live-xtick')].map((t) => t.textContent);
  assert.ok(xLabels.length >= 3 && new Set(xLabels).size === xLabels.length, xLabels.join(' '));
  assert.ok(xLabels.every((t) => /^\d\d:\d\d:\d\d$/.test(t)));
  same([...svg.querySelectorAll('text.live-ytick')].map((t) => t.textContent), ['0', '20', '40', '60', '80', '100']);
  assert.equal(page.$('chart').querySelectorAll('svg').length, 1, 'a redraw replaces the drawing');
});

test('a live time label near either end of the window is left out, not cut at the figure\'s edge', async () => {
  const page = await chartPage();
  // 120 s over the 534 px plot gives a tick each 20 s; windows ending on one, just after one and
  // starting on one.
  const cases = [Date.UTC(2025, 0, 1, 17, 58, 40), Date.UTC(2025, 0, 1, 17, 58, 41), Date.UTC(2025, 0, 1, 18, 0, 0) + 120000];
  for (const end of cases) {
    const layout = page.g.chartLayout(iso(end - 120000), iso(end), 100, []);
    page.g.drawLivePlot(page.$('chart'), page.g.liveTraces(page.g.emptyLivePoints(), { x: [], y: [] }), layout, true);
    const svg = page.$('chart').querySelector('svg.live-plot');
    const width = Number(svg.getAttribute('width'));
    const xs = [...svg.querySelectorAll('text.live-xtick')].map((t) => Number(t.getAttribute('x')));
    const where = `window ending ${iso(end)}: labels at ${xs.join(', ')}`;
    // "00:00:00" at 11 px is over 40 px wide in any sans-serif font.
    assert.ok(xs.length >= 4, where);
    assert.ok(xs.every((x) => x >= 20 && x <= width - 20), where);
    // The tick keeps its grid line.
    const grid = [...svg.querySelectorAll('line')].filter((l) => l.getAttribute('x1') === l.getAttribute('x2'))
      .map((l) => Number(l.getAttribute('x1')));
    if (end % 20000 === 0) assert.ok(grid.includes(width - 16), where);
  }
});

test('the live hover lists each trace\'s point nearest the pointer, within 20 px', async () => {
  const page = await chartPage();
  const now = page.clock.now();
  liveState(page, {
    probes: {
      ping: { ok: [['a', 42.4, now - 60000], ['a', 10, now - 30000]] },
      tcp: { ok: [['t', 77.6, now - 61000]] },
      udp: { ok: [['u', 5, now - 90000]] },
    },
  });
  page.g.initChart();
  page.g.updateChart();
  const el = page.$('chart');
  const hover = (clientX) => {
    el.dispatchEvent(new page.window.MouseEvent('mousemove', { clientX, bubbles: true }));
    return [...el.querySelectorAll('.live-hover text')].map((t) => t.textContent);
  };
  const header = page.g.clockText(now - 60000);
  same(hover(317), [header, 'ICMP: 42ms', 'TCP: 78ms']);
  same(hover(400), [], 'nothing within 20 px');
  same(hover(20), [], 'outside the plot');
  hover(317);
  page.g.updateChart();
  assert.equal(el.querySelectorAll('.live-hover text').length, 3, 'the label stays through a redraw');
  el.dispatchEvent(new page.window.MouseEvent('mouseleave'));
  assert.equal(el.querySelectorAll('.live-hover text').length, 0);
  hover(317);
  page.g.initChart();
  assert.equal(el.querySelectorAll('.live-hover text').length, 0, 'a new capture\'s chart starts without it');
});

// ---- Results charts ----

test('the timeline thins each protocol by itself and draws every stored sample', async () => {
  const page = await chartPage();
  const data = {
    ping: series({ ok: pings('a', 2000, { step: 100 }), lost: pings('a', 2000, { lost: true, step: 100 }) }),
    udp: series({ ok: pings('b', 10, { step: 100 }) }),
  };
  page.g.renderLatencyTimeline('results-latency', data, []);
  const { data: traces, layout } = page.plotly.last('results-latency');
  same(traces.map((t) => [t.name, t.x.length]), [['ICMP', 800], ['ICMP loss', 1500], ['UDP', 10]]);
  assert.ok(traces.every((t) => t.type === 'scatter'));
  assert.equal(layout.height, 300);
  assert.equal(layout.yaxis.title.text, 'RTT (ms)');
});

test('a timeline span above 300,000 ms gets a range slider; exactly 300,000 ms does not', async () => {
  for (const [span, slider] of [[300000, false], [300001, true]]) {
    const page = await chartPage();
    const t0 = Date.UTC(2025, 0, 1);
    const data = { ping: series({ ok: [['a', 1, t0], ['a', 2, t0 + span]] }), dns: series({ ok: [['d', 1, t0 + 10]] }) };
    page.g.renderLatencyTimeline('results-latency', data, []);
    const { layout } = page.plotly.last('results-latency');
    assert.equal(Boolean(layout.xaxis.rangeslider), slider, String(span));
  }
});

test('hidden series: kept but not shown, left out of the y range, bands dropped', async () => {
  const page = await chartPage();
  const data = {
    ping: series({ ok: pings('a', 10, { rtt: 100 }), lost: pings('a', 2, { lost: true }) }),
    dns: series({ ok: pings('d', 4, { rtt: 5 }) }),
  };
  const ranges = [{ start: iso(Date.UTC(2025, 0, 15, 11, 0, 1)), end: null }];
  page.g.renderLatencyTimeline('results-latency', data, ranges);
  let { data: traces, layout } = page.plotly.last('results-latency');
  same(plain(layout.yaxis.range), [0, 150]);
  assert.equal(layout.shapes.length, 1);
  assert.equal(layout.shapes[0].x1, iso(page.clock.now()));

  for (const key of ['ping', 'speedtest']) page.eval(`hiddenSeries.add('${key}')`);
  page.g.renderLatencyTimeline('results-latency', data, ranges);
  ({ data: traces, layout } = page.plotly.last('results-latency'));
  same(traces.map((t) => [t.name, t.visible]), [['ICMP', 'legendonly'], ['ICMP loss', 'legendonly'], ['DNS', true]]);
  assert.equal(layout.yaxis.range, undefined, 'fewer than 5 DNS RTTs: the library scales the axis');
  assert.equal(layout.shapes, undefined);
});

test('one legend click flips one series however often the legend was set up', async () => {
  const page = await chartPage();
  const data = { ping: series({ ok: pings('a', 10) }), udp: series({ ok: pings('b', 10) }) };
  page.g.setupLatencyLegend('results-latency-legend', 'results-latency', data, []);
  page.g.setupLatencyLegend('results-latency-legend', 'results-latency', data, []);
  const item = page.document.querySelector('#results-latency-legend [data-proto="udp"]');
  item.firstChild.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
  same([...page.get('hiddenSeries')], ['udp']);
  assert.ok(item.classList.contains('hidden'));
  const udp = page.plotly.last('results-latency').data.find((t) => t.name === 'UDP');
  assert.equal(udp.visible, 'legendonly');
  page.click(item);
  same([...page.get('hiddenSeries')], []);
  assert.ok(!item.classList.contains('hidden'));

  // A fresh draw empties the set; setting the legend up again undims its items.
  const loss = page.document.querySelector('#results-latency-legend [data-proto="loss"]');
  page.eval('hiddenSeries = new Set()');
  loss.classList.add('hidden');
  page.g.setupLatencyLegend('results-latency-legend', 'results-latency', data, []);
  assert.ok(!loss.classList.contains('hidden'));
});

test('loss heatmap columns, cells and height', async () => {
  const page = await chartPage();
  const t0 = Date.UTC(2025, 0, 1);
  const data = {
    ping: series({ ok: [['a', 1, t0], ['a', 1, t0 + 2000], ['a', 1, t0 + 25000]], lost: [['a', t0 + 5000]] }),
    tcp: series({ ok: [['t', 1, t0 + 15000]] }),
    dns: series({ lost: [['d', t0 + 99000]] }),
  };
  page.g.renderLossHeatmap('results-loss-heatmap', data);
  const { data: [trace], layout } = page.plotly.last('results-loss-heatmap');
  // Three columns given by their four edges, so each cell covers its own ten seconds.
  same(plain(trace.x), [0, 10000, 20000, 30000].map((ms) => iso(t0 + ms)));
  same(plain(trace.y), ['PING', 'TCP']);
  same(plain(trace.z), [[33, null, 0], [null, 0, null]]);
  assert.equal(layout.height, 106);
  assert.equal(page.$('results-loss-heatmap').style.height, '106px');
  assert.equal(trace.xgap, 1);

  // A long capture's columns are too narrow for a gap: without one they still show. Unlaid out, the
  // plot counts as 600 px wide: three hours in forty-second columns.
  const t1 = t0 + 3 * 3600 * 1000;
  page.g.renderLossHeatmap('results-loss-heatmap', { ping: series({ ok: [['a', 1, t0]], lost: [['a', t1]] }) });
  const long = page.plotly.last('results-loss-heatmap').data[0];
  assert.equal(long.x.length, 271);
  assert.equal(long.z[0].length, 270);
  assert.equal(long.xgap, 0);

  // A capture of a few seconds: one column, ten seconds wide, not a millisecond.
  page.g.renderLossHeatmap('results-loss-heatmap', { ping: series({ ok: [['a', 1, t0], ['a', 1, t0 + 7000]] }) });
  const short = page.plotly.last('results-loss-heatmap');
  same(plain(short.data[0].x), [iso(t0), iso(t0 + 10000)]);
  same(plain(short.data[0].z), [[0]]);

  // No span: nothing drawn, an earlier drawing removed.
  page.g.renderLossHeatmap('results-loss-heatmap', { ping: series({ ok: [['a', 1, t0]] }) });
  assert.equal(page.plotly.calls.at(-1).method, 'purge');
});

// A two-hour capture as the tool sends it: one reply a protocol every 10 s, every 23rd lost.
function twoHourLoss(t0) {
  const data = {};
  for (const [k, key] of ['ping', 'tcp'].entries()) {
    const ok = [];
    const lost = [];
    for (let i = 0; i < 720; i++) {
      const t = t0 + 1000 + i * 10000 + k * 100;
      if (i % 23 === 5 + k) lost.push(['a', t]);
      else ok.push(['a', 20, t]);
    }
    data[key] = series({ ok, lost });
  }
  return data;
}

test('loss heatmap columns widen by whole ten seconds to 2 px and more, every loss in a coloured cell', async () => {
  const page = await chartPage();
  const el = page.$('results-loss-heatmap');
  let width = 0;
  Object.defineProperty(el, 'clientWidth', { configurable: true, get: () => width });
  const t0 = Date.UTC(2025, 0, 1);
  const data = twoHourLoss(t0);
  const check = (what, plotWidth, columnMs) => {
    const trace = page.plotly.last('results-loss-heatmap').data[0];
    const edges = plain(trace.x).map(Date.parse);
    const n = edges.length - 1;
    for (let i = 0; i < n; i++) assert.equal(edges[i + 1] - edges[i], columnMs, what);
    assert.ok(plotWidth / n >= 2, `${what}: ${n} columns over ${plotWidth} px`);
    same(plain(trace.y), ['PING', 'TCP'], what);
    for (const [row, key] of ['ping', 'tcp'].entries()) {
      const s = data[key];
      const cell = (t) => Math.min(Math.floor((t - edges[0]) / columnMs), n - 1);
      const lost = new Array(n).fill(0);
      const all = new Array(n).fill(0);
      for (const t of s.loss_times_ms) { lost[cell(t)]++; all[cell(t)]++; }
      for (const t of s.times_ms) all[cell(t)]++;
      const expected = all.map((c, i) => (c === 0 ? null : Math.round((lost[i] / c) * 100)));
      same(plain(trace.z[row]), expected, `${what} ${key}: lost over sent in each column`);
      for (const t of s.loss_times_ms) assert.ok(trace.z[row][cell(t)] > 0, `${what} ${key}: loss at ${iso(t)} coloured`);
    }
  };
  // [card width, plot width, column]: the default window, the minimum one, and a wide card.
  const cases = [[670, 599, 30000], [510, 439, 40000], [1600, 1529, 10000]];
  for (const [card, plotWidth, columnMs] of cases) {
    width = card;
    page.g.renderLossHeatmap('results-loss-heatmap', data);
    check('drawn at ' + card, plotWidth, columnMs);
  }

  // Narrowed after drawing, the columns widen with it; widened, they narrow again.
  page.plotly.relayout = () => Promise.resolve();
  width = 670;
  page.g.renderLossHeatmap('results-loss-heatmap', data);
  for (const [card, plotWidth, columnMs] of [[510, 439, 40000], [670, 599, 30000]]) {
    el._fullLayout = { width: width };
    width = card;
    page.g.chartWidthChanged([{ target: el }]);
    check('resized to ' + card, plotWidth, columnMs);
  }

  // A short capture keeps its ten-second columns at the narrowest card.
  width = 510;
  page.g.renderLossHeatmap('results-loss-heatmap', { ping: series({ ok: pings('a', 100, { start: t0 }) }) });
  assert.equal(page.plotly.last('results-loss-heatmap').data[0].x.length, 11);

  // One loss among 350 replies of a merged column still colours its cell, and reads as under 1 %.
  width = 300;
  const ok = pings('a', 36000, { start: t0, step: 200 });
  ok.splice(100, 1);
  page.g.renderLossHeatmap('results-loss-heatmap', { ping: series({ ok, lost: [['a', t0 + 20000]] }) });
  const merged = page.plotly.last('results-loss-heatmap').data[0];
  assert.equal(merged.z[0][0], 1);
  assert.equal(merged.text[0][0], '<1%');
  assert.equal(merged.text[0][1], '0%');
  assert.equal(merged.hovertemplate, '%{y}: %{text} loss<extra></extra>');
});

test('speed-test charts: 2 downloads and 3 uploads give both charts and the UL box alone', async () => {
  const page = await chartPage();
  const r = (direction, mbps, i) => ({ direction, mbps, testNum: i, ts: iso(Date.UTC(2025, 0, 1, 0, i)) });
  const results = [r('download', 10, 1), r('download', 12, 2), r('upload', 3, 3), r('upload', 4, 4), r('upload', 5, 5)];
  page.g.renderSpeedTest('results-throughput-dl', 'results-throughput-ul', 'results-throughput-box', results);
  const dl = page.plotly.last('results-throughput-dl');
  same(plain(dl.data[0].y), [10, 12]);
  assert.equal(dl.layout.title.text, 'Download');
  assert.equal(dl.layout.margin.t, 28);
  assert.equal(page.plotly.last('results-throughput-ul').layout.title.text, 'Upload');
  const box = page.plotly.last('results-throughput-box');
  same(box.data.map((b) => b.name), ['UL']);
  assert.equal(page.$('results-throughput-box').hidden, false);

  page.g.renderSpeedTest('results-throughput-dl', 'results-throughput-ul', 'results-throughput-box', results.slice(0, 2));
  assert.equal(page.$('results-throughput-box').hidden, true);
  assert.equal(page.$('results-throughput-ul').getAttribute('data-fake-plot'), null);
});

test('signal chart y range and its minimum of two readings', async () => {
  const cases = [[[-55, -45], [-80, -30]], [[-90, -85], [-95, -30]], [[-40, -20], [-80, -15]]];
  for (const [values, range] of cases) {
    const page = await chartPage();
    page.g.renderSignalChart('results-signal', values.map((rssi, i) => ({ ts: iso(Date.UTC(2025, 0, 1, 0, i)), rssi })));
    same(plain(page.plotly.last('results-signal').layout.yaxis.range), range);
  }
  const page = await chartPage();
  page.g.renderSignalChart('results-signal', [{ ts: iso(0), rssi: -50 }]);
  assert.equal(page.plotly.last('results-signal'), null);
});

test('link utilisation leaves out readings inside speed tests, bounds included', async () => {
  const page = await chartPage();
  const t = (s) => iso(Date.UTC(2025, 0, 1, 0, 0, s));
  const samples = [0, 10, 20, 30, 40, 50].map((s) => ({ ts: t(s), dlMbps: s, ulMbps: 1 }));
  page.g.renderThroughputUtil('results-observed', samples, [{ start: t(10), end: t(20) }, { start: t(50), end: null }]);
  const { data, layout } = page.plotly.last('results-observed');
  same(plain(data[0].y), [0, 30, 40]);
  assert.equal(layout.showlegend, true);
  page.g.renderThroughputUtil('results-observed', samples, [{ start: t(5), end: null }]);
  assert.equal(page.plotly.calls.at(-1).method, 'purge');
});

test('envelopeIndices keeps the ends and every spike and dip, and never thins a short series', async () => {
  const { g } = await chartPage({ plotly: false });
  same(plain(g.envelopeIndices([5, 1, 9], 1000)), [0, 1, 2]);
  same(plain(g.envelopeIndices(new Array(1000).fill(3), 1000)).length, 1000);
  const cases = [
    // [length, cap, spikes (index: value) over a flat 20]
    [10800, 1000, { 1: 95, 5000: 0, 10798: 70 }],
    [10800, 1000, { 0: 99, 10799: -5 }],
    [1001, 1000, { 500: 50, 501: -50 }],
    [250000, 1000, { 17: 1000, 123456: 0.5, 249000: 300 }],
    [40, 4, { 20: 9 }],
  ];
  for (const [n, cap, spikes] of cases) {
    const values = new Array(n).fill(20);
    for (const [i, v] of Object.entries(spikes)) values[i] = v;
    const idx = plain(g.envelopeIndices(values, cap));
    const label = `${n} values, cap ${cap}`;
    assert.ok(idx.length <= cap, label + ': at most cap');
    assert.equal(idx[0], 0, label);
    assert.equal(idx.at(-1), n - 1, label);
    assert.ok(idx.every((v, i) => i === 0 || v > idx[i - 1]), label + ': ascending, no repeats');
    for (const i of Object.keys(spikes)) assert.ok(idx.includes(Number(i)), `${label}: keeps ${i}`);
  }
});

test('long link-utilisation and signal series are drawn as their envelope', async () => {
  const page = await chartPage();
  const t0 = Date.UTC(2025, 0, 1, 8);
  const t = (s) => iso(t0 + s * 1000);
  const samples = [];
  for (let s = 0; s < 10800; s++) {
    const idle = s >= 3000 && s < 3060;
    samples.push({ ts: t(s), dlMbps: idle ? 0 : s === 7001 ? 95 : 2 + (s % 7) / 10, ulMbps: s === 9000 ? 12 : 0.5 });
  }
  samples[4000].dlMbps = 400; // inside a speed test: left out
  page.g.renderThroughputUtil('results-observed', samples, [{ start: t(3990), end: t(4010) }]);
  const [dl, ul] = page.plotly.last('results-observed').data;
  for (const trace of [dl, ul]) {
    assert.ok(trace.x.length <= 1000, trace.name + ' points');
    assert.equal(trace.x[0], t(0));
    assert.equal(trace.x.at(-1), t(10799));
  }
  assert.equal(Math.max(...dl.y), 95);
  assert.equal(dl.x[dl.y.indexOf(95)], t(7001));
  assert.ok(dl.y.includes(0), 'the idle minute stays visible');
  assert.equal(ul.x[ul.y.indexOf(12)], t(9000));

  const readings = samples.map((r, i) => ({ ts: r.ts, rssi: i === 6000 ? -88 : -55 - (i % 3) }));
  page.g.renderSignalChart('results-signal', readings);
  const { data: [rssi], layout } = page.plotly.last('results-signal');
  assert.ok(rssi.x.length <= 1000);
  assert.equal(rssi.x[rssi.y.indexOf(-88)], t(6000));
  same(plain(layout.yaxis.range), [-93, -30]);
});

test('DNS and QUIC chart draws DNS first and nothing without replies', async () => {
  const page = await chartPage();
  page.g.renderDnsQuicChart('results-dns-quic', { quic: series({ ok: pings('q', 3) }), dns: series({ ok: pings('d', 900) }) });
  const { data } = page.plotly.last('results-dns-quic');
  same(data.map((t) => [t.name, t.type, t.x.length]), [['DNS', 'scattergl', 800], ['QUIC', 'scattergl', 3]]);
  page.g.renderDnsQuicChart('results-dns-quic', { dns: series({ lost: [['d', 1]] }) });
  assert.equal(page.plotly.calls.at(-1).method, 'purge');
});

test('traceroute waterfall: medians, deltas and the bottleneck', async () => {
  const page = await chartPage();
  const hops = (...rtts) => rtts.map((rtt, i) => ({ hop: i + 1, ip: `10.0.0.${i + 1}`, rtt_ms: rtt }));
  const rows = (results) => plain(page.g.tracerouteWaterfallRows(results).rows)
    .map((r) => [r.rtt, r.delta, Boolean(r.bottleneck)]);

  same(rows([{ hops: hops(10, 12, 40) }]), [[10, 10, false], [12, 2, false], [40, 28, true]]);
  same(rows([{ hops: hops(10, 11, 12) }]), [[10, 10, true], [11, 1, false], [12, 1, false]]);
  // A silent hop adds nothing: the next one is measured against the last hop that answered, and the
  // threshold against the last time known.
  same(rows([{ hops: hops(10, 20, 600, null, 630) }]),
    [[10, 10, false], [20, 10, false], [600, 580, true], [null, null, false], [630, 30, false]]);
  same(rows([{ hops: hops(10, null, 30) }]), [[10, 10, false], [null, null, false], [30, 20, true]]);
  same(rows([{ hops: hops(10, 20, 30, 40, 50, 60, null) }]).map((r) => r[2]), new Array(7).fill(false));
  same(rows([{ hops: hops(10, 20) }, { hops: hops(20, 30) }, { hops: [] }]), [[15, 15, true], [25, 10, false]]);

  page.g.renderTracerouteWaterfall('results-traceroute', [{ hops: hops(10, null, 40) }, { hops: [] }]);
  const el = page.$('results-traceroute');
  assert.equal(el.querySelector('.waterfall-title').textContent, 'Hop-by-Hop Latency (median across 1 sample)');
  same([...el.querySelectorAll('.waterfall-rtt')].map((e) => e.textContent), ['10 ms', '*', '40 ms']);
  same([...el.querySelectorAll('.waterfall-delta')].map((e) => e.textContent), ['+10ms', '', '+30ms']);
  // Only a hop that answered has a bar.
  same([...el.querySelectorAll('.waterfall-bar-wrap')].map((e) => e.querySelectorAll('.waterfall-bar').length), [1, 0, 1]);

  page.g.renderTracerouteWaterfall('results-traceroute', [{ hops: hops(10) }, { hops: hops(12) }]);
  assert.equal(el.querySelector('.waterfall-title').textContent, 'Hop-by-Hop Latency (median across 2 samples)');

  page.g.renderTracerouteWaterfall('results-traceroute', [{ hops: [] }]);
  assert.equal(el.textContent, 'No hop detail available');
});

test('outside text in the waterfall is escaped', async () => {
  const page = await chartPage();
  page.g.renderTracerouteWaterfall('results-traceroute', [{ hops: [{ hop: 1, ip: '<img src=x onerror=alert(1)>', rtt_ms: 5 }] }]);
  const el = page.$('results-traceroute');
  assert.equal(el.querySelector('img'), null);
  assert.equal(el.querySelector('.waterfall-hop-ip').textContent, '<img src=x onerror=alert(1)>');
});

test('escapeHtml', async () => {
  const { g } = await chartPage({ plotly: false });
  assert.equal(g.escapeHtml(`a&b "c" <d> 'e'`), 'a&amp;b &quot;c&quot; &lt;d&gt; &#39;e&#39;');
  assert.equal(g.escapeHtml(null), '');
  assert.equal(g.escapeHtml(undefined), '');
  assert.equal(g.escapeHtml(5), '5');
});

test('without the chart library, or with one that throws, every chart call returns quietly', async () => {
  for (const mode of ['missing', 'throws']) {
    const page = await chartPage(mode === 'missing' ? { plotly: false } : {});
    if (mode === 'throws') page.plotly.fail = true;
    const now = page.clock.now();
    liveState(page, { probes: { ping: { ok: pings('a', 5, { start: now - 5000 }) } } });
    const data = page.get('capture.probeData');
    page.$('results-latency').innerHTML = '<svg>old capture</svg>';
    page.g.initChart();
    page.g.updateChart();
    assert.equal(page.$('latency-stats').textContent, 'P50: 20ms | P95: 20ms | 5 pts', mode);
    page.g.renderLatencyTimeline('results-latency', data, []);
    assert.equal(page.$('results-latency').innerHTML, '', mode);
    page.g.renderLossHeatmap('results-loss-heatmap', data);
    page.g.renderSpeedTest('results-throughput-dl', 'results-throughput-ul', 'results-throughput-box',
      [1, 2, 3].map((i) => ({ direction: 'download', mbps: i, ts: iso(i) })));
    page.g.renderSignalChart('results-signal', [{ ts: iso(0), rssi: -50 }, { ts: iso(1), rssi: -60 }]);
    page.g.renderDnsQuicChart('results-dns-quic', { dns: series({ ok: pings('d', 3) }) });
    page.g.renderThroughputUtil('results-observed', [{ ts: iso(0), dlMbps: 1, ulMbps: 1 }, { ts: iso(1), dlMbps: 1, ulMbps: 1 }], []);
    await page.flush();
    same(page.errors, [], mode);
  }
});
