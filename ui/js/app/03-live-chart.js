// ---- Live latency chart --------------------------------------------------------------------------------
// A sliding window of the last LIVE_WINDOW_SEC seconds, redrawn from probeData after each probe batch.
// The window is found by binary search over the ascending epoch-millisecond lists, so a redraw costs
// the samples in the window, not the capture.

const LIVE_CHART_ID = 'chart';

// Index of the first element of an ascending list that is not less than target.
function lowerBound(list, target) {
  let lo = 0;
  let hi = list ? list.length : 0;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid] < target) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function chartLayout(windowStart, windowEnd, yMax, shapes) {
  return {
    height: 170,
    margin: { l: 50, r: 16, t: 8, b: 32 },
    font: { family: CHART_FONT_STACK, size: 11, color: CHART_TEXT_COLOR },
    paper_bgcolor: 'rgba(0,0,0,0)',
    plot_bgcolor: '#f8fafc',
    xaxis: {
      type: 'date', gridcolor: CHART_GRID_COLOR, tickformat: '%H:%M:%S',
      range: [windowStart, windowEnd], autorange: false,
    },
    yaxis: {
      title: { text: 'ms', standoff: 8 }, gridcolor: CHART_GRID_COLOR,
      rangemode: 'tozero', range: [0, yMax === null || yMax === undefined ? 100 : yMax], autorange: false,
    },
    showlegend: false,
    hovermode: 'x unified',
    hoverlabel: CHART_HOVER_LABEL,
    shapes: shapes || [],
  };
}

function liveTraces(points, loss) {
  const traces = PROTO_ORDER.map((key) => ({
    type: 'scatter', mode: 'markers', name: PROTO_NAMES[key],
    x: points[key].x, y: points[key].y,
    marker: { size: 4, opacity: 0.7, color: PROTO_COLORS[key] },
    hovertemplate: PROTO_NAMES[key] + ': %{y:.0f}ms<extra></extra>',
  }));
  traces.push({
    type: 'scatter', mode: 'markers', name: 'Loss',
    x: loss.x, y: loss.y,
    marker: { symbol: 'x', color: LOSS_COLOR, size: 6, opacity: 0.6 },
    hovertemplate: 'Loss<extra></extra>',
  });
  return traces;
}

function emptyLivePoints() {
  const points = {};
  for (const key of PROTO_ORDER) points[key] = { x: [], y: [] };
  return points;
}

function initChart() {
  const nowIso = isoTime(Date.now());
  drawLiveChart('newPlot', liveTraces(emptyLivePoints(), { x: [], y: [] }), chartLayout(nowIso, nowIso, 100, []));
  setText('latency-stats', '');
  capture.chartInitialized = true;
}

// The samples and loss marks of the window starting at startMs, without blocked targets and
// suppressed loss marks; pool collects the window's RTTs.
function liveWindowData(startMs) {
  const points = emptyLivePoints();
  const loss = { x: [], y: [] };
  const pool = [];
  const checkBlocked = capture.blockedProbes && capture.blockedProbes.size > 0;
  for (const key of PROTO_ORDER) {
    const s = capture.probeData && capture.probeData[key];
    if (!s) continue;
    const p = points[key];
    const times = s.times_ms || [];
    for (let i = lowerBound(times, startMs); i < times.length; i++) {
      if (times[i] < startMs) continue;
      if (checkBlocked && capture.blockedProbes.has(key + ':' + s.targets[i])) continue;
      p.x.push(s.times[i]);
      p.y.push(s.rtts[i]);
      pool.push(s.rtts[i]);
    }
    const lossTimes = s.loss_times_ms || [];
    const suppressed = s.loss_suppressed || [];
    for (let i = lowerBound(lossTimes, startMs); i < lossTimes.length; i++) {
      if (lossTimes[i] < startMs || suppressed[i]) continue;
      if (checkBlocked && capture.blockedProbes.has(key + ':' + s.loss_targets[i])) continue;
      loss.x.push(s.loss_times[i]);
      loss.y.push(0);
    }
  }
  return { points, loss, pool };
}

// Speed-test bands, then video bands, clipped to the window; an open range reaches to now.
function liveBands(startMs, nowMs) {
  const shapes = [];
  const add = (ranges, color) => {
    for (const r of ranges || []) {
      const begin = timeMs(r.start);
      const end = r.end ? timeMs(r.end) : nowMs;
      if (Number.isNaN(begin) || Number.isNaN(end) || end < startMs) continue;
      shapes.push(bandShape(isoTime(Math.max(begin, startMs)), isoTime(end), color));
    }
  };
  add(capture.speedTestRanges, SPEED_TEST_COLOR);
  add(capture.videoStreamingRanges, VIDEO_STREAMING_COLOR);
  return shapes;
}

function updateChart() {
  if (!capture.chartInitialized) return;
  const nowMs = Date.now();
  const startMs = nowMs - LIVE_WINDOW_SEC * 1000;
  const { points, loss, pool } = liveWindowData(startMs);
  const stats = pool.length >= 3 ? rttPercentiles(pool) : null;
  if (stats) {
    setText('latency-stats', 'P50: ' + Math.round(stats.p50) + 'ms | P95: ' + Math.round(stats.p95)
      + 'ms | ' + stats.n + ' pts');
  }
  const yMax = pool.length < 5 ? 100 : Math.max(1.5 * stats.p99, 10);
  drawLiveChart('react', liveTraces(points, loss),
    chartLayout(isoTime(startMs), isoTime(nowMs), yMax, liveBands(startMs, nowMs)));
}

// The page draws the live figure itself (04-live-plot.js): the running screen never waits for the
// charting library, and a redraw costs a few milliseconds. 'newPlot' makes the chart afresh (a new
// capture's), 'react' redraws it.
function drawLiveChart(method, traces, layout) {
  const el = byId(LIVE_CHART_ID);
  return el ? drawLivePlot(el, traces, layout, method === 'newPlot') : false;
}
