// ---- Honeycomb quality strip ----------------------------------------------------------------------------
// One cell a second in the tier of the capture's headline latency and loss, painted in shuffled order;
// a full strip fades and the next generation paints over it.

const HONEYCOMB_STRIP_HEIGHT = 50;
const HONEYCOMB_TARGET_CELLS = 300;
const HONEYCOMB_STALE_CUTOFF_SEC = 4.0;
const HONEYCOMB_TICK_MS = 1000;
const HONEYCOMB_RADII = [5, 6, 7, 8, 9, 10];
const HONEYCOMB_BROKEN_COLOR = '#404040';
const HONEYCOMB_FADED_ALPHA = 0.25;
const HONEYCOMB_OUTLINE_WIDTH = 1.2;

let honeycombState = null;
let honeycombTimerId = null;
let honeycombPendingQuality = null;
let honeycombPendingSpeedTest = false;
let honeycombHeadline = null;
let honeycombLastStatusMs = 0;
// The canvas's 2D context: undefined until first asked for, null when the canvas cannot draw.
let honeycombContext;

class HoneycombState {
  constructor() {
    this.cells = [];
    this.fillOrder = [];
    this.fillIndex = 0;
    this.generation = 0;
    this.sampleCount = 0;
    this.hexRadius = 8;
  }

  // Pointy-topped hexagons in rows; odd rows shifted by half a cell.
  static rowCounts(radius, width, height) {
    const pitchX = radius * Math.sqrt(3);
    const pitchY = radius * 1.5;
    const rows = Math.floor(height / pitchY);
    const counts = [];
    for (let row = 0; row < rows; row++) {
      const offset = row % 2 === 1 ? pitchX / 2 : 0;
      counts.push(Math.max(0, Math.floor((width - offset) / pitchX)));
    }
    return counts;
  }

  static countCells(radius, width, height) {
    return HoneycombState.rowCounts(radius, width, height).reduce((a, b) => a + b, 0);
  }

  // The radius whose cell count is nearest the target; the smaller radius keeps a tie.
  static pickRadius(targetCells, width, height) {
    let best = HONEYCOMB_RADII[0];
    let bestDiff = Infinity;
    for (const r of HONEYCOMB_RADII) {
      const diff = Math.abs(HoneycombState.countCells(r, width, height) - targetCells);
      if (diff < bestDiff) {
        best = r;
        bestDiff = diff;
      }
    }
    return best;
  }

  layoutCells(width, height) {
    const r = HoneycombState.pickRadius(HONEYCOMB_TARGET_CELLS, width, height);
    this.hexRadius = r;
    this.cells = [];
    this.fillIndex = 0;
    const pitchX = r * Math.sqrt(3);
    const pitchY = r * 1.5;
    HoneycombState.rowCounts(r, width, height).forEach((count, row) => {
      const offset = row % 2 === 1 ? pitchX / 2 : 0;
      for (let col = 0; col < count; col++) {
        this.cells.push({
          cx: offset + pitchX / 2 + col * pitchX,
          cy: pitchY / 2 + row * pitchY + r * 0.25,
          quality: null,
          isSpeedTest: false,
          faded: false,
        });
      }
    });
    this.shuffleFillOrder();
  }

  shuffleFillOrder() {
    this.fillOrder = shuffle(this.cells.map((_, i) => i));
  }

  fillNext(quality, isSpeedTest) {
    if (this.cells.length === 0) return;
    if (this.fillIndex >= this.cells.length) {
      for (const cell of this.cells) {
        if (cell.quality !== null) {
          cell.isSpeedTest = false;
          cell.faded = true;
        }
      }
      this.generation += 1;
      this.fillIndex = 0;
      this.shuffleFillOrder();
    }
    const cell = this.cells[this.fillOrder[this.fillIndex]];
    cell.quality = quality;
    cell.isSpeedTest = Boolean(isSpeedTest);
    cell.faded = false;
    this.fillIndex += 1;
    this.sampleCount += 1;
  }
}

function worstQuality(...ratings) {
  return worstTier(ratings);
}

function honeycombQuality(headline, secondsSinceLastUpdate) {
  if (!headline) return null;
  if (headline.noInternet) return 'broken';
  if (isNumber(secondsSinceLastUpdate) && secondsSinceLastUpdate > HONEYCOMB_STALE_CUTOFF_SEC) return 'broken';
  return worstQuality(rateLatency(headline.representativeLatencyMs, headline.isGeo),
    rateLoss(headline.representativeLossPct));
}

function honeycombColor(quality) {
  return quality === 'broken' ? HONEYCOMB_BROKEN_COLOR : qualityColor(quality);
}

function clearHoneycombQueue() {
  honeycombPendingQuality = null;
  honeycombPendingSpeedTest = false;
  honeycombHeadline = null;
  honeycombLastStatusMs = 0;
}

function honeycombWidth() {
  const wrap = byId('honeycomb-wrap');
  if (!wrap) return 0;
  const width = wrap.clientWidth || (wrap.getBoundingClientRect ? wrap.getBoundingClientRect().width : 0);
  return Math.max(0, Math.floor(width || 0));
}

// The duration argument is not used: the strip's layout depends on its width only.
function initHoneycomb(durationSecs) {
  const canvas = byId('honeycomb');
  if (!canvas) return;
  if (honeycombTimerId !== null) clearInterval(honeycombTimerId);
  const width = honeycombWidth();
  canvas.width = width;
  canvas.height = HONEYCOMB_STRIP_HEIGHT;
  honeycombContext = undefined;
  setText('honeycomb-label', '');
  honeycombState = new HoneycombState();
  honeycombState.layoutCells(width, HONEYCOMB_STRIP_HEIGHT);
  clearHoneycombQueue();
  honeycombTimerId = setInterval(honeycombTick, HONEYCOMB_TICK_MS);
}

function stopHoneycomb() {
  if (honeycombTimerId !== null) clearInterval(honeycombTimerId);
  honeycombTimerId = null;
  honeycombState = null;
  clearHoneycombQueue();
}

function honeycombTick() {
  if (!honeycombState || capturePaused) return;
  if (honeycombPendingQuality === null && honeycombHeadline !== null) {
    const age = (Date.now() - honeycombLastStatusMs) / 1000;
    const q = honeycombQuality(honeycombHeadline, age);
    if (q !== null) honeycombPendingQuality = q;
  }
  if (honeycombPendingQuality === null) return;
  honeycombState.fillNext(honeycombPendingQuality, honeycombPendingSpeedTest);
  honeycombPendingQuality = null;
  honeycombPendingSpeedTest = false;
  drawHoneycomb();
  updateHoneycombLabel();
}

function feedHoneycomb(quality, isSpeedTest) {
  if (!honeycombState) return;
  if (isSpeedTest) honeycombPendingSpeedTest = true;
  const rank = QUALITY_TIERS.indexOf(quality);
  if (rank < 0) return;
  if (honeycombPendingQuality === null || rank > QUALITY_TIERS.indexOf(honeycombPendingQuality)) {
    honeycombPendingQuality = quality;
  }
}

function feedHoneycombFromStatus() {
  if (!honeycombState) return;
  const now = Date.now();
  const s = lastStatus || {};
  const latency = headlineLatencyMs(now);
  let loss = null;
  if (isNumber(s.headline_loss_pct)) loss = s.headline_loss_pct;
  else if (isNumber(s.icmp_loss_pct)) loss = s.icmp_loss_pct;
  honeycombHeadline = {
    representativeLatencyMs: latency,
    representativeLossPct: loss,
    isGeo: isGeoLatency(latency),
    noInternet: s.no_internet === true,
  };
  honeycombLastStatusMs = now;
  const q = honeycombQuality(honeycombHeadline, 0);
  if (q !== null) feedHoneycomb(q, false);
}

function honeycombCanvasContext(canvas) {
  if (honeycombContext === undefined) {
    try {
      honeycombContext = typeof canvas.getContext === 'function' ? canvas.getContext('2d') || null : null;
    } catch (e) {
      honeycombContext = null;
    }
  }
  return honeycombContext;
}

function prefersDarkScheme() {
  try {
    return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
  } catch (e) {
    return false;
  }
}

function drawHoneycomb() {
  const canvas = byId('honeycomb');
  if (!canvas || !honeycombState) return;
  const ctx = honeycombCanvasContext(canvas);
  if (!ctx) return;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  const r = honeycombState.hexRadius - 1;
  const outline = prefersDarkScheme() ? 'rgba(255,255,255,0.7)' : 'rgba(0,0,0,0.5)';
  for (const cell of honeycombState.cells) {
    if (cell.quality === null) continue;
    ctx.beginPath();
    for (let k = 0; k < 6; k++) {
      const a = ((30 + 60 * k) * Math.PI) / 180;
      const x = cell.cx + r * Math.cos(a);
      const y = cell.cy + r * Math.sin(a);
      if (k === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.closePath();
    ctx.globalAlpha = cell.faded ? HONEYCOMB_FADED_ALPHA : 1;
    ctx.fillStyle = honeycombColor(cell.quality);
    ctx.fill();
    ctx.globalAlpha = 1;
    if (cell.isSpeedTest) {
      ctx.lineWidth = HONEYCOMB_OUTLINE_WIDTH;
      ctx.strokeStyle = outline;
      ctx.stroke();
    }
  }
}

function updateHoneycombLabel() {
  if (!honeycombState) return;
  const gen = honeycombState.generation + 1;
  setText('honeycomb-label', countText(honeycombState.sampleCount, 'sample') + (gen > 1 ? ' · gen ' + gen : ''));
}
