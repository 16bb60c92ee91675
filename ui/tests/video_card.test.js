'use strict';
// The video-testing card: launch check, fetch progress, refusals and failures, Retry vs Enable, and the
// Automatic / Never preference.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

const shown = (page, id) => !page.$(id).hidden;
const plain = (v) => JSON.parse(JSON.stringify(v));
const card = (page) => ({
  card: shown(page, 'youtube-install-card'),
  status: shown(page, 'youtube-install-status') ? page.$('youtube-install-status').textContent : null,
  button: shown(page, 'youtube-install-btn') ? page.$('youtube-install-btn').textContent : null,
  cancel: shown(page, 'youtube-install-cancel'),
});
const complete = (extra) => Object.assign({ event: 'browser_complete', ok: false, state: 'waiting', reason: 'x', error: null }, extra);

// A page on the setup screen whose browser_ensure stays open until the test ends it.
async function setupPage(answers = {}) {
  const ensure = [];
  const page = await loadPage({
    answers: Object.assign({
      check_chromium: false,
      browser_status: { pref: 'automatic' },
      browser_ensure: (args) => new Promise((resolve, reject) => ensure.push({ args, resolve, reject })),
    }, answers),
  });
  await page.flush();
  return { page, ensure };
}

test('the launch check decides the card, reading the preference before showing it', async () => {
  const cases = [
    { answers: { check_chromium: true }, card: false, available: 'true' },
    { answers: { check_chromium: false }, card: true, available: null },
    { answers: { check_chromium: false, browser_status: { pref: 'never' } }, card: false, available: null },
    { answers: { check_chromium: () => Promise.reject('Failed to spawn Chromium check: x') }, card: true, available: null },
  ];
  for (const c of cases) {
    const page = await loadPage({ answers: c.answers, storage: { youtubeAvailable: 'true' } });
    await page.tick(1000);  // the check waits for the start to settle
    assert.equal(shown(page, 'youtube-install-card'), c.card, JSON.stringify(c.answers));
    assert.equal(page.window.localStorage.getItem('youtubeAvailable'), c.available);
    assert.equal(shown(page, 'youtube-verifying'), false);
  }
});

test('a slow launch check shows the verifying line after a second', async () => {
  let finish;
  const page = await loadPage({ answers: { check_chromium: () => new Promise((r) => { finish = r; }) } });
  await page.tick(1000);  // the start settles and the check begins
  await page.tick(999);
  assert.equal(shown(page, 'youtube-verifying'), false);
  await page.tick(1);
  assert.equal(shown(page, 'youtube-verifying'), true);
  finish(true);
  await page.flush();
  assert.equal(shown(page, 'youtube-verifying'), false);
});

test('progress draws percentages and Cancel; success hides the card and shows the banner', async () => {
  const { page, ensure } = await setupPage();
  page.g.lastBrowserLink = { dl_mbps: '12', rtt_ms: 30, rtt_source: '', icmp_proxied: false, geo_like: false };
  page.g.installChromium();
  await page.flush();
  assert.deepEqual(page.confirms, [], 'geo_like false needs no size confirmation');
  assert.deepEqual(plain(ensure[0].args), { link: { rtt_ms: 30, icmp_proxied: false }, manual: true });
  const steps = [
    [{ target: 'playwright', bytes_done: 0, bytes_total: null }, 'Preparing video testing…'],
    [{ target: 'chromium', bytes_done: 0, bytes_total: null }, 'Downloading test browser…'],
    [{ bytes_done: 50, bytes_total: 200 }, 'Downloading test browser… 25%'],
    [{ bytes_done: 1, bytes_total: 200 }, 'Downloading test browser… 1%'],   // 0.5 rounds up
    [{ bytes_done: 900, bytes_total: 200 }, 'Downloading test browser… 100%'],
  ];
  for (const [ev, text] of steps) {
    await page.bridge.emit('browser-event', Object.assign({ event: 'browser_progress' }, ev));
    assert.deepEqual(card(page), { card: true, status: text, button: null, cancel: true });
  }
  page.g.cancelBrowserFetch();
  await page.flush();
  assert.equal(page.bridge.callsOf('browser_cancel').length, 1);
  await page.bridge.emit('browser-event', complete({ ok: true, state: 'installed' }));
  ensure[0].resolve(null);
  await page.flush();
  assert.equal(shown(page, 'youtube-install-card'), false);
  assert.equal(shown(page, 'youtube-banner'), true);
  assert.equal(page.window.localStorage.getItem('youtubeAvailable'), 'true');
});

test('an unknown link quality asks before downloading; a refusal of the question starts nothing', async () => {
  const { page } = await setupPage();
  page.confirmAnswer = false;
  page.g.installChromium();
  await page.flush();
  assert.equal(page.confirms.length, 1);
  assert.equal(page.bridge.callsOf('browser_ensure').length, 0);
});

test('after a click, a refusal or an interruption says why and offers Retry', async () => {
  const cases = [
    [complete({ reason: 'capture_active' }), 'Not while a capture is running — the download would skew its measurements.'],
    [complete({ reason: 'upload_active' }), 'Finishing an upload first — try again in a moment.'],
    [complete({ ok: false, state: 'installed', reason: 'already_installed' }), 'Video testing is already set up.'],
    [complete({ state: 'off', reason: 'disabled_env' }), 'Video testing is disabled on this machine.'],
    [complete({ reason: 'interrupted' }), 'Not right now — try again in a moment.'],
    [complete({ reason: 'aborted_capture', error: 'aborted_capture', state: 'failed' }), 'Not right now — try again in a moment.'],
  ];
  for (const [ev, text] of cases) {
    const { page, ensure } = await setupPage();
    page.g.lastBrowserLink = { geo_like: false };
    page.g.installChromium();
    await page.flush();
    await page.bridge.emit('browser-event', ev);
    ensure[0].resolve(null);
    await page.flush();
    assert.deepEqual(card(page), { card: true, status: text, button: 'Retry', cancel: false }, ev.reason);
    assert.equal(page.$('youtube-install-status').style.color, 'rgb(239, 68, 68)');
  }
});

test('an automatic fetch that is interrupted or refused goes back to the Enable card, or away', async () => {
  const cases = [
    [complete({ reason: 'interrupted' }), { card: true, status: null, button: 'Enable', cancel: false }],
    [complete({ state: 'off', reason: 'pref_never' }), { card: false, status: null, button: null, cancel: false }],
  ];
  for (const [ev, view] of cases) {
    const { page, ensure } = await setupPage();
    page.g.browserFetchPending = true;
    page.g.drainDeferredBrowserFetch();
    await page.flush();
    assert.equal(ensure[0].args.manual, false);
    await page.bridge.emit('browser-event', ev);
    ensure[0].resolve(null);
    await page.flush();
    assert.deepEqual(card(page), view, ev.reason);
  }
});

test('a real failure shows its message once; Retry lets the next one show again', async () => {
  const failed = complete({ state: 'failed', reason: 'no_source', error: 'no_source', message: '  <b>Install Chromium</b>  ' });
  const { page, ensure } = await setupPage();
  for (let i = 0; i < 2; i++) {
    page.g.browserFetchPending = true;
    page.g.drainDeferredBrowserFetch();
    await page.flush();
    await page.bridge.emit('browser-event', failed);
    ensure[i].resolve(null);
    await page.flush();
  }
  assert.deepEqual(card(page), { card: true, status: null, button: 'Enable', cancel: false }, 'second failure: plain card');
  page.g.lastBrowserLink = { geo_like: false };
  page.g.installChromium();
  await page.flush();
  await page.bridge.emit('browser-event', complete({ state: 'failed', error: 'http_404' }));
  ensure[2].resolve(null);
  await page.flush();
  assert.deepEqual(card(page), { card: true, status: 'Installation failed: http_404', button: 'Retry', cancel: false });
  assert.equal(page.$('youtube-install-status').children.length, 0, 'helper text is never markup');
});

test('a rejected ensure shows the last line of its error; "already running" shows nothing', async () => {
  const { page, ensure } = await setupPage();
  page.g.lastBrowserLink = { geo_like: false };
  page.g.installChromium();
  await page.flush();
  ensure[0].reject('Could not start the bundled helper:\nNo such file or directory (os error 2)\n');
  await page.flush();
  assert.deepEqual(card(page), { card: true, status: 'Installation failed: No such file or directory (os error 2)',
    button: 'Retry', cancel: false });
  page.g.installChromium();
  await page.flush();
  ensure[1].reject('A browser download is already running');
  await page.flush();
  assert.equal(page.$('youtube-install-status').textContent, 'Installation failed: No such file or directory (os error 2)');
  assert.equal(page.g.browserFetchInProgress, false);
});

test('the deferred fetch waits for the upload and runs once', async () => {
  const { page, ensure } = await setupPage();
  page.eval('uploadInProgress = true');
  page.g.browserFetchPending = true;
  page.g.drainDeferredBrowserFetch();
  assert.equal(ensure.length, 0);
  page.eval('uploadInProgress = false');
  page.g.drainDeferredBrowserFetch();
  page.g.drainDeferredBrowserFetch();
  await page.flush();
  assert.equal(ensure.length, 1);
});

test('the preference buttons store the choice and roll back when it cannot be saved', async () => {
  const { page } = await setupPage({ browser_status: { pref: 'never' } });
  page.click('settings-btn');
  await page.flush();
  const active = () => [...page.document.querySelectorAll('.browser-pref.active')].map((b) => b.dataset.browserPref);
  assert.deepEqual(plain(active()), ['never']);
  assert.equal(page.$('browser-pref-hint').textContent, 'The test browser will never be downloaded automatically');
  page.click(page.document.querySelector('[data-browser-pref="automatic"]'));
  await page.flush();
  assert.deepEqual(plain(page.bridge.callsOf('browser_set_pref').map((c) => c.args)), [{ pref: 'automatic' }]);
  assert.deepEqual(card(page), { card: true, status: null, button: 'Enable', cancel: false });
  assert.equal(page.$('browser-pref-hint').textContent, 'Download the ~250 MB test browser when the connection can handle it');
  page.bridge.answer('browser_set_pref', () => Promise.reject('The bundled helper timed out.'));
  page.click(page.document.querySelector('[data-browser-pref="never"]'));
  await page.flush();
  assert.deepEqual(plain(active()), ['automatic']);
  assert.equal(page.$('browser-pref-hint').textContent, 'Could not save that setting — reopen Settings to retry.');
  assert.equal(page.g.browserPrefLoaded, false, 'asked again at the next opening');
});

test('the Settings hint names one download size before and after the preference is read', async () => {
  let answer;
  const page = await loadPage({
    answers: { check_chromium: false, browser_status: () => new Promise((resolve) => { answer = resolve; }) },
  });
  await page.flush();
  page.click('settings-btn');
  await page.flush();
  const before = page.$('browser-pref-hint').textContent;
  assert.equal(before, 'Download the ~250 MB test browser when the connection can handle it');
  answer({ pref: 'automatic' });
  await page.flush();
  assert.equal(page.$('browser-pref-hint').textContent, before);
  page.close();
});
