// ---- Pending-Upload Retry -----------------------------------------------------------------------------
// After a failed or dead sweep: retries on an escalating ladder, then a few idle sweeps. Before each
// sweep a slow measured uplink may defer the upload instead.

const RETRY_INTERVALS_MS = [60000, 300000, 900000, 900000];
const IDLE_UPLOAD_INTERVAL_MS = 900000;
const MAX_IDLE_UPLOAD_TICKS = 10;
const UPLOAD_DEFER_THRESHOLD_S = 600;
const RETRY_REASON_TEXTS = {
  rate_limited: 'server busy',
  timeout: 'timed out',
  offline: 'connection dropped',
  server_error: 'server error',
};

let retryAttempt = 0;
let pendingRetryTimerId = null;
let pendingRetryAt = null;
let countdownIntervalId = null;
let idleUploadTimerId = null;
let idleUploadTicks = 0;
let pendingCount = 0;
let uploadDeferred = false;
let estimatedUploadSecs = null;

// ---- The end of a sweep ----

// A sweep that sent its summary did not die, whatever its exit.
function sweepDiedBeforeSummary(data) {
  const seen = uploadSummarySeen;
  uploadSummarySeen = false;
  if (seen) return false;
  return Boolean(data) && data.ok === false;
}

function handleUploadSweepDied(data) {
  uploadInProgress = false;
  uploadProgressPct = 0;
  hideUploadProgress();
  markLastFinishedUnshared('failed');
  uploadFailed = Math.max(uploadFailed, 1);
  const code = data && data.exit_code !== undefined && data.exit_code !== null ? ' (exit ' + data.exit_code + ')' : '';
  uploadErrors = uploadErrors.filter((e) => e.file !== 'upload');
  uploadErrors.push({ captureId: null, file: 'upload', message: 'Upload process stopped unexpectedly' + code, retryable: true });
  console.error('Upload sweep exited without a summary' + code);
  fireDeferredBeacon('sweep_failed', 'failed', null);
  scheduleNextRetry();
  renderShareButton();
  if (currentScreen === 'results') {
    renderUploadStatus();
    pageCall(() => showResultsUpdateBanner);
  }
}

// ---- The ladder and the idle sweeps ----

function scheduleNextRetry() {
  if (retryAttempt >= RETRY_INTERVALS_MS.length) {
    startIdleTimer();
    return;
  }
  const wait = RETRY_INTERVALS_MS[retryAttempt];
  retryAttempt += 1;
  cancelPendingRetry();
  pendingRetryAt = Date.now() + wait;
  pendingRetryTimerId = setTimeout(fireAutoRetry, wait);
  startCountdownInterval();
  renderPendingStatus();
}

function fireAutoRetry() {
  pendingRetryTimerId = null;
  pendingRetryAt = null;
  stopCountdownInterval();
  renderPendingStatus();
  checkBandwidthAndUpload();
}

function cancelPendingRetry() {
  if (pendingRetryTimerId !== null) clearTimeout(pendingRetryTimerId);
  pendingRetryTimerId = null;
  pendingRetryAt = null;
  stopCountdownInterval();
  renderPendingStatus();
}

function startIdleTimer() {
  if (idleUploadTimerId !== null) return;
  idleUploadTicks = 0;
  idleUploadTimerId = setInterval(() => {
    idleUploadTicks += 1;
    if (idleUploadTicks > MAX_IDLE_UPLOAD_TICKS) {
      stopIdleTimer();
      renderPendingStatus();
      return;
    }
    checkBandwidthAndUpload();
  }, IDLE_UPLOAD_INTERVAL_MS);
  renderPendingStatus();
}

function stopIdleTimer() {
  if (idleUploadTimerId !== null) clearInterval(idleUploadTimerId);
  idleUploadTimerId = null;
  idleUploadTicks = 0;
}

function startCountdownInterval() {
  if (countdownIntervalId !== null) return;
  countdownIntervalId = setInterval(renderPendingStatus, 1000);
}

function stopCountdownInterval() {
  if (countdownIntervalId !== null) clearInterval(countdownIntervalId);
  countdownIntervalId = null;
}

// ---- Triggers ----

function clearUploadDeferral() {
  uploadDeferred = false;
  estimatedUploadSecs = null;
}

// After granting consent and on "Retry Now": the ladder starts over.
function triggerImmediateRetry(reason) {
  cancelPendingRetry();
  stopIdleTimer();
  retryAttempt = 0;
  clearUploadDeferral();
  resetUploadDisplay();
  checkBandwidthAndUpload();
}

// A reconnect keeps the ladder's position and the idle sweeps.
function triggerNetworkRetry(reason) {
  cancelPendingRetry();
  clearUploadDeferral();
  resetUploadDisplay();
  checkBandwidthAndUpload();
}

// The link is back or the machine woke: sweep when anything is waiting, including captures left over
// from an earlier run of the program.
function maybeSweepOnReconnect(reason) {
  if (pendingRetryAt !== null || uploadFailed > 0 || uploadDeferred) {
    triggerNetworkRetry(reason);
    return;
  }
  invoke('pending_upload_count').then((n) => {
    if (typeof n === 'number' && n > 0) triggerNetworkRetry(reason);
  }, () => { /* ignored */ });
}

function resetUploadDisplay() {
  uploadInProgress = false;
  uploadSucceeded = 0;
  uploadFailed = 0;
  uploadErrors = [];
  uploadSizeSkips = [];
  uploadSkippedReason = null;
  massUploadBlocked = false;
  if (currentScreen === 'results') renderUploadStatus();
}

// Resolves always, so the quit drain can race it against a time-out.
function fireDeferredBeacon(reason, sweepState, estSecs) {
  if (!capture.captureInfo || !capture.captureInfo.capture_id) return Promise.resolve();
  return invoke('write_deferred_beacon', {
    captureId: capture.captureInfo.capture_id,
    reason,
    sweepState,
    estUploadSecs: typeof estSecs === 'number' ? estSecs : null,
    uplinkMbps: typeof measuredUplinkMbps === 'number' ? measuredUplinkMbps : null,
  }).then(() => undefined, () => undefined);
}

// ---- Deciding to sweep ----

async function checkBandwidthAndUpload() {
  // While the consent is unknown this drains; the first successful read sweeps later.
  if (!autoUploadEnabled || !uploadConsentLoaded) {
    markLastFinishedUnshared('notUploaded');
    pageCall(() => drainDeferredBrowserFetch);
    requestMarkerDrain('capture-complete');
    return;
  }
  const mbps = measuredUplinkMbps;
  if (typeof mbps !== 'number' || !(mbps > 0)) {
    requestUploadSweep('retry_upload');
    return;
  }
  let bytes;
  try {
    bytes = await invoke('pending_upload_compressed_bytes');
  } catch (e) {
    requestUploadSweep('retry_upload');
    return;
  }
  if (typeof bytes !== 'number' || !(bytes > 0)) {
    requestUploadSweep('retry_upload');
    return;
  }
  const estimate = (bytes * 8) / (mbps * 1000000);
  if (estimate > UPLOAD_DEFER_THRESHOLD_S) {
    uploadDeferred = true;
    estimatedUploadSecs = estimate;
    markLastFinishedUnshared('deferred');
    renderUploadStatus();
    renderPendingStatus();
    fireDeferredBeacon('sweep_deferred', 'deferred_bandwidth', estimate);
    pageCall(() => drainDeferredBrowserFetch);
    return;
  }
  clearUploadDeferral();
  requestUploadSweep('retry_upload');
}

async function refreshPendingCount() {
  try {
    const n = await invoke('pending_upload_count');
    pendingCount = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  } catch (e) {
    pendingCount = 0;
  }
  renderPendingStatus();
}

// ---- Status texts ----

function formatRetryCountdown(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return s + 's';
  const rest = s % 60;
  return Math.floor(s / 60) + 'm' + (rest !== 0 ? ' ' + rest + 's' : '');
}

function retryReasonText(reason) {
  return Object.prototype.hasOwnProperty.call(RETRY_REASON_TEXTS, reason) ? RETRY_REASON_TEXTS[reason]
    : 'connection problem';
}

function secondsUntil(atMs) {
  return Math.max(0, Math.round((atMs - Date.now()) / 1000));
}

// The setup footer's pending-upload line.
function renderPendingStatus() {
  const el = byId('pending-upload-status');
  if (!el) return;
  let text = '';
  if (uploadDeferred) {
    const minutes = typeof estimatedUploadSecs === 'number' ? Math.ceil(estimatedUploadSecs / 60) : '?';
    text = 'Upload deferred — estimated ' + minutes + 'm on current connection';
  } else if (pendingRetryAt !== null) {
    const count = pendingCount > 0 ? pendingCount : 1;
    text = count + ' ' + (count === 1 ? 'capture' : 'captures') + ' pending — retrying in '
      + formatRetryCountdown(secondsUntil(pendingRetryAt));
  } else if (idleUploadTimerId !== null) {
    text = 'Upload pending — retrying periodically';
  }
  el.textContent = text;
  setVisible(el, text !== '');
}

function sizeSkipText(skip) {
  const mb = (v) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : null);
  const size = mb(skip.sizeMb);
  const limit = mb(skip.limitMb);
  return (skip.file ? skip.file : 'file') + ' too large (' + (size === null ? '?' : size) + ' MB, limit '
    + (limit === null ? 100 : limit) + ' MB)';
}

// The outcome of the capture on screen only: a sweep also sends captures left from earlier runs, and
// their counts and errors would read as this capture's. Entries without a capture are the sweep's own.
function uploadOutcomeText() {
  const cid = shownCaptureId();
  const uploaded = cid !== null && uploadedCaptureIds.has(cid);
  const failed = cid !== null && !uploaded && unsharedCaptures.get(cid) === 'failed';
  const ours = (entries) => (uploaded ? [] : entries.filter((e) => e.captureId === null || e.captureId === cid));
  const parts = [];
  if (uploaded) parts.push('Uploaded — ready to share');
  else if (failed) parts.push('1 failed');
  for (const e of ours(uploadErrors)) parts.push(e.file + ': ' + e.message);
  for (const skip of ours(uploadSizeSkips)) parts.push(sizeSkipText(skip));
  const cap = analysisCapWarning;
  if (cap && cid !== null && cap.captureId === cid) {
    parts.push('Very large test (' + Math.round(Number(cap.compressedMb)) + ' MB compressed, over the '
      + Math.round(Number(cap.capMb)) + ' MB analysis limit) — its results page may not fill in');
  }
  return parts.join(' · ');
}

// The results screen's upload line, banners and progress bar. File names and messages come from the
// management tool, so the line is plain text.
function renderUploadStatus() {
  setVisible('upload-failed-banner', uploadFailed > 0 && !uploadInProgress && !uploadDeferred);
  setVisible('upload-deferred-banner', uploadDeferred);
  renderShareButton();
  let text;
  let progress = false;
  if (uploadInProgress && uploadRetry && uploadRetry.waiting) {
    text = 'Waiting for connection';
  } else if (uploadInProgress && uploadRetry) {
    const s = secondsUntil(uploadRetry.at);
    const attempt = 'attempt ' + uploadRetry.attempt + ' of ' + uploadRetry.maxAttempts;
    text = s > 0
      ? 'Upload interrupted (' + retryReasonText(uploadRetry.reason) + '). Retrying in ' + formatRetryCountdown(s)
        + ' — ' + attempt
      : 'Retrying upload — ' + attempt + '…';
  } else if (uploadInProgress) {
    const done = uploadSucceeded + uploadFailed;
    text = uploadBytesTotal > 0 && uploadProgressPct > 0
      ? 'Uploading file ' + (done + 1) + '/' + uploadTotal + '...'
      : 'Uploading... (' + done + '/' + uploadTotal + ')';
    progress = true;
  } else if (!autoUploadEnabled) {
    text = 'Measurements saved on this PC — uploading is off in Settings';
  } else if (uploadSkippedReason) {
    text = uploadSkippedReason === 'no_credentials' ? 'Upload skipped — no R2 credentials'
      : 'Upload skipped — ' + uploadSkippedReason;
  } else {
    text = uploadOutcomeText();
  }
  setText('upload-status', text);
  if (progress) renderUploadProgress();
  else hideUploadProgress();
}

function formatRemaining(seconds) {
  if (seconds < 60) return '~' + seconds + 's remaining';
  return '~' + Math.floor(seconds / 60) + ':' + String(seconds % 60).padStart(2, '0') + ' remaining';
}

function renderUploadProgress() {
  const container = byId('upload-progress-container');
  if (!container) return;
  if (!(uploadBytesTotal > 0) || !(uploadProgressPct > 0)) {
    setVisible(container, false);
    return;
  }
  setVisible(container, true);
  const fill = byId('upload-progress-bar-fill');
  if (fill) fill.style.width = Math.min(100, uploadProgressPct) + '%';
  setText('upload-progress-pct', Math.round(uploadProgressPct) + '%');
  let eta = '';
  if (uploadProgressStartTime !== null && uploadBytesSent > uploadProgressStartBytes) {
    const elapsed = (Date.now() - uploadProgressStartTime) / 1000;
    const rate = elapsed > 0.1 ? (uploadBytesSent - uploadProgressStartBytes) / elapsed : 0;
    if (rate > 0) eta = formatRemaining(Math.ceil(Math.max(0, uploadBytesTotal - uploadBytesSent) / rate));
  }
  setText('upload-progress-eta', eta);
  const mb = (b) => (b / 1048576).toFixed(1);
  setText('upload-progress-size', mb(uploadBytesSent) + ' / ' + mb(uploadBytesTotal) + ' MB');
}

function hideUploadProgress() {
  setVisible('upload-progress-container', false);
}
