// ---- Celebration: count-ups, verdict and closing line between a capture's end and its results ---------
// Every showing starts from scratch. Timeline steps belong to one showing: a step of an earlier showing,
// or one that comes due after the screen was left, does nothing.

const EMPATHY_MESSAGES = [
  'Tough conditions — your data still helps.',
  'Not great, but now we know. Thank you.',
  'Hard to test in rough conditions. We appreciate it.',
  'Even bad results are good data.',
  'The network struggled, but the capture didn’t. Thanks.',
];
const CELEB_FALLBACK_MESSAGE = 'Thanks for testing with us.';
const CELEBRATING_TIERS = ['superior', 'excellent', 'good'];
const EMPATHY_TIERS = ['impaired', 'broken'];
const SHORT_RUN_MAX_SEC = 300;
const CELEB_ROW_START_MS = 80;
const CELEB_ROW_STEP_MS = 100;
const CELEB_COUNT_UP_MS = 800;
const CELEB_DIVIDER_AFTER_MS = 1400;
const CELEB_VERDICT_AFTER_MS = 400;
const CELEB_BURST_DELAY_MS = 100;
const CELEB_FINAL_AFTER_MS = 400;
const CELEB_HINT_AFTER_MS = 800;
const CELEB_ADVANCE_AFTER_MS = 3800;
const CELEB_DIVIDER_WIDTH = '180px';
const CELEB_UNRATED_FONT_SIZE = '20px';
const CELEB_SPRING = 'cubic-bezier(0.34, 1.56, 0.64, 1)';
const CONFETTI_COUNTS = { superior: 55, excellent: 38 };
const CONFETTI_DEFAULT_COUNT = 22;

let celebrationAdvanceTimer = null;
let celebShowing = 0;
let celebTimeline = [];
let celebCountFrame = null;
let confettiFrame = null;

// ---- Rows ----

function celebDurationSec() {
  const measured = capture.captureComplete ? displayDurationSec(capture.captureComplete) : 0;
  if (measured) return measured;
  return capture.lastStatus && isNumber(capture.lastStatus.elapsed_sec) ? capture.lastStatus.elapsed_sec : 0;
}

function numberRow(label, value, unit, placeholder) {
  return { label, value: isNumber(value) ? value : null, unit, placeholder: placeholder || '---', text: null };
}

function textRow(label, text) {
  return { label, value: null, unit: '', placeholder: '', text: String(text) };
}

// The rows of the celebration, in screen order.
function celebStatRows(v) {
  const s = v.speeds;
  const rows = [
    numberRow('Download', s.dlMbps, s.dlCount > 1 ? 'Mbps (Sustained)' : 'Mbps',
      isNonEmpty(capture.lastDownloadError) ? 'Failed' : '---'),
    numberRow('Upload', s.ulMbps, s.ulCount > 1 ? 'Mbps (P50)' : 'Mbps', isNonEmpty(capture.lastUploadError) ? 'Failed' : '---'),
    numberRow('Latency', v.latencyMs, 'ms (P50)'),
    numberRow('Loss', v.lossPct, '%'),
  ];
  const arm = netflixHeadlineSamples(capture.cdnThroughputResults);
  if (arm.mbps.length > 0) {
    const median = computeMedian(arm.mbps);
    let unit = 'Mbps (4 connections)';
    if (!arm.isX4) {
      const label = netflixResLabel(median, netflixPathSlower(arm.mbps, s.dlMbps));
      unit = label !== '' ? 'Mbps · ' + label : 'Mbps';
    }
    rows.push(numberRow('Netflix', median, unit));
  }
  const segmentRates = (capture.youtubeSegmentResults || []).map((r) => r && r.throughput_mbps).filter(isNumber);
  if (isNonEmpty(capture.youtubeAbrResolution)) {
    rows.push(textRow('YouTube', parseYouTubeResolution(capture.youtubeAbrResolution)));
  } else if (segmentRates.length > 0) {
    const median = computeMedian(segmentRates);
    rows.push(numberRow('YouTube', median, 'Mbps (~' + youtubeResolution(median) + ')'));
  }
  if (isGiven(capture.shortsBitrateKbps)) {
    const res = textBeforeAt(capture.shortsResolution);
    rows.push(numberRow('Shorts', capture.shortsBitrateKbps / 1000, isNonEmpty(capture.shortsResolution) ? 'Mbps (' + res + ')' : 'Mbps'));
  } else if (isNonEmpty(capture.shortsResolution)) {
    rows.push(textRow('Shorts', textBeforeAt(capture.shortsResolution)));
  }
  return rows;
}

// A counted figure: a rate as every screen gives it; one decimal for a percentage or below 10, else the
// nearest whole number.
function countUpText(value, unit) {
  if (unit.startsWith('Mbps')) return formatMbpsShort(value);
  if (unit === '%' || value < 10) return value.toFixed(1);
  return String(Math.round(value));
}

function celebRowElement(row) {
  const el = document.createElement('div');
  el.className = 'celeb-stat-row';
  el.style.opacity = '0';
  el.style.transform = 'translateY(6px)';
  const label = document.createElement('span');
  label.className = 'celeb-stat-label';
  label.textContent = row.label;
  const values = document.createElement('span');
  values.className = 'celeb-stat-values';
  const value = document.createElement('span');
  value.className = 'celeb-stat-value';
  if (row.text !== null) {
    value.classList.add('celeb-stat-text');
    value.dataset.final = '';
    value.dataset.unit = '';
    value.textContent = row.text;
    values.appendChild(value);
  } else {
    value.dataset.final = row.value === null ? '' : String(row.value);
    value.dataset.unit = row.value === null ? '' : row.unit;
    value.textContent = row.value === null ? row.placeholder : '---';
    const unit = document.createElement('span');
    unit.className = 'celeb-stat-unit';
    unit.textContent = row.value === null ? '' : row.unit;
    values.appendChild(value);
    values.appendChild(unit);
  }
  el.appendChild(label);
  el.appendChild(values);
  return el;
}

// ---- Closing line ----

function pickRandom(list) {
  return list[Math.floor(Math.random() * list.length)];
}

function celebClosingMessage(tier, durationSec) {
  if (EMPATHY_TIERS.includes(tier)) return pickRandom(EMPATHY_MESSAGES);
  const categories = durationSec <= SHORT_RUN_MAX_SEC ? SHORT_RUN_CATEGORIES : LONG_RUN_CATEGORIES;
  const messages = (triviaAppreciations || []).filter((m) => m && categories.includes(m.category)
    && typeof m.message === 'string');
  return messages.length ? pickRandom(messages).message : CELEB_FALLBACK_MESSAGE;
}

// ---- Timeline ----

function celebAt(ms, showing, fn) {
  celebTimeline.push(setTimeout(() => {
    if (showing !== celebShowing || currentScreen !== 'celebration') return;
    fn();
  }, ms));
}

function cancelCelebTimeline() {
  for (const id of celebTimeline) clearTimeout(id);
  celebTimeline = [];
  if (celebCountFrame !== null) cancelAnimationFrame(celebCountFrame);
  celebCountFrame = null;
  if (confettiFrame !== null) cancelAnimationFrame(confettiFrame);
  confettiFrame = null;
}

function setLook(el, transition, styles) {
  if (!el) return;
  el.style.transition = transition;
  Object.assign(el.style, styles);
}

function runCountUp(showing) {
  const values = Array.from(document.querySelectorAll('#celeb-stats .celeb-stat-value'))
    .filter((el) => el.dataset.final !== '' && el.dataset.final !== undefined);
  const start = performance.now();
  const frame = () => {
    celebCountFrame = null;
    if (showing !== celebShowing) return;
    const t = Math.min(1, (performance.now() - start) / CELEB_COUNT_UP_MS);
    const eased = 1 - Math.pow(1 - t, 3);
    for (const el of values) el.textContent = countUpText(Number(el.dataset.final) * eased, el.dataset.unit);
    if (t < 1) celebCountFrame = requestAnimationFrame(frame);
  };
  celebCountFrame = requestAnimationFrame(frame);
}

function startCelebration() {
  cancelCelebTimeline();
  if (celebrationAdvanceTimer !== null) clearTimeout(celebrationAdvanceTimer);
  celebrationAdvanceTimer = null;
  const showing = ++celebShowing;

  const v = captureVerdict();
  const celebrating = CELEBRATING_TIERS.includes(v.overall);
  const color = qualityColor(v.overall);

  celebRatingEnabled = Boolean(capture.captureInfo && isNonEmpty(capture.captureInfo.capture_id));
  celebRatingShown = false;
  celebRatingResolved = false;
  celebShowingThanks = false;
  celebRatingFace = null;
  celebRatedAt = null;
  celebQuality = v.overall;
  celebIsGeo = v.isGeo;
  if (celebRatingFallbackTimer !== null) clearTimeout(celebRatingFallbackTimer);
  celebRatingFallbackTimer = null;
  resetCelebRatingUI();

  const rows = celebStatRows(v);
  const stats = byId('celeb-stats');
  const rowEls = rows.map(celebRowElement);
  if (stats) {
    stats.textContent = '';
    for (const el of rowEls) stats.appendChild(el);
  }

  const verdict = byId('celeb-verdict');
  if (verdict) {
    verdict.textContent = v.overall === null ? UNRATED_LABEL : tierWord(v.overall) + (v.isGeo ? ' (GEO)' : '');
    setLook(verdict, 'none', {
      fontSize: v.overall === null ? CELEB_UNRATED_FONT_SIZE : '', color, opacity: '0', transform: 'scale(0.3)',
    });
  }
  setLook(byId('celeb-divider'), 'none', { width: '0px', background: color + '40' });
  const ring = byId('celeb-ring');
  setLook(ring, 'none', { borderColor: color, opacity: '0', transform: 'scale(0.1)' });
  const message = byId('celeb-message');
  if (message) {
    message.textContent = celebClosingMessage(v.overall, celebDurationSec());
    setLook(message, 'none', { opacity: '0' });
  }
  const hint = byId('celeb-skip');
  setLook(hint, 'none', { opacity: '0' });

  const canvas = byId('celeb-confetti');
  if (canvas) {
    canvas.width = canvas.clientWidth;
    canvas.height = canvas.clientHeight;
  }

  const n = rows.length;
  const t1 = CELEB_ROW_START_MS + CELEB_ROW_STEP_MS * n;
  const t2 = t1 + CELEB_DIVIDER_AFTER_MS;
  const t3 = t2 + CELEB_VERDICT_AFTER_MS;
  const t4 = t3 + CELEB_FINAL_AFTER_MS;
  rowEls.forEach((el, i) => celebAt(CELEB_ROW_START_MS + CELEB_ROW_STEP_MS * i, showing, () => {
    setLook(el, 'opacity 0.3s ease-out, transform 0.3s ease-out', { opacity: '1', transform: 'translateY(0)' });
  }));
  celebAt(t1, showing, () => runCountUp(showing));
  celebAt(t2, showing, () => setLook(byId('celeb-divider'), 'width 0.4s ease-out', { width: CELEB_DIVIDER_WIDTH }));
  celebAt(t3 + CELEB_BURST_DELAY_MS, showing, () => {
    if (celebrating && ring) {
      setLook(ring, 'none', { opacity: '0.7', transform: 'scale(0.1)' });
      void ring.offsetWidth;
      setLook(ring, 'transform 0.7s ease-out, opacity 0.7s ease-out', { opacity: '0', transform: 'scale(4)' });
    }
    setLook(byId('celeb-verdict'), 'opacity 0.5s ' + CELEB_SPRING + ', transform 0.5s ' + CELEB_SPRING,
      { opacity: '1', transform: 'scale(1)' });
    if (celebrating && canvas) launchConfetti(canvas, v.overall, color);
  });
  celebAt(t4, showing, () => {
    if (celebRatingEnabled) revealCelebRating();
    else setLook(byId('celeb-message'), 'opacity 0.4s ease-out', { opacity: '1' });
  });
  if (!celebRatingEnabled) {
    celebAt(t4 + CELEB_HINT_AFTER_MS, showing, () => setLook(byId('celeb-skip'), 'opacity 0.5s ease-in', { opacity: '1' }));
    celebrationAdvanceTimer = setTimeout(() => {
      celebrationAdvanceTimer = null;
      if (showing === celebShowing) advanceCelebration();
    }, t4 + CELEB_ADVANCE_AFTER_MS);
  }
}

function advanceCelebration() {
  if (currentScreen !== 'celebration') return;
  if (celebrationAdvanceTimer !== null) clearTimeout(celebrationAdvanceTimer);
  celebrationAdvanceTimer = null;
  showScreen('results');
}

function handleCelebrationClick() {
  if (celebShowingThanks) advanceCelebration();
  else if (celebRatingShown) return;
  else if (celebRatingEnabled) revealCelebRating();
  else advanceCelebration();
}

// ---- Confetti ----

function launchConfetti(canvas, quality, qColor) {
  const ctx = canvas && typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
  if (!ctx) return;
  if (confettiFrame !== null) cancelAnimationFrame(confettiFrame);
  confettiFrame = null;
  const palette = [qColor, '#ffffff', QUALITY_COLORS.good, QUALITY_COLORS.fair];
  const count = Object.prototype.hasOwnProperty.call(CONFETTI_COUNTS, quality) ? CONFETTI_COUNTS[quality]
    : CONFETTI_DEFAULT_COUNT;
  const particles = [];
  for (let i = 0; i < count; i++) {
    particles.push({
      angle: Math.random() * 2 * Math.PI,
      distance: 80 + 120 * Math.random(),
      size: 5 + 4 * Math.random(),
      circle: Math.random() > 0.5,
      color: palette[Math.floor(Math.random() * palette.length)],
      duration: 600 + 800 * Math.random(),
      spin: 720 * Math.random(),
    });
  }
  const w = canvas.width;
  const h = canvas.height;
  const cx = w / 2;
  const cy = h / 2;
  const start = performance.now();
  const frame = () => {
    confettiFrame = null;
    const elapsed = performance.now() - start;
    ctx.clearRect(0, 0, w, h);
    let visible = false;
    for (const p of particles) {
      const t = Math.min(1, elapsed / p.duration);
      const e = 1 - Math.pow(1 - t, 3);
      const alpha = 1 - e;
      if (alpha <= 0) continue;
      visible = true;
      ctx.save();
      ctx.globalAlpha = alpha;
      ctx.translate(cx + Math.cos(p.angle) * p.distance * e, cy + Math.sin(p.angle) * p.distance * e);
      ctx.rotate((p.spin * e * Math.PI) / 180);
      ctx.fillStyle = p.color;
      if (p.circle) {
        ctx.beginPath();
        ctx.arc(0, 0, p.size / 2, 0, 2 * Math.PI);
        ctx.fill();
      } else {
        ctx.fillRect(-p.size / 2, -0.8 * p.size, p.size, 1.6 * p.size);
      }
      ctx.restore();
    }
    if (visible) confettiFrame = requestAnimationFrame(frame);
  };
  frame();
}
