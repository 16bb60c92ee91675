'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

const SITE = 'https://airgauge.app';
const manifest = (fields) => JSON.stringify({ latest: '1.0.22', minimum: '1.0.0', ...fields });
const shown = (page, id) => !page.$(id).hidden;

// A started page running 1.0.21 with the given cache, refresh and update-check answers.
async function gatePage({ cache = null, refresh = null, update = null, install = null } = {}) {
  const answers = {
    get_app_version: '1.0.21',
    read_version_manifest_cache: cache,
    refresh_version_manifest: refresh,
    check_for_update: update,
  };
  if (install) answers.install_update = install;
  const page = await loadPage({ answers });
  await page.flush();
  return page;
}

// Sets a flag of another part of the page whether or not that part declares it yet.
function setFlag(page, name, value) {
  try {
    page.set(name, value);
  } catch (e) {
    page.window[name] = value;
  }
}

test('versions compare by their numeric parts', () => {
  return loadPage({ start: false }).then((page) => {
    const cases = [
      ['1.0.9', '1.0.10', true], ['1.0.10', '1.0.9', false], ['1.0', '1.0.0', false], ['1.0.0', '1.0', false],
      ['1.0.21', '1.0.22', true], ['1.0.21', '1.0.21', false], ['2', '1.9.9', false], ['1.0.21', '1.0.21.1', true],
      ['1.0.x.5', '1.0.6', true],
    ];
    for (const [a, b, less] of cases) assert.equal(page.g.versionIsLessThan(a, b), less, a + ' < ' + b);
  });
});

test('a manifest is usable only with numeric latest and minimum texts; the link stays on the site', async () => {
  const page = await loadPage({ start: false });
  const parse = (text) => page.g.parseVersionManifest(text);
  for (const bad of ['', null, '[]', 'null', '{"latest":"1.0.22"}', manifest({ minimum: 1 }), manifest({ minimum: '1.0.' }),
    manifest({ latest: '' }), manifest({ minimum: '1.0-beta' }), '{"latest":"1","minimum":"1"} x']) {
    assert.equal(parse(bad), null, String(bad));
  }
  const links = [
    [SITE + '/download/linux', SITE + '/download/linux'],
    ['https://elsewhere.example/download', SITE + '/download'],
    [SITE + '.evil.example/download', SITE + '/download'],
    [SITE, SITE + '/download'],
    [42, SITE + '/download'],
  ];
  for (const [given, used] of links) assert.equal(parse(manifest({ download_url: given })).downloadUrl, used);
  assert.equal(parse(manifest({ message: '   ' })).message, 'A newer version is required. Please update.');
  assert.equal(parse(manifest({ message: ' Update now ' })).message, ' Update now ');
});

test('below the cached minimum the gate shows, waits on a capture\'s screens and goes for good on Continue Anyway', async () => {
  const page = await gatePage({ cache: manifest({ minimum: '1.0.22', message: 'Please update' }) });
  assert.equal(page.g.currentScreen, 'setup');
  assert.ok(shown(page, 'update-required'));
  assert.equal(page.$('update-required-current').textContent, '1.0.21');
  assert.equal(page.$('update-required-message').textContent, 'Please update');
  assert.ok(!shown(page, 'update-required-install-btn'), 'no offered update: Download only');
  for (const prefix of ['important-update', 'results-important-update']) {
    assert.ok(shown(page, prefix + '-banner') && shown(page, prefix + '-download-btn'));
    assert.ok(!shown(page, prefix + '-install-btn'));
  }
  for (const screen of ['running', 'finishing', 'celebration', 'diagnostics']) {
    page.g.showScreen(screen);
    assert.ok(!shown(page, 'update-required'), screen);
  }
  page.g.showScreen('results');
  assert.ok(shown(page, 'update-required'));
  page.click('update-required-continue-btn');
  for (const screen of ['setup', 'history', 'results']) {
    page.g.showScreen(screen);
    assert.ok(!shown(page, 'update-required'), screen);
  }
  assert.ok(shown(page, 'important-update-banner') && shown(page, 'results-important-update-banner'));
});

test('the refresh decides over the cache: a lower minimum lifts the gate, a failed fetch keeps it', async () => {
  const cases = [
    [null, true],
    [manifest({ minimum: '1.0.21' }), false],
    ['{"latest": 5}', true],
  ];
  for (const [refresh, gate] of cases) {
    const page = await gatePage({ cache: manifest({ minimum: '1.0.22' }), refresh });
    assert.equal(shown(page, 'update-required'), gate, String(refresh));
    assert.equal(shown(page, 'important-update-banner'), gate, String(refresh));
  }
});

test('Download Update opens the manifest\'s page on the site, else the site\'s download page', async () => {
  const cases = [
    [SITE + '/download/linux?from=app', SITE + '/download/linux?from=app'],
    ['https://elsewhere.example/airgauge.tar.gz', SITE + '/download'],
  ];
  for (const [link, opened] of cases) {
    const page = await gatePage({ cache: manifest({ minimum: '1.0.22', download_url: link }) });
    page.click('update-required-download-btn');
    page.click('important-update-download-btn');
    await page.flush();
    assert.deepEqual(page.bridge.opened, [opened, opened]);
  }
});

test('an offered update: a routine banner at or above the minimum, Install on the gate and banners below it', async () => {
  const update = { version: '1.0.22', body: null };
  const routine = await gatePage({ cache: manifest({ minimum: '1.0.21' }), update });
  assert.ok(shown(routine, 'update-banner'));
  assert.equal(routine.$('update-version').textContent, 'v1.0.22');
  routine.g.showResultsUpdateBanner();
  assert.equal(routine.$('results-update-banner').textContent.trim().replace(/\s+/g, ' '),
    'Nice work! Version 1.0.22 is ready — restart to update Install & Restart', 'one "v" only where the text has none');
  assert.ok(!shown(routine, 'update-required') && !shown(routine, 'important-update-banner'));

  const below = await gatePage({ cache: manifest({ minimum: '1.0.22' }), update });
  assert.ok(!shown(below, 'update-banner') && !shown(below, 'results-update-banner'));
  assert.ok(shown(below, 'update-required-install-btn'));
  for (const prefix of ['important-update', 'results-important-update']) {
    assert.ok(shown(below, prefix + '-install-btn') && !shown(below, prefix + '-download-btn'));
  }
  assert.equal(below.$('results-important-update-text').textContent, 'An important update (1.0.22) is available');
});

test('installing asks first while a capture, an upload or a test-browser download runs', async () => {
  const CAPTURE = 'A capture is in progress. Installing the update will restart the app and stop the capture. Continue?';
  const UPLOAD = 'An upload is still finishing. Updating now will restart the app; the upload will resume automatically afterward. Continue?';
  const BROWSER = 'A test-browser download is in progress. Updating now will restart the app; the download will resume afterward. Continue?';
  const cases = [
    { screen: 'running', upload: true, fetch: true, asked: CAPTURE },
    { screen: 'finishing', asked: CAPTURE },
    { screen: 'setup', upload: true, fetch: true, asked: UPLOAD },
    { screen: 'results', fetch: true, asked: BROWSER },
    { screen: 'setup', asked: null },
  ];
  for (const c of cases) {
    for (const answer of [false, true]) {
      const page = await gatePage({ update: { version: '1.0.22', body: null }, install: () => new Promise(() => {}) });
      const order = [];
      setFlag(page, 'uploadInProgress', Boolean(c.upload));
      setFlag(page, 'browserFetchInProgress', Boolean(c.fetch));
      page.window.cancelBrowserFetch = () => { order.push('cancel'); return Promise.resolve(); };
      page.bridge.answer('install_update', () => { order.push('install'); return new Promise(() => {}); });
      page.g.showScreen(c.screen);
      page.confirmAnswer = answer;
      page.click('update-install-btn');
      await page.flush();
      const label = c.screen + ' ' + answer;
      assert.deepEqual(page.confirms, c.asked ? [c.asked] : [], label);
      const goesOn = answer || c.asked === null;
      assert.deepEqual(order, goesOn ? (c.fetch ? ['cancel', 'install'] : ['install']) : [], label);
    }
  }
});

test('the install shows its progress and outcome where it was started', async () => {
  const page = await gatePage({ update: { version: '1.0.22', body: 'notes' }, install: () => Promise.reject('Download request failed with status: 404 Not Found') });
  page.click('update-install-btn');
  const text = page.$('update-banner').querySelector('.update-text');
  assert.equal(text.textContent, 'Downloading update...');
  assert.ok(page.$('update-install-btn').disabled && !shown(page, 'update-dismiss-btn'));
  await page.flush();
  assert.equal(text.textContent, 'Update failed: Download request failed with status: 404 Not Found');
  assert.ok(!page.$('update-install-btn').disabled && shown(page, 'update-dismiss-btn'));

  const gate = await gatePage({ cache: manifest({ minimum: '1.0.22' }), update: { version: '1.0.22', body: null }, install: null });
  gate.click('update-required-install-btn');
  await gate.flush();
  assert.ok(shown(gate, 'update-required-status'));
  assert.equal(gate.$('update-required-status').textContent, 'Update installed. Restart to apply.');
  assert.ok(!gate.$('update-required-continue-btn').disabled);
});

test('a manual check says what it found and returns to its label 3 s later', async () => {
  const cases = [
    [null, 'Up to date', false],
    [() => Promise.reject('offline'), 'Check failed', false],
    [{ version: '1.0.22', body: null }, 'Check for Updates', true],
  ];
  for (const [answer, label, banner] of cases) {
    const page = await gatePage();
    page.bridge.answer('check_for_update', answer === null ? null : answer);
    page.click('check-updates-btn');
    assert.equal(page.$('check-updates-btn').textContent, 'Checking...');
    assert.ok(page.$('check-updates-btn').disabled);
    await page.flush();
    assert.equal(page.$('check-updates-btn').textContent, label);
    assert.equal(shown(page, 'update-banner'), banner);
    await page.tick(3000);
    assert.equal(page.$('check-updates-btn').textContent, 'Check for Updates');
    assert.ok(!page.$('check-updates-btn').disabled);
  }
});
