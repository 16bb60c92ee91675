'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

const TITLES = {
  captive: 'Captive portal detected',
  internet: 'Your network looks fine',
  gateway: 'Connected to WiFi, but no internet',
  none: 'No network connection detected',
  error: "Couldn't run diagnostics",
};

async function diagPage(check, { samples = 0 } = {}) {
  const page = await loadPage({ answers: { run_bootstrap: null, run_connectivity_check: check } });
  await page.tick(5000);
  page.bridge.calls.length = 0;
  if (samples) page.eval(`capture.probeData = { ping: { times_ms: new Array(${samples}).fill(1), loss_times_ms: [] } }`);
  return page;
}

function rows(page) {
  return ['diag-check-gateway', 'diag-check-gw-ping', 'diag-check-internet', 'diag-check-portal'].map((id) => {
    const row = page.$(id);
    if (row.hidden) return null;
    return row.querySelector('.diag-dot').textContent + ' ' + row.querySelector('.diag-detail').textContent;
  });
}

const buttons = (page) => [...page.$('diag-result-actions').querySelectorAll('button')].map((b) => [b.textContent, b.className]);

test('the verdict and the rows for every combination of the four answers', async () => {
  // [gateway, gateway_reachable, internet_reachable, captive_portal] -> verdict
  const cases = [
    ['192.168.1.1', true, true, true, 'captive'], ['192.168.1.1', true, true, false, 'internet'],
    ['192.168.1.1', true, false, true, 'gateway'], ['192.168.1.1', true, false, false, 'gateway'],
    ['192.168.1.1', false, true, true, 'captive'], ['192.168.1.1', false, true, false, 'internet'],
    ['192.168.1.1', false, false, true, 'none'], ['192.168.1.1', false, false, false, 'none'],
    [null, true, true, true, 'captive'], [null, true, true, false, 'internet'],
    [null, true, false, true, 'gateway'], [null, true, false, false, 'gateway'],
    [null, false, true, true, 'captive'], [null, false, true, false, 'internet'],
    [null, false, false, true, 'none'], [null, false, false, false, 'none'],
  ];
  for (const [gateway, gw, inet, portal, verdict] of cases) {
    const page = await diagPage({ gateway, gateway_reachable: gw, internet_reachable: inet, captive_portal: portal });
    await page.g.enterDiagnostics('');
    const label = JSON.stringify([gateway, gw, inet, portal]);
    assert.equal(page.g.currentScreen, 'diagnostics');
    assert.equal(page.$('diag-running').hidden, true);
    assert.equal(page.$('diag-result').hidden, false);
    assert.equal(page.$('diag-result-title').textContent, TITLES[verdict], label);
    assert.deepEqual(rows(page), [
      gateway ? '✅ found (192.168.1.1)' : '❌ not found',
      gw ? '✅ yes' : '❌ no',
      inet ? '✅ yes' : '❌ no',
      inet ? (portal ? '❌ hijacked' : '✅ ok') : null,
    ], label);
    page.close();
  }
});

test('each verdict\'s buttons, and what they open', async () => {
  const cases = [
    { check: { gateway: 'g', gateway_reachable: true, internet_reachable: true, captive_portal: false },
      buttons: [['Get Latest Version', 'btn btn-primary'], ['Try Again', 'btn btn-secondary'], ['Show Error', 'btn btn-secondary']],
      opens: 'https://airgauge.app/download' },
    { check: { gateway: 'g', gateway_reachable: true, internet_reachable: true, captive_portal: true },
      buttons: [['Open Browser', 'btn btn-primary'], ['Try Again', 'btn btn-secondary']], opens: 'http://captive.apple.com/' },
    { check: { gateway: 'g', gateway_reachable: true, internet_reachable: false, captive_portal: false },
      buttons: [['Open Browser', 'btn btn-primary'], ['Try Again', 'btn btn-secondary']], opens: 'http://captive.apple.com/' },
    { check: { gateway: null, gateway_reachable: false, internet_reachable: false, captive_portal: false },
      buttons: [['Open WiFi Settings', 'btn btn-primary'], ['Try Again', 'btn btn-secondary']], opens: 'ms-settings:network-wifi' },
    { check: () => Promise.reject('check crashed'),
      buttons: [['Try Again', 'btn btn-primary'], ['Show Error', 'btn btn-secondary']], opens: null },
  ];
  for (const c of cases) {
    const page = await diagPage(c.check);
    page.bridge.refuseOpen = 'Not allowed to open url';
    await page.g.enterDiagnostics('Tool exited: <b>boom</b>');
    assert.deepEqual(buttons(page), c.buttons);
    if (c.opens) {
      page.$('diag-result-actions').querySelector('button').click();
      await page.flush();
      assert.deepEqual([...page.bridge.opened], [c.opens]);
    }
    assert.deepEqual(page.errors, [], 'a refused URL changes nothing on the page');
    page.close();
  }
});

test('the error toggle shows the capture\'s error as plain text; an empty error gives no toggle', async () => {
  const page = await diagPage({ gateway: 'g', gateway_reachable: true, internet_reachable: true, captive_portal: false });
  await page.g.enterDiagnostics('Traceback: <img src=x onerror=alert(1)>');
  const toggle = buttons(page).findIndex(([t]) => t === 'Show Error');
  const btn = page.$('diag-result-actions').querySelectorAll('button')[toggle];
  assert.equal(page.$('diag-error-detail').hidden, true);
  btn.click();
  assert.equal(page.$('diag-error-detail').hidden, false);
  assert.equal(btn.textContent, 'Hide Error');
  assert.equal(page.$('diag-error-text').textContent, 'Traceback: <img src=x onerror=alert(1)>');
  assert.equal(page.$('diag-error-text').children.length, 0);
  btn.click();
  assert.equal(page.$('diag-error-detail').hidden, true);
  assert.equal(btn.textContent, 'Show Error');
  page.g.showDiagVerdict('internet', '', false);
  assert.deepEqual(buttons(page).map(([t]) => t), ['Get Latest Version', 'Try Again']);
  page.close();
});

test('a failed check shows the invoke\'s error when the capture gave none, and never partial results', async () => {
  const page = await diagPage(() => Promise.reject('runtime gone'), { samples: 4 });
  await page.g.enterDiagnostics(null);
  assert.equal(page.$('diag-result-title').textContent, TITLES.error);
  assert.equal(page.$('diag-error-text').textContent, 'runtime gone');
  assert.equal(page.$('diag-partial-btn').hidden, true);
  page.close();
});

test('partial results only after samples; the gateway verdict lists its causes', async () => {
  for (const samples of [0, 3]) {
    const page = await diagPage({ gateway: 'g', gateway_reachable: true, internet_reachable: false, captive_portal: false }, { samples });
    await page.g.enterDiagnostics('x');
    assert.equal(page.$('diag-partial-btn').hidden, samples === 0);
    const items = [...page.$('diag-result-explanation').querySelectorAll('li')].map((li) => li.textContent);
    assert.deepEqual(items, ["A captive portal (hotel/airline login page) hasn't been completed",
      'The network is behind a walled garden', 'The network is down or overloaded']);
    page.close();
  }
});

test('a second failure shows the running phase with blank rows until its own check answers', async () => {
  let answer;
  const page = await diagPage({ gateway: 'g', gateway_reachable: true, internet_reachable: true, captive_portal: true });
  await page.g.enterDiagnostics('first');
  page.g.showScreen('results'); // "View Partial Results" leaves without a reset
  page.bridge.answer('run_connectivity_check', () => new Promise((resolve) => { answer = resolve; }));
  const second = page.g.enterDiagnostics('second');
  await page.flush();
  assert.equal(page.$('diag-running').hidden, false);
  assert.equal(page.$('diag-result').hidden, true);
  assert.deepEqual(rows(page), ['○ ', '○ ', '○ ', null]);
  answer({ gateway: null, gateway_reachable: false, internet_reachable: false, captive_portal: false });
  await second;
  assert.equal(page.$('diag-result-title').textContent, TITLES.none);
  page.close();
});

test('Try Again resets the screen, returns to setup and decides the upload', async () => {
  const page = await diagPage({ gateway: null, gateway_reachable: false, internet_reachable: true, captive_portal: true });
  await page.g.enterDiagnostics('');
  const tryAgain = [...page.$('diag-result-actions').querySelectorAll('button')].find((b) => b.textContent === 'Try Again');
  tryAgain.click();
  await page.flush();
  assert.equal(page.g.currentScreen, 'setup');
  assert.equal(page.$('diag-running').hidden, false);
  assert.equal(page.$('diag-result').hidden, true);
  assert.deepEqual(rows(page), ['○ ', '○ ', '○ ', null]);
  assert.ok(page.bridge.calls.some((c) => ['retry_upload', 'drain_markers'].includes(c.name)));
  page.close();
});
