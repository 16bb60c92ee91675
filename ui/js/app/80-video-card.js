// ---- Chromium / YouTube ABR, and Deferred Chromium install ------------------------------------------
// The video-testing card on the setup screen, the test browser's launch check, the fetch (automatic
// after an eligible capture's upload, or the card's button), its progress and outcome from
// "browser-event", and the Automatic / Never preference in Settings. Every decision is the helper's:
// this only draws what it reports. Texts from the helper are set as plain text.

const BROWSER_REFUSAL_TEXT = {
  capture_active: 'Not while a capture is running — the download would skew its measurements.',
  upload_active: 'Finishing an upload first — try again in a moment.',
  already_installed: 'Video testing is already set up.',
  disabled_env: 'Video testing is disabled on this machine.',
};
const BROWSER_REFUSAL_FALLBACK = 'Not right now — try again in a moment.';
const BROWSER_PREF_HINTS = {
  never: 'The test browser will never be downloaded automatically',
  automatic: 'Download the ~' + TEST_BROWSER_DOWNLOAD_MB + ' MB test browser when the connection can handle it',
};
const BROWSER_PREF_SAVE_FAILED = 'Could not save that setting — reopen Settings to retry.';
const BROWSER_SIZE_CONFIRM = 'Video testing needs a ~' + TEST_BROWSER_DOWNLOAD_MB
  + ' MB download, and this connection may be satellite or metered. Download it now?';
const BROWSER_ALREADY_RUNNING = 'A browser download is already running';
const BROWSER_FAILED_COLOR = '#ef4444';
const VERIFYING_DELAY_MS = 1000;

let lastBrowserLink = null;
let browserFetchInProgress = false;
let browserFetchPending = false;
let browserFailureShown = false;
let browserFetchWasManual = false;
let browserPrefLoaded = false;
let browserPrefValue = 'automatic';
let browserProgressState = null;

function isFiniteNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

async function checkChromiumAvailability() {
  setVisible('youtube-install-card', false);
  setVisible('youtube-banner', false);
  setVisible('youtube-verifying', false);
  const timer = setTimeout(() => setVisible('youtube-verifying', true), VERIFYING_DELAY_MS);
  let ok;
  try {
    ok = await invoke('check_chromium');
  } catch (e) {
    clearTimeout(timer);
    setVisible('youtube-verifying', false);
    console.warn('check_chromium failed:', e);
    storageRemove('youtubeAvailable');
    setVisible('youtube-install-card', true);
    setVisible('youtube-banner', false);
    return;
  }
  clearTimeout(timer);
  setVisible('youtube-verifying', false);
  if (ok === true) {
    storageSet('youtubeAvailable', 'true');
    setVisible('youtube-install-card', false);
    return;
  }
  if (ok !== false) return;  // the command answers a boolean; anything else says nothing
  storageRemove('youtubeAvailable');
  setVisible('youtube-banner', false);
  await loadBrowserPref();
  setVisible('youtube-install-card', browserPrefValue !== 'never');
}

function browserActionFromComplete(ev) {
  return ev && ev.browser && ev.browser.action === 'fetch' ? 'fetch' : 'none';
}

function browserLinkArgs(link) {
  const out = {};
  if (!link || typeof link !== 'object') return out;
  if (isFiniteNumber(link.dl_mbps)) out.dl_mbps = link.dl_mbps;
  if (isFiniteNumber(link.rtt_ms)) out.rtt_ms = link.rtt_ms;
  if (typeof link.rtt_source === 'string' && link.rtt_source !== '') out.rtt_source = link.rtt_source;
  if (typeof link.icmp_proxied === 'boolean') out.icmp_proxied = link.icmp_proxied;
  return out;
}

function browserNeedsSizeConfirm(link) {
  return !(link && link.geo_like === false);
}

function browserProgressReduce(prev, ev) {
  const target = typeof ev.target === 'string' ? ev.target : (prev && prev.target) || null;
  const done = isFiniteNumber(ev.bytes_done) && ev.bytes_done >= 0 ? ev.bytes_done : 0;
  const total = isFiniteNumber(ev.bytes_total) && ev.bytes_total > 0 ? ev.bytes_total : null;
  return { target, done, total };
}

function browserProgressText(state) {
  if (state && state.target === 'playwright') return 'Preparing video testing…';
  if (!state || state.total === null) return 'Downloading test browser…';
  const pct = Math.min(100, Math.max(0, Math.floor((state.done * 100) / state.total + 0.5)));
  return `Downloading test browser… ${pct}%`;
}

function browserCompleteIsFailure(ev) {
  if (!ev || ev.ok === true) return false;
  if (typeof ev.error === 'string' && ev.error.startsWith('aborted_')) return false;
  return ev.state === 'failed';
}

function browserFailureText(ev) {
  if (typeof ev.message === 'string' && ev.message.trim() !== '') return ev.message.trim();
  if (ev.error !== null && ev.error !== undefined && ev.error !== '') return `Installation failed: ${ev.error}`;
  return 'Installation failed.';
}

// s: {state, progressText, errorText, failureShown} -> {card, status, button, cancel}.
function browserCardView(s) {
  const state = s ? s.state : null;
  if (state === 'installed' || state === 'off') return { card: false, status: null, button: 'none', cancel: false };
  if (state === 'downloading') {
    return { card: true, status: s.progressText || 'Downloading test browser…', button: 'none', cancel: true };
  }
  if (state === 'failed' && !s.failureShown) {
    return { card: true, status: s.errorText || 'Installation failed.', button: 'retry', cancel: false };
  }
  return { card: true, status: null, button: 'enable', cancel: false };
}

function applyBrowserCardView(view) {
  setVisible('youtube-install-card', view.card);
  const status = byId('youtube-install-status');
  if (status) {
    status.textContent = view.status || '';
    status.style.color = view.button === 'retry' ? BROWSER_FAILED_COLOR : '';
    setVisible(status, Boolean(view.status));
  }
  const btn = byId('youtube-install-btn');
  if (btn) {
    btn.textContent = view.button === 'retry' ? 'Retry' : 'Enable';
    setVisible(btn, view.button !== 'none');
  }
  setVisible('youtube-install-cancel', view.cancel);
}

function drawBrowserCard(state, extra) {
  applyBrowserCardView(browserCardView(Object.assign({ state }, extra || {})));
}

async function startBrowserFetch(manual) {
  if (browserFetchInProgress) return;
  browserFetchInProgress = true;
  browserFetchWasManual = Boolean(manual);
  browserProgressState = null;
  try {
    await invoke('browser_ensure', { link: browserLinkArgs(lastBrowserLink), manual: Boolean(manual) });
  } catch (e) {
    if (!errorText(e).includes(BROWSER_ALREADY_RUNNING)) {
      browserFailureShown = false;
      drawBrowserCard('failed', {
        failureShown: false,
        errorText: formatErrorTail(e, 'Installation failed: ', 'Installation failed — check your connection and retry.'),
      });
    }
  } finally {
    browserFetchInProgress = false;
  }
}

async function installChromium() {
  if (browserFetchInProgress) return;
  if (browserNeedsSizeConfirm(lastBrowserLink) && !window.confirm(BROWSER_SIZE_CONFIRM)) return;
  browserFailureShown = false;
  await startBrowserFetch(true);
}

async function cancelBrowserFetch() {
  try {
    await invoke('browser_cancel');
  } catch (e) {
    console.warn('browser_cancel failed:', e);
  }
}

function drainDeferredBrowserFetch() {
  const uploading = typeof uploadInProgress !== 'undefined' && uploadInProgress;
  if (!browserFetchPending || uploading || browserFetchInProgress) return;
  browserFetchPending = false;
  startBrowserFetch(false);
}

function handleBrowserEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  if (ev.event === 'browser_progress') {
    browserProgressState = browserProgressReduce(browserProgressState, ev);
    drawBrowserCard('downloading', { progressText: browserProgressText(browserProgressState) });
    return;
  }
  if (ev.event !== 'browser_complete') return;
  browserFetchInProgress = false;
  browserProgressState = null;
  if (ev.ok === true) {
    storageSet('youtubeAvailable', 'true');
    browserFailureShown = false;
    drawBrowserCard('installed');
    setVisible('youtube-banner', true);
  } else if (browserCompleteIsFailure(ev)) {
    drawBrowserCard('failed', { failureShown: browserFailureShown, errorText: browserFailureText(ev) });
    browserFailureShown = true;
  } else if (browserFetchWasManual) {
    const text = Object.prototype.hasOwnProperty.call(BROWSER_REFUSAL_TEXT, ev.reason)
      ? BROWSER_REFUSAL_TEXT[ev.reason] : BROWSER_REFUSAL_FALLBACK;
    drawBrowserCard('failed', { failureShown: false, errorText: text });
  } else {
    drawBrowserCard(typeof ev.state === 'string' ? ev.state : 'waiting');
  }
}

async function loadBrowserPref() {
  if (browserPrefLoaded) return;
  try {
    const answer = await invoke('browser_status');
    browserPrefLoaded = true;
    applyBrowserPrefToUI(answer && answer.pref === 'never' ? 'never' : 'automatic');
  } catch (e) {
    console.warn('browser_status failed:', e);
  }
}

function applyBrowserPrefToUI(pref) {
  browserPrefValue = pref;
  for (const btn of document.querySelectorAll('.browser-pref')) {
    btn.classList.toggle('active', btn.dataset.browserPref === pref);
  }
  setText('browser-pref-hint', pref === 'never' ? BROWSER_PREF_HINTS.never : BROWSER_PREF_HINTS.automatic);
}

function initBrowserPrefToggle() {
  for (const btn of document.querySelectorAll('.browser-pref')) {
    btn.addEventListener('click', async () => {
      const previous = browserPrefValue;
      const value = btn.dataset.browserPref;
      applyBrowserPrefToUI(value);
      try {
        await invoke('browser_set_pref', { pref: value });
        drawBrowserCard(value === 'never' ? 'off' : 'waiting');
      } catch (e) {
        console.warn('browser_set_pref failed:', e);
        applyBrowserPrefToUI(previous);
        browserPrefLoaded = false;
        setText('browser-pref-hint', BROWSER_PREF_SAVE_FAILED);
      }
    });
  }
}
