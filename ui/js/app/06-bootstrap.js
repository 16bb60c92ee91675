// ---- Bootstrap: the runtime check before the setup screen ---------------------------------------------

const LAUNCH_SWEEP_DELAY_MS = 5000;
// The setup screen's own start ends well within this after it is shown.
const START_SETTLE_MS = 1000;
const COPIED_LABEL_MS = 2000;
const BOOTSTRAP_FAILED_PREFIX = 'Setup failed: ';
const BOOTSTRAP_FAILED_FALLBACK = 'Setup failed — check your connection and retry.';

let bootstrapCopyTimer = null;
let startSettled = false;
const afterStartSettled = [];

// Work that would compete with the start sequence (a sweep starts a Python child) waits until the
// setup screen has settled, or until the runtime check has failed.
function whenStartSettled(fn) {
  if (startSettled) fn();
  else afterStartSettled.push(fn);
}

function markStartSettled() {
  if (startSettled) return;
  startSettled = true;
  for (const fn of afterStartSettled.splice(0)) {
    try {
      fn();
    } catch (e) {
      console.error('after the start settled:', e);
    }
  }
}

// Runs the host's runtime check and drives the bootstrapping screen; never rejects.
async function runBootstrap() {
  showScreen('bootstrapping');
  setVisible('bootstrap-spinner', true);
  setVisible('bootstrap-error', false);
  setVisible('bootstrap-text', true);
  setText('bootstrap-text', 'Checking setup...');
  try {
    await invoke('run_bootstrap');
  } catch (e) {
    showBootstrapError(e);
    markStartSettled();
    return;
  }
  try {
    showScreen('setup');
    setTimeout(markStartSettled, START_SETTLE_MS);
    // The browser check starts a headless browser: it waits too, so the start has the machine.
    whenStartSettled(() => pageCall(() => checkChromiumAvailability));
    whenStartSettled(() => pageCall(() => startFontWarmup));
    setTimeout(() => pageCall(() => requestUploadSweep, 'check_pending_uploads'), LAUNCH_SWEEP_DELAY_MS);
    pageCall(() => refreshPendingCount);
  } catch (e) {
    console.error('after the runtime check:', e);
  }
}

function showBootstrapError(e) {
  setVisible('bootstrap-spinner', false);
  setVisible('bootstrap-text', false);
  setVisible('bootstrap-error', true);
  setText('bootstrap-error-text', formatErrorTail(e, BOOTSTRAP_FAILED_PREFIX, BOOTSTRAP_FAILED_FALLBACK));
  setText('bootstrap-details-text', errorText(e).trim());
  setVisible('bootstrap-details', false);
  setText('bootstrap-details-btn', 'Show Details');
  resetBootstrapCopyLabel();
}

function handleBootstrapProgress(event) {
  const payload = event && event.payload;
  setText('bootstrap-text', payload && payload.message);
  setVisible('bootstrap-text', true);
  setVisible('bootstrap-spinner', true);
  setVisible('bootstrap-error', false);
}

function toggleBootstrapDetails() {
  const open = !isVisible('bootstrap-details');
  setVisible('bootstrap-details', open);
  setText('bootstrap-details-btn', open ? 'Hide Details' : 'Show Details');
}

function resetBootstrapCopyLabel() {
  if (bootstrapCopyTimer !== null) {
    clearTimeout(bootstrapCopyTimer);
    bootstrapCopyTimer = null;
  }
  setText('bootstrap-copy-btn', 'Copy to Clipboard');
}

function copyBootstrapDetails() {
  const el = byId('bootstrap-details-text');
  const clipboard = navigator.clipboard;
  if (!el || !clipboard || typeof clipboard.writeText !== 'function') return;
  let writing;
  try {
    writing = clipboard.writeText(el.textContent);
  } catch (e) {
    return;
  }
  Promise.resolve(writing).then(() => {
    resetBootstrapCopyLabel();
    setText('bootstrap-copy-btn', 'Copied');
    bootstrapCopyTimer = setTimeout(() => {
      bootstrapCopyTimer = null;
      setText('bootstrap-copy-btn', 'Copy to Clipboard');
    }, COPIED_LABEL_MS);
  }, () => { /* a refused write leaves the button as it was */ });
}
