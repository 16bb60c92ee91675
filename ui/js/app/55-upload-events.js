// ---- Upload sweep events ("upload-event", through handleCaptureEvent) ----------------------------------
// The page's record of the running sweep: counts, progress, errors, retries and skips, and which
// captures can be shared. "upload_runner_done" always ends a sweep and hands over to the retry ladder.

const UPLOAD_RETRY_REDRAW_MS = 1000;

let uploadTotal = 0;
let uploadSucceeded = 0;
let uploadFailed = 0;
let massUploadBlocked = false;
let uploadInProgress = false;
let uploadSummarySeen = false;
let uploadProgressPct = 0;
let uploadBytesSent = 0;
let uploadBytesTotal = 0;
let uploadProgressFile = '';
let uploadProgressStartTime = null;
let uploadProgressStartBytes = 0;
let uploadErrors = [];
let analysisCapWarning = null;
let uploadSizeSkips = [];
let uploadSkippedReason = null;

function uploadNumber(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function uploadText(v, fallback) {
  return v === undefined || v === null || v === '' ? fallback : String(v);
}

function resetUploadProgress(keepFile) {
  uploadProgressPct = 0;
  uploadBytesSent = 0;
  uploadBytesTotal = 0;
  if (!keepFile) uploadProgressFile = '';
  uploadProgressStartTime = null;
  uploadProgressStartBytes = 0;
}

function onUploadStart(data) {
  uploadTotal = uploadNumber(data.total);
  uploadSucceeded = 0;
  uploadFailed = 0;
  massUploadBlocked = false;
  uploadInProgress = true;
  uploadSummarySeen = false;
  clearUploadRetry();
  // Deferred captures are being sent now: they read as pending again.
  for (const [cid, reason] of [...unsharedCaptures]) if (reason === 'deferred') unsharedCaptures.delete(cid);
  resetUploadProgress(false);
  if (currentScreen === 'results') renderUploadStatus();
}

function onUploadProgress(data) {
  clearUploadRetry();
  const file = uploadText(data.file, '');
  if (file !== uploadProgressFile) {
    uploadProgressStartTime = null;
    uploadProgressStartBytes = 0;
  }
  uploadProgressPct = uploadNumber(data.pct);
  uploadBytesSent = uploadNumber(data.bytes_sent);
  uploadBytesTotal = uploadNumber(data.bytes_total);
  uploadProgressFile = file;
  if (uploadProgressStartTime === null && uploadBytesSent > 0) {
    uploadProgressStartTime = Date.now();
    uploadProgressStartBytes = uploadBytesSent;
  }
  if (currentScreen === 'results' || currentScreen === 'celebration') renderUploadProgress();
}

function onUploadComplete(data) {
  uploadSucceeded += 1;
  clearUploadRetry();
  if (isNonEmpty(data.capture_id)) {
    uploadedCaptureIds.add(data.capture_id);
    unsharedCaptures.delete(data.capture_id);
  }
  renderShareButton();
  resetUploadProgress(true);
  hideUploadProgress();
  if (currentScreen === 'results') renderUploadStatus();
}

function onUploadError(data) {
  // A null capture_id still counts as a failed capture; no member at all is not a capture's failure.
  const hasMember = Object.prototype.hasOwnProperty.call(data, 'capture_id');
  if (hasMember) uploadFailed += 1;
  clearUploadRetry();
  if (isNonEmpty(data.capture_id) && !uploadedCaptureIds.has(data.capture_id)) {
    unsharedCaptures.set(data.capture_id, 'failed');
  }
  resetUploadProgress(true);
  hideUploadProgress();
  const message = uploadText(data.message, 'Upload failed');
  uploadErrors.push({
    captureId: isNonEmpty(data.capture_id) ? data.capture_id : null,
    file: uploadText(data.file, 'unknown'),
    message,
    retryable: data.retryable === undefined || data.retryable === null || data.retryable === '' ? false
      : Boolean(data.retryable),
  });
  if (data.reason === 'mass_upload_blocked') {
    massUploadBlocked = true;
    uploadFailed += 1;
    console.error('Upload sweep refused by the mass-upload circuit breaker:', message);
  }
  renderShareButton();
  if (currentScreen === 'results') renderUploadStatus();
}

function onUploadRetry(data) {
  uploadRetry = {
    attempt: data.attempt,
    maxAttempts: data.max_attempts,
    reason: data.reason,
    at: Date.now() + uploadNumber(data.delay_s) * 1000,
    waiting: data.waiting === true,
  };
  uploadProgressStartTime = null;
  uploadProgressStartBytes = 0;
  if (uploadRetryTimerId === null) {
    uploadRetryTimerId = setInterval(() => {
      if (currentScreen === 'results') renderUploadStatus();
    }, UPLOAD_RETRY_REDRAW_MS);
  }
  if (currentScreen === 'results') renderUploadStatus();
}

function onUploadSummary() {
  uploadInProgress = false;
  uploadSummarySeen = true;
  clearUploadRetry();
  if (currentScreen === 'results') {
    renderUploadStatus();
    pageCall(() => showResultsUpdateBanner);
  }
  if (uploadFailed > 0) {
    fireDeferredBeacon('sweep_failed', 'failed', null);
    // The server's breaker refused the sweep: retrying on the ladder would only be refused again.
    if (massUploadBlocked) cancelPendingRetry();
    else scheduleNextRetry();
  } else {
    retryAttempt = 0;
    uploadDeferred = false;
    estimatedUploadSecs = null;
    cancelPendingRetry();
    stopIdleTimer();
  }
  refreshPendingCount();
  pageCall(() => drainDeferredBrowserFetch);
}

function onUploadRunnerDone(data) {
  refreshPendingCount();
  clearUploadRetry();
  applyUploadConsentToUI();
  if (sweepDiedBeforeSummary(data)) {
    handleUploadSweepDied(data);
    pageCall(() => drainDeferredBrowserFetch);
  } else if (shouldResweep(lastFinishedCaptureId)) {
    // That sweep's own end events release a waiting test-browser fetch.
    checkBandwidthAndUpload();
  } else {
    pageCall(() => drainDeferredBrowserFetch);
  }
}

function onUploadSkipped(data) {
  if (data.reason === 'exceeds_size_limit') {
    if (isNonEmpty(data.capture_id) && !uploadedCaptureIds.has(data.capture_id)) {
      unsharedCaptures.set(data.capture_id, 'tooLarge');
    }
    uploadSizeSkips.push({
      captureId: isNonEmpty(data.capture_id) ? data.capture_id : null,
      file: uploadText(data.file, 'unknown'),
      sizeMb: data.size_mb,
      limitMb: data.limit_mb,
      localPath: data.local_path,
    });
  } else {
    // The whole sweep was skipped.
    uploadSkippedReason = uploadText(data.reason, 'unknown');
    uploadInProgress = false;
    markLastFinishedUnshared(uploadSkippedReason === 'no_credentials' ? 'noCredentials' : 'notUploaded');
  }
  renderShareButton();
}

const UPLOAD_EVENT_HANDLERS = {
  upload_start: onUploadStart,
  upload_progress: onUploadProgress,
  upload_complete: onUploadComplete,
  upload_error: onUploadError,
  upload_retry: onUploadRetry,
  heartbeat_uploaded: (d) => noteHeartbeatDelivery(d),
  analysis_cap_warning: (d) => {
    analysisCapWarning = { captureId: d.capture_id, compressedMb: d.compressed_mb, capMb: d.cap_mb };
  },
  upload_summary: onUploadSummary,
  upload_runner_done: onUploadRunnerDone,
  upload_skipped: onUploadSkipped,
};

function handleUploadEvent(data) {
  if (!data || typeof data !== 'object') return;
  if (Object.prototype.hasOwnProperty.call(UPLOAD_EVENT_HANDLERS, data.event)) UPLOAD_EVENT_HANDLERS[data.event](data);
}
