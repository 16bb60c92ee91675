// ---- Stale-data timer and sleep rules -------------------------------------------------------------------
// A quiet capture is either a tool that stopped delivering (counted here) or a PC asleep (reported by the
// tool as a pause). Also the sleep texts and the paused time of a reopened capture file.

const STALE_TICK_MS = 1000;
const STALE_WARN_AFTER_S = 5;
const STALE_DIAGNOSE_AFTER_S = 20;
const STALE_STDERR_LINES = 2;
const STALE_BUTTON_STYLE = 'margin-left:12px;padding:4px 12px;font-size:12px';
const SLEEP_DECISIONS = ['resume', 'end_deadline', 'end_network'];
const SLEEP_COPY = {
  endedAtSleep: 'Ended when your PC went to sleep',
  pausedLive: 'Paused — asleep',
  pausedWhileAsleep: (n) => 'Paused ' + n + ' min while asleep',
  networkChangedStop: (n) => 'Stopped after ' + n + ' min sleep — network changed',
  legacyResumed: (n) => 'Resumed after ' + n + ' min sleep (same network)',
};

let staleTimer = null;

// ---- Stale-data timer (runs while the running screen is shown) ----

function startStaleTimer() {
  if (staleTimer !== null) clearInterval(staleTimer);
  capture.noDataSeconds = 0;
  staleTimer = setInterval(staleTick, STALE_TICK_MS);
}

function stopStaleTimer() {
  if (staleTimer !== null) clearInterval(staleTimer);
  staleTimer = null;
  capture.noDataSeconds = 0;
  const el = byId('stale-warning');
  if (el) {
    // Emptied too: the next capture's warning starts without this one's button.
    el.textContent = '';
    setVisible(el, false);
  }
}

function staleTick() {
  if (capture.capturePaused) {
    capture.noDataSeconds = 0;
    showPausedStatus();
  } else {
    capture.noDataSeconds += 1;
    if (capture.noDataSeconds >= STALE_WARN_AFTER_S) renderStaleWarning();
    else setVisible('stale-warning', false);
  }
  const now = Date.now();
  renderSpeedBadges();
  setText('ago-dns', capture.linkState === 'down' ? '' : formatTimeAgo(capture.dnsUpdatedAt));
  renderLinkState(now);
  updateLossBreathing(now);
}

// The warning sits at the end of the running screen's scroll area: it is scrolled into sight when it
// appears and when it grows its button, and left where the user puts it in between.
function revealStaleWarning(el) {
  if (typeof el.scrollIntoView === 'function') el.scrollIntoView({ block: 'nearest' });
}

async function renderStaleWarning() {
  const el = byId('stale-warning');
  if (!el) return;
  const appearing = el.hidden;
  setVisible(el, true);
  let msg = el.querySelector('.stale-msg');
  let block = el.querySelector('.stale-stderr');
  if (!msg || !block) {
    el.textContent = '';
    msg = document.createElement('span');
    msg.className = 'stale-msg';
    block = document.createElement('pre');
    block.className = 'stale-stderr';
    block.hidden = true;
    el.appendChild(msg);
    el.appendChild(block);
  }
  msg.textContent = 'No data received for ' + capture.noDataSeconds + 's';
  try {
    const lines = await invoke('get_stderr');
    const kept = (Array.isArray(lines) ? lines : [])
      .filter((l) => typeof l === 'string' && l.trim() !== '')
      .slice(-STALE_STDERR_LINES);
    block.textContent = kept.join('\n');
    setVisible(block, kept.length > 0);
  } catch (e) {
    block.textContent = '';
    setVisible(block, false);
  }
  if (appearing && !el.hidden) revealStaleWarning(el);
  // Ticks go on during the wait: a status, a pause or a screen change meanwhile adds no button.
  if (capture.noDataSeconds >= STALE_DIAGNOSE_AFTER_S && !capture.capturePaused && staleTimer !== null
      && el.contains(msg) && !el.querySelector('button')) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn btn-secondary';
    btn.setAttribute('style', STALE_BUTTON_STYLE);
    btn.textContent = 'Stop and Diagnose';
    btn.addEventListener('click', () => stopAndDiagnose());
    el.appendChild(btn);
    revealStaleWarning(el);
  }
}

function stopAndDiagnose() {
  const message = 'Capture stopped — no data received for ' + capture.noDataSeconds + 's';
  invoke('stop_capture').then(undefined, () => { /* the diagnostics screen opens all the same */ });
  openDiagnostics(message);
}

// The diagnostics screen with an error; without that screen in the build, the results screen. The
// error stays the capture's: its partial results, reached from the diagnostics screen, show it.
function openDiagnostics(message) {
  showResultsError(message);
  if (typeof enterDiagnostics === 'function') {
    pageCall(() => enterDiagnostics, message);
  } else {
    showScreen('results');
  }
}

function showPausedStatus() {
  const el = byId('stale-warning');
  if (!el) return;
  const appearing = el.hidden;
  el.textContent = SLEEP_COPY.pausedLive;
  setVisible(el, true);
  if (appearing) revealStaleWarning(el);
}

function endPausedStatus() {
  capture.capturePaused = false;
  capture.noDataSeconds = 0;
  const el = byId('stale-warning');
  if (el) {
    el.textContent = '';
    setVisible(el, false);
  }
  honeycombHeadline = null;
  honeycombPendingQuality = null;
  honeycombPendingSpeedTest = false;
}

// ---- Sleep outcome and texts ----

function sleepPausedMinutes(seconds) {
  const s = isNumber(seconds) && seconds > 0 ? seconds : 0;
  return Math.max(1, Math.round(s / 60));
}

function sleepEndedAt(onsetText, timeZone) {
  const ms = sleepMarkerMs(onsetText);
  if (ms === null) return SLEEP_COPY.endedAtSleep;
  const options = { hour: 'numeric', minute: '2-digit' };
  if (timeZone) options.timeZone = timeZone;
  return SLEEP_COPY.endedAtSleep + ' at ' + new Date(ms).toLocaleTimeString(undefined, options);
}

function sleepOutcome(data) {
  const d = data && typeof data === 'object' ? data : {};
  if (d.decision === 'end_deadline') return { stopReason: sleepEndedAt(d.sleep_start), warning: null };
  if (d.decision === 'resume') {
    const seconds = isGiven(d.paused_sec) ? d.paused_sec : d.gap_sec;
    return { stopReason: null, warning: SLEEP_COPY.pausedWhileAsleep(sleepPausedMinutes(seconds)) };
  }
  const minutes = Math.floor((isNumber(d.gap_sec) ? d.gap_sec : 0) / 60);
  if (d.action === 'stop') return { stopReason: SLEEP_COPY.networkChangedStop(minutes), warning: null };
  return { stopReason: null, warning: SLEEP_COPY.legacyResumed(minutes) };
}

// The capture's measured duration: its duration less the time it was paused asleep.
function displayDurationSec(summary) {
  const duration = summary && isNumber(summary.duration_sec) ? summary.duration_sec : 0;
  if (summary && isNumber(summary.paused_sec) && summary.paused_sec > 0) {
    return Math.max(0, duration - summary.paused_sec);
  }
  return duration;
}

// ---- Paused time of a capture file ----

function sleepMarkerMs(text) {
  if (text === undefined || text === null || text === '') return null;
  const ms = Date.parse(String(text).replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(ms) ? null : ms;
}

function sleepNoteValue(notes, key) {
  const m = new RegExp('(?:^|\\s)' + escapeRegExp(key) + '=(\\S*)').exec(String(notes || ''));
  return m ? m[1] : null;
}

function parseCSVLine(line) {
  const fields = [];
  let field = '';
  let quoted = false;
  for (const ch of String(line)) {
    if (ch === '"') quoted = !quoted;
    else if (ch === ',' && !quoted) {
      fields.push(field.trim());
      field = '';
    } else field += ch;
  }
  fields.push(field.trim());
  return fields;
}

// Notes up to the first ssid_* key, so a network name is never read as a key.
function sleepNotesBeforeSsid(notes) {
  const m = /(^|\s)ssid_/.exec(notes);
  return m ? notes.slice(0, m.index) : notes;
}

function sleepPausedSec(rows, span) {
  const marks = [];
  for (const row of rows || []) {
    const notes = sleepNotesBeforeSsid(String((row && row.notes) || ''));
    const decision = sleepNoteValue(notes, 'decision');
    const start = sleepMarkerMs(sleepNoteValue(notes, 'sleep_start'));
    if (!SLEEP_DECISIONS.includes(decision) || start === null) continue;
    let wake = sleepMarkerMs(sleepNoteValue(notes, 'wake'));
    if (wake !== null && wake <= start) wake = null;
    if (decision === 'resume' && wake === null) continue;
    const stamp = row && isNumber(row.stampMs) ? row.stampMs : null;
    marks.push({ decision, start, end: wake === null ? null : Math.max(wake, stamp === null ? wake : stamp) });
  }
  const endings = marks.filter((m) => m.decision !== 'resume').map((m) => m.start);
  const captureEnd = endings.length ? Math.min(...endings) : null;
  const pauses = marks
    .filter((m) => m.decision === 'resume' && (captureEnd === null || m.start < captureEnd))
    .map((m) => ({ start: m.start, end: captureEnd === null ? m.end : Math.min(m.end, captureEnd) }))
    .sort((a, b) => a.start - b.start);
  if (pauses.length === 0) return null;
  let total = 0;
  let current = null;
  for (const p of pauses) {
    const start = span ? Math.max(p.start, span.start) : p.start;
    const end = span ? Math.min(p.end, span.end) : p.end;
    if (!(end > start)) continue;
    if (current && start <= current.end) {
      current.end = Math.max(current.end, end);
    } else {
      if (current) total += current.end - current.start;
      current = { start, end };
    }
  }
  if (current) total += current.end - current.start;
  return Math.round(total / 100) / 10;
}

function sleepPausedSecFromCSV(text, durationSec) {
  if (!text) return null;
  const lines = String(text).split('\n');
  const header = parseCSVLine(lines[0]);
  const tsCol = header.indexOf('timestamp_utc');
  const typeCol = header.indexOf('measurement_type');
  const notesCol = header.indexOf('notes');
  if (tsCol < 0 || typeCol < 0 || notesCol < 0) return null;
  let startMs = null;
  const rows = [];
  for (let k = 1; k < lines.length; k++) {
    const line = lines[k].trim();
    if (line === '') continue;
    let fields = null;
    if (startMs === null) {
      fields = parseCSVLine(line);
      startMs = sleepMarkerMs(fields[tsCol]);
    }
    if (!line.includes('system_sleep')) continue;
    fields = fields || parseCSVLine(line);
    if (fields[typeCol] !== 'system_sleep') continue;
    rows.push({ stampMs: sleepMarkerMs(fields[tsCol]), notes: fields[notesCol] || '' });
  }
  const span = startMs !== null && isNumber(durationSec) && durationSec > 0
    ? { start: startMs, end: startMs + durationSec * 1000 } : null;
  return sleepPausedSec(rows, span);
}
