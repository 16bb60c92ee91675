// ---- Capture control: start, stop and the running screen's test buttons --------------------------------

// "Start Monitoring": no confirmation; a click without a location only shows the note.
function startCapture() {
  const location = requireLocation();
  if (location === null) return;
  beginCapture(location);
}

function captureConfig(location) {
  const wire = INTENSITY_WIRE[effectiveIntensity()] || INTENSITY_WIRE.normal;
  return {
    location,
    network: null,
    duration: durationMode === 'timed' ? selectedDuration : null,
    privacy: selectedPrivacy,
    profile: wire.profile,
    schedule: wire.schedule,
  };
}

// The upload counters and flags belong to the upload handling; they are reset only when it is built.
function resetUploadTracking() {
  if (typeof heartbeatMisses !== 'undefined') heartbeatMisses = 0;
  if (typeof uploadTotal !== 'undefined') uploadTotal = 0;
  if (typeof uploadSucceeded !== 'undefined') uploadSucceeded = 0;
  if (typeof uploadFailed !== 'undefined') uploadFailed = 0;
  if (typeof uploadProgressPct !== 'undefined') uploadProgressPct = 0;
  if (typeof uploadBytesSent !== 'undefined') uploadBytesSent = 0;
  if (typeof uploadBytesTotal !== 'undefined') uploadBytesTotal = 0;
  if (typeof uploadProgressStartBytes !== 'undefined') uploadProgressStartBytes = 0;
  if (typeof uploadInProgress !== 'undefined') uploadInProgress = false;
  if (typeof massUploadBlocked !== 'undefined') massUploadBlocked = false;
  if (typeof uploadSkippedReason !== 'undefined') uploadSkippedReason = null;
  if (typeof uploadProgressStartTime !== 'undefined') uploadProgressStartTime = null;
  if (typeof uploadErrors !== 'undefined') uploadErrors = [];
  if (typeof uploadSizeSkips !== 'undefined') uploadSizeSkips = [];
  if (typeof uploadProgressFile !== 'undefined') uploadProgressFile = '';
}

function resetCaptureState() {
  resetUploadTracking();
  capture = newCaptureState();
}

// Every tile, badge and line of the running screen starts empty: until the new capture's own events
// arrive, nothing of the last capture may stand beside "Starting capture...".
function resetRunningScreen() {
  setVisible('passive-banner', false);
  pageCall(() => renderUploadNotReachingBanner);
  pageCall(() => setCaptureNetLabel, null);
  stopTriviaRotation();
  stopHoneycomb();
  clearHoneycombStrip();
  stopActivityTicker();
  clearActivityLine();
  clearNoteChips();
  const warnings = byId('warnings');
  if (warnings) warnings.textContent = '';
  renderResultsError();
  setVisible('stale-warning', false);
  setVisible('blocked-indicator', false);
  const lossCard = byId('card-loss');
  if (lossCard) lossCard.classList.remove('breathing');
  for (const el of document.querySelectorAll('#screen-running .stat-value')) setStatRating(el.id, '---', null);
  for (const tile of ['youtube', 'netflix', 'shorts']) {
    setVisible('card-' + tile, false);
    setText('sub-' + tile, '');
  }
  setVisible('card-dl-observed', false);
  setVisible('card-ul-observed', false);
  setText('label-ul-observed', 'UL Throughput');
  for (const id of ['ago-dl', 'ago-ul', 'ago-dns']) setText(id, '');
  setText('progress-elapsed', '0:00');
  setText('progress-text', '');
  setVisible('progress-bar', false);
  renderLinkState(Date.now());
  for (const id of LINK_DOWN_DIM_CARDS) setLinkDownDim(id, false);
}

async function beginCapture(location) {
  const field = byId('input-location');
  if (field) field.value = location;
  lastStartedLocation = location;
  const config = captureConfig(location);

  resetCaptureState();
  capture.resultsLocation = location;
  resetRunningScreen();
  updateFlightDetection();
  savePastEntry('pastLocations', location);

  try {
    await invoke('start_capture', { config });
  } catch (e) {
    alert('Failed to start: ' + errorText(e));
    return;
  }

  pageCall(() => cancelPendingRetry);
  pageCall(() => stopIdleTimer);
  if (typeof retryAttempt !== 'undefined') retryAttempt = 0;
  if (typeof uploadDeferred !== 'undefined') uploadDeferred = false;
  if (typeof estimatedUploadSecs !== 'undefined') estimatedUploadSecs = null;
  if (storageGet('youtubeAvailable') === 'true') storageSet('seenYouTubeEnabled', 'true');
  showScreen('running');
  setText('status-text', 'Starting capture...');
  const speedBtn = byId('speedtest-btn');
  if (speedBtn) {
    setVisible(speedBtn, true);
    speedBtn.disabled = false;
  }
  const videoBtn = byId('youtube-btn');
  if (videoBtn) {
    setVisible(videoBtn, false);
    videoBtn.disabled = false;
  }
  const runSecs = config.duration ? parseDuration(config.duration) : null;
  startActivityTicker();
  // The strip, the trivia line and the note chips follow in the next frames, one a frame: drawn in the
  // frame that shows the screen they made it last 50 to 80 ms. A capture that has ended (or been
  // replaced by the next one) by then gets none of them.
  const shown = capture;
  inSuccessiveFrames([
    () => initHoneycomb(runSecs),
    () => startTriviaRotation(runSecs, shown.isFlightCapture),
    () => {
      renderNoteChips();
      renderRecentNotes();
    },
  ], () => currentScreen === 'running' && capture === shown);
}

// "Stop Test": the finishing screen first; the capture's end arrives as events.
function stopCapture() {
  showScreen('finishing');
  invoke('stop_capture').then(undefined, () => { /* the tool may still be winding down */ });
}

function requestSpeedTest() {
  invoke('request_speed_test').then(undefined, () => { /* ignored */ });
}

function requestYouTubeTest() {
  invoke('request_youtube_test').then(undefined, () => { /* ignored */ });
}
