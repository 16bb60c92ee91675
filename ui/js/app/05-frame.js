// ---- Screens, warnings and the "My history ↗" link ---------------------------------------------------

const FINISHING_FALLBACK_MS = 15000;
const MAX_WARNINGS = 5;
const MY_HISTORY_MIN_ID_LENGTH = 32;
const MY_HISTORY_ID_CHARACTERS = '0123456789abcdefABCDEF-';

function cancelTimeoutVar(getter, clear) {
  let id;
  try {
    id = getter();
  } catch (e) {
    return;
  }
  if (id !== null && id !== undefined) {
    clearTimeout(id);
    clear();
  }
}

// Shows one screen, hides the others and starts and stops each screen's own work.
function showScreen(name) {
  if (finishingTimeout !== null) {
    clearTimeout(finishingTimeout);
    finishingTimeout = null;
  }
  cancelTimeoutVar(() => celebrationAdvanceTimer, () => { celebrationAdvanceTimer = null; });
  cancelTimeoutVar(() => celebRatingFallbackTimer, () => { celebRatingFallbackTimer = null; });

  currentScreen = name;
  for (const screen of SCREENS) setVisible('screen-' + screen, screen === name);

  if (name === 'setup') {
    const ytAvailable = storageGet('youtubeAvailable') === 'true';
    setVisible('youtube-banner', ytAvailable && storageGet('seenYouTubeEnabled') !== 'true');
    if (ytAvailable) setVisible('youtube-install-card', false);
    pageCall(() => mergeCaptureHistory);
    pageCall(() => refreshLocationRequired);
    pageCall(() => refreshSetupNetLabel);
  } else {
    pageCall(() => stopSetupNetLabel);
  }

  if (name === 'running') {
    if (!capture.chartInitialized) initChart();
    pageCall(() => startStaleTimer);
  } else {
    pageCall(() => stopStaleTimer);
  }

  if (name === 'results') pageCall(() => renderResults);
  if (name === 'finishing') {
    finishingTimeout = setTimeout(() => {
      finishingTimeout = null;
      showScreen('celebration');
    }, FINISHING_FALLBACK_MS);
  }
  if (name === 'celebration') requestAnimationFrame(() => pageCall(() => startCelebration));
  if (name === 'history') {
    refreshMyHistoryButton();
    pageCall(() => loadHistory);
  }

  pageCall(() => renderVersionGate);
}

// Adds a line to the running screen's warnings: at most five, none whose text is already shown.
function addWarning(message) {
  const list = byId('warnings');
  if (!list) return;
  const text = message === null || message === undefined ? '' : String(message);
  if (list.children.length >= MAX_WARNINGS) return;
  for (const item of list.children) {
    if (item.textContent.includes(text)) return;
  }
  const item = document.createElement('div');
  item.className = 'warning';
  item.innerHTML = '<span class="warning-icon">\u26A0</span> ' + escapeHtml(text);
  list.appendChild(item);
}

// The last non-empty line of an error after prefix, or fallback when the error holds no text.
function formatErrorTail(e, prefix, fallback) {
  const lines = errorText(e).trim().split('\n').map((l) => l.trim()).filter((l) => l !== '');
  return lines.length ? prefix + lines[lines.length - 1] : fallback;
}

function myHistoryUrl(uploaderId) {
  if (typeof uploaderId !== 'string') return null;
  if (uploaderId.length < MY_HISTORY_MIN_ID_LENGTH || uploaderId === 'unknown') return null;
  for (const ch of uploaderId) {
    if (!MY_HISTORY_ID_CHARACTERS.includes(ch)) return null;
  }
  return SITE_URL + '/me#u=' + uploaderId + '&app=1';
}

// Reads the uploader id and shows "My history ↗" for a usable one; a read overtaken by a newer one
// decides nothing.
async function refreshMyHistoryButton() {
  const seq = ++myHistoryReadSeq;
  let id = null;
  try {
    id = await invoke('get_uploader_id');
  } catch (e) {
    id = null;
  }
  if (seq !== myHistoryReadSeq) return;
  myHistoryHref = myHistoryUrl(id);
  setVisible('history-me-btn', myHistoryHref !== null);
}

function openMyHistory() {
  if (!myHistoryHref) return;
  openUrl(myHistoryHref).then(undefined, (e) => console.warn('My history: openUrl failed:', e));
}
