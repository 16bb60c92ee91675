// ---- Network identity line ------------------------------------------------------------------------------
// One quiet line naming the network. The setup screen reads it itself and keeps it fresh across focus,
// sleep and link changes; the running and results screens show the label the capture tool reported.
// A label is display only: never stored, never sent anywhere.

const NET_LABEL_MAX_CHARS = 120;
const NET_LABEL_UNSAFE_RE = /[\p{Cc}\p{Cf}\p{Cs}\p{Zl}\p{Zp}]/u;
const NET_LABEL_RETRY_MS = 30000;
const NET_LABEL_MAX_RETRIES = 10;
const NET_LABEL_RESUME_FRESH_MS = 60000;
const NET_LABEL_READ_TIMEOUT_MS = 20000;

// Bumped by every stop, so the answer of an older read is dropped on arrival.
let setupNetLabelGen = 0;
let setupNetLabelTimer = null;
let setupNetLabelInFlight = false;
let setupNetLabelAnsweredAt = null;
let setupNetLabelStartedAt = 0;
let setupNetLabelChangePending = false;

function normalizeNetLabel(value) {
  if (typeof value !== 'string') return null;
  const label = value.trim();
  if (label === '') return null;
  // Code points, so an astral character counts once.
  if ([...label].length > NET_LABEL_MAX_CHARS) return null;
  if (NET_LABEL_UNSAFE_RE.test(label)) return null;
  return label;
}

function renderNetLabel(id, label) {
  const el = byId(id);
  if (!el) return;
  const text = label === null || label === undefined ? '' : String(label);
  el.textContent = text;
  setVisible(el, text !== '');
}

function setCaptureNetLabel(label) {
  capture.captureNetLabel = label === undefined ? null : label;
  renderNetLabel('running-net-label', capture.captureNetLabel);
}

function setupNetLabelVisible() {
  return currentScreen === 'setup' && !document.hidden;
}

function stopSetupNetLabel() {
  setupNetLabelGen += 1;
  if (setupNetLabelTimer !== null) clearTimeout(setupNetLabelTimer);
  setupNetLabelTimer = null;
  setupNetLabelInFlight = false;
  setupNetLabelChangePending = false;
}

// The label already shown stays until the new read lands.
function refreshSetupNetLabel() {
  stopSetupNetLabel();
  if (setupNetLabelVisible()) setupNetLabelAttempt(setupNetLabelGen, 0);
}

function resumeSetupNetLabel(now = Date.now()) {
  if (currentScreen !== 'setup' || setupNetLabelInFlight || setupNetLabelTimer !== null) return;
  if (setupNetLabelAnsweredAt !== null && now - setupNetLabelAnsweredAt < NET_LABEL_RESUME_FRESH_MS) return;
  refreshSetupNetLabel();
}

// A read that began before a sleep is older than the host's whole-request limit and is not waited for.
function networkChangeSetupNetLabel(now = Date.now()) {
  if (currentScreen !== 'setup') return;
  if (setupNetLabelInFlight && now - setupNetLabelStartedAt < NET_LABEL_READ_TIMEOUT_MS) {
    setupNetLabelChangePending = true;
    return;
  }
  refreshSetupNetLabel();
}

function offlineSetupNetLabel() {
  stopSetupNetLabel();
  setupNetLabelAnsweredAt = null;
  renderNetLabel('setup-net-label', null);
}

async function setupNetLabelAttempt(gen, attempt) {
  if (setupNetLabelTimer !== null) clearTimeout(setupNetLabelTimer);
  setupNetLabelTimer = null;
  setupNetLabelInFlight = true;
  setupNetLabelStartedAt = Date.now();
  let answered = false;
  let label = null;
  try {
    label = normalizeNetLabel(await invoke('fetch_net_label'));
    answered = true;
  } catch (e) {
    label = null;
  }
  if (gen !== setupNetLabelGen) return;
  setupNetLabelInFlight = false;
  setupNetLabelAnsweredAt = answered ? Date.now() : null;
  const changed = setupNetLabelChangePending;
  setupNetLabelChangePending = false;
  renderNetLabel('setup-net-label', label);
  if (answered) return;
  if (changed) {
    refreshSetupNetLabel();
    return;
  }
  if (attempt >= NET_LABEL_MAX_RETRIES || !setupNetLabelVisible()) return;
  setupNetLabelTimer = setTimeout(() => {
    setupNetLabelTimer = null;
    setupNetLabelAttempt(gen, attempt + 1);
  }, NET_LABEL_RETRY_MS);
}
