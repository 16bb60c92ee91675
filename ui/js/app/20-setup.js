// ---- Setup screen: location gate, duration and intensity, last-test row, prefill, suggestions ---------
// Also the footer's network line and the results-link (share) state, which outlive the screen.

const LOCATION_PLACEHOLDER = 'e.g. DAL 367 SAN-JFK · Hilton SFO';
const LOCATION_REQUIRED_NOTE = 'Add a location to start';
const INTENSITY_MIN_DURATION_S = 15 * 60;
const INTENSITY_UNAVAILABLE_REASON = 'Applies to ' + INTENSITY_MIN_DURATION_S / 60
  + 'm and longer — shorter tests always run Normal.';
const INTENSITY_WIRE = {
  light: { profile: 'passive', schedule: null },
  normal: { profile: null, schedule: null },
  heavy: { profile: null, schedule: 'intensive' },
};
const INTENSITY_HINTS = {
  light: 'Background monitoring — relaxed intervals, a speed test every 2 hours.',
  normal: 'The standard capture. Recommended for flights and other focused tests.',
  heavy: 'More speed tests for a closer look — uses about 2× the throughput data.',
};
const ROW_MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const PREFILL_WINDOW_MS = 60 * 60 * 1000;
const LEGACY_NETWORK_KEYS = ['lastNetwork', 'pastNetworks'];
const MAX_PAST_ENTRIES = 20;
const SUGGEST_LIMIT = 7;
const SUGGEST_USER_CAP = 5;
const SUGGEST_HIDE_DELAY_MS = 150;
const SHARE_HELP = {
  none: 'No capture to share',
  pending: 'Available once this test is uploaded',
  failed: "This test's upload failed — the link will work once a retry succeeds",
  deferred: 'Upload deferred on this slow connection — use Upload Now to send it',
  tooLarge: "This test is too large to upload, so there's no results page to share",
  notUploaded: "This test hasn't been uploaded, so there's no results page to share yet",
  noCredentials: "Upload skipped — no R2 credentials, so there's no results page to share",
};
const SHARE_READY_HELP = "Copy a link to this test's results page";
const COPY_FEEDBACK_MS = 2000;
const COPIED_TEXT = 'Copied!';
const COPY_FAILED_TEXT = 'Copy failed';
// The listing's "opted_out" is a capture its sweep skipped for want of an upload server's credentials
// (uploading itself may be on): the Share button gives that reason, as the upload line does.
const LEDGER_UNSHARED_REASONS = { not_uploaded: 'notUploaded', too_large: 'tooLarge', opted_out: 'noCredentials' };

// Form state (only the privacy choice, kept by the settings modal, survives a reload).
let durationMode = 'timed';
let selectedDuration = '5m';
let selectedIntensity = 'normal';
let lastStartedLocation = '';

// Results-link state: never reset while the page lives. unsharedCaptures maps a capture id to its
// reason ("failed", "deferred", "tooLarge", "notUploaded", "noCredentials").
let uploadedCaptureIds = new Set();
let unsharedCaptures = new Map();
let lastFinishedCaptureId = null;
let resweptCaptureId = null;
let uploadRetry = null;
let uploadRetryTimerId = null;

let lastTestLines = null;
let shareLabelTimer = null;
let copyFeedbackTimer = null;

// ---- Location gate ----

function setLocationRequired(show) {
  const note = byId('location-required');
  if (!note) return;
  note.textContent = show ? LOCATION_REQUIRED_NOTE : '';
  setVisible(note, Boolean(show));
}

function locationFieldText() {
  const field = byId('input-location');
  return field ? field.value : '';
}

function refreshLocationRequired() {
  if (locationFieldText().trim() !== '') setLocationRequired(false);
}

function requireLocation() {
  const location = locationFieldText().trim();
  if (location === '') {
    setLocationRequired(true);
    const field = byId('input-location');
    if (field) field.focus();
    return null;
  }
  setLocationRequired(false);
  return location;
}

// ---- Duration and intensity ----

function intensityApplies() {
  if (durationMode === 'continuous') return true;
  const m = /^(\d+)([smh])$/.exec(String(selectedDuration));
  if (!m) return true;
  return parseInt(m[1], 10) * DURATION_UNIT_SECONDS[m[2]] >= INTENSITY_MIN_DURATION_S;
}

function effectiveIntensity() {
  return intensityApplies() ? selectedIntensity : 'normal';
}

function applyIntensityState() {
  const applies = intensityApplies();
  const effective = effectiveIntensity();
  const picker = byId('intensity-picker');
  if (picker) {
    picker.classList.toggle('disabled', !applies);
    for (const btn of picker.querySelectorAll('[data-intensity]')) {
      btn.classList.toggle('active', btn.dataset.intensity === effective);
      btn.disabled = !applies;
    }
  }
  setText('intensity-hint', applies ? INTENSITY_HINTS[effective] : INTENSITY_UNAVAILABLE_REASON);
}

function chooseDurationMode(mode) {
  if (mode !== 'timed' && mode !== 'continuous') return;
  durationMode = mode;
  for (const btn of document.querySelectorAll('.duration-mode[data-mode]')) {
    btn.classList.toggle('active', btn.dataset.mode === mode);
  }
  setVisible('duration-pills', mode === 'timed');
  setVisible('continuous-hint', mode === 'continuous');
  applyIntensityState();
}

function chooseDuration(label) {
  selectedDuration = label;
  for (const pill of document.querySelectorAll('#duration-pills [data-duration]')) {
    pill.classList.toggle('active', pill.dataset.duration === label);
  }
  applyIntensityState();
}

function chooseIntensity(value) {
  if (!Object.prototype.hasOwnProperty.call(INTENSITY_WIRE, value) || !intensityApplies()) return;
  selectedIntensity = value;
  applyIntensityState();
}

// Wires the duration buttons, the pills and the intensity picker, and draws the picker once.
function initSetupForm() {
  for (const btn of document.querySelectorAll('.duration-mode[data-mode]')) {
    btn.addEventListener('click', () => chooseDurationMode(btn.dataset.mode));
  }
  for (const pill of document.querySelectorAll('#duration-pills [data-duration]')) {
    pill.addEventListener('click', () => chooseDuration(pill.dataset.duration));
  }
  for (const btn of document.querySelectorAll('#intensity-picker [data-intensity]')) {
    btn.addEventListener('click', () => chooseIntensity(btn.dataset.intensity));
  }
  applyIntensityState();
}

// Whether the capture on screen runs at Light: its reported profile, else the picker's effective stop.
function isPassiveCapture() {
  const profile = capture.captureInfo ? capture.captureInfo.profile : null;
  if (typeof profile === 'string' && profile !== '') return profile === 'passive';
  return effectiveIntensity() === 'light';
}

// ---- Last-test row ----

function summaryHas(summary, key) {
  return summary[key] !== undefined && summary[key] !== null;
}

function captureEndedAtMs(summary) {
  if (!summary || typeof summary !== 'object') return null;
  const date = summary.date;
  const durationMin = Number(summary.duration_min);
  const parsed = typeof date === 'string' ? Date.parse(date) : NaN;
  if (typeof date === 'string' && date.includes('T') && summaryHas(summary, 'duration_min')
      && Number.isFinite(durationMin) && !Number.isNaN(parsed)) {
    return parsed + durationMin * 60000;
  }
  const saved = Number(summary.saved_at_ms);
  if (summaryHas(summary, 'saved_at_ms') && Number.isFinite(saved) && saved > 0) return saved;
  const day = typeof date === 'string' ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(date) : null;
  if (day) return new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])).getTime();
  if (Number.isNaN(parsed)) return null;
  return parsed + (Number.isFinite(durationMin) ? durationMin : 0) * 60000;
}

// The summary with the latest end time; the earlier one wins a tie.
function newestCapture(summaries) {
  let best = null;
  let bestEnd = null;
  for (const s of summaries || []) {
    const end = captureEndedAtMs(s);
    if (end === null) continue;
    if (bestEnd === null || end > bestEnd) {
      best = s;
      bestEnd = end;
    }
  }
  return best;
}

// A figure counts only as a finite number above 0 (a 0 Mbps result is a missed test).
function rowNumber(v) {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null;
}

function formatRowMs(v) {
  return (v < 9.95 ? v.toFixed(1) : String(Math.round(v))) + ' ms';
}

function lastTestAge(endMs, nowMs) {
  const s = Math.max(0, (nowMs - endMs) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return Math.floor(s / 60) + 'm ago';
  if (s < 86400) return Math.floor(s / 3600) + 'h ago';
  const d = new Date(endMs);
  const text = ROW_MONTHS[d.getMonth()] + ' ' + d.getDate();
  return d.getFullYear() === new Date(nowMs).getFullYear() ? text : text + ', ' + d.getFullYear();
}

// {full, compact} texts of the row for one summary, or null without an end time.
function lastTestLine(summary, nowMs) {
  const end = captureEndedAtMs(summary);
  if (end === null) return null;
  const dl = rowNumber(summaryHas(summary, 'dl_sustained_mbps') ? summary.dl_sustained_mbps : summary.dl_p50);
  const ul = rowNumber(summary.ul_p50);
  const rtt = rowNumber(summary.rtt_p50);
  let speeds = null;
  if (dl !== null && ul !== null) speeds = formatMbpsShort(dl) + '↓ / ' + formatMbpsShort(ul) + '↑ Mbps';
  else if (dl !== null) speeds = formatMbpsShort(dl) + '↓ Mbps';
  else if (ul !== null) speeds = formatMbpsShort(ul) + '↑ Mbps';
  const age = lastTestAge(end, nowMs);
  const full = [age, speeds, rtt === null ? null : formatRowMs(rtt)].filter((p) => p !== null).join(' · ');
  const compact = speeds === null ? full : age + ' · ' + speeds;
  return { full, compact };
}

function renderLastTestRow(summaries) {
  const newest = Array.isArray(summaries) ? newestCapture(summaries) : null;
  lastTestLines = newest ? lastTestLine(newest, Date.now()) : null;
  setVisible('last-test-row', lastTestLines !== null);
  fitLastTestRow();
}

// Full text, or the compact one when the full one does not fit; measured only on the setup screen.
function fitLastTestRow() {
  if (currentScreen !== 'setup' || !lastTestLines) return;
  const el = byId('last-test-text');
  if (!el) return;
  el.textContent = lastTestLines.full;
  el.title = lastTestLines.full;
  if (el.scrollWidth > el.clientWidth) el.textContent = lastTestLines.compact;
}

// ---- Location prefill ----

function recordLastCapturePrefill() {
  const location = String(lastStartedLocation || '').trim();
  if (location === '') return;
  storageSet('lastLocation', location);
  storageSet('lastCaptureCompletedAt', String(Date.now()));
}

function purgeLegacyNetworkHistory() {
  for (const key of LEGACY_NETWORK_KEYS) storageRemove(key);
}

function clearLastCapturePrefill() {
  storageRemove('lastLocation');
  storageRemove('lastCaptureCompletedAt');
  purgeLegacyNetworkHistory();
}

function recallLastCapturePrefill() {
  const raw = storageGet('lastCaptureCompletedAt');
  const at = raw === null ? 0 : parseInt(raw, 10);
  if (!at || Number.isNaN(at) || Date.now() - at > PREFILL_WINDOW_MS) {
    clearLastCapturePrefill();
    return null;
  }
  const location = storageGet('lastLocation');
  return location ? location : null;
}

function refreshSetupFieldAffordances() {
  const filled = locationFieldText() !== '';
  for (const btn of document.querySelectorAll('.input-clear[data-target="input-location"]')) {
    setVisible(btn, filled);
  }
  if (!filled) setVisible('prefill-hint', false);
}

function applySetupPrefill() {
  const text = recallLastCapturePrefill();
  const field = byId('input-location');
  if (field) field.value = text || '';
  setVisible('prefill-hint', Boolean(text));
  setLocationRequired(false);
  refreshSetupFieldAffordances();
}

// ---- Location history and suggestions ----

function getPastEntries(key) {
  try {
    const list = JSON.parse(storageGet(key));
    return Array.isArray(list) ? list.filter((e) => typeof e === 'string') : [];
  } catch (e) {
    return [];
  }
}

function savePastEntry(key, text) {
  if (!text) return;
  const list = getPastEntries(key).filter((e) => e !== text);
  list.unshift(text);
  storageSet(key, JSON.stringify(list.slice(0, MAX_PAST_ENTRIES)));
}

// One list_captures read feeds the last-test row and the history merge. Locations of earlier
// captures join the tail of the history; a full history keeps the user's own newest entries at the
// head, so merged entries that do not fit are the ones left out.
async function mergeCaptureHistory() {
  let summaries;
  try {
    summaries = await invoke('list_captures');
  } catch (e) {
    summaries = null;
  }
  if (!Array.isArray(summaries)) {
    renderLastTestRow(null);
    return;
  }
  renderLastTestRow(summaries);
  const list = getPastEntries('pastLocations');
  const known = new Set(list.map((e) => e.toLowerCase()));
  let changed = false;
  for (const s of summaries) {
    const location = s && typeof s.location === 'string' ? s.location.trim() : '';
    if (location === '' || known.has(location.toLowerCase())) continue;
    known.add(location.toLowerCase());
    list.push(location);
    changed = true;
  }
  if (changed) storageSet('pastLocations', JSON.stringify(list.slice(0, MAX_PAST_ENTRIES)));
}

function matchesWordBoundaryPrefix(candidate, query) {
  const q = String(query).toLowerCase();
  if (q === '') return true;
  return String(candidate).toLowerCase().split(/[^a-z0-9]+/).some((t) => t !== '' && t.startsWith(q));
}

function mergeSuggestions(history, presets, query, limit = SUGGEST_LIMIT, userCap = SUGGEST_USER_CAP) {
  const q = String(query).toLowerCase();
  const historyMatches = (history || []).filter((c) => matchesWordBoundaryPrefix(c, q));
  const presetMatches = (presets || []).filter((c) => matchesWordBoundaryPrefix(c, q));
  const result = [];
  const seen = new Set();
  const add = (text) => {
    if (result.length >= limit) return;
    const k = text.toLowerCase();
    if (seen.has(k)) return;
    seen.add(k);
    result.push(text);
  };
  const cap = Math.min(userCap, limit);
  historyMatches.slice(0, cap).forEach(add);
  presetMatches.forEach(add);
  historyMatches.slice(cap).forEach(add);
  return result;
}

function hideSuggestions(list) {
  if (!list) return;
  list.textContent = '';
  setVisible(list, false);
}

function showSuggestions(field, list, key, allowEmptyFocus, presets) {
  if (!field || !list) return;
  const query = field.value.trim();
  if (query === '' && !allowEmptyFocus) {
    hideSuggestions(list);
    return;
  }
  const raw = field.value;
  const history = getPastEntries(key).filter((e) => e !== raw);
  const others = (presets || []).filter((e) => e !== raw);
  const matches = mergeSuggestions(history, others, query);
  if (matches.length === 0) {
    hideSuggestions(list);
    return;
  }
  list.textContent = '';
  for (const text of matches) {
    const item = document.createElement('div');
    item.className = 'autocomplete-item';
    item.textContent = text;
    item.addEventListener('mousedown', (ev) => {
      ev.preventDefault();
      field.value = text;
      hideSuggestions(list);
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    list.appendChild(item);
  }
  setVisible(list, true);
}

function setupAutocomplete(fieldId, listId, key, options = {}) {
  const field = byId(fieldId);
  const list = byId(listId);
  if (!field || !list) return;
  const allowEmptyFocus = Boolean(options.allowEmptyFocus);
  const presets = () => {
    if (typeof options.presetsFn !== 'function') return [];
    const p = options.presetsFn();
    return Array.isArray(p) ? p : [];
  };
  const refresh = () => showSuggestions(field, list, key, allowEmptyFocus, presets());
  field.addEventListener('focus', refresh);
  field.addEventListener('input', refresh);
  field.addEventListener('blur', () => setTimeout(() => hideSuggestions(list), SUGGEST_HIDE_DELAY_MS));
}

// ---- Network info line of the footer ----

function updateSetupNetworkInfo(data) {
  const info = data || {};
  const parts = [];
  if (info.gateway !== undefined && info.gateway !== null && String(info.gateway) !== '') {
    parts.push('GW: ' + info.gateway);
  }
  if (info.ssid !== undefined && info.ssid !== null && String(info.ssid) !== '') parts.push(String(info.ssid));
  if (info.rssi !== undefined && info.rssi !== null) parts.push(info.rssi + ' dBm');
  const line = parts.join(' · ');
  setText('setup-network-info', line);
  if (line !== '') storageSet('lastNetworkInfo', line);
}

// ---- Results link and share state ----

function autoUploadOn() {
  return typeof autoUploadEnabled !== 'undefined' && autoUploadEnabled === true;
}

function shownCaptureId() {
  return capture.captureInfo && capture.captureInfo.capture_id ? capture.captureInfo.capture_id : null;
}

function resultsLink(captureId) {
  return SITE_URL + '/c/' + encodeURIComponent(captureId) + '/';
}

function shareBlockReason(captureId) {
  if (!captureId) return 'none';
  if (uploadedCaptureIds.has(captureId)) return null;
  if (unsharedCaptures.has(captureId)) return unsharedCaptures.get(captureId);
  if (captureId === lastFinishedCaptureId) return 'pending';
  return null;
}

function renderShareButton() {
  const btn = byId('share-btn');
  if (!btn) return;
  const reason = shareBlockReason(shownCaptureId());
  const disabled = reason !== null;
  const title = reason === null ? SHARE_READY_HELP : SHARE_HELP[reason] || '';
  if (btn.disabled !== disabled) btn.disabled = disabled;
  if (btn.title !== title) btn.title = title;
}

// Writes text to the clipboard; resolves true when the write succeeded.
async function writeClipboard(text) {
  const clipboard = navigator.clipboard;
  if (!clipboard || typeof clipboard.writeText !== 'function') return false;
  try {
    await clipboard.writeText(text);
    return true;
  } catch (e) {
    console.warn('clipboard write refused:', e);
    return false;
  }
}

async function shareCapture() {
  const cid = shownCaptureId();
  if (!cid || shareBlockReason(cid) !== null) return;
  const ok = await writeClipboard(resultsLink(cid));
  const btn = byId('share-btn');
  const label = btn ? btn.querySelector('.btn-label') : null;
  if (!label) return;
  if (shareLabelTimer !== null) clearTimeout(shareLabelTimer);
  label.textContent = ok ? COPIED_TEXT : COPY_FAILED_TEXT;
  shareLabelTimer = setTimeout(() => {
    shareLabelTimer = null;
    label.textContent = 'Share';
  }, COPY_FEEDBACK_MS);
}

function markCaptureFinished(captureId) {
  lastFinishedCaptureId = captureId || null;
}

function markLastFinishedUnshared(reason) {
  const cid = lastFinishedCaptureId;
  if (cid && !uploadedCaptureIds.has(cid)) unsharedCaptures.set(cid, reason);
}

function applyLedgerUploadState(captureId, state) {
  if (!captureId || captureId === lastFinishedCaptureId) return;
  if (state === 'uploaded') {
    uploadedCaptureIds.add(captureId);
    unsharedCaptures.delete(captureId);
    return;
  }
  const reason = Object.prototype.hasOwnProperty.call(LEDGER_UNSHARED_REASONS, state)
    ? LEDGER_UNSHARED_REASONS[state] : null;
  if (reason && !uploadedCaptureIds.has(captureId) && !unsharedCaptures.has(captureId)) {
    unsharedCaptures.set(captureId, reason);
  }
}

function shouldResweep(captureId) {
  if (!captureId || !autoUploadOn() || resweptCaptureId === captureId) return false;
  if (shareBlockReason(captureId) !== 'pending') return false;
  resweptCaptureId = captureId;
  return true;
}

function clearUploadRetry() {
  uploadRetry = null;
  if (uploadRetryTimerId !== null) {
    clearInterval(uploadRetryTimerId);
    uploadRetryTimerId = null;
  }
}

function renderCopyLinkButton() {
  setVisible('copy-link-btn', capture.copyLinkActive && shownCaptureId() !== null && autoUploadOn());
}

function setCopyLinkActive(active) {
  capture.copyLinkActive = Boolean(active);
  renderCopyLinkButton();
}

async function copyResultsLink() {
  const cid = shownCaptureId();
  if (!cid || !autoUploadOn()) return;
  const ok = await writeClipboard(resultsLink(cid));
  const feedback = byId('copy-link-feedback');
  if (!feedback) return;
  if (copyFeedbackTimer !== null) clearTimeout(copyFeedbackTimer);
  feedback.textContent = ok ? COPIED_TEXT : COPY_FAILED_TEXT;
  copyFeedbackTimer = setTimeout(() => {
    copyFeedbackTimer = null;
    feedback.textContent = '';
  }, COPY_FEEDBACK_MS);
}

// "New Test" on the results screen.
function newCapture() {
  setVisible('skip-btn', false);
  setCopyLinkActive(false);
  setVisible('speedtest-btn', false);
  setVisible('youtube-btn', false);
  applySetupPrefill();
  showScreen('setup');
}
