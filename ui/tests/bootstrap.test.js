'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

const AFTER_CHECK = ['checkChromiumAvailability', 'refreshPendingCount', 'requestUploadSweep'];
const BROKEN = 'Bundled Python runtime is broken — please reinstall the app.';

// A page whose run_bootstrap answers with `answer` (a value, or a function that may throw).
async function bootPage(answer, storage) {
  const page = await loadPage({ start: false, storage, answers: { run_bootstrap: answer } });
  const log = [];
  for (const name of AFTER_CHECK) page.window[name] = (...args) => { log.push([name, ...args]); };
  await page.start();
  return { page, log };
}

const reject = (error) => () => Promise.reject(error);
const shown = (page, id) => !page.$(id).hidden;

test('a passed check shows setup, counts pending uploads, checks video testing once settled and sweeps 5 s later', async () => {
  const { page, log } = await bootPage(null);
  assert.equal(page.g.currentScreen, 'setup');
  assert.deepEqual(log.map((e) => e[0]), ['refreshPendingCount']);
  await page.tick(999);
  assert.equal(log.length, 1, 'the browser check waits for the start to settle');
  await page.tick(1);
  assert.deepEqual(log.map((e) => e[0]), ['refreshPendingCount', 'checkChromiumAvailability']);
  await page.tick(3999);
  assert.equal(log.length, 2);
  await page.tick(1);
  assert.deepEqual(log[2], ['requestUploadSweep', 'check_pending_uploads']);
  await page.tick(60000);
  assert.equal(log.length, 3);
});

test('while the check runs the spinner and "Checking setup..." show; progress events replace the text', async () => {
  let finish;
  const { page } = await bootPage(() => new Promise((resolve) => { finish = resolve; }));
  assert.equal(page.g.currentScreen, 'bootstrapping');
  assert.equal(page.$('bootstrap-text').textContent, 'Checking setup...');
  assert.ok(shown(page, 'bootstrap-spinner') && !shown(page, 'bootstrap-error'));
  await page.bridge.emit('bootstrap-progress', { phase: 'checking', message: 'Verifying bundled runtime...' });
  assert.equal(page.$('bootstrap-text').textContent, 'Verifying bundled runtime...');
  await page.bridge.emit('bootstrap-progress', { phase: 'ready', message: '<b>Ready</b>' });
  assert.equal(page.$('bootstrap-text').textContent, '<b>Ready</b>');
  finish(null);
  await page.flush();
  assert.equal(page.g.currentScreen, 'setup');
});

test('a failed check shows the last non-empty line of the error after "Setup failed: "', async () => {
  const cases = [
    [BROKEN + '\n\nTraceback (most recent call last):\n  File "<string>", line 1\nModuleNotFoundError: No module named \'airgauge\'\n',
      'Setup failed: ModuleNotFoundError: No module named \'airgauge\''],
    [BROKEN + '\n\n', 'Setup failed: ' + BROKEN],
    ['first\n   \n  last line  \n\n \n', 'Setup failed: last line'],
    ['Bundled Python took too long to respond (>15s). Try restarting the app, or reinstall if the problem persists.',
      'Setup failed: Bundled Python took too long to respond (>15s). Try restarting the app, or reinstall if the problem persists.'],
    [' \n \n', 'Setup failed — check your connection and retry.'],
    ['', 'Setup failed — check your connection and retry.'],
  ];
  for (const [error, line] of cases) {
    const { page } = await bootPage(reject(error));
    assert.equal(page.$('bootstrap-error-text').textContent, line, JSON.stringify(error));
    assert.equal(page.$('bootstrap-details-text').textContent, error.trim());
  }
});

test('a failure keeps the bootstrapping screen and starts nothing that needs a healthy runtime', async () => {
  const { page, log } = await bootPage(reject(BROKEN + '\n\nImportError: x'));
  await page.tick(10000);
  assert.equal(page.g.currentScreen, 'bootstrapping');
  assert.ok(!shown(page, 'bootstrap-spinner') && !shown(page, 'bootstrap-text') && shown(page, 'bootstrap-error'));
  assert.ok(!shown(page, 'bootstrap-details'));
  assert.equal(page.$('bootstrap-details-btn').textContent, 'Show Details');
  assert.deepEqual(log, []);
  assert.equal(page.bridge.callsOf('run_bootstrap').length, 1, 'no automatic retry');
});

test('an error object is shown by its message', async () => {
  const { page } = await bootPage(reject(new Error('bridge lost')));
  assert.equal(page.$('bootstrap-error-text').textContent, 'Setup failed: bridge lost');
});

test('"Show Details" toggles the pane and its label; each new failure closes it', async () => {
  const { page } = await bootPage(reject('line one\nline two'));
  page.click('bootstrap-details-btn');
  assert.ok(shown(page, 'bootstrap-details'));
  assert.equal(page.$('bootstrap-details-btn').textContent, 'Hide Details');
  page.click('bootstrap-details-btn');
  assert.ok(!shown(page, 'bootstrap-details'));
  assert.equal(page.$('bootstrap-details-btn').textContent, 'Show Details');
  page.click('bootstrap-details-btn');
  page.click('bootstrap-retry-btn');
  await page.flush();
  assert.ok(!shown(page, 'bootstrap-details'));
  assert.equal(page.$('bootstrap-details-btn').textContent, 'Show Details');
});

test('"Copy to Clipboard" copies the details and reads "Copied" for 2 s; a refused write changes nothing', async () => {
  const { page } = await bootPage(reject('  the whole\nerror text  '));
  page.click('bootstrap-copy-btn');
  await page.flush();
  assert.deepEqual(page.clipboard.texts, ['the whole\nerror text']);
  assert.equal(page.$('bootstrap-copy-btn').textContent, 'Copied');
  await page.tick(1999);
  assert.equal(page.$('bootstrap-copy-btn').textContent, 'Copied');
  await page.tick(1);
  assert.equal(page.$('bootstrap-copy-btn').textContent, 'Copy to Clipboard');

  page.clipboard.fail = true;
  page.click('bootstrap-copy-btn');
  await page.flush();
  assert.equal(page.$('bootstrap-copy-btn').textContent, 'Copy to Clipboard');
  assert.deepEqual(page.errors, []);
});

test('Retry runs the check again from the start and can succeed', async () => {
  let attempts = 0;
  const { page, log } = await bootPage(() => (++attempts === 1 ? Promise.reject('no runtime') : new Promise(() => {})));
  assert.ok(shown(page, 'bootstrap-error'));
  page.click('bootstrap-retry-btn');
  await page.flush();
  assert.ok(!shown(page, 'bootstrap-error') && shown(page, 'bootstrap-spinner'));
  assert.equal(page.$('bootstrap-text').textContent, 'Checking setup...');
  assert.equal(page.bridge.callsOf('run_bootstrap').length, 2);
  assert.deepEqual(log, []);
});

test('Retry after a failure reaches setup when the check then passes', async () => {
  let attempts = 0;
  const { page, log } = await bootPage(() => (++attempts === 1 ? Promise.reject('no runtime') : null));
  page.click('bootstrap-retry-btn');
  await page.flush();
  assert.equal(page.g.currentScreen, 'setup');
  // The failure already ended the start: nothing waits any longer.
  assert.deepEqual(log.map((e) => e[0]), ['checkChromiumAvailability', 'refreshPendingCount']);
});

// Once the setup screen has settled, the faces of the hidden running screen are opened in hidden lines,
// one a step, each face once; the box goes when all are open, and nothing runs again later.
test('the running screen\'s faces are opened once the start settles, each once, and the box goes', async () => {
  const { page } = await bootPage(null);
  page.$('progress-elapsed').style.font = '700 12px monospace';
  page.$('status-text').style.font = '700 12px monospace';
  page.$('honeycomb-label').style.font = 'italic 9px serif';
  const box = () => page.$('font-warmup') || undefined;
  const lines = new Set();
  const seeLines = () => {
    for (const line of box() ? box().children : []) {
      lines.add([line.style.fontStyle, line.style.fontWeight, line.style.fontSize, line.style.fontFamily].join(' '));
    }
  };
  await page.tick(999);
  assert.equal(box(), undefined, 'nothing before the start settles');
  let most = 0;
  for (let i = 0; i < 100 && (lines.size === 0 || box()); i++) {
    await page.tick(50);
    seeLines();
    most = Math.max(most, box() ? box().children.length : 0);
  }
  assert.equal(most, lines.size, 'one line a face');
  assert.equal(box(), undefined, 'the box is gone');
  assert.ok(lines.has('normal 700 12px monospace'), [...lines].join('; '));
  assert.ok(lines.has('italic normal 9px serif'), [...lines].join('; '));
  assert.ok([...lines].some((l) => l.endsWith(page.g.CHART_FONT_STACK)), 'the live chart\'s face');
  page.g.startFontWarmup();
  await page.tick(1000);
  assert.equal(box(), undefined, 'once a page');
  page.close();
});
