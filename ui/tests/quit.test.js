'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

const WARN = 'Stopping now will end the current capture. Results collected so far will be saved.';
const DRAIN = 'May we have a moment to complete uploading results?';

// A started page whose host answers the pending count with `pending` (a value, or a function of the
// call number) and the consent with `consent`.
async function quitPage({ pending = 0, consent = { auto_upload: true, unanswered: false }, answers = {} } = {}) {
  let polls = 0;
  const page = await loadPage({
    answers: {
      run_bootstrap: null,
      upload_consent_state: consent,
      pending_upload_count: () => (typeof pending === 'function' ? pending(++polls) : pending),
      ...answers,
    },
  });
  await page.tick(5000); // past the launch sweep
  page.bridge.calls.length = 0;
  return page;
}

const modal = (page) => ({
  shown: !page.$('quit-modal').hidden,
  message: page.$('quit-modal-message').textContent,
  confirm: page.$('quit-modal-confirm').textContent,
});

const plain = (v) => JSON.parse(JSON.stringify(v));
const names = (page) => page.bridge.calls.map((c) => c.name);

test('close-requested shows the warn form while a capture runs and the drain form otherwise', async () => {
  const cases = [
    { payload: { capture_running: true, upload_running: true, pending: 3, auto_upload: true }, message: WARN, confirm: 'Quit Anyway', sweep: null },
    { payload: { capture_running: false, upload_running: true, pending: 0, auto_upload: true }, message: DRAIN, confirm: 'Quit now', sweep: 'retry_upload' },
    { payload: { capture_running: false, upload_running: false, pending: 2, auto_upload: false }, message: DRAIN, confirm: 'Quit now', sweep: 'retry_upload' },
    { payload: null, message: DRAIN, confirm: 'Quit now', sweep: 'retry_upload' },
    // With consent off in the page's copy the drain asks for a marker drain, never a sweep.
    { payload: { capture_running: false, pending: 1 }, consent: { auto_upload: false, unanswered: false }, message: DRAIN, confirm: 'Quit now', sweep: 'drain_markers' },
  ];
  for (const c of cases) {
    const page = await quitPage({ pending: 1, consent: c.consent });
    await page.bridge.emit('close-requested', c.payload);
    assert.deepEqual(modal(page), { shown: true, message: c.message, confirm: c.confirm }, JSON.stringify(c.payload));
    assert.equal(page.g.quitMode, c.sweep ? 'drain' : 'warn');
    const sweeps = page.bridge.calls.filter((x) => ['retry_upload', 'check_pending_uploads', 'drain_markers'].includes(x.name));
    assert.deepEqual(sweeps.map((x) => x.name), c.sweep ? [c.sweep] : []);
    if (c.sweep === 'drain_markers') assert.equal(sweeps[0].args.reason, 'retry_upload');
    // A burst of closes shows one modal and starts one drain.
    await page.bridge.emit('close-requested', { capture_running: !c.sweep });
    await page.tick(100);
    assert.equal(page.bridge.calls.filter((x) => x.name === c.sweep).length, c.sweep ? 1 : 0);
    assert.equal(page.$('quit-modal-message').textContent, c.message);
    page.close();
  }
});

test('warn form: Cancel keeps the window, Quit Anyway confirms', async () => {
  const page = await quitPage();
  await page.bridge.emit('close-requested', { capture_running: true });
  page.click('quit-modal-cancel');
  await page.tick(20000);
  assert.equal(modal(page).shown, false);
  assert.deepEqual(names(page), []);
  await page.bridge.emit('close-requested', { capture_running: true });
  page.click('quit-modal-confirm');
  await page.flush();
  assert.equal(modal(page).shown, false);
  assert.deepEqual(names(page), ['confirm_quit']);
});

test('the drain ends at the first poll that answers 0, without a beacon', async () => {
  // Failed polls count as 0 too, so a missing count command ends the drain at once.
  for (const pending of [(n) => (n < 3 ? 2 : 0), () => Promise.reject('Command pending_upload_count not found')]) {
    const page = await quitPage({ pending });
    page.g.capture.captureInfo = { capture_id: 'cap-1' };
    await page.bridge.emit('close-requested', { capture_running: false, pending: 2 });
    await page.tick(499);
    assert.equal(page.bridge.callsOf('pending_upload_count').length, 0);
    await page.tick(1500);
    assert.equal(page.bridge.callsOf('confirm_quit').length, 1);
    assert.equal(page.bridge.callsOf('write_deferred_beacon').length, 0);
    assert.equal(modal(page).shown, false);
    await page.tick(20000);
    assert.equal(page.bridge.callsOf('confirm_quit').length, 1, 'the cap timer was stopped');
    page.close();
  }
});

test('polls are not chained: a slow answer does not hold back the next one', async () => {
  const page = await quitPage({ pending: () => new Promise(() => {}) });
  await page.bridge.emit('close-requested', { capture_running: false });
  await page.tick(2000);
  assert.equal(page.bridge.callsOf('pending_upload_count').length, 4);
  page.close();
});

test('the cap leaves a "user_quit" beacon and waits for it at most 3 s', async () => {
  const cases = [
    { inProgress: false, beacon: null, state: 'idle', confirmAt: 10000 },
    { inProgress: true, beacon: null, state: 'in_flight', confirmAt: 10000 },
    { inProgress: false, beacon: () => new Promise(() => {}), state: 'idle', confirmAt: 13000 },
    { inProgress: false, beacon: () => Promise.reject('Command write_deferred_beacon not found'), state: 'idle', confirmAt: 10000 },
  ];
  for (const c of cases) {
    const page = await quitPage({ pending: 1, answers: c.beacon ? { write_deferred_beacon: c.beacon } : {} });
    page.g.capture.captureInfo = { capture_id: 'cap-7' };
    page.g.uploadInProgress = c.inProgress;
    page.g.measuredUplinkMbps = 2.5;
    await page.bridge.emit('close-requested', { capture_running: false });
    await page.tick(9990);
    assert.equal(page.bridge.callsOf('write_deferred_beacon').length, 0);
    await page.tick(10);
    assert.deepEqual(plain(page.bridge.callsOf('write_deferred_beacon').map((x) => x.args)), [{
      captureId: 'cap-7', reason: 'user_quit', sweepState: c.state, estUploadSecs: null, uplinkMbps: 2.5,
    }]);
    await page.tick(c.confirmAt - 10000 - 1);
    assert.equal(page.bridge.callsOf('confirm_quit').length, c.confirmAt === 10000 ? 1 : 0, JSON.stringify(c));
    await page.tick(1);
    assert.equal(page.bridge.callsOf('confirm_quit').length, 1);
    page.close();
  }
});

test('"Quit now" with nothing known to beacon about, or a failing count, quits at once', async () => {
  // A failed count in the final step counts as pending: the beacon is tried.
  const page = await quitPage({ pending: () => Promise.reject('gone') });
  page.g.capture.captureInfo = { capture_id: 'cap-2' };
  await page.bridge.emit('close-requested', { capture_running: false });
  page.click('quit-modal-confirm');
  await page.flush();
  assert.deepEqual(names(page).filter((n) => n !== 'retry_upload'), ['pending_upload_count', 'write_deferred_beacon', 'confirm_quit']);
  page.close();

  const idle = await quitPage({ pending: 4 });
  await idle.bridge.emit('close-requested', { capture_running: false });
  idle.click('quit-modal-confirm');
  await idle.flush();
  assert.equal(idle.bridge.callsOf('write_deferred_beacon').length, 0, 'no capture id: no beacon');
  assert.equal(idle.bridge.callsOf('confirm_quit').length, 1);
  idle.close();
});

test('one confirm_quit however the drain paths overlap', async () => {
  const page = await quitPage({ pending: 3, answers: { write_deferred_beacon: () => new Promise(() => {}) } });
  page.g.capture.captureInfo = { capture_id: 'cap-3' };
  await page.bridge.emit('close-requested', { capture_running: false });
  page.click('quit-modal-confirm');
  await page.tick(1000);
  page.click('quit-modal-confirm');
  await page.tick(500);
  // Cancel during the final step hides the modal, but the step still goes on to confirming.
  page.click('quit-modal-cancel');
  assert.equal(modal(page).shown, false);
  await page.tick(10000);
  assert.equal(page.bridge.callsOf('confirm_quit').length, 1);
  page.close();
});

test('a refused confirm_quit says so and lets a later close try again', async () => {
  let refuse = true;
  const page = await quitPage({ answers: { confirm_quit: () => (refuse ? Promise.reject('window gone') : null) } });
  await page.bridge.emit('close-requested', { capture_running: true });
  page.click('quit-modal-confirm');
  await page.flush();
  assert.deepEqual(page.alerts, ['Could not quit cleanly: window gone\nTry closing the window again.']);
  assert.ok(page.console.some((l) => l.level === 'error' && l.text.startsWith('confirm_quit failed:')));
  assert.equal(page.g.quitConfirmInProgress, false);
  refuse = false;
  await page.bridge.emit('close-requested', { capture_running: true });
  assert.equal(modal(page).shown, true);
  page.click('quit-modal-confirm');
  await page.flush();
  assert.equal(page.bridge.callsOf('confirm_quit').length, 2);
  page.close();
});
