// ---- Quit modal: the page's answer to "close-requested" ------------------------------------------------
// The host cancels a close while work is in flight and asks the page. With a capture running the page
// warns and waits; otherwise it gives the uploads up to QUIT_DRAIN_CAP_MS to finish, then confirms.

const QUIT_DRAIN_CAP_MS = 10000;
const QUIT_DRAIN_POLL_MS = 500;
const QUIT_BEACON_WAIT_MS = 3000;
const QUIT_WARN_MESSAGE = 'Stopping now will end the current capture. Results collected so far will be saved.';
const QUIT_DRAIN_MESSAGE = 'May we have a moment to complete uploading results?';
const QUIT_CONFIRM_LABEL = 'Quit Anyway';
const QUIT_DRAIN_LABEL = 'Quit now';

let quitModalVisible = false;
let quitMode = 'warn';
let quitDrainPoll = null;
let quitDrainCap = null;
let quitConfirmInProgress = false;

function showQuitModal(message, mode = 'warn', confirmLabel = QUIT_CONFIRM_LABEL) {
  quitMode = mode;
  setText('quit-modal-message', message);
  setText('quit-modal-confirm', confirmLabel);
  setVisible('quit-modal', true);
  quitModalVisible = true;
}

function hideQuitModal() {
  setVisible('quit-modal', false);
  setText('quit-modal-confirm', QUIT_CONFIRM_LABEL);
  quitMode = 'warn';
  quitModalVisible = false;
}

// Only capture_running decides; a burst of close clicks shows one modal and starts one drain.
function handleCloseRequested(event) {
  if (quitModalVisible) return;
  const payload = event && event.payload && typeof event.payload === 'object' ? event.payload : {};
  if (payload.capture_running === true) {
    showQuitModal(QUIT_WARN_MESSAGE, 'warn', QUIT_CONFIRM_LABEL);
    return;
  }
  showQuitModal(QUIT_DRAIN_MESSAGE, 'drain', QUIT_DRAIN_LABEL);
  startQuitDrain();
}

function pendingCountOr(fallback) {
  return invoke('pending_upload_count').then(
    (n) => (typeof n === 'number' && Number.isFinite(n) ? n : fallback),
    () => fallback,
  );
}

function startQuitDrain() {
  requestUploadSweep('retry_upload');
  stopQuitDrain();
  // Polls are not chained: a slow answer must not hold back the next one.
  quitDrainPoll = setInterval(() => {
    pendingCountOr(0).then((n) => {
      if (n === 0 && quitDrainPoll !== null) quitDrainSucceeded();
    });
  }, QUIT_DRAIN_POLL_MS);
  quitDrainCap = setTimeout(() => {
    quitDrainCap = null;
    finishQuitNow();
  }, QUIT_DRAIN_CAP_MS);
}

function stopQuitDrain() {
  if (quitDrainPoll !== null) clearInterval(quitDrainPoll);
  if (quitDrainCap !== null) clearTimeout(quitDrainCap);
  quitDrainPoll = null;
  quitDrainCap = null;
}

function quitDrainSucceeded() {
  stopQuitDrain();
  hideQuitModal();
  doConfirmQuit();
}

// The cap or "Quit now": leave a beacon when captures are still pending, but never wait on it for long.
async function finishQuitNow() {
  stopQuitDrain();
  const pending = await pendingCountOr(1);
  if (pending > 0) {
    const sweepState = uploadInProgress ? 'in_flight' : 'idle';
    const beacon = fireDeferredBeacon('user_quit', sweepState, null);
    let timer = null;
    const timeout = new Promise((resolve) => { timer = setTimeout(resolve, QUIT_BEACON_WAIT_MS); });
    await Promise.race([beacon, timeout]);
    clearTimeout(timer);
  }
  hideQuitModal();
  doConfirmQuit();
}

// The poll, the cap and "Quit now" can all get here; only one handshake is started.
async function doConfirmQuit() {
  if (quitConfirmInProgress) return;
  quitConfirmInProgress = true;
  try {
    await invoke('confirm_quit');
  } catch (e) {
    console.error('confirm_quit failed:', e);
    quitConfirmInProgress = false;
    alert('Could not quit cleanly: ' + errorText(e) + '\nTry closing the window again.');
  }
}
