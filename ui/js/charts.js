// Results charts, shared drawing rules and the page's one text escaper.
// Charts read the state they are given and never change it. Every drawing goes through plotDraw, so a
// missing or failing charting library leaves the chart area empty and the rest of the screen working.

const PLOTLY_CONFIG = { responsive: true, displayModeBar: false };
const RESULTS_SCATTER_CAP = 800;
const RESULTS_LOSS_MARKER_CAP = 1500;
const RESULTS_STATS_CAP = 20000;
// Most points of a results line chart (link utilisation, signal): about two per pixel of its width.
const RESULTS_LINE_POINT_CAP = 1000;
const LOSS_HEATMAP_BUCKET_MS = 10000;
const RANGE_SLIDER_MIN_SPAN_MS = 300000;

const CHART_FONT_STACK = '-apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif';
const CHART_FONT_SHORT = '-apple-system, system-ui, sans-serif';
const CHART_TEXT_COLOR = '#334155';
const CHART_GRID_COLOR = '#e2e8f0';
const CHART_HOVER_LABEL = {
  bgcolor: 'rgba(255,255,255,0.95)',
  bordercolor: '#d1d5db',
  font: { size: 11 },
};

// Legend keys hidden on the results timeline; emptied by every fresh draw of the results charts.
let hiddenSeries = new Set();

function escapeHtml(text) {
  if (text === null || text === undefined) return '';
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// "1 sample", "2 samples": a count and its noun, singular for one.
function countText(n, noun) {
  return n + ' ' + (n === 1 ? noun : noun + 's');
}

function chartElement(target) {
  if (!target) return null;
  return typeof target === 'string' ? document.getElementById(target) : target;
}

function chartLibrary() {
  return typeof Plotly !== 'undefined' && Plotly ? Plotly : null;
}

// The library is 3.6 MB of script: it is loaded when the first chart is drawn, not at start-up.
// Draws asked for meanwhile wait for it, the newest per element; a failed load leaves them empty.
const CHART_LIBRARY_SRC = '/js/vendor/plotly.min.js';
let chartLibraryRequested = false;
const pendingChartDraws = new Map();

function requestChartLibrary() {
  if (chartLibraryRequested) return;
  chartLibraryRequested = true;
  const script = document.createElement('script');
  script.src = CHART_LIBRARY_SRC;
  script.async = true;
  script.onload = () => {
    const draws = [...pendingChartDraws.values()];
    pendingChartDraws.clear();
    for (const d of draws) if (d.el.isConnected) plotDraw(d.method, d.el, d.traces, d.layout, d.config);
  };
  script.onerror = () => {
    console.warn('charting library failed to load');
    pendingChartDraws.clear();
  };
  document.head.appendChild(script);
}

function clearPlot(target) {
  const el = chartElement(target);
  if (!el) return;
  pendingChartDraws.delete(el);
  const lib = chartLibrary();
  if (lib && typeof lib.purge === 'function') {
    try { lib.purge(el); } catch (e) { /* nothing drawn, or the library is broken */ }
  }
  el.textContent = '';
}

// Draws with the library's 'newPlot' or 'react'; true when the library accepted the call.
function plotDraw(method, target, traces, layout, config) {
  const el = chartElement(target);
  const lib = chartLibrary();
  if (!el) return false;
  if (!lib) {
    el.textContent = '';
    pendingChartDraws.set(el, { method, el, traces, layout, config });
    requestChartLibrary();
    return false;
  }
  if (typeof lib[method] !== 'function') {
    el.textContent = '';
    return false;
  }
  try {
    const figure = localClockFigure(traces, layout);
    const result = lib[method](el, figure.traces, figure.layout, config || PLOTLY_CONFIG);
    if (result && typeof result.then === 'function') {
      result.then(undefined, (e) => {
        console.warn('chart drawing failed:', e);
        clearPlot(el);
      });
    }
    return true;
  } catch (e) {
    console.warn('chart drawing failed:', e);
    clearPlot(el);
    return false;
  }
}

// The library shows the clock a timestamp gives and ignores its zone: the capture's UTC times would
// read UTC on every chart beside notes, Local logs and the desktop's clock in local time. What it is
// handed holds each instant moved by the page's offset from UTC at that instant (so a summer-time
// change falls where it happened); the page's own times stay UTC.
function localClockText(t) {
  const ms = timeMs(t);
  if (!Number.isFinite(ms)) return t;
  const offsetMin = new Date(ms).getTimezoneOffset();
  return offsetMin === 0 ? t : isoTime(ms - offsetMin * 60000);
}

function localClockFigure(traces, layout) {
  const xaxis = layout && layout.xaxis;
  if (!xaxis || xaxis.type !== 'date') return { traces, layout };
  const local = (list) => (Array.isArray(list) ? list.map(localClockText) : list);
  const out = Object.assign({}, layout, { xaxis: Object.assign({}, xaxis) });
  if (Array.isArray(xaxis.range)) out.xaxis.range = local(xaxis.range);
  if (Array.isArray(layout.shapes)) {
    out.shapes = layout.shapes.map((sh) => (sh && sh.xref === 'x'
      ? Object.assign({}, sh, { x0: localClockText(sh.x0), x1: localClockText(sh.x1) }) : sh));
  }
  return { traces: (traces || []).map((t) => (t && Array.isArray(t.x) ? Object.assign({}, t, { x: local(t.x) }) : t)), layout: out };
}

// Charts that follow their container's width. The library sizes a chart when it first draws it and
// keeps that width through later in-place draws; a container that changes width afterwards (a window
// resize, a neighbouring section shown, a scroll bar, its screen shown again) has its chart sized to
// it again before the next paint.
let chartWidthObserver = null;

function chartWidthChanged(entries) {
  const lib = chartLibrary();
  if (!lib || typeof lib.relayout !== 'function') return;
  for (const entry of entries) {
    const el = entry.target;
    const drawn = el._fullLayout && el._fullLayout.width;
    if (!drawn || el.clientWidth === 0 || Math.abs(el.clientWidth - drawn) <= 1) continue;
    // The loss heatmap's columns were chosen for the old width: narrowed, its cells could lose their
    // pixels.
    const heatmap = el.lossHeatmapDrawn;
    if (heatmap && lossHeatmapColumnMs(heatmap.spanMs, heatmapPlotWidth(el)) !== heatmap.columnMs) {
      renderLossHeatmap(el, heatmap.data);
    }
    try {
      const resized = lib.relayout(el, { autosize: true });
      if (resized && typeof resized.then === 'function') resized.then(undefined, () => { /* gone meanwhile */ });
    } catch (e) {
      console.warn('chart resize failed:', e);
    }
  }
}

function followChartWidth(target) {
  const el = chartElement(target);
  if (!el || typeof ResizeObserver === 'undefined') return;
  if (chartWidthObserver === null) chartWidthObserver = new ResizeObserver(chartWidthChanged);
  chartWidthObserver.observe(el);
}

// Time-axis labels that never repeat: seconds when ticks are under a minute apart, "%H:%M" for
// ticks a minute to a day apart (with the date when the span is a day or more), the date beyond.
const MINUTE_MS = 60000;
const DAY_MS = 86400000;

function timeTickFormatStops(spanMs) {
  const sameDay = !(spanMs >= DAY_MS);
  return [
    { dtickrange: [null, 999], value: '%H:%M:%S.%L' },
    { dtickrange: [1000, MINUTE_MS - 1], value: '%H:%M:%S' },
    { dtickrange: [MINUTE_MS, DAY_MS - 1], value: sameDay ? '%H:%M' : '%b %d %H:%M' },
    { dtickrange: [DAY_MS, null], value: '%b %d' },
  ];
}

// A date x axis over a span of spanMs, with the shared grid and "%H:%M" ticks where they are distinct.
function timeAxis(spanMs, extra) {
  return Object.assign({
    type: 'date', gridcolor: CHART_GRID_COLOR, tickformat: '%H:%M', tickformatstops: timeTickFormatStops(spanMs),
  }, extra || {});
}

// The narrowest time axis drawn. Left to itself the library gives a lone point (one speed test) an
// axis a few milliseconds wide, whose labels all read the same instant.
const MIN_TIME_AXIS_SPAN_MS = 10000;

// A date x axis over the times from firstMs to lastMs; a shorter span is widened about its middle,
// with room for the markers at its ends.
function timeAxisOver(firstMs, lastMs, extra) {
  const span = lastMs - firstMs;
  if (!Number.isFinite(span) || span >= MIN_TIME_AXIS_SPAN_MS) return timeAxis(Number.isFinite(span) ? span : 0, extra);
  const width = Math.max(MIN_TIME_AXIS_SPAN_MS, span * 1.2);
  const middle = firstMs + span / 2;
  return timeAxis(width, Object.assign({ range: [isoTime(middle - width / 2), isoTime(middle + width / 2)] }, extra));
}

// The first and the last of a list of times (texts or epoch milliseconds), as epoch milliseconds.
function timesBounds(times) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const t of times || []) {
    const ms = timeMs(t);
    if (ms < lo) lo = ms;
    if (ms > hi) hi = ms;
  }
  return hi >= lo ? { first: lo, last: hi } : { first: NaN, last: NaN };
}

function baseLayout(yTitle, height, extra, bounds) {
  const layout = {
    height,
    margin: { l: 55, r: 16, t: 8, b: 30 },
    font: { family: CHART_FONT_STACK, size: 11, color: CHART_TEXT_COLOR },
    paper_bgcolor: 'rgba(0,0,0,0)',
    plot_bgcolor: 'rgba(0,0,0,0)',
    xaxis: bounds ? timeAxisOver(bounds.first, bounds.last) : timeAxis(0),
    yaxis: { title: { text: yTitle }, gridcolor: CHART_GRID_COLOR },
    showlegend: false,
    hovermode: 'x unified',
    hoverlabel: CHART_HOVER_LABEL,
  };
  return Object.assign(layout, extra || {});
}

// At most cap indices into a list of n, evenly spread; each computed from k afresh.
function decimateIndices(n, cap) {
  const out = [];
  if (n <= cap) {
    for (let i = 0; i < n; i++) out.push(i);
    return out;
  }
  for (let k = 0; k < cap; k++) out.push(Math.min(n - 1, Math.floor((k * n) / cap)));
  return out;
}

function pickIndices(list, indices) {
  const out = new Array(indices.length);
  for (let i = 0; i < indices.length; i++) out[i] = list[indices[i]];
  return out;
}

// A bounded, evenly sampled pool of the RTTs of the given protocols.
function sampledRtts(data, keys, cap) {
  return Array.from(sampledRttValues(data, keys, cap));
}

// The same pool as a Float64Array, filled in place: no index lists and no intermediate arrays.
function sampledRttValues(data, keys, cap) {
  const series = [];
  let total = 0;
  for (const key of keys) {
    const s = data && data[key];
    const rtts = s && s.rtts ? s.rtts : [];
    if (rtts.length > 0) {
      series.push(rtts);
      total += rtts.length;
    }
  }
  const shares = series.map((rtts) => (total <= cap ? rtts.length : Math.max(1, Math.round((cap * rtts.length) / total))));
  const pool = new Float64Array(shares.reduce((a, b) => a + b, 0));
  let at = 0;
  series.forEach((rtts, j) => {
    const n = rtts.length;
    const share = shares[j];
    if (share >= n) {
      for (let i = 0; i < n; i++) pool[at++] = rtts[i];
    } else {
      for (let k = 0; k < share; k++) pool[at++] = rtts[Math.min(n - 1, Math.floor((k * n) / share))];
    }
  });
  return pool;
}

// The last sorted pool and what it was drawn from. Series only grow by appending or are replaced
// whole by compaction, so the same lists at the same lengths hold the same values: the timeline's y
// range and the percentile line share one sort per showing.
let sortedPoolMemo = null;

function sortedRttPool(data, keys, cap) {
  const lists = [];
  for (const key of keys) {
    const s = data && data[key];
    if (s && s.rtts && s.rtts.length > 0) lists.push(s.rtts, s.rtts.length);
  }
  const m = sortedPoolMemo;
  if (m && m.cap === cap && m.lists.length === lists.length && m.lists.every((v, i) => v === lists[i])) return m.sorted;
  const sorted = sampledRttValues(data, keys, cap).sort();
  sortedPoolMemo = { cap, lists, sorted };
  return sorted;
}

function percentilesOfSorted(sorted) {
  const n = sorted.length;
  if (n === 0) return null;
  return {
    n,
    p50: sorted[Math.floor(n / 2)],
    p95: sorted[Math.min(n - 1, Math.floor((n - 1) * 0.95))],
    p99: sorted[Math.min(n - 1, Math.floor((n - 1) * 0.99))],
  };
}

// P50, P95 and P99 of a pool of RTTs (null for an empty pool).
function rttPercentiles(pool) {
  return percentilesOfSorted(Float64Array.from(pool).sort());
}

// Top of a latency axis: max(1.5 × P99, 10) ms, or null when the pool holds fewer than 5 values.
function latencyAxisMax(pool) {
  if (pool.length < 5) return null;
  return Math.max(1.5 * rttPercentiles(pool).p99, 10);
}

// The same from a pool sorted already.
function sortedAxisMax(sorted) {
  if (sorted.length < 5) return null;
  return Math.max(1.5 * percentilesOfSorted(sorted).p99, 10);
}

// At most cap indices into values (cap at least 4): the first and the last, and in each of the
// (cap - 2) / 2 runs of consecutive indices the lowest and the highest value, in index order. A line
// drawn through them keeps every spike and every dip the full series shows at the chart's scale;
// cap is about twice the plot's width in pixels. Series of at most cap values come back whole.
function envelopeIndices(values, cap) {
  const n = values.length;
  const out = [];
  if (n <= cap) {
    for (let i = 0; i < n; i++) out.push(i);
    return out;
  }
  const buckets = Math.max(1, Math.floor((cap - 2) / 2));
  out.push(0);
  for (let b = 0; b < buckets; b++) {
    const from = Math.max(1, Math.floor((b * n) / buckets));
    const to = Math.min(n - 1, Math.floor(((b + 1) * n) / buckets));
    if (from >= to) continue;
    let lo = from;
    let hi = from;
    for (let i = from + 1; i < to; i++) {
      const v = values[i];
      if (v < values[lo]) lo = i;
      if (v > values[hi]) hi = i;
    }
    if (lo === hi) {
      out.push(lo);
    } else {
      out.push(Math.min(lo, hi));
      out.push(Math.max(lo, hi));
    }
  }
  out.push(n - 1);
  return out;
}

// Date.parse of the capture tool's timestamps (2024-01-31T14:25:01.123Z) without a full parse per
// text: texts of one minute share the parse of that minute. Anything else goes to Date.parse.
let isoMinuteKey = null;
let isoMinuteMs = 0;

function isoDigit(s, i) {
  const d = s.charCodeAt(i) - 48;
  return d >= 0 && d <= 9 ? d : -1;
}

function isoTextMs(ts) {
  if (ts.length === 24 && ts[16] === ':' && ts[19] === '.' && ts[23] === 'Z') {
    const s1 = isoDigit(ts, 17), s2 = isoDigit(ts, 18), m1 = isoDigit(ts, 20), m2 = isoDigit(ts, 21), m3 = isoDigit(ts, 22);
    if (s1 >= 0 && s1 <= 5 && s2 >= 0 && m1 >= 0 && m2 >= 0 && m3 >= 0) {
      if (isoMinuteKey === null || !ts.startsWith(isoMinuteKey)) {
        const base = Date.parse(ts.slice(0, 16) + ':00.000Z');
        if (Number.isNaN(base)) return Date.parse(ts);
        isoMinuteKey = ts.slice(0, 16);
        isoMinuteMs = base;
      }
      return isoMinuteMs + (s1 * 10 + s2) * 1000 + m1 * 100 + m2 * 10 + m3;
    }
  }
  return Date.parse(ts);
}

function timeMs(text) {
  if (text === null || text === undefined) return NaN;
  if (typeof text === 'number') return text;
  return typeof text === 'string' ? isoTextMs(text) : Date.parse(text);
}

function isoTime(ms) {
  return new Date(ms).toISOString();
}

function bandShape(x0, x1, color) {
  return {
    type: 'rect', xref: 'x', yref: 'paper', x0, x1, y0: 0, y1: 1,
    fillcolor: color, opacity: 0.12, line: { width: 0 }, layer: 'below',
  };
}

function seriesSpan(data) {
  let first = Infinity;
  let last = -Infinity;
  for (const key of PROTO_ORDER) {
    const s = data && data[key];
    const n = s && s.rtts ? s.rtts.length : 0;
    if (n === 0) continue;
    const t0 = s.times_ms && s.times_ms.length ? s.times_ms[0] : timeMs(s.times[0]);
    const t1 = s.times_ms && s.times_ms.length ? s.times_ms[s.times_ms.length - 1] : timeMs(s.times[n - 1]);
    if (t0 < first) first = t0;
    if (t1 > last) last = t1;
  }
  return { first, last };
}

function renderLatencyTimeline(containerId, data, ranges) {
  const el = chartElement(containerId);
  if (!el) return;
  const traces = [];
  for (const key of PROTO_ORDER) {
    const s = data && data[key];
    if (!s) continue;
    const name = PROTO_NAMES[key];
    const protoHidden = hiddenSeries.has(key);
    const idx = decimateIndices((s.rtts || []).length, RESULTS_SCATTER_CAP);
    traces.push({
      type: 'scatter', mode: 'markers', name: name.toUpperCase(),
      x: pickIndices(s.times, idx), y: pickIndices(s.rtts, idx),
      marker: { size: 2.5, opacity: 0.4, color: PROTO_COLORS[key] },
      hovertemplate: name + ': %{y:.0f}ms<extra></extra>',
      visible: protoHidden ? 'legendonly' : true,
    });
    const lossCount = (s.loss_times || []).length;
    if (lossCount > 0) {
      const lidx = decimateIndices(lossCount, RESULTS_LOSS_MARKER_CAP);
      traces.push({
        type: 'scatter', mode: 'markers', name: name + ' loss',
        x: pickIndices(s.loss_times, lidx), y: new Array(lidx.length).fill(0),
        marker: { symbol: 'x', size: 4, color: LOSS_COLOR },
        hovertemplate: name + ' loss<extra></extra>',
        visible: protoHidden || hiddenSeries.has('loss') ? 'legendonly' : true,
      });
    }
  }

  const visibleKeys = PROTO_ORDER.filter((k) => !hiddenSeries.has(k));
  const yMax = sortedAxisMax(sortedRttPool(data, visibleKeys, RESULTS_STATS_CAP));
  const span = seriesSpan(data);
  const xaxis = timeAxisOver(span.first, span.last);
  if (span.last - span.first > RANGE_SLIDER_MIN_SPAN_MS) {
    xaxis.rangeslider = { visible: true, thickness: 0.06 };
    xaxis.range = [isoTime(span.first), isoTime(span.last)];
  }
  const extra = { xaxis };
  if (yMax !== null) extra.yaxis = { title: { text: 'RTT (ms)' }, gridcolor: CHART_GRID_COLOR, range: [0, yMax] };
  if (!hiddenSeries.has('speedtest')) {
    const nowIso = isoTime(Date.now());
    extra.shapes = (ranges || []).map((r) => bandShape(r.start, r.end || nowIso, SPEED_TEST_COLOR));
  }
  plotDraw('react', el, traces, baseLayout('RTT (ms)', 300, extra));
}

// The legend keeps one click handler however often it is set up; each setup points it at the capture
// now on screen and undims the items that are not hidden.
function setupLatencyLegend(legendId, containerId, data, ranges) {
  const legend = chartElement(legendId);
  if (!legend) return;
  legend.latencyLegendTarget = { containerId, data, ranges };
  for (const item of legend.querySelectorAll('.legend-item[data-proto]')) {
    item.classList.toggle('hidden', hiddenSeries.has(item.dataset.proto));
  }
  if (legend.latencyLegendWired) return;
  legend.latencyLegendWired = true;
  legend.addEventListener('click', (ev) => {
    const item = ev.target && ev.target.closest ? ev.target.closest('.legend-item[data-proto]') : null;
    if (!item || !legend.contains(item)) return;
    const key = item.dataset.proto;
    if (hiddenSeries.has(key)) hiddenSeries.delete(key);
    else hiddenSeries.add(key);
    item.classList.toggle('hidden', hiddenSeries.has(key));
    const t = legend.latencyLegendTarget;
    renderLatencyTimeline(t.containerId, t.data, t.ranges);
  });
}

// Epoch milliseconds of a series' times: the kept list when it matches the texts, else parsed.
function seriesTimesMs(msList, texts) {
  const list = texts || [];
  return msList && msList.length === list.length ? msList : list.map(timeMs);
}

// 1 px between heatmap columns, unless the columns are so dense that the gap would take a column's
// whole width and leave nothing drawn (a long capture): then none.
const HEATMAP_MIN_GAPPED_COLUMN_PX = 3;
const HEATMAP_SIDE_MARGINS_PX = 71;
// A cell narrower than this may own no pixel of its own, and the loss it holds is never painted.
const HEATMAP_MIN_COLUMN_PX = 2;

// The heatmap's plot width; before its card is laid out, a typical one.
function heatmapPlotWidth(el) {
  return el.clientWidth > HEATMAP_SIDE_MARGINS_PX ? el.clientWidth - HEATMAP_SIDE_MARGINS_PX : 600;
}

function heatmapColumnGap(el, columns) {
  return heatmapPlotWidth(el) / columns >= HEATMAP_MIN_GAPPED_COLUMN_PX ? 1 : 0;
}

// A column's width in ms over a span: ten seconds, or the fewest whole ten-second buckets that leave
// each column HEATMAP_MIN_COLUMN_PX wide on a plot plotWidth pixels wide.
function lossHeatmapColumnMs(spanMs, plotWidth) {
  const buckets = Math.ceil(spanMs / LOSS_HEATMAP_BUCKET_MS);
  const most = Math.max(1, Math.floor(plotWidth / HEATMAP_MIN_COLUMN_PX));
  return Math.max(1, Math.ceil(buckets / most)) * LOSS_HEATMAP_BUCKET_MS;
}

function renderLossHeatmap(containerId, data) {
  const el = chartElement(containerId);
  if (!el) return;
  const keys = ['ping', 'udp', 'tcp', 'http'];
  const events = [];
  let earliest = Infinity;
  let latest = -Infinity;
  // Each list is in time order, so its ends bound it; a list out of order is scanned whole.
  const widen = (list) => {
    const n = list.length;
    if (n === 0) return;
    let lo = list[0];
    let hi = list[n - 1];
    if (!(lo <= hi)) {
      lo = Infinity;
      hi = -Infinity;
      for (const t of list) { if (t < lo) lo = t; if (t > hi) hi = t; }
    }
    if (lo < earliest) earliest = lo;
    if (hi > latest) latest = hi;
  };
  for (const key of keys) {
    const s = data && data[key];
    if (!s) continue;
    const ok = seriesTimesMs(s.times_ms, s.times);
    const lost = seriesTimesMs(s.loss_times_ms, s.loss_times);
    if (ok.length + lost.length === 0) continue;
    widen(ok);
    widen(lost);
    events.push({ key, ok, lost });
  }
  if (!(earliest < latest)) {
    delete el.lossHeatmapDrawn;
    clearPlot(el);
    return;
  }
  const columnMs = lossHeatmapColumnMs(latest - earliest, heatmapPlotWidth(el));
  el.lossHeatmapDrawn = { data, spanMs: latest - earliest, columnMs };
  const n = Math.ceil((latest - earliest) / columnMs);
  // The columns' edges, one more than the columns: the library centres a cell on an x it is given, so
  // start times would paint each column half a column early, and a lone column a millisecond wide.
  const x = new Array(n + 1);
  for (let i = 0; i <= n; i++) x[i] = isoTime(earliest + i * columnMs);
  const y = [];
  const z = [];
  const text = [];
  const total = new Int32Array(n);
  const lostCount = new Int32Array(n);
  const lastColumn = n - 1;
  for (const ev of events) {
    total.fill(0);
    lostCount.fill(0);
    const { ok, lost } = ev;
    for (let i = 0; i < ok.length; i++) total[Math.min(Math.floor((ok[i] - earliest) / columnMs), lastColumn)]++;
    for (let i = 0; i < lost.length; i++) {
      const c = Math.min(Math.floor((lost[i] - earliest) / columnMs), lastColumn);
      total[c]++;
      lostCount[c]++;
    }
    const row = new Array(n);
    const labels = new Array(n);
    for (let i = 0; i < n; i++) {
      if (total[i] === 0) {
        row[i] = null;
        labels[i] = '';
        continue;
      }
      // A loss under half a percent of a wide column still colours its cell, and reads as such.
      const pct = Math.round((lostCount[i] / total[i]) * 100);
      row[i] = lostCount[i] > 0 ? Math.max(1, pct) : 0;
      labels[i] = lostCount[i] > 0 && pct === 0 ? '<1%' : pct + '%';
    }
    y.push(ev.key.toUpperCase());
    z.push(row);
    text.push(labels);
  }
  const height = Math.max(80, y.length * 28 + 50);
  el.style.height = height + 'px';
  const trace = {
    type: 'heatmap', x, y, z, text, zmin: 0, zmax: 100,
    colorscale: [[0, 'rgba(239,68,68,0)'], [0.01, 'rgba(239,68,68,0.15)'], [0.5, 'rgba(239,68,68,0.45)'], [1, 'rgba(239,68,68,0.85)']],
    xgap: heatmapColumnGap(el, n), ygap: 2, showscale: false,
    hovertemplate: '%{y}: %{text} loss<extra></extra>',
  };
  const layout = {
    height,
    margin: { l: 55, r: 16, t: 8, b: 30 },
    font: { family: CHART_FONT_SHORT, size: 11, color: CHART_TEXT_COLOR },
    paper_bgcolor: 'rgba(0,0,0,0)',
    plot_bgcolor: 'rgba(0,0,0,0)',
    xaxis: timeAxis(n * columnMs),
    yaxis: { automargin: true },
  };
  plotDraw('react', el, [trace], layout);
}

// The y axis of a rate: from 0, whatever the rates. Scaled to its values alone, one 0.31 Mbps upload
// got an axis from -0.5 to 1 and one 18 Mbps download one from 17 to 19.
function rateAxis() {
  return { title: { text: 'Mbps' }, gridcolor: CHART_GRID_COLOR, rangemode: 'tozero' };
}

function chartTitle(text) {
  return { text, font: { size: 12, color: '#667a89' }, x: 0.5, y: 0.98, xanchor: 'center', yanchor: 'top' };
}

function renderSpeedTest(dlId, ulId, boxId, results) {
  const list = results || [];
  const series = {
    download: list.filter((r) => r && r.direction === 'download'),
    upload: list.filter((r) => r && r.direction === 'upload'),
  };
  const look = {
    download: { id: dlId, color: '#10B981', name: 'Download', hover: 'DL: %{text} Mbps<extra></extra>' },
    upload: { id: ulId, color: '#3B82F6', name: 'Upload', hover: 'UL: %{text} Mbps<extra></extra>' },
  };
  for (const dir of ['download', 'upload']) {
    const rows = series[dir];
    const l = look[dir];
    if (rows.length === 0) {
      clearPlot(l.id);
      continue;
    }
    plotDraw('react', l.id, [{
      type: 'scatter', mode: 'lines+markers', name: l.name,
      x: rows.map((r) => r.ts), y: rows.map((r) => r.mbps), text: rows.map((r) => formatMbpsShort(r.mbps)),
      line: { color: l.color, width: 1.5 }, marker: { size: 5, color: l.color },
      hovertemplate: l.hover,
    }], baseLayout('Mbps', 220, { margin: { l: 55, r: 16, t: 28, b: 30 }, title: chartTitle(l.name), yaxis: rateAxis() },
      timesBounds(rows.map((r) => r.ts))));
  }

  const boxEl = chartElement(boxId);
  const boxes = [];
  if (series.download.length >= 3) {
    boxes.push({ name: 'DL', color: '#10B981', y: series.download.map((r) => r.mbps) });
  }
  if (series.upload.length >= 3) {
    boxes.push({ name: 'UL', color: '#3B82F6', y: series.upload.map((r) => r.mbps) });
  }
  if (!boxEl) return;
  if (boxes.length === 0) {
    clearPlot(boxEl);
    boxEl.hidden = true;
    return;
  }
  boxEl.hidden = false;
  plotDraw('react', boxEl, boxes.map((b) => ({
    type: 'box', name: b.name, y: b.y,
    marker: { color: b.color }, line: { color: b.color },
    boxpoints: 'all', jitter: 0.4, pointpos: 0, whiskerwidth: 0.5,
    hovertemplate: '%{y:.1f} Mbps<extra></extra>',
  })), {
    height: 220,
    margin: { l: 40, r: 8, t: 28, b: 30 },
    font: { family: CHART_FONT_SHORT, size: 11, color: CHART_TEXT_COLOR },
    paper_bgcolor: 'rgba(0,0,0,0)',
    plot_bgcolor: 'rgba(0,0,0,0)',
    yaxis: rateAxis(),
    showlegend: false,
    title: chartTitle('Distribution'),
  });
}

const SIGNAL_BANDS = [
  { from: -50, to: 0, color: '#3b82f6', opacity: 0.06 },
  { from: -67, to: -50, color: '#10b981', opacity: 0.06 },
  { from: -70, to: -67, color: '#f59e0b', opacity: 0.08 },
  { from: -100, to: -70, color: '#ef4444', opacity: 0.06 },
];

function renderSignalChart(containerId, history) {
  const el = chartElement(containerId);
  if (!el) return;
  const rows = history || [];
  if (rows.length < 2) {
    clearPlot(el);
    return;
  }
  const values = rows.map((r) => r.rssi);
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  const idx = envelopeIndices(values, RESULTS_LINE_POINT_CAP);
  const shapes = SIGNAL_BANDS.map((b) => ({
    type: 'rect', xref: 'paper', yref: 'y', x0: 0, x1: 1, y0: b.from, y1: b.to,
    fillcolor: b.color, opacity: b.opacity, line: { width: 0 }, layer: 'below',
  }));
  plotDraw('react', el, [{
    type: 'scatter', mode: 'lines', name: 'RSSI',
    x: idx.map((i) => rows[i].ts), y: pickIndices(values, idx),
    line: { color: '#F59E0B', width: 1.5, shape: 'spline' },
    hovertemplate: 'RSSI: %{y:.0f} dBm<extra></extra>',
  }], baseLayout('dBm', 220, {
    yaxis: { title: { text: 'dBm' }, gridcolor: CHART_GRID_COLOR, range: [Math.min(lo - 5, -80), Math.max(hi + 5, -30)] },
    shapes,
  }, timesBounds([rows[0].ts, rows[rows.length - 1].ts])));
}

function renderDnsQuicChart(containerId, data) {
  const el = chartElement(containerId);
  if (!el) return;
  const traces = [];
  for (const key of ['dns', 'quic']) {
    const s = data && data[key];
    const n = s && s.rtts ? s.rtts.length : 0;
    if (n === 0) continue;
    const idx = decimateIndices(n, RESULTS_SCATTER_CAP);
    traces.push({
      type: 'scattergl', mode: 'markers', name: PROTO_NAMES[key],
      x: pickIndices(s.times, idx), y: pickIndices(s.rtts, idx),
      marker: { size: 4, opacity: 0.7, color: PROTO_COLORS[key] },
      hovertemplate: PROTO_NAMES[key] + ': %{y:.0f}ms<extra></extra>',
    });
  }
  if (traces.length === 0) {
    clearPlot(el);
    return;
  }
  plotDraw('react', el, traces, baseLayout('ms', 180, undefined, timesBounds(traces.flatMap((t) => [t.x[0], t.x[t.x.length - 1]]))));
}

function renderThroughputUtil(containerId, samples, ranges) {
  const el = chartElement(containerId);
  if (!el) return;
  const rows = samples || [];
  if (rows.length < 2) {
    clearPlot(el);
    return;
  }
  const periods = (ranges || []).map((r) => [timeMs(r.start), r.end ? timeMs(r.end) : Infinity]);
  const kept = periods.length === 0 ? rows : [];
  for (let k = 0; k < rows.length && periods.length > 0; k++) {
    const r = rows[k];
    const t = timeMs(r.ts);
    let inside = false;
    for (let i = 0; i < periods.length && !inside; i++) inside = t >= periods[i][0] && t <= periods[i][1];
    if (!inside) kept.push(r);
  }
  if (kept.length < 2) {
    clearPlot(el);
    return;
  }
  // Each direction keeps its own peaks and idle stretches.
  const line = (key) => {
    const values = kept.map((r) => r[key]);
    const idx = envelopeIndices(values, RESULTS_LINE_POINT_CAP);
    const y = pickIndices(values, idx);
    return { x: idx.map((i) => kept[i].ts), y, text: y.map(formatMbpsShort) };
  };
  const dl = line('dlMbps');
  const ul = line('ulMbps');
  plotDraw('react', el, [
    {
      type: 'scatter', mode: 'lines', name: 'Download', x: dl.x, y: dl.y, text: dl.text,
      line: { color: '#10B981', width: 1.5 }, fill: 'tozeroy', fillcolor: 'rgba(16,185,129,0.15)',
      hovertemplate: 'DL: %{text} Mbps<extra></extra>',
    },
    {
      type: 'scatter', mode: 'lines', name: 'Upload', x: ul.x, y: ul.y, text: ul.text,
      line: { color: '#3B82F6', width: 1.5 },
      hovertemplate: 'UL: %{text} Mbps<extra></extra>',
    },
  ], baseLayout('Mbps', 220, {
    yaxis: rateAxis(),
    showlegend: true,
    legend: { orientation: 'h', x: 0, y: 1.12, font: { size: 10 } },
  }, timesBounds([kept[0].ts, kept[kept.length - 1].ts])));
}

function hopMedian(values) {
  if (values.length === 0) return null;
  const s = values.slice().sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

// Per-hop medians, deltas and the bottleneck of the last traceroute's path.
function tracerouteWaterfallRows(results) {
  const kept = (results || []).filter((r) => r && Array.isArray(r.hops) && r.hops.length > 0);
  if (kept.length === 0) return { kept: 0, rows: [] };
  const byHop = new Map();
  for (const r of kept) {
    for (const h of r.hops) {
      if (typeof h.rtt_ms !== 'number' || Number.isNaN(h.rtt_ms)) continue;
      if (!byHop.has(h.hop)) byHop.set(h.hop, []);
      byHop.get(h.hop).push(h.rtt_ms);
    }
  }
  const path = kept[kept.length - 1].hops;
  const rows = path.map((h) => ({ hop: h.hop, ip: h.ip, rtt: byHop.has(h.hop) ? hopMedian(byHop.get(h.hop)) : null }));
  // Each hop is measured against the last hop that answered: counting a silent hop as 0 ms would hand
  // the next hop the whole path's time and mark it, not the hop where the time was added.
  let answered = 0;
  for (const row of rows) {
    row.delta = row.rtt === null ? null : Math.max(0, row.rtt - answered);
    if (row.rtt !== null) answered = row.rtt;
  }
  const lastRtt = answered || 1;
  let best = -1;
  for (let i = 0; i < rows.length; i++) {
    if (rows[i].delta !== null && (best < 0 || rows[i].delta > rows[best].delta)) best = i;
  }
  if (best >= 0 && rows[best].delta > 0.2 * lastRtt) rows[best].bottleneck = true;
  return { kept: kept.length, rows };
}

function renderTracerouteWaterfall(containerId, results) {
  const el = chartElement(containerId);
  if (!el || !results) return;
  const { kept, rows } = tracerouteWaterfallRows(results);
  if (kept === 0) {
    el.innerHTML = '<div class="no-data">No hop detail available</div>';
    return;
  }
  const maxRtt = rows.reduce((m, r) => (r.rtt !== null && r.rtt > m ? r.rtt : m), 0);
  let html = '<div class="waterfall-title">Hop-by-Hop Latency (median across ' + escapeHtml(countText(kept, 'sample')) + ')</div>';
  for (const r of rows) {
    const width = maxRtt > 0 && r.rtt !== null ? (r.rtt / maxRtt) * 100 : 0;
    const bar = r.rtt === null ? '' : '<span class="waterfall-bar" style="width:' + width.toFixed(1)
      + '%;background:' + (r.bottleneck ? '#f59e0b' : '#10b981') + '"></span>';
    const ipStyle = r.bottleneck ? ' style="color:#b45309"' : '';
    let delta = '';
    if (r.delta !== null && r.bottleneck) {
      delta = '<span style="color:#b45309;font-weight:600">+' + escapeHtml(Math.round(r.delta)) + 'ms</span>';
    } else if (r.delta !== null && r.delta > 0) {
      delta = '<span style="color:#9ca3af">+' + escapeHtml(Math.round(r.delta)) + 'ms</span>';
    }
    html += '<div class="waterfall-hop">'
      + '<span class="waterfall-hop-num">' + escapeHtml(r.hop) + '</span>'
      + '<span class="waterfall-hop-ip"' + ipStyle + '>' + escapeHtml(r.ip === null || r.ip === undefined ? '*' : r.ip) + '</span>'
      + '<span class="waterfall-bar-wrap">' + bar + '</span>'
      + '<span class="waterfall-rtt">' + (r.rtt === null ? '*' : escapeHtml(Math.round(r.rtt)) + ' ms') + '</span>'
      + '<span class="waterfall-delta">' + delta + '</span>'
      + '</div>';
  }
  el.innerHTML = html;
}
