// ---- Auto-Update ------------------------------------------------------------------------------------
// ---- Minimum-version gate ---------------------------------------------------------------------------
// The running version against the vendor's version manifest (cached by the host, refreshed at start),
// the full-window gate below the minimum, the important and routine update banners, and installing an
// offered update. The gate fails open: no usable manifest, no gate.

const VERSION_GATE_DEFAULT_MESSAGE = 'A newer version is required. Please update.';
const VERSION_GATE_DEFAULT_DOWNLOAD_URL = SITE_URL + '/download';
// A capture's own screens: the gate waits until another screen is shown.
const VERSION_GATE_DEFER_SCREENS = ['running', 'finishing', 'celebration', 'diagnostics'];
const VERSION_RE = /^\d+(\.\d+)*$/;
const UPDATE_CHECK_RESULT_MS = 3000;

let appVersion = null;
let versionManifest = null;
let versionGateBypassed = false;
let pendingUpdate = null;

// True when a is below b; non-numeric parts are dropped and missing ones count as 0.
function versionIsLessThan(a, b) {
  const parts = (v) => String(v).split('.').filter((p) => /^\d+$/.test(p)).map(Number);
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const p = i < x.length ? x[i] : 0;
    const q = i < y.length ? y[i] : 0;
    if (p !== q) return p < q;
  }
  return false;
}

// The manifest's text as {latest, minimum, message, downloadUrl}, or null when it is not usable.
function parseVersionManifest(text) {
  if (typeof text !== 'string' || text === '') return null;
  let m;
  try {
    m = JSON.parse(text);
  } catch (e) {
    return null;
  }
  if (m === null || typeof m !== 'object' || Array.isArray(m)) return null;
  if (typeof m.minimum !== 'string' || !VERSION_RE.test(m.minimum)) return null;
  if (typeof m.latest !== 'string' || !VERSION_RE.test(m.latest)) return null;
  // The link opens in the user's browser: only a page of the vendor's own site.
  const downloadUrl = typeof m.download_url === 'string' && m.download_url.startsWith(SITE_URL + '/')
    ? m.download_url : VERSION_GATE_DEFAULT_DOWNLOAD_URL;
  const message = typeof m.message === 'string' && m.message.trim() !== '' ? m.message : VERSION_GATE_DEFAULT_MESSAGE;
  return { latest: m.latest, minimum: m.minimum, message, downloadUrl };
}

function versionGateState(manifest, running, bypassed, screen) {
  const required = Boolean(manifest) && typeof running === 'string' && VERSION_RE.test(running)
    && versionIsLessThan(running, manifest.minimum);
  const showGate = required && !bypassed && !VERSION_GATE_DEFER_SCREENS.includes(screen);
  return { required, showGate };
}

function currentVersionGateState() {
  return versionGateState(versionManifest, appVersion, versionGateBypassed, currentScreen);
}

async function loadVersionGateCache() {
  try {
    const m = parseVersionManifest(await invoke('read_version_manifest_cache'));
    if (m) versionManifest = m;
  } catch (e) {
    /* no cache: no gate */
  }
  renderVersionGate();
}

async function refreshVersionGate() {
  try {
    const m = parseVersionManifest(await invoke('refresh_version_manifest'));
    if (m) versionManifest = m;
  } catch (e) {
    /* offline: the cached manifest stays */
  }
  renderVersionGate();
}

function renderVersionGate() {
  const { required, showGate } = currentVersionGateState();
  if (showGate) {
    setText('update-required-message', versionManifest.message);
    setText('update-required-current', appVersion || 'unknown');
    setVisible('update-required-install-btn', Boolean(pendingUpdate));
  }
  setVisible('update-required', showGate);
  for (const prefix of ['important-update', 'results-important-update']) {
    setVisible(prefix + '-banner', required);
    if (required) {
      setVisible(prefix + '-install-btn', Boolean(pendingUpdate));
      setVisible(prefix + '-download-btn', !pendingUpdate);
    }
  }
  if (required) {
    setText('results-important-update-text', pendingUpdate
      ? 'An important update (' + pendingUpdate.version + ') is available'
      : 'An important update is available');
    setVisible('update-banner', false);
    setVisible('results-update-banner', false);
  }
}

function downloadRequiredUpdate() {
  const url = versionManifest ? versionManifest.downloadUrl : VERSION_GATE_DEFAULT_DOWNLOAD_URL;
  openUrl(url).then(undefined, () => { /* ignored */ });
}

function continuePastVersionGate() {
  versionGateBypassed = true;
  renderVersionGate();
}

function checkForUpdates() {
  return invoke('check_for_update').then((update) => {
    if (update) showUpdateBanner(update);
  }, () => { /* silent */ });
}

async function checkForUpdatesManual() {
  const btn = byId('check-updates-btn');
  const settle = (label) => {
    if (!btn) return;
    btn.textContent = label;
    setTimeout(() => {
      btn.textContent = 'Check for Updates';
      btn.disabled = false;
    }, UPDATE_CHECK_RESULT_MS);
  };
  if (btn) {
    btn.textContent = 'Checking...';
    btn.disabled = true;
  }
  let update;
  try {
    update = await invoke('check_for_update');
  } catch (e) {
    settle('Check failed');
    return;
  }
  if (!update) {
    settle('Up to date');
    return;
  }
  showUpdateBanner(update);
  if (btn) {
    btn.textContent = 'Check for Updates';
    btn.disabled = false;
  }
}

function showUpdateBanner(update) {
  pendingUpdate = update;
  if (currentVersionGateState().required) {
    renderVersionGate();
    return;
  }
  const banner = byId('update-banner');
  const text = banner ? banner.querySelector('.update-text') : null;
  // A failed install wrote its outcome over the banner's text: put the announcement back.
  if (text && !byId('update-version')) {
    text.textContent = 'A new version is available: ';
    const version = document.createElement('span');
    version.id = 'update-version';
    text.appendChild(version);
  }
  setText('update-version', 'v' + update.version);
  setVisible('update-banner', true);
  if (currentScreen === 'results') showResultsUpdateBanner();
}

function showResultsUpdateBanner() {
  const banner = byId('results-update-banner');
  if (!banner || !pendingUpdate) return;
  if (currentVersionGateState().required) return;
  if (typeof uploadInProgress !== 'undefined' && uploadInProgress) return;
  const version = banner.querySelector('.results-update-version');
  // The banner's text already reads "Version ": the number goes in bare.
  if (version) version.textContent = pendingUpdate.version;
  setVisible(banner, true);
}

function routineUpdateUi() {
  const banner = byId('update-banner');
  return {
    text: banner ? banner.querySelector('.update-text') : null,
    installBtn: byId('update-install-btn'),
    dismissBtn: byId('update-dismiss-btn'),
  };
}

function requiredGateUi() {
  setVisible('update-required-status', true);
  return { text: byId('update-required-status'), installBtn: byId('update-required-install-btn'), dismissBtn: null };
}

function importantBannerUi(prefix) {
  const textId = prefix === 'results-important-update' ? 'results-important-update-text' : 'important-update-text';
  return { text: byId(textId), installBtn: byId(prefix + '-install-btn'), dismissBtn: null };
}

async function installUpdate(ui) {
  const target = ui || routineUpdateUi();
  const uploading = typeof uploadInProgress !== 'undefined' && uploadInProgress;
  const fetching = typeof browserFetchInProgress !== 'undefined' && browserFetchInProgress;
  let question = null;
  if (currentScreen === 'running' || currentScreen === 'finishing') {
    question = 'A capture is in progress. Installing the update will restart the app and stop the capture. Continue?';
  } else if (uploading) {
    question = 'An upload is still finishing. Updating now will restart the app; the upload will resume automatically afterward. Continue?';
  } else if (fetching) {
    question = 'A test-browser download is in progress. Updating now will restart the app; the download will resume afterward. Continue?';
  }
  if (question !== null && !window.confirm(question)) return;
  // The test-browser helper must let go of the program's files before they are replaced.
  if (fetching) {
    try {
      await cancelBrowserFetch();
    } catch (e) {
      /* the install goes ahead */
    }
  }
  const show = (text) => { if (target.text) target.text.textContent = text; };
  show('Downloading update...');
  if (target.installBtn) target.installBtn.disabled = true;
  if (target.dismissBtn) setVisible(target.dismissBtn, false);
  try {
    await invoke('install_update');
    show('Update installed. Restart to apply.');
  } catch (e) {
    show('Update failed: ' + errorText(e));
    if (target.installBtn) target.installBtn.disabled = false;
    if (target.dismissBtn) setVisible(target.dismissBtn, true);
  }
}

async function initVersion() {
  try {
    appVersion = await invoke('get_app_version');
    setText('app-version', 'v' + appVersion);
  } catch (e) {
    /* the version line stays empty */
  }
  await loadVersionGateCache();
  refreshVersionGate();
  checkForUpdates();
}
