// ---- Live chart drawing without the charting library ------------------------------------------------
// The live chart is redrawn after every probe batch. Through the charting library a draw of a full
// window (about 1,500 markers) takes about 100 ms, and the library's load and first plot half a second
// more, all on the window's thread; WebGL traces need a graphics context whose start alone costs tens
// of ms and 9 MB where it is software. The live figure (the traces and layout the library would get)
// is drawn here instead, as one SVG with one path per trace.

const SVG_NS = 'http://www.w3.org/2000/svg';
// Width drawn at where no ResizeObserver reports the container's.
const LIVE_PLOT_FALLBACK_WIDTH = 600;
// A trace's point joins the unified hover label within this many pixels of the pointer.
const LIVE_HOVER_DISTANCE_PX = 20;
const LIVE_X_TICK_PX = 80;
const LIVE_Y_TICK_PX = 40;
const LIVE_X_TICK_STEPS_S = [1, 2, 5, 10, 15, 20, 30, 60, 120, 300, 600, 900, 1800, 3600];
// The widest a character of a tick label is taken to be, in ems (digits of a sans-serif font are about
// 0.55).
const LIVE_LABEL_CHAR_EM = 0.6;

// Per chart element: the figure last drawn and the pointer's last position over it.
const livePlots = new WeakMap();

function svgNode(name, attrs, parent) {
  const node = document.createElementNS(SVG_NS, name);
  for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, String(value));
  if (parent) parent.appendChild(node);
  return node;
}

function svgText(text, attrs, parent) {
  const node = svgNode('text', attrs, parent);
  node.textContent = text;
  return node;
}

function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

// "%H:%M:%S" of an epoch-ms time on the page's local clock, the one of the notes and Local logs.
function clockText(ms) {
  const d = new Date(ms);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

// Ticks of a time range, about one each 80 px (at least two): whole multiples of the next step up on
// the local clock (half an hour off UTC in some zones, so a ten-minute tick is not a UTC multiple).
function liveTimeTicks(startMs, endMs, widthPx) {
  const span = endMs - startMs;
  if (!(span > 0) || !(widthPx > 0)) return [];
  const rough = span / Math.min(16, Math.max(2, widthPx / LIVE_X_TICK_PX));
  const steps = LIVE_X_TICK_STEPS_S.map((s) => s * 1000);
  const step = steps.find((s) => s >= rough) || steps[steps.length - 1];
  const offset = -new Date(startMs).getTimezoneOffset() * 60000;
  const ticks = [];
  for (let t = Math.ceil((startMs + offset) / step) * step - offset; t <= endMs; t += step) ticks.push(t);
  return ticks;
}

// Ticks of a value range, about one each 40 px (four to nine steps), at 1, 2 or 5 times a power of ten.
function liveValueTicks(min, max, heightPx) {
  const span = max - min;
  if (!(span > 0) || !(heightPx > 0)) return [];
  const rough = span / (Math.min(9, Math.max(4, heightPx / LIVE_Y_TICK_PX)) + 1);
  const power = Math.pow(10, Math.floor(Math.log10(rough)));
  const step = [1, 2, 5, 10].map((m) => m * power).find((v) => v >= rough * (1 - 1e-9));
  const ticks = [];
  for (let v = Math.ceil(min / step) * step; v <= max + step * 1e-9; v += step) ticks.push(Math.round(v * 1e6) / 1e6);
  return ticks;
}

// The text of a trace's hover template for one value: "%{y:.0f}" filled in, "<extra></extra>" dropped.
function hoverLine(template, y) {
  return String(template || '').replace('<extra></extra>', '').replace('%{y:.0f}', String(Math.round(y)));
}

// One path for a trace's markers. A circle is a zero-length segment stroked with round caps as wide as
// the marker: a few characters a point for the path parser, and the cheapest shape to draw.
function markerPath(xs, ys, symbol, size) {
  const r = size / 2;
  const parts = [];
  for (let i = 0; i < xs.length; i++) {
    if (symbol === 'x') {
      parts.push('M' + (xs[i] - r).toFixed(1) + ',' + (ys[i] - r).toFixed(1) + 'l' + size + ',' + size + 'm0,' + -size + 'l' + -size + ',' + size);
    } else {
      parts.push('M' + xs[i].toFixed(1) + ',' + ys[i].toFixed(1) + 'h0');
    }
  }
  return parts.join('');
}

// The plot's geometry and scales for a figure drawn at a width.
function liveGeometry(layout, width) {
  const m = layout.margin;
  const plot = { x: m.l, y: m.t, w: Math.max(1, width - m.l - m.r), h: Math.max(1, layout.height - m.t - m.b) };
  const x0 = timeMs(layout.xaxis.range[0]);
  const x1 = timeMs(layout.xaxis.range[1]);
  const y0 = layout.yaxis.range[0];
  const y1 = layout.yaxis.range[1];
  const sx = (ms) => plot.x + (x1 > x0 ? ((ms - x0) / (x1 - x0)) * plot.w : 0);
  const sy = (v) => plot.y + plot.h - (y1 > y0 ? ((v - y0) / (y1 - y0)) * plot.h : 0);
  return { plot, x0, x1, y0, y1, sx, sy };
}

// Draws the live figure into el, replacing what it held; traces are scatter markers, the layout the
// live layout. Leaves the figure on the element as the library does (el.data, el.layout). A fresh
// chart drops the hover label of the last one. Drawn at the width the container was last seen at:
// asking it for its width forces a layout, and the chart is first drawn as its screen is shown, where
// that layout alone took 22 to 32 ms. Without a ResizeObserver to report one, a fallback width.
function drawLivePlot(el, traces, layout, fresh) {
  const state = livePlots.get(el) || { pointer: null, seenWidth: 0 };
  if (!state.seenWidth && typeof ResizeObserver === 'function') return awaitLivePlotWidth(el, state, traces, layout);
  const width = state.seenWidth || LIVE_PLOT_FALLBACK_WIDTH;
  const g = liveGeometry(layout, width);
  const font = layout.font || {};
  const svg = svgNode('svg', {
    class: 'live-plot', width, height: layout.height, viewBox: '0 0 ' + width + ' ' + layout.height,
    'font-family': font.family || 'sans-serif', 'font-size': font.size || 11, fill: font.color || '#334155',
  });
  svgNode('rect', { x: g.plot.x, y: g.plot.y, width: g.plot.w, height: g.plot.h, fill: layout.plot_bgcolor }, svg);
  svgNode('clipPath', { id: 'live-plot-clip' }, svg).appendChild(
    svgNode('rect', { x: g.plot.x, y: g.plot.y, width: g.plot.w, height: g.plot.h }));

  for (const shape of layout.shapes || []) {
    const a = Math.max(g.plot.x, g.sx(timeMs(shape.x0)));
    const b = Math.min(g.plot.x + g.plot.w, g.sx(timeMs(shape.x1)));
    if (!(b > a)) continue;
    svgNode('rect', { class: 'live-band', x: a, y: g.plot.y, width: b - a, height: g.plot.h, fill: shape.fillcolor,
      'fill-opacity': shape.opacity }, svg);
  }

  const grid = svgNode('g', { stroke: layout.xaxis.gridcolor, 'stroke-width': 1 }, svg);
  const labels = svgNode('g', {}, svg);
  for (const t of liveTimeTicks(g.x0, g.x1, g.plot.w)) {
    const x = g.sx(t).toFixed(1);
    svgNode('line', { x1: x, x2: x, y1: g.plot.y, y2: g.plot.y + g.plot.h }, grid);
    // A label is centred on its tick: one near either end of the window would run past the figure and
    // be cut, so it is left out and its grid line kept.
    const text = clockText(t);
    const half = (text.length * (font.size || 11) * LIVE_LABEL_CHAR_EM) / 2;
    if (g.sx(t) - half < 0 || g.sx(t) + half > width) continue;
    svgText(text, { class: 'live-xtick', x, y: g.plot.y + g.plot.h + 15, 'text-anchor': 'middle' }, labels);
  }
  for (const v of liveValueTicks(g.y0, g.y1, g.plot.h)) {
    const y = g.sy(v).toFixed(1);
    svgNode('line', { x1: g.plot.x, x2: g.plot.x + g.plot.w, y1: y, y2: y, stroke: layout.yaxis.gridcolor }, grid);
    svgText(String(v), { class: 'live-ytick', x: g.plot.x - 4, y, dy: '0.35em', 'text-anchor': 'end' }, labels);
  }
  const title = layout.yaxis.title && layout.yaxis.title.text;
  if (title) {
    const tx = 12;
    const ty = g.plot.y + g.plot.h / 2;
    svgText(title, { x: tx, y: ty, 'text-anchor': 'middle', transform: 'rotate(-90 ' + tx + ' ' + ty + ')' }, labels);
  }

  const points = svgNode('g', { 'clip-path': 'url(#live-plot-clip)' }, svg);
  const placed = [];
  for (const trace of traces) {
    const xs = [];
    const ys = [];
    const ms = [];
    const values = [];
    for (let i = 0; i < trace.x.length; i++) {
      const t = timeMs(trace.x[i]);
      const v = Number(trace.y[i]);
      if (!Number.isFinite(t) || !Number.isFinite(v)) continue;
      ms.push(t);
      values.push(v);
      xs.push(g.sx(t));
      ys.push(g.sy(v));
    }
    placed.push({ trace, ms, values, xs });
    const marker = trace.marker || {};
    const cross = marker.symbol === 'x';
    svgNode('path', cross
      ? { class: 'live-trace', d: markerPath(xs, ys, 'x', marker.size), fill: 'none', stroke: marker.color,
        'stroke-width': 1.5, 'stroke-opacity': marker.opacity }
      : { class: 'live-trace', d: markerPath(xs, ys, 'circle', marker.size), fill: 'none', stroke: marker.color,
        'stroke-width': marker.size, 'stroke-linecap': 'round', 'stroke-opacity': marker.opacity }, points);
  }

  const hover = svgNode('g', { class: 'live-hover', 'pointer-events': 'none' }, svg);
  if (fresh) state.pointer = null;
  Object.assign(state, { svg, hover, g, placed, layout, traces, width });
  followLivePlot(el, state);
  el.data = traces;
  el.layout = layout;
  el.replaceChildren(svg);
  drawLiveHover(state);
  return true;
}

// Before the container has been laid out its width is unknown: the figure is kept and drawn once the
// layout that shows it reports the width, in the same frame and before it is painted. Drawn at a
// guessed width it would be drawn twice, and laid out twice, in the frame that shows the screen.
function awaitLivePlotWidth(el, state, traces, layout) {
  Object.assign(state, { layout, traces });
  followLivePlot(el, state);
  el.data = traces;
  el.layout = layout;
  return true;
}

function followLivePlot(el, state) {
  if (livePlots.has(el)) return;
  livePlots.set(el, state);
  el.addEventListener('mousemove', (ev) => {
    const s = livePlots.get(el);
    if (!s.svg) return;
    const box = s.svg.getBoundingClientRect();
    s.pointer = ev.clientX - box.left;
    drawLiveHover(s);
  });
  el.addEventListener('mouseleave', () => {
    const s = livePlots.get(el);
    s.pointer = null;
    if (s.svg) drawLiveHover(s);
  });
  followLivePlotWidth(el);
}

// The unified hover label at the pointer: per trace, its point nearest the pointer in x.
function drawLiveHover(state) {
  const { hover, g, placed, layout } = state;
  hover.replaceChildren();
  const px = state.pointer;
  if (px === null || px < g.plot.x || px > g.plot.x + g.plot.w) return;
  const lines = [];
  let header = null;
  let best = Infinity;
  for (const { trace, ms, values, xs } of placed) {
    let k = -1;
    for (let i = 0; i < xs.length; i++) if (k < 0 || Math.abs(xs[i] - px) < Math.abs(xs[k] - px)) k = i;
    if (k < 0 || Math.abs(xs[k] - px) > LIVE_HOVER_DISTANCE_PX) continue;
    if (Math.abs(xs[k] - px) < best) {
      best = Math.abs(xs[k] - px);
      header = ms[k];
    }
    lines.push({ text: hoverLine(trace.hovertemplate, values[k]), color: (trace.marker || {}).color });
  }
  if (!lines.length) return;
  const x = g.sx(header);
  svgNode('line', { x1: x, x2: x, y1: g.plot.y, y2: g.plot.y + g.plot.h, stroke: '#94a3b8',
    'stroke-dasharray': '3,3' }, hover);
  const label = layout.hoverlabel || {};
  const size = (label.font && label.font.size) || 11;
  const lineH = size + 5;
  const boxW = 12 + 8 + Math.max(clockText(header).length, ...lines.map((l) => l.text.length)) * size * 0.6;
  const boxH = 6 + lineH * (lines.length + 1);
  const left = x + 10 + boxW > state.width ? Math.max(0, x - 10 - boxW) : x + 10;
  const top = g.plot.y;
  svgNode('rect', { x: left, y: top, width: boxW, height: boxH, rx: 3, fill: label.bgcolor || '#fff',
    stroke: label.bordercolor || '#d1d5db' }, hover);
  svgText(clockText(header), { x: left + 8, y: top + lineH, 'font-size': size, 'font-weight': 600 }, hover);
  lines.forEach((l, i) => {
    const y = top + lineH * (i + 2);
    svgNode('circle', { cx: left + 11, cy: y - size * 0.35, r: 3, fill: l.color }, hover);
    svgText(l.text, { x: left + 18, y, 'font-size': size }, hover);
  });
}

// Records the container's width each time a layout changes it (a window resize, its screen shown),
// and draws the last figure again when that is not the width it was drawn at. The observer is told
// the width after a layout: reading it there forces none.
function followLivePlotWidth(el) {
  if (typeof ResizeObserver !== 'function') return;
  new ResizeObserver((entries) => {
    const s = livePlots.get(el);
    const width = Math.round(entries[entries.length - 1].contentRect.width);
    if (!s || !(width > 0)) return;
    s.seenWidth = width;
    if (width !== s.width && el.isConnected) drawLivePlot(el, s.traces, s.layout, false);
  }).observe(el);
}
