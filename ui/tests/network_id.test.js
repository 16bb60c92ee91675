'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

// A page on the setup screen whose label reads are answered by `label` (a value or a function).
async function labelPage(label) {
  const page = await loadPage({ answers: { run_bootstrap: null, fetch_net_label: label } });
  await page.flush();
  return page;
}

const reads = (page) => page.bridge.callsOf('fetch_net_label').length;
const line = (page) => (page.$('setup-net-label').hidden ? null : page.$('setup-net-label').textContent);

test('normalizeNetLabel keeps a trimmed label of at most 120 code points with no unsafe character', async () => {
  const page = await loadPage({ start: false, plotly: false });
  const cases = [
    ['  Hilton Honors  ', 'Hilton Honors'],
    ['x'.repeat(120), 'x'.repeat(120)],
    ['x'.repeat(121), null],
    ['\u{1F6EB}'.repeat(120), '\u{1F6EB}'.repeat(120)], // astral characters count once
    ['\u{1F6EB}'.repeat(121), null],
    ['', null], ['   ', null], [null, null], [42, null], [{}, null],
    ['Cafe\u200DWiFi', null],      // Cf: zero-width joiner
    ['Lounge\u2028B', null],        // Zl: line separator
    ['Lounge\u2029B', null],        // Zp
    ['Gate\u0007 4', null],         // Cc
    ['Gate \uD83D 4', null],        // Cs: a lone surrogate
    ['Café <b>Wi-Fi</b>', 'Café <b>Wi-Fi</b>'],
  ];
  for (const [value, expected] of cases) assert.equal(page.g.normalizeNetLabel(value), expected, JSON.stringify(value));
  page.close();
});

test('the label is set as plain text and the line hides when there is none', async () => {
  const page = await labelPage('<img src=x onerror=alert(1)> Gate 9');
  assert.equal(line(page), '<img src=x onerror=alert(1)> Gate 9');
  assert.equal(page.$('setup-net-label').children.length, 0);
  page.g.setCaptureNetLabel('Cabin Wi-Fi');
  assert.equal(page.$('running-net-label').textContent, 'Cabin Wi-Fi');
  assert.equal(page.$('running-net-label').hidden, false);
  page.g.setCaptureNetLabel(null);
  assert.equal(page.$('running-net-label').hidden, true);
  // A later "info" without a usable label keeps the one a "net_info" gave.
  await page.bridge.emit('capture-event', { event: 'net_info', net_label: 'Airport Free' });
  await page.bridge.emit('capture-event', { event: 'info', capture_id: 'c', net_label: '\u2028' });
  assert.equal(page.g.capture.captureNetLabel, 'Airport Free');
  page.close();
});

test('a failing read retries every 30 s at most 10 times while the setup screen is on view', async () => {
  const page = await labelPage(() => Promise.reject('whoami: HTTP 503 Service Unavailable'));
  assert.equal(reads(page), 1);
  assert.equal(line(page), null);
  await page.tick(29999);
  assert.equal(reads(page), 1);
  await page.tick(1);
  assert.equal(reads(page), 2);
  await page.tick(30000 * 20);
  assert.equal(reads(page), 11);
  assert.deepEqual(page.console.filter((l) => l.text.includes('whoami')), [], 'failures are not logged by the page');
  // Leaving the setup screen stops the retries; coming back starts a fresh budget.
  page.g.showScreen('history');
  page.g.showScreen('setup');
  assert.equal(reads(page), 12);
  page.g.showScreen('results');
  await page.tick(30000 * 5);
  assert.equal(reads(page), 12);
  page.close();
});

test('a focus re-reads only when the last answer is a minute old; a hidden document stops the reads', async () => {
  const page = await labelPage('Hotel Lobby');
  assert.equal(line(page), 'Hotel Lobby');
  await page.tick(30000);
  page.focus();
  await page.flush();
  assert.equal(reads(page), 1);
  await page.tick(60000);
  page.focus();
  await page.flush();
  assert.equal(reads(page), 2);
  page.bridge.answer('fetch_net_label', () => Promise.reject('x'));
  page.setVisibility('hidden');
  page.g.refreshSetupNetLabel();
  assert.equal(reads(page), 2, 'no read while the document is hidden');
  page.close();
});

test('going offline hides the line at once and drops the read on the wire', async () => {
  let answer;
  const page = await labelPage('First');
  page.bridge.answer('fetch_net_label', () => new Promise((resolve) => { answer = resolve; }));
  page.g.networkChangeSetupNetLabel();
  assert.equal(reads(page), 2);
  page.window.dispatchEvent(new page.window.Event('offline'));
  assert.equal(line(page), null);
  answer('Late answer');
  await page.flush();
  assert.equal(line(page), null, 'the dropped read does not bring the line back');
  page.close();
});

test('a network change during a young read waits for it, and re-reads at once only if it fails', async () => {
  for (const outcome of ['answers', 'fails']) {
    let settle;
    const page = await labelPage('Old');
    page.bridge.answer('fetch_net_label', () => new Promise((resolve, reject) => {
      settle = outcome === 'answers' ? () => resolve('New') : () => reject('x');
    }));
    page.bridge.calls.length = 0;
    // The machine slept; a read starts on waking and the heartbeat notices the gap during it.
    page.jump(60000);
    page.g.refreshSetupNetLabel();
    await page.tick(5000);
    assert.equal(page.g.setupNetLabelChangePending, true);
    assert.equal(reads(page), 1, 'the young read is kept');
    assert.equal(line(page), 'Old', 'the shown label stays until the read lands');
    page.bridge.answer('fetch_net_label', 'After');
    settle();
    await page.flush();
    assert.equal(reads(page), outcome === 'answers' ? 1 : 2, outcome);
    assert.equal(line(page), outcome === 'answers' ? 'New' : 'After');
    page.close();
  }
});

test('a network change after a read older than 20 s (begun before a sleep) starts a fresh one', async () => {
  const page = await labelPage(() => new Promise(() => {}));
  page.bridge.calls.length = 0;
  page.g.refreshSetupNetLabel();
  const started = page.clock.now();
  page.g.networkChangeSetupNetLabel(started + 19999);
  assert.equal(reads(page), 1);
  page.g.networkChangeSetupNetLabel(started + 20000);
  assert.equal(reads(page), 2);
  page.close();
});
