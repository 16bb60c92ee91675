// ---- Start of the page --------------------------------------------------------------------------------
// Runs once when the document has been parsed, after the whole application script has loaded.
// Functions of other parts of the page are reached through pageCall, so a part that is not in this
// build is skipped instead of stopping the start.

const HEARTBEAT_MS = 5000;
const CLOCK_JUMP_MS = 30000;
const RESUME_SWEEP_DELAY_MS = 5000;

// ---- Resume detection: a wake from sleep or a return to the window asks for a sweep 5 s later. ----

function scheduleResumeSweep(reason) {
  if (resumeTimerId !== null) clearTimeout(resumeTimerId);
  resumeTimerId = setTimeout(() => {
    resumeTimerId = null;
    pageCall(() => maybeSweepOnReconnect, reason);
  }, RESUME_SWEEP_DELAY_MS);
}

// Timers stall while the computer sleeps, so a long gap between two ticks is a wake.
function heartbeatTick() {
  const now = Date.now();
  const gap = lastHeartbeat === null ? 0 : now - lastHeartbeat;
  lastHeartbeat = now;
  if (gap > CLOCK_JUMP_MS) {
    scheduleResumeSweep('clock-jump-wake');
    pageCall(() => networkChangeSetupNetLabel);
  }
}

function handleVisibilityChange() {
  if (!document.hidden) {
    scheduleResumeSweep('system-resume');
    pageCall(() => resumeSetupNetLabel);
    if (currentScreen === 'history') refreshMyHistoryButton();
  } else if (currentScreen === 'setup') {
    pageCall(() => stopSetupNetLabel);
  }
}

function handleWindowFocus() {
  pageCall(() => resumeSetupNetLabel);
  if (currentScreen === 'history') refreshMyHistoryButton();
}

// ---- Local logs: delete modal and keys ----

function closeDeleteModal() {
  setVisible('delete-modal', false);
  if (typeof pendingDeleteFile !== 'undefined') pendingDeleteFile = null;
}

function confirmDeleteFromModal() {
  const file = typeof pendingDeleteFile !== 'undefined' ? pendingDeleteFile : null;
  closeDeleteModal();
  if (file) pageCall(() => deleteCaptureFromHistory, file);
}

function loadSelectedHistoryRow() {
  const file = typeof historySelectedFile !== 'undefined' ? historySelectedFile : null;
  if (file) pageCall(() => loadCaptureFromHistory, file);
}

function isTextField(el) {
  return Boolean(el) && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA');
}

function isButton(el) {
  return Boolean(el) && el.tagName === 'BUTTON';
}

// Keys act only while Local logs is shown. Enter on a focused button is that button's own press (in the
// delete modal too, so Enter on "Cancel" never deletes).
function handleHistoryKeys(ev) {
  if (currentScreen !== 'history') return;
  const modalOpen = isVisible('delete-modal');
  const focus = document.activeElement;
  if (ev.key === 'Escape') {
    if (modalOpen) closeDeleteModal();
    else showScreen('setup');
  } else if (ev.key === 'Enter') {
    if (isButton(focus)) return;
    if (modalOpen) {
      ev.preventDefault();
      const confirm = byId('delete-modal-confirm');
      if (confirm) confirm.click();
    } else if (!isTextField(focus)) {
      loadSelectedHistoryRow();
    }
  } else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    if (modalOpen || isTextField(focus)) return;
    ev.preventDefault();
    pageCall(() => moveHistorySelection, ev.key === 'ArrowDown' ? 1 : -1);
  }
}

// ---- Wiring of the start sequence, in its order ----

async function subscribe(channel, callback) {
  try {
    await listen(channel, callback);
  } catch (e) {
    console.error('listen ' + channel + ' failed:', e);
  }
}

function frameWireCaptureButtons() {
  onEvent('start-btn', 'click', () => pageCall(() => startCapture));
  onEvent('stop-btn', 'click', () => pageCall(() => stopCapture));
  onEvent('speedtest-btn', 'click', () => pageCall(() => requestSpeedTest));
  onEvent('youtube-btn', 'click', () => pageCall(() => requestYouTubeTest));
  onEvent('copy-link-btn', 'click', () => pageCall(() => copyResultsLink));
  onEvent('new-test-btn', 'click', () => pageCall(() => newCapture));
  onEvent('share-btn', 'click', () => pageCall(() => shareCapture));
  onEvent('open-folder-btn', 'click', () => {
    invoke('open_captures_dir').then(undefined, () => { /* the result is not read */ });
  });
  onEvent('screen-celebration', 'click', (ev) => pageCall(() => handleCelebrationClick, ev));
  pageCall(() => wireCelebRating);
  for (const id of ['setup-history-btn', 'last-test-row', 'results-history-btn']) {
    onEvent(id, 'click', () => showScreen('history'));
  }
  window.addEventListener('resize', () => pageCall(() => fitLastTestRow));
}

function frameWireHistoryScreen() {
  onEvent('history-me-btn', 'click', openMyHistory);
  onEvent('history-close-btn', 'click', () => showScreen('setup'));
  onEvent('history-load-btn', 'click', loadSelectedHistoryRow);
  onEvent('delete-modal-cancel', 'click', closeDeleteModal);
  onEvent('delete-modal-confirm', 'click', confirmDeleteFromModal);
  onEvent('delete-modal', 'click', (ev) => {
    if (ev.target === ev.currentTarget) closeDeleteModal();
  });
  document.addEventListener('keydown', handleHistoryKeys);
}

// The location field and its clear buttons; the duration, pills and intensity picker belong to the
// setup screen's own wiring (initSetupForm).
function frameWireSetupForm() {
  const field = byId('input-location');
  if (field) {
    if (typeof LOCATION_PLACEHOLDER !== 'undefined') field.placeholder = LOCATION_PLACEHOLDER;
    field.addEventListener('input', () => {
      pageCall(() => refreshLocationRequired);
      pageCall(() => refreshSetupFieldAffordances);
    });
  }
  for (const btn of document.querySelectorAll('.input-clear')) {
    btn.addEventListener('click', () => {
      const target = byId(btn.dataset.target);
      if (!target) return;
      target.value = '';
      pageCall(() => clearLastCapturePrefill);
      pageCall(() => refreshSetupFieldAffordances);
      target.focus();
    });
  }
  pageCall(() => initSetupForm);
}

function frameWireUpdateControls() {
  onEvent('update-install-btn', 'click', () => pageCall(() => installUpdate));
  onEvent('update-dismiss-btn', 'click', () => setVisible('update-banner', false));
  onEvent('check-updates-btn', 'click', () => pageCall(() => checkForUpdatesManual));
  onEvent('update-required-install-btn', 'click', () => {
    const ui = pageCall(() => requiredGateUi);
    pageCall(() => installUpdate, ui);
  });
  onEvent('update-required-download-btn', 'click', () => pageCall(() => downloadRequiredUpdate));
  onEvent('update-required-continue-btn', 'click', () => pageCall(() => continuePastVersionGate));
  for (const prefix of ['important-update', 'results-important-update']) {
    onEvent(prefix + '-install-btn', 'click', () => {
      const ui = pageCall(() => importantBannerUi, prefix);
      pageCall(() => installUpdate, ui);
    });
    onEvent(prefix + '-download-btn', 'click', () => pageCall(() => downloadRequiredUpdate));
  }
  onEvent('help-btn', 'click', () => {
    invoke('open_capability_docs').then(undefined, () => { /* ignored */ });
  });
}

function frameWireSettings() {
  pageCall(() => initBrowserPrefToggle);
  pageCall(() => initUploadConsentControls);
  pageCall(() => refreshUploadConsent);
  wireSettingsModal();
}

function frameWireBootstrapPanel() {
  onEvent('bootstrap-retry-btn', 'click', () => runBootstrap());
  onEvent('bootstrap-details-btn', 'click', toggleBootstrapDetails);
  onEvent('bootstrap-copy-btn', 'click', copyBootstrapDetails);
}

function frameWireUploadBanners() {
  onEvent('retry-upload-btn', 'click', () => pageCall(() => triggerImmediateRetry, 'manual-button'));
  onEvent('upload-now-btn', 'click', () => {
    if (typeof uploadDeferred !== 'undefined') uploadDeferred = false;
    if (typeof estimatedUploadSecs !== 'undefined') estimatedUploadSecs = null;
    if (typeof retryAttempt !== 'undefined') retryAttempt = 0;
    pageCall(() => resetUploadDisplay);
    pageCall(() => requestUploadSweep, 'retry_upload');
  });
}

// The quit modal's buttons; the "close-requested" handler and the modal itself are the quit
// handshake's (handleCloseRequested and its helpers).
function frameWireQuitModal() {
  onEvent('quit-modal-cancel', 'click', () => {
    pageCall(() => stopQuitDrain);
    pageCall(() => hideQuitModal);
  });
  onEvent('quit-modal-confirm', 'click', () => {
    if (typeof quitMode !== 'undefined' && quitMode === 'drain') {
      pageCall(() => finishQuitNow);
    } else {
      pageCall(() => hideQuitModal);
      pageCall(() => doConfirmQuit);
    }
  });
}

async function startPage() {
  await subscribe('probe-batch', (ev) => pageCall(() => handleProbeBatch, ev));
  await subscribe('capture-event', (ev) => pageCall(() => handleCaptureEvent, ev));
  await subscribe('capture-ended', (ev) => pageCall(() => handleCaptureEnded, ev));
  await subscribe('upload-event', (ev) => pageCall(() => handleCaptureEvent, ev));
  await subscribe('browser-event', (ev) => pageCall(() => handleBrowserEvent, ev ? ev.payload : undefined));

  frameWireCaptureButtons();
  frameWireHistoryScreen();
  frameWireSetupForm();
  wirePrivacyButtons();
  frameWireUpdateControls();
  frameWireSettings();
  frameWireBootstrapPanel();
  frameWireUploadBanners();

  await subscribe('bootstrap-progress', handleBootstrapProgress);

  pageCall(() => loadEngagementData);
  pageCall(() => loadFlightData);
  pageCall(() => setupAutocomplete, 'input-location', 'location-suggestions', 'pastLocations', { allowEmptyFocus: false });
  pageCall(() => purgeLegacyNetworkHistory);

  const networkInfo = storageGet('lastNetworkInfo');
  if (networkInfo) setText('setup-network-info', networkInfo);

  pageCall(() => applySetupPrefill);

  await subscribe('close-requested', (ev) => pageCall(() => handleCloseRequested, ev));
  frameWireQuitModal();

  window.addEventListener('online', () => {
    pageCall(() => maybeSweepOnReconnect, 'network-online');
    pageCall(() => networkChangeSetupNetLabel);
  });
  window.addEventListener('offline', () => pageCall(() => offlineSetupNetLabel));

  document.addEventListener('visibilitychange', handleVisibilityChange);
  window.addEventListener('focus', handleWindowFocus);
  lastHeartbeat = Date.now();
  setInterval(heartbeatTick, HEARTBEAT_MS);

  runBootstrap();
  pageCall(() => initVersion);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => { startPage(); });
} else {
  setTimeout(startPage, 0);
}
