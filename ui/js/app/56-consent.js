// ---- Auto-Upload Consent -------------------------------------------------------------------------------
// The page's copy of the upload consent. While it is off, every sweep request becomes a marker drain,
// so the page never offers what the host would refuse.

const CONSENT_RETRY_MS = [1000, 3000, 10000];
const HEARTBEAT_MISSES_BEFORE_WARNING = 2;
const CONSENT_HINTS = {
  loading: 'Checking your upload setting…',
  unreadable: 'Your saved setting could not be read, so uploading is off. Choose On or Off to fix it.',
  on: 'Uploaded captures are published publicly',
  off: 'Measurements stay on this PC; only a small completion record is sent',
  saveFailed: 'Could not save that setting — try again.',
  inFlight: 'This upload run will still finish, including measurements already queued in it. New measurements stay on this PC.',
};

// True from load until the host answers, so nothing shows "Off" before it is known.
let autoUploadEnabled = true;
let uploadConsentLoaded = false;
let uploadConsentRetry = 0;
let uploadConsentRetryTimer = null;
let uploadConsentReadOnce = false;
let uploadPrefsUnreadable = false;
let heartbeatMisses = 0;

async function refreshUploadConsent() {
  try {
    const state = await invoke('upload_consent_state');
    const first = !uploadConsentReadOnce;
    uploadConsentReadOnce = true;
    const on = Boolean(state && state.auto_upload === true);
    autoUploadEnabled = on;
    uploadPrefsUnreadable = Boolean(state && state.unanswered === true) && !on;
    uploadConsentLoaded = true;
    uploadConsentRetry = 0;
    // The launch sweep may have come and gone while the read was failing. Not beside the start sequence.
    if (first && on) whenStartSettled(() => requestUploadSweep('check_pending_uploads'));
  } catch (e) {
    console.warn('upload_consent_state failed:', e);
    if (!uploadConsentLoaded && uploadConsentRetry < CONSENT_RETRY_MS.length && uploadConsentRetryTimer === null) {
      const wait = CONSENT_RETRY_MS[uploadConsentRetry];
      uploadConsentRetry += 1;
      uploadConsentRetryTimer = setTimeout(() => {
        uploadConsentRetryTimer = null;
        refreshUploadConsent();
      }, wait);
    }
  }
  applyUploadConsentToUI();
}

function uploadConsentHint() {
  if (!uploadConsentLoaded) return CONSENT_HINTS.loading;
  if (uploadPrefsUnreadable) return CONSENT_HINTS.unreadable;
  return autoUploadEnabled ? CONSENT_HINTS.on : CONSENT_HINTS.off;
}

function applyUploadConsentToUI() {
  renderCopyLinkButton();
  renderUploadNotReachingBanner();
  const want = autoUploadEnabled ? 'on' : 'off';
  for (const btn of document.querySelectorAll('.upload-pref')) {
    btn.classList.toggle('active', btn.dataset.uploadPref === want);
  }
  setText('upload-pref-hint', uploadConsentHint());
  setVisible('upload-privacy-section', autoUploadEnabled);
  renderPendingStatus();
  if (currentScreen === 'results') renderUploadStatus();
}

// The choice shows at once and is rolled back when the host cannot store it.
async function recordUploadConsent(enabled) {
  const before = { enabled: autoUploadEnabled, loaded: uploadConsentLoaded, unreadable: uploadPrefsUnreadable };
  const on = Boolean(enabled);
  if (on !== autoUploadEnabled) heartbeatMisses = 0;
  autoUploadEnabled = on;
  uploadPrefsUnreadable = false;
  uploadConsentLoaded = true;
  applyUploadConsentToUI();

  let result;
  try {
    result = await invoke('set_upload_consent', { enabled: on });
  } catch (e) {
    console.warn('set_upload_consent failed:', e);
    autoUploadEnabled = before.enabled;
    uploadConsentLoaded = before.loaded;
    uploadPrefsUnreadable = before.unreadable;
    applyUploadConsentToUI();
    setText('upload-pref-hint', CONSENT_HINTS.saveFailed);
    return;
  }
  if (on) {
    triggerImmediateRetry('consent-granted');
    return;
  }
  cancelPendingRetry();
  stopIdleTimer();
  uploadDeferred = false;
  estimatedUploadSecs = null;
  renderPendingStatus();
  // Stays until the sweep's end redraws the consent display.
  if (result && result.upload_in_flight === true) setText('upload-pref-hint', CONSENT_HINTS.inFlight);
}

function initUploadConsentControls() {
  for (const btn of document.querySelectorAll('.upload-pref')) {
    btn.addEventListener('click', () => recordUploadConsent(btn.dataset.uploadPref === 'on'));
  }
  applyUploadConsentToUI();
}

function requestUploadSweep(command) {
  if (!autoUploadEnabled) {
    requestMarkerDrain(command);
    return;
  }
  invoke(command).then(undefined, () => { /* the host runs one sweep at a time and may refuse */ });
}

function requestMarkerDrain(trigger) {
  invoke('drain_markers', { reason: trigger }).then(undefined, () => { /* ignored */ });
}

function noteHeartbeatDelivery(data) {
  if (!data || typeof data.delivered !== 'boolean') return;
  heartbeatMisses = data.delivered ? 0 : heartbeatMisses + 1;
  renderUploadNotReachingBanner();
}

function uploadNotReachingVisible() {
  return autoUploadEnabled && heartbeatMisses >= HEARTBEAT_MISSES_BEFORE_WARNING;
}

function renderUploadNotReachingBanner() {
  setVisible('upload-not-reaching-banner', uploadNotReachingVisible());
}
