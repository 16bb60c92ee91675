// ---- Activity line, trivia line and note chips of the running screen -----------------------------------

const ACTIVITY_TICK_MS = 1800;
const ACTIVITY_FADE_MS = 200;
const TRIVIA_ROTATE_MS = 25000;
const TRIVIA_FADE_MS = 300;
const VENUE_FOLD_MS = 250;
const CHIP_TAP_MS = 600;
const RECENT_NOTES_SHOWN = 6;
const PROBE_TICK_STYLE = {
  fontFamily: "'SF Mono', 'Fira Code', ui-monospace, monospace", color: '#64748b', fontWeight: '400',
};
const ACTIVITY_MESSAGE_STYLE = {
  fontFamily: "-apple-system, BlinkMacSystemFont, 'Segoe UI', system-ui, sans-serif", color: '#1e293b', fontWeight: '600',
};
const TRIVIA_ICONS = ['\u{1F4A1}', '\u{1F50D}', '\u{1F4AC}', '\u2728', '\u2753', '\u{1F9ED}'];
const PROBE_DISPLAY_NAMES = {
  cf_speed: 'speed test',
  netflix_oca: 'Netflix · 1 conn',
  netflix_oca_x4: 'Netflix · 4 conn',
  youtube_segment: 'YouTube segment',
  youtube_abr: 'YouTube ABR',
  youtube_shorts: 'YouTube Shorts',
  youtube_shorts_deep: 'YouTube Shorts (deep)',
  hosted_video: 'Video playback',
  akamai: 'Akamai diversity',
};
const NOTE_CHIP_DEFS = [
  { glyph: '1f695', label: 'Taxi', note: 'Taxi', context: 'flight' },
  { glyph: '1f6eb', label: 'Takeoff', note: 'Takeoff', context: 'flight' },
  { glyph: '2601', label: 'Cruise', note: 'Cruise', context: 'flight' },
  { glyph: '1f6ec', label: 'Descent', note: 'Descent', context: 'flight' },
  { glyph: '1f6aa', label: 'Gate', note: 'Gate', context: 'flight' },
  { glyph: '1f62c', label: 'Broken', note: 'Feels broken', context: 'universal' },
  { glyph: '1f40c', label: 'Slow', note: 'Feels slow', context: 'universal' },
  { glyph: '1f680', label: 'Fast', note: 'Feels fast', context: 'universal' },
];
const VENUE_CHIP_DEFS = [
  { value: 'airport', glyph: '1f6eb', label: 'Airport' },
  { value: 'hotel', glyph: '1f3e8', label: 'Hotel' },
  { value: 'cafe', glyph: '2615', label: 'Café' },
  { value: 'retail', glyph: '1f6cd', label: 'Shop' },
  { value: 'stadium', glyph: '1f3df', label: 'Stadium' },
  { value: 'office', glyph: '1f3e2', label: 'Office' },
  { value: 'home', glyph: '1f3e0', label: 'Home' },
  { value: 'vacation', glyph: '1f3dd', label: 'Vacation' },
];
const VENUE_LEGACY_VALUES = ['other'];
const VENUE_CHECK_GLYPH = '2705';

let activityTickerTimerId = null;
// The text the line shows, or will show once its fade completes.
let activityLineText = null;

let triviaContent = null;
let triviaTimerId = null;
let triviaDurationSecs = null;
let triviaIconIndex = 0;

function activitySlot(text, durationMs) {
  return { text, expiry: Date.now() + durationMs };
}

// ---- Activity line ----

function slotText(slot, now) {
  return slot && typeof slot.text === 'string' && now < slot.expiry ? slot.text : null;
}

function updateActivityLine() {
  const line = byId('activity-line');
  const span = line ? line.querySelector('.activity-text') : null;
  if (!span) return;
  const now = Date.now();
  let text = slotText(capture.flashActivity, now);
  if (text === null) text = slotText(capture.persistentActivity, now);
  const isTick = text === null;
  if (isTick) text = capture.latestProbeTick;
  if (text === null || text === undefined) return;
  if (text === activityLineText) return;
  activityLineText = text;
  const style = isTick ? PROBE_TICK_STYLE : ACTIVITY_MESSAGE_STYLE;
  line.style.opacity = '0';
  setTimeout(() => {
    span.textContent = text;
    span.style.fontFamily = style.fontFamily;
    span.style.color = style.color;
    span.style.fontWeight = style.fontWeight;
    line.style.opacity = '1';
  }, ACTIVITY_FADE_MS);
}

// A new capture's line starts blank: the ticker redraws only a text that differs from the last one.
function clearActivityLine() {
  activityLineText = null;
  const line = byId('activity-line');
  const span = line ? line.querySelector('.activity-text') : null;
  if (span) span.textContent = '';
}

function startActivityTicker() {
  if (activityTickerTimerId !== null) return;
  activityTickerTimerId = setInterval(() => {
    if (currentScreen === 'running') updateActivityLine();
  }, ACTIVITY_TICK_MS);
}

function stopActivityTicker() {
  if (activityTickerTimerId !== null) clearInterval(activityTickerTimerId);
  activityTickerTimerId = null;
}

function probeDisplayName(probeType) {
  return Object.prototype.hasOwnProperty.call(PROBE_DISPLAY_NAMES, probeType) ? PROBE_DISPLAY_NAMES[probeType] : probeType;
}

// ---- Trivia rotation ----

function setTriviaOpacity(value) {
  const line = byId('trivia-line');
  if (line) line.style.opacity = value;
}

function advanceTrivia() {
  if (!triviaContent) return;
  const text = triviaContent.next();
  const icon = TRIVIA_ICONS[triviaIconIndex % TRIVIA_ICONS.length];
  triviaIconIndex += 1;
  // Drawn from the bundled glyphs: a machine without a colour emoji font would show an empty box.
  const el = byId('trivia-icon');
  if (el) el.innerHTML = emojiImg(icon.codePointAt(0).toString(16), icon, 'trivia-emoji');
  setText('trivia-text', text);
}

// Callers stop an earlier rotation first.
function startTriviaRotation(durationSecs, isFlight = false) {
  triviaDurationSecs = durationSecs === undefined ? null : durationSecs;
  triviaContent = new TriviaContent(triviaDurationSecs, Boolean(isFlight));
  triviaIconIndex = 0;
  advanceTrivia();
  setTriviaOpacity('1');
  const content = triviaContent;
  triviaTimerId = setInterval(() => {
    setTriviaOpacity('0');
    setTimeout(() => {
      if (triviaContent !== content) return;
      advanceTrivia();
      setTriviaOpacity('1');
    }, TRIVIA_FADE_MS);
  }, TRIVIA_ROTATE_MS);
}

function stopTriviaRotation() {
  if (triviaTimerId !== null) clearInterval(triviaTimerId);
  triviaTimerId = null;
  triviaContent = null;
  setTriviaOpacity('0');
}

// ---- Note and venue chips ----

function emojiImg(cp, alt, cls) {
  const classes = cls ? 'emoji ' + cls : 'emoji';
  return '<img class="' + escapeHtml(classes) + '" src="assets/emoji/' + escapeHtml(cp) + '.svg" alt="'
    + escapeHtml(alt) + '" draggable="false">';
}

function sendNote(text) {
  invoke('send_note', { text }).then(undefined, () => { /* an unconfirmed note is never shown */ });
}

// The chips and the notes of the last capture go as the running screen is reset; the new capture's are
// drawn a few frames after the screen is shown.
function clearNoteChips() {
  for (const id of ['note-chips-buttons', 'note-chips-venue', 'note-chips-log']) setText(id, '');
  setVisible('note-chips-log', false);
}

function renderNoteChips() {
  renderVenueChips();
  const row = byId('note-chips-buttons');
  if (!row) return;
  row.textContent = '';
  for (const def of NOTE_CHIP_DEFS) {
    if (def.context === 'flight' && !capture.isFlightCapture) continue;
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'note-chip';
    btn.innerHTML = emojiImg(def.glyph, def.label, 'note-chip-emoji') + escapeHtml(def.label);
    btn.addEventListener('click', () => {
      sendNote(def.note);
      btn.classList.add('note-chip-tapped');
      setTimeout(() => btn.classList.remove('note-chip-tapped'), CHIP_TAP_MS);
    });
    row.appendChild(btn);
  }
}

function venueChipButton(def, leading, lit) {
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = lit ? 'note-chip note-chip-lit' : 'note-chip';
  btn.innerHTML = (leading || '') + emojiImg(def.glyph, def.label, 'note-chip-emoji') + escapeHtml(def.label);
  return btn;
}

function isVenueChipValue(value) {
  return VENUE_CHIP_DEFS.some((d) => d.value === value);
}

function venueTapNote(value, declared) {
  if (!isVenueChipValue(value) || value === declared) return null;
  return 'venue=' + value;
}

function collapseVenueSoon(value) {
  setTimeout(() => {
    if (capture.declaredVenue !== value) return;
    capture.venueCollapsed = true;
    renderVenueChips();
  }, VENUE_FOLD_MS);
}

function renderVenueChips() {
  const row = byId('note-chips-venue');
  if (!row) return;
  row.textContent = '';
  if (capture.isFlightCapture) {
    setVisible(row, false);
    return;
  }
  setVisible(row, true);
  const declared = VENUE_CHIP_DEFS.find((d) => d.value === capture.declaredVenue);
  if (capture.venueCollapsed && declared) {
    const btn = venueChipButton(declared, emojiImg(VENUE_CHECK_GLYPH, 'Selected', 'note-chip-emoji'), true);
    btn.title = 'Change the place';
    btn.addEventListener('click', () => {
      capture.venueCollapsed = false;
      renderVenueChips();
    });
    row.appendChild(btn);
    return;
  }
  for (const def of VENUE_CHIP_DEFS) {
    const btn = venueChipButton(def, '', def.value === capture.declaredVenue);
    btn.addEventListener('click', () => {
      const note = venueTapNote(def.value, capture.declaredVenue);
      if (note === null) {
        if (def.value === capture.declaredVenue) collapseVenueSoon(def.value);
        return;
      }
      capture.pendingVenue = def.value;
      sendNote(note);
    });
    row.appendChild(btn);
  }
}

function venueValueFromNote(text) {
  const m = /^venue=([a-z]+)$/.exec(String(text === undefined || text === null ? '' : text).trim());
  if (!m) return null;
  return isVenueChipValue(m[1]) || VENUE_LEGACY_VALUES.includes(m[1]) ? m[1] : null;
}

// A note the capture tool recorded: a venue pick lights its chip, any other note joins the strip.
function handleNoteEvent(data) {
  const note = data && typeof data === 'object' ? data : {};
  const venue = venueValueFromNote(note.text);
  if (venue !== null) {
    capture.declaredVenue = venue;
    if (venue === capture.pendingVenue) {
      capture.pendingVenue = null;
      collapseVenueSoon(venue);
    }
    renderVenueChips();
    return;
  }
  const text = note.text === undefined || note.text === null ? '' : String(note.text);
  capture.capturedNotes.push({ ts: note.ts, text });
  renderRecentNotes();
}

function noteClock(ts) {
  const ms = timeValueMs(ts);
  if (ms === null || Number.isNaN(ms)) return '';
  const d = new Date(ms);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

function renderRecentNotes() {
  const log = byId('note-chips-log');
  if (!log) return;
  log.textContent = '';
  const recent = capture.capturedNotes.slice(-RECENT_NOTES_SHOWN).reverse();
  if (recent.length === 0) {
    setVisible(log, false);
    return;
  }
  for (const n of recent) {
    const item = document.createElement('div');
    item.className = 'note-log-item';
    const clock = noteClock(n.ts);
    item.textContent = clock ? clock + '  ' + n.text : n.text;
    log.appendChild(item);
  }
  setVisible(log, true);
}
