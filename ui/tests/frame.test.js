'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

const SCREENS = ['bootstrapping', 'setup', 'running', 'finishing', 'diagnostics', 'celebration', 'results', 'history'];

// Stand-ins for page functions of other parts of the page, recording their calls into one log.
function stub(page, names, log = []) {
  for (const name of names) {
    page.window[name] = (...args) => { log.push([name, ...args]); };
  }
  return log;
}

const names = (log) => log.map((entry) => entry[0]);

async function startedPage(options = {}, stubNames = []) {
  const page = await loadPage({ start: false, answers: { run_bootstrap: null }, ...options });
  const log = stub(page, stubNames);
  await page.start();
  log.length = 0;
  return { page, log };
}

function shownScreens(page) {
  return SCREENS.filter((s) => !page.$('screen-' + s).hidden);
}

// ---- Document and start ----

test('before the start sequence the setup block is on view while currentScreen reads bootstrapping', async () => {
  const page = await loadPage({ start: false });
  assert.deepEqual(shownScreens(page), ['setup']);
  assert.equal(page.g.currentScreen, 'bootstrapping');
  for (const id of ['quit-modal', 'settings-modal', 'delete-modal', 'update-banner', 'update-required']) {
    assert.equal(page.$(id).hidden, true, id);
  }
  const banners = [...page.document.querySelectorAll('[id$="-banner"]')];
  assert.equal(banners.length, 9);
  assert.ok(banners.every((b) => b.hidden), 'every banner hidden at load');
});

test('the document holds the modals, gate, banner and screens in order, and the scripts at the end', async () => {
  const page = await loadPage({ start: false });
  const { document } = page;
  const blocks = [...document.body.children].map((el) => el.id || el.tagName.toLowerCase());
  assert.deepEqual(blocks, ['quit-modal', 'settings-modal', 'delete-modal', 'update-banner', 'update-required',
    ...SCREENS.map((s) => 'screen-' + s), 'script', 'script', 'script', 'script']);
  assert.deepEqual([...document.body.querySelectorAll('script')].map((s) => s.getAttribute('src')),
    ['/js/protocol.js', '/js/quality.js', '/js/charts.js', '/js/app.js']);
  const head = [...document.head.querySelectorAll('link[rel=stylesheet], script')]
    .map((el) => el.getAttribute('href') || el.getAttribute('src'));
  assert.deepEqual(head, ['/css/style.css'], 'the charting library loads with the first chart');
  assert.ok([...document.querySelectorAll('script')].every((s) => s.src && !s.textContent.trim()), 'no inline script');
  assert.equal(document.title, 'velquor');
  assert.equal(document.documentElement.lang, 'en');
});

test('every id in the document is unique', async () => {
  const page = await loadPage({ start: false });
  const ids = [...page.document.querySelectorAll('[id]')].map((el) => el.id);
  assert.deepEqual(ids.filter((id, i) => ids.indexOf(id) !== i), []);
});

test('the start subscribes the seven channels in order and runs the start steps in order', async () => {
  const steps = ['initSetupForm', 'initBrowserPrefToggle', 'initUploadConsentControls', 'refreshUploadConsent',
    'loadEngagementData', 'loadFlightData', 'setupAutocomplete', 'purgeLegacyNetworkHistory', 'applySetupPrefill',
    'initVersion', 'wireCelebRating'];
  const log = [];
  const page = await loadPage({ start: false, answers: { run_bootstrap: () => { log.push(['run_bootstrap']); return null; } } });
  stub(page, steps, log);
  await page.start();
  assert.deepEqual(page.bridge.channels(), ['probe-batch', 'capture-event', 'capture-ended', 'upload-event',
    'browser-event', 'bootstrap-progress', 'close-requested']);
  assert.deepEqual(names(log), ['wireCelebRating', 'initSetupForm', 'initBrowserPrefToggle', 'initUploadConsentControls',
    'refreshUploadConsent', 'loadEngagementData', 'loadFlightData', 'setupAutocomplete', 'purgeLegacyNetworkHistory',
    'applySetupPrefill', 'run_bootstrap', 'initVersion']);
  const autocomplete = log.find((e) => e[0] === 'setupAutocomplete');
  assert.deepEqual(JSON.parse(JSON.stringify(autocomplete.slice(1))),
    ['input-location', 'location-suggestions', 'pastLocations', { allowEmptyFocus: false }]);
  assert.deepEqual(page.errors, []);
});

test('the start runs to the end with none of the other parts of the page present', async () => {
  const { page } = await startedPage();
  assert.equal(page.g.currentScreen, 'setup');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.console.filter((c) => c.level === 'error'), []);
});

test('events reach their handlers; browser events as their payload alone', async () => {
  const { page, log } = await startedPage({}, ['handleProbeBatch', 'handleCaptureEvent', 'handleCaptureEnded',
    'handleBrowserEvent', 'handleCloseRequested']);
  await page.bridge.emit('probe-batch', [{ event: 'probe' }]);
  await page.bridge.emit('capture-event', { event: 'status' });
  await page.bridge.emit('upload-event', { event: 'upload_start' });
  await page.bridge.emit('capture-ended', { error: null });
  await page.bridge.emit('browser-event', { event: 'browser_progress' });
  await page.bridge.emit('close-requested', { capture_running: true });
  assert.deepEqual(JSON.parse(JSON.stringify(log)), [
    ['handleProbeBatch', { payload: [{ event: 'probe' }] }],
    ['handleCaptureEvent', { payload: { event: 'status' } }],
    ['handleCaptureEvent', { payload: { event: 'upload_start' } }],
    ['handleCaptureEnded', { payload: { error: null } }],
    ['handleBrowserEvent', { event: 'browser_progress' }],
    ['handleCloseRequested', { payload: { capture_running: true } }],
  ]);
});

test('the stored network line is put into the setup footer at start', async () => {
  const { page } = await startedPage({ storage: { lastNetworkInfo: 'GW: 10.0.0.1 · Cafe' } });
  assert.equal(page.$('setup-network-info').textContent, 'GW: 10.0.0.1 · Cafe');
});

test('stored page settings read at load', async () => {
  const privacy = [[undefined, 'include'], ['include', 'include'], ['omit', 'omit'], ['hash', 'omit'], ['junk', 'include']];
  for (const [stored, expected] of privacy) {
    const page = await loadPage({ start: false, storage: stored === undefined ? {} : { uploadPrivacy: stored } });
    assert.equal(page.g.selectedPrivacy, expected, String(stored));
  }
  const uplink = [[undefined, null], ['12.5', 12.5], ['0', null], ['abc', null], ['', null], ['3', 3]];
  for (const [stored, expected] of uplink) {
    const page = await loadPage({ start: false, storage: stored === undefined ? {} : { measuredUplinkMbps: stored } });
    assert.equal(page.g.measuredUplinkMbps, expected, String(stored));
  }
});

// ---- Screens ----

test('showScreen shows one screen and runs its entry and exit work, the version gate last', async () => {
  const hooks = ['mergeCaptureHistory', 'refreshLocationRequired', 'refreshSetupNetLabel', 'stopSetupNetLabel',
    'startStaleTimer', 'stopStaleTimer', 'renderResults', 'loadHistory', 'startCelebration', 'renderVersionGate'];
  const cases = [
    ['setup', ['mergeCaptureHistory', 'refreshLocationRequired', 'refreshSetupNetLabel', 'stopStaleTimer', 'renderVersionGate']],
    ['running', ['stopSetupNetLabel', 'startStaleTimer', 'renderVersionGate']],
    ['finishing', ['stopSetupNetLabel', 'stopStaleTimer', 'renderVersionGate']],
    ['results', ['stopSetupNetLabel', 'stopStaleTimer', 'renderResults', 'renderVersionGate']],
    ['history', ['stopSetupNetLabel', 'stopStaleTimer', 'loadHistory', 'renderVersionGate']],
    ['diagnostics', ['stopSetupNetLabel', 'stopStaleTimer', 'renderVersionGate']],
  ];
  for (const [screen, expected] of cases) {
    const { page, log } = await startedPage({}, hooks);
    log.length = 0;
    page.g.showScreen(screen);
    assert.deepEqual(names(log), expected, screen);
    assert.deepEqual(shownScreens(page), [screen]);
    assert.equal(page.g.currentScreen, screen);
  }
});

test('a name outside the screens leaves every screen hidden', async () => {
  const { page } = await startedPage();
  page.g.showScreen('nowhere');
  assert.deepEqual(shownScreens(page), []);
});

test('the live chart is created on the first entry to the running screen of a capture only', async () => {
  const { page } = await startedPage();
  page.g.showScreen('running');
  page.g.showScreen('setup');
  page.g.showScreen('running');
  assert.equal(page.live.callsOf('newPlot').length, 1);
  page.set('capture.chartInitialized', false);
  page.g.showScreen('running');
  assert.equal(page.live.callsOf('newPlot').length, 2);
});

test('the finishing screen turns into the celebration after 15 s unless another screen comes first', async () => {
  let { page, log } = await startedPage({}, ['startCelebration']);
  page.g.showScreen('finishing');
  await page.tick(14999);
  assert.equal(page.g.currentScreen, 'finishing');
  await page.tick(1);
  assert.equal(page.g.currentScreen, 'celebration');
  assert.deepEqual(names(log), [], 'the celebration starts at the next frame');
  await page.tick(20);
  assert.deepEqual(names(log), ['startCelebration']);

  ({ page } = await startedPage());
  page.g.showScreen('finishing');
  await page.tick(5000);
  page.g.showScreen('results');
  await page.tick(20000);
  assert.equal(page.g.currentScreen, 'results');
});

test('showScreen cancels the celebration advance and the rating fallback', async () => {
  const { page } = await startedPage();
  const fired = [];
  page.set('celebrationAdvanceTimer', page.window.setTimeout(() => fired.push('advance'), 1000));
  page.set('celebRatingFallbackTimer', page.window.setTimeout(() => fired.push('fallback'), 1000));
  page.g.showScreen('results');
  await page.tick(2000);
  assert.deepEqual(fired, []);
  assert.equal(page.get('celebrationAdvanceTimer'), null);
  assert.equal(page.get('celebRatingFallbackTimer'), null);
});

test('entering setup applies the video-testing banner rules', async () => {
  const cases = [
    // [youtubeAvailable, seenYouTubeEnabled, banner shown, card hidden]
    [undefined, undefined, false, false],
    ['true', undefined, true, true],
    ['true', 'true', false, true],
    [undefined, 'true', false, false],
  ];
  for (const [available, seen, banner, cardHidden] of cases) {
    const storage = {};
    if (available) storage.youtubeAvailable = available;
    if (seen) storage.seenYouTubeEnabled = seen;
    const { page } = await startedPage({ storage });
    page.$('youtube-install-card').hidden = false;
    page.$('youtube-banner').hidden = !banner;
    page.g.showScreen('running');
    page.g.showScreen('setup');
    assert.equal(page.$('youtube-banner').hidden, !banner, JSON.stringify(storage));
    assert.equal(page.$('youtube-install-card').hidden, cardHidden, JSON.stringify(storage));
  }
});

test('the Local logs buttons and the last-test row show the history screen; Close goes back to setup', async () => {
  for (const id of ['setup-history-btn', 'last-test-row', 'results-history-btn']) {
    const { page } = await startedPage();
    page.click(id);
    assert.equal(page.g.currentScreen, 'history', id);
  }
  const { page } = await startedPage();
  page.g.showScreen('history');
  page.click('history-close-btn');
  assert.equal(page.g.currentScreen, 'setup');
});

// ---- Warnings ----

test('the warnings list holds five lines at most, never a repeat, and shows messages as text', async () => {
  const { page } = await startedPage();
  const list = page.$('warnings');
  page.g.addWarning('Network changed: A → B');
  page.g.addWarning('Network changed: A → B');
  page.g.addWarning('changed: A');
  assert.equal(list.children.length, 1, 'a message contained in a listed one is dropped');
  page.g.addWarning('<img src=x onerror=alert(1)>');
  assert.equal(list.querySelector('img'), null);
  assert.equal(list.children[1].textContent, '⚠ <img src=x onerror=alert(1)>');
  assert.equal(list.children[1].className, 'warning');
  assert.equal(list.children[1].firstElementChild.className, 'warning-icon');
  for (const m of ['three', 'four', 'five', 'six']) page.g.addWarning(m);
  assert.deepEqual([...list.children].map((el) => el.textContent.slice(2)),
    ['Network changed: A → B', '<img src=x onerror=alert(1)>', 'three', 'four', 'five']);
});

test('a note of another part of the page counts towards the five', async () => {
  const { page } = await startedPage();
  const list = page.$('warnings');
  const note = page.document.createElement('div');
  note.id = 'playwright-warning';
  note.textContent = '▶ YouTube ABR unavailable';
  list.appendChild(note);
  for (const m of ['a1', 'b2', 'c3', 'd4', 'e5']) page.g.addWarning(m);
  assert.equal(list.children.length, 5);
});

// ---- My history ----

test('myHistoryUrl accepts 32+ characters of hex digits and dashes only', async () => {
  const { g } = await loadPage({ start: false, plotly: false });
  const hex32 = 'a'.repeat(32);
  const cases = [
    ['a'.repeat(31), null],
    [hex32, 'https://airgauge.app/me#u=' + hex32 + '&app=1'],
    ['0123456789ABCDEF0123456789abcdef', 'https://airgauge.app/me#u=0123456789ABCDEF0123456789abcdef&app=1'],
    ['123e4567-e89b-12d3-a456-426614174000', 'https://airgauge.app/me#u=123e4567-e89b-12d3-a456-426614174000&app=1'],
    ['unknown', null],
    ['g' + 'a'.repeat(31), null],
    ['a'.repeat(31) + '&', null],
    ['a'.repeat(31) + '#', null],
    [null, null],
    [12345678901234567890123456789012, null],
  ];
  for (const [id, url] of cases) assert.equal(g.myHistoryUrl(id), url, String(id));
});

test('only the uploader-id read started last decides the My history button', async () => {
  const { page } = await startedPage();
  const pending = [];
  page.bridge.answer('get_uploader_id', () => new Promise((resolve) => pending.push(resolve)));
  page.g.showScreen('history');
  page.focus();
  await page.flush();
  assert.equal(pending.length, 2);
  pending[1]('b'.repeat(32));
  await page.flush();
  pending[0](null);
  await page.flush();
  assert.equal(page.$('history-me-btn').hidden, false);
  assert.equal(page.g.myHistoryHref, 'https://airgauge.app/me#u=' + 'b'.repeat(32) + '&app=1');

  page.bridge.answer('get_uploader_id', () => Promise.reject('no config'));
  page.setVisibility('visible');
  await page.flush();
  assert.equal(page.$('history-me-btn').hidden, true);
  assert.equal(page.g.myHistoryHref, null);
});

test('"My history ↗" opens its link through the bridge; a refusal is only a console warning', async () => {
  const { page } = await startedPage({ answers: { run_bootstrap: null, get_uploader_id: 'c'.repeat(40) } });
  page.g.showScreen('history');
  await page.flush();
  page.click('history-me-btn');
  assert.deepEqual(page.bridge.opened, ['https://airgauge.app/me#u=' + 'c'.repeat(40) + '&app=1']);
  page.bridge.refuseOpen = 'not allowed';
  page.click('history-me-btn');
  await page.flush();
  const warning = page.console.find((c) => c.level === 'warn' && c.text.startsWith('My history'));
  assert.equal(warning.text, 'My history: openUrl failed: not allowed');
});

// ---- Resume detection ----

test('resume triggers within 5 s merge into one sweep check with the later reason', async () => {
  const { page, log } = await startedPage({}, ['maybeSweepOnReconnect', 'resumeSetupNetLabel', 'networkChangeSetupNetLabel']);
  await page.tick(4000);
  page.setVisibility('visible');
  page.jump(26000);
  await page.tick(1000);
  assert.deepEqual(names(log), ['resumeSetupNetLabel', 'networkChangeSetupNetLabel']);
  await page.tick(4999);
  assert.deepEqual(log.filter((e) => e[0] === 'maybeSweepOnReconnect'), []);
  await page.tick(1);
  assert.deepEqual(log.filter((e) => e[0] === 'maybeSweepOnReconnect'), [['maybeSweepOnReconnect', 'clock-jump-wake']]);
  await page.tick(60000);
  assert.equal(log.filter((e) => e[0] === 'maybeSweepOnReconnect').length, 1);
});

test('a heartbeat gap of exactly 30 s is no wake; a longer one is', async () => {
  for (const [jump, wake] of [[25000, false], [25001, true]]) {
    const { page, log } = await startedPage({}, ['maybeSweepOnReconnect', 'networkChangeSetupNetLabel']);
    page.jump(jump);
    await page.tick(5000);
    await page.tick(5000);
    assert.deepEqual(log.length > 0 ? JSON.parse(JSON.stringify(log)) : [],
      wake ? [['networkChangeSetupNetLabel'], ['maybeSweepOnReconnect', 'clock-jump-wake']] : [], String(jump));
  }
});

test('visibility and focus: only becoming visible asks for a sweep; hidden stops the setup line', async () => {
  const { page, log } = await startedPage({}, ['maybeSweepOnReconnect', 'resumeSetupNetLabel', 'stopSetupNetLabel']);
  page.focus();
  await page.tick(10000);
  assert.deepEqual(names(log), ['resumeSetupNetLabel']);
  log.length = 0;
  page.setVisibility('hidden');
  assert.deepEqual(names(log), ['stopSetupNetLabel']);
  log.length = 0;
  page.g.showScreen('results');
  log.length = 0;
  page.setVisibility('hidden');
  assert.deepEqual(names(log), [], 'hidden off the setup screen does nothing');
  page.setVisibility('visible');
  await page.tick(5000);
  assert.deepEqual(JSON.parse(JSON.stringify(log)), [['resumeSetupNetLabel'], ['maybeSweepOnReconnect', 'system-resume']]);
});

test('online and offline events', async () => {
  const { page, log } = await startedPage({}, ['maybeSweepOnReconnect', 'networkChangeSetupNetLabel', 'offlineSetupNetLabel']);
  page.window.dispatchEvent(new page.window.Event('online'));
  page.window.dispatchEvent(new page.window.Event('offline'));
  assert.deepEqual(JSON.parse(JSON.stringify(log)), [['maybeSweepOnReconnect', 'network-online'],
    ['networkChangeSetupNetLabel'], ['offlineSetupNetLabel']]);
});

// ---- Settings ----

test('the gear opens Settings and rereads the consent and browser preference; × and the backdrop close it', async () => {
  const { page, log } = await startedPage({}, ['refreshUploadConsent', 'loadBrowserPref']);
  log.length = 0;
  page.click('settings-btn');
  assert.equal(page.$('settings-modal').hidden, false);
  assert.deepEqual(names(log), ['refreshUploadConsent', 'loadBrowserPref']);
  page.click(page.document.querySelector('#settings-modal .modal-card'));
  assert.equal(page.$('settings-modal').hidden, false, 'a click on the card keeps it open');
  page.click('settings-close');
  assert.equal(page.$('settings-modal').hidden, true);
  page.click('settings-btn');
  page.click('settings-modal');
  assert.equal(page.$('settings-modal').hidden, true);
  page.click('settings-btn');
  page.key('Escape');
  assert.equal(page.$('settings-modal').hidden, false, 'no key closes it');
});

test('the privacy buttons: a stored "hash" shows Omit until a click stores a new value', async () => {
  const { page } = await startedPage({ storage: { uploadPrivacy: 'hash' } });
  const active = () => [...page.document.querySelectorAll('.privacy-mode.active')].map((b) => b.dataset.privacy);
  assert.deepEqual(active(), ['omit']);
  assert.equal(page.$('privacy-hint').textContent, 'Network name and location stripped from uploads');
  assert.equal(page.window.localStorage.getItem('uploadPrivacy'), 'hash');
  page.click(page.document.querySelector('.privacy-mode[data-privacy="include"]'));
  assert.deepEqual(active(), ['include']);
  assert.equal(page.g.selectedPrivacy, 'include');
  assert.equal(page.window.localStorage.getItem('uploadPrivacy'), 'include');
  assert.equal(page.$('privacy-hint').textContent, 'Network name and location included in uploads');
});

test('the credit line names Twemoji and its licence', async () => {
  const page = await loadPage({ start: false });
  const credit = page.document.querySelector('#settings-modal .settings-credit');
  assert.equal(credit.textContent, 'Emoji graphics by Twemoji, licensed CC-BY 4.0.');
  const link = credit.querySelector('a');
  assert.equal(link.textContent, 'Twemoji');
  assert.equal(link.target, '_blank');
  assert.match(link.href, /^https:\/\//);
});

// ---- Local logs keys and the delete modal ----

async function historyPage() {
  const { page, log } = await startedPage({}, ['deleteCaptureFromHistory', 'loadCaptureFromHistory', 'moveHistorySelection']);
  page.g.showScreen('history');
  await page.flush();  // the screen's own listing clears the selection when it arrives
  page.set('historySelectedFile', 'sel.csv');
  page.set('pendingDeleteFile', null);
  log.length = 0;
  return { page, log };
}

function openDeleteModal(page, file) {
  page.set('pendingDeleteFile', file);
  page.$('delete-modal').hidden = false;
}

test('Escape closes the delete modal first, then leaves Local logs', async () => {
  const { page } = await historyPage();
  openDeleteModal(page, 'x.csv');
  page.key('Escape');
  assert.equal(page.$('delete-modal').hidden, true);
  assert.equal(page.get('pendingDeleteFile'), null);
  assert.equal(page.g.currentScreen, 'history');
  page.key('Escape');
  assert.equal(page.g.currentScreen, 'setup');
});

test('Enter deletes with the modal open, loads the selection otherwise, but never from a field or a button', async () => {
  let { page, log } = await historyPage();
  openDeleteModal(page, 'x.csv');
  page.key('Enter');
  assert.deepEqual(JSON.parse(JSON.stringify(log)), [['deleteCaptureFromHistory', 'x.csv']]);
  assert.equal(page.$('delete-modal').hidden, true);

  ({ page, log } = await historyPage());
  openDeleteModal(page, 'x.csv');
  page.$('delete-modal-cancel').focus();
  page.key('Enter');
  assert.deepEqual(log, [], 'Enter on Cancel is Cancel\'s own press');

  ({ page, log } = await historyPage());
  page.key('Enter', page.document.body);
  assert.deepEqual(JSON.parse(JSON.stringify(log)), [['loadCaptureFromHistory', 'sel.csv']]);
  log.length = 0;
  page.$('history-search-input').focus();
  page.key('Enter');
  page.$('history-close-btn').focus();
  page.key('Enter');
  assert.deepEqual(log, []);
});

test('the arrow keys move the selection unless a field has the focus or the modal is open', async () => {
  const { page, log } = await historyPage();
  page.document.body.focus();
  page.key('ArrowDown');
  page.key('ArrowUp');
  page.$('history-search-input').focus();
  page.key('ArrowDown');
  page.$('history-search-input').blur();
  openDeleteModal(page, 'x.csv');
  page.key('ArrowDown');
  assert.deepEqual(JSON.parse(JSON.stringify(log)), [['moveHistorySelection', 1], ['moveHistorySelection', -1]]);
  page.g.showScreen('setup');
  log.length = 0;
  page.key('ArrowDown');
  assert.deepEqual(log, [], 'keys act only on Local logs');
});

test('the delete modal: Cancel and the backdrop close it and forget the file; Delete deletes', async () => {
  const { page, log } = await historyPage();
  openDeleteModal(page, 'a.csv');
  page.click('delete-modal-cancel');
  assert.equal(page.get('pendingDeleteFile'), null);
  openDeleteModal(page, 'b.csv');
  page.click(page.document.querySelector('#delete-modal .modal-card'));
  assert.equal(page.$('delete-modal').hidden, false);
  page.click('delete-modal');
  assert.equal(page.$('delete-modal').hidden, true);
  openDeleteModal(page, 'c.csv');
  page.click('delete-modal-confirm');
  assert.deepEqual(JSON.parse(JSON.stringify(log)), [['deleteCaptureFromHistory', 'c.csv']]);
  page.$('history-load-btn').disabled = false;
  page.click('history-load-btn');
  assert.deepEqual(names(log), ['deleteCaptureFromHistory', 'loadCaptureFromHistory']);
});

// ---- Buttons wired by the start ----

test('the upload banners\' buttons', async () => {
  const { page, log } = await startedPage({}, ['triggerImmediateRetry', 'resetUploadDisplay', 'requestUploadSweep']);
  log.length = 0;
  Object.assign(page.g, { uploadDeferred: true, estimatedUploadSecs: 900, retryAttempt: 3 });
  page.click('upload-now-btn');
  assert.equal(page.g.uploadDeferred, false);
  assert.equal(page.g.estimatedUploadSecs, null);
  assert.equal(page.g.retryAttempt, 0);
  page.click('retry-upload-btn');
  assert.deepEqual(JSON.parse(JSON.stringify(log)), [['resetUploadDisplay'], ['requestUploadSweep', 'retry_upload'],
    ['triggerImmediateRetry', 'manual-button']]);
});

test('the quit modal\'s buttons follow the modal\'s mode', async () => {
  const { page, log } = await startedPage({}, ['stopQuitDrain', 'hideQuitModal', 'finishQuitNow', 'doConfirmQuit']);
  page.click('quit-modal-cancel');
  page.g.quitMode = 'warn';
  page.click('quit-modal-confirm');
  page.g.quitMode = 'drain';
  page.click('quit-modal-confirm');
  assert.deepEqual(names(log), ['stopQuitDrain', 'hideQuitModal', 'hideQuitModal', 'doConfirmQuit', 'finishQuitNow']);
});

test('update controls, the folder button and "How It Works"', async () => {
  const ui = { place: 'gate' };
  const { page, log } = await startedPage({ answers: { run_bootstrap: null, open_capability_docs: () => Promise.reject('no docs') } },
    ['installUpdate', 'checkForUpdatesManual', 'downloadRequiredUpdate', 'continuePastVersionGate']);
  page.window.requiredGateUi = () => ui;
  page.window.importantBannerUi = (prefix) => ({ prefix });
  page.click('update-install-btn');
  page.click('update-required-install-btn');
  page.click('results-important-update-install-btn');
  page.click('important-update-download-btn');
  page.click('update-required-continue-btn');
  page.click('check-updates-btn');
  assert.deepEqual(JSON.parse(JSON.stringify(log)), [['installUpdate'], ['installUpdate', ui],
    ['installUpdate', { prefix: 'results-important-update' }], ['downloadRequiredUpdate'], ['continuePastVersionGate'],
    ['checkForUpdatesManual']]);
  page.$('update-banner').hidden = false;
  page.click('update-dismiss-btn');
  assert.equal(page.$('update-banner').hidden, true);
  page.click('open-folder-btn');
  page.click('help-btn');
  await page.flush();
  assert.deepEqual(page.bridge.calls.map((c) => c.name).slice(-2), ['open_captures_dir', 'open_capability_docs']);
  assert.deepEqual(page.errors, []);
});

test('the location field\'s clear button empties the field, forgets the prefill and focuses it', async () => {
  const { page, log } = await startedPage({}, ['clearLastCapturePrefill', 'refreshSetupFieldAffordances', 'refreshLocationRequired']);
  const field = page.$('input-location');
  field.value = 'Hilton SFO';
  field.dispatchEvent(new page.window.Event('input'));
  page.click(page.document.querySelector('.input-clear'));
  assert.equal(field.value, '');
  assert.equal(page.document.activeElement, field);
  assert.deepEqual(names(log), ['refreshLocationRequired', 'refreshSetupFieldAffordances', 'clearLastCapturePrefill',
    'refreshSetupFieldAffordances']);
});

test('invoke passes named arguments and an empty object when there are none', async () => {
  const { page } = await startedPage();
  await page.eval("invoke('read_capture', { file: 'a.csv' })");
  await page.eval("invoke('get_app_version')");
  const [read, version] = page.bridge.calls.slice(-2);
  assert.deepEqual(JSON.parse(JSON.stringify(read)), { name: 'read_capture', args: { file: 'a.csv' } });
  assert.deepEqual(JSON.parse(JSON.stringify(version)), { name: 'get_app_version', args: {} });
});
