'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

const plain = (v) => JSON.parse(JSON.stringify(v));
const ON = { auto_upload: true, unanswered: false };
const OFF = { auto_upload: false, unanswered: false };

async function consentPage(answers = {}, options = {}) {
  const page = await loadPage({ answers: { run_bootstrap: null, upload_consent_state: ON, ...answers }, ...options });
  await page.flush();
  return page;
}

const hint = (page) => page.$('upload-pref-hint').textContent;
const activePref = (page) => [...page.document.querySelectorAll('.upload-pref.active')].map((b) => b.dataset.uploadPref);
const sweepCalls = (page) => page.bridge.calls.filter((c) => ['retry_upload', 'check_pending_uploads', 'drain_markers'].includes(c.name))
  .map((c) => (c.name === 'drain_markers' ? 'drain_markers:' + c.args.reason : c.name));

test('the consent read retries after 1, 3 and 10 s, then waits for the settings dialog', async () => {
  const page = await consentPage({ upload_consent_state: () => Promise.reject('io error') });
  const reads = () => page.bridge.callsOf('upload_consent_state').length;
  assert.equal(reads(), 1);
  assert.equal(hint(page), 'Checking your upload setting…');
  assert.deepEqual(activePref(page), ['on']);
  const at = [];
  for (let t = 0; t < 60000; t += 500) {
    const before = reads();
    await page.tick(500);
    if (reads() > before) at.push(t + 500);
  }
  assert.deepEqual(at, [1000, 4000, 14000]);
  assert.equal(hint(page), 'Checking your upload setting…');
  // Not yet read: the end of a capture drains markers instead of sweeping.
  page.bridge.calls.length = 0;
  await page.g.checkBandwidthAndUpload();
  assert.deepEqual(sweepCalls(page), ['drain_markers:capture-complete']);
  page.bridge.answer('upload_consent_state', ON);
  page.click('settings-btn');
  await page.flush();
  assert.equal(reads(), 1);
  assert.equal(hint(page), 'Uploaded captures are published publicly');
  // The first successful read with consent on asks for a sweep.
  assert.equal(page.bridge.callsOf('check_pending_uploads').length, 1);
  page.close();
});

test('the hint follows the consent, and an unreadable settings file says so until the user chooses', async () => {
  const cases = [
    [ON, 'Uploaded captures are published publicly', ['on'], true],
    [OFF, 'Measurements stay on this PC; only a small completion record is sent', ['off'], false],
    [{ auto_upload: false, unanswered: true }, 'Your saved setting could not be read, so uploading is off. Choose On or Off to fix it.', ['off'], false],
    [{ auto_upload: true, unanswered: true }, 'Uploaded captures are published publicly', ['on'], true],
  ];
  for (const [state, text, active, privacy] of cases) {
    const page = await consentPage({ upload_consent_state: state, set_upload_consent: { upload_in_flight: false } });
    assert.equal(hint(page), text, JSON.stringify(state));
    assert.deepEqual(activePref(page), active);
    assert.equal(page.$('upload-privacy-section').hidden, !privacy);
    if (state.unanswered && !state.auto_upload) {
      page.click(page.document.querySelector('[data-upload-pref="off"]'));
      assert.equal(hint(page), 'Measurements stay on this PC; only a small completion record is sent', 'cleared at once');
    }
    page.close();
  }
});

test('a failed save rolls the choice back and says so', async () => {
  const page = await consentPage({ upload_consent_state: OFF, set_upload_consent: () => Promise.reject('disk full') });
  page.click(page.document.querySelector('[data-upload-pref="on"]'));
  assert.deepEqual(activePref(page), ['on'], 'applied at once');
  await page.flush();
  assert.deepEqual(activePref(page), ['off']);
  assert.equal(page.g.autoUploadEnabled, false);
  assert.equal(hint(page), 'Could not save that setting — try again.');
  assert.deepEqual(plain(page.bridge.callsOf('set_upload_consent').map((c) => c.args)), [{ enabled: true }]);
  page.close();
});

test('turning consent on retries at once; off cancels the retry and shows the in-flight hint', async () => {
  const page = await consentPage({ upload_consent_state: OFF, set_upload_consent: { upload_in_flight: false } });
  page.g.uploadFailed = 1;
  page.bridge.calls.length = 0;
  page.click(page.document.querySelector('[data-upload-pref="on"]'));
  await page.flush();
  assert.deepEqual(sweepCalls(page), ['retry_upload']);
  assert.equal(page.g.uploadFailed, 0, 'the display was reset');
  page.g.scheduleNextRetry();
  page.bridge.answer('set_upload_consent', { upload_in_flight: true });
  page.click(page.document.querySelector('[data-upload-pref="off"]'));
  await page.flush();
  assert.equal(page.g.pendingRetryAt, null);
  assert.equal(hint(page), 'This upload run will still finish, including measurements already queued in it. New measurements stay on this PC.');
  page.close();
});

test('with consent off no sweep command is ever sent: launch sweep, ladder and Upload Now drain markers', async () => {
  const page = await consentPage({ upload_consent_state: OFF });
  await page.tick(5000);
  page.g.retryAttempt = 0;
  page.g.scheduleNextRetry();
  await page.tick(60000);
  page.click('upload-now-btn');
  assert.deepEqual(sweepCalls(page), ['drain_markers:check_pending_uploads', 'drain_markers:capture-complete',
    'drain_markers:retry_upload']);
  page.close();
});

test('the ladder: 1, 5, 15 and 15 minutes, then at most 10 idle sweeps 15 minutes apart', async () => {
  const page = await consentPage({ pending_upload_count: 2 });
  await page.tick(5000);
  page.bridge.calls.length = 0;
  const start = page.clock.now();
  const sweepsAt = [];
  page.bridge.answer('retry_upload', () => {
    sweepsAt.push((page.clock.now() - start) / 60000);
    // Every sweep fails.
    page.window.setTimeout(() => {
      page.bridge.emit('upload-event', { event: 'upload_start', total: 1 });
      page.bridge.emit('upload-event', { event: 'upload_error', capture_id: 'x' });
      page.bridge.emit('upload-event', { event: 'upload_summary' });
    }, 0);
    return null;
  });
  await page.bridge.emit('upload-event', { event: 'upload_start', total: 1 });
  await page.bridge.emit('upload-event', { event: 'upload_error', capture_id: 'x' });
  await page.bridge.emit('upload-event', { event: 'upload_summary' });
  assert.equal(page.$('pending-upload-status').textContent, '2 captures pending — retrying in 1m');
  await page.tick(30000);
  assert.equal(page.$('pending-upload-status').textContent, '2 captures pending — retrying in 30s');
  for (let m = 0; m < 300; m++) await page.tick(60000);
  assert.deepEqual(sweepsAt, [1, 6, 21, 36, 51, 66, 81, 96, 111, 126, 141, 156, 171, 186]);
  assert.equal(page.g.idleUploadTimerId, null, 'the idle timer stopped after 10 sweeps');
  page.close();
});

test('deferral: an estimate above 600 s defers the upload, says so and leaves a beacon', async () => {
  const cases = [
    { bytes: 50000000, mbps: 0.5, deferred: true, est: 800, minutes: 14 },
    { bytes: 37500000, mbps: 0.5, deferred: false },                 // exactly 600 s sweeps
    { bytes: 0, mbps: 0.5, deferred: false },
    { bytes: () => Promise.reject('no size'), mbps: 0.5, deferred: false },
    { bytes: 50000000, mbps: null, deferred: false },
  ];
  for (const c of cases) {
    const page = await consentPage({ pending_upload_compressed_bytes: c.bytes });
    await page.tick(5000);
    page.g.capture.captureInfo = { capture_id: 'cap-9' };
    page.g.markCaptureFinished('cap-9');
    page.g.measuredUplinkMbps = c.mbps;
    const fetches = [];
    page.window.drainDeferredBrowserFetch = () => fetches.push(1);
    page.bridge.calls.length = 0;
    await page.g.checkBandwidthAndUpload();
    const label = JSON.stringify(c);
    assert.equal(page.g.uploadDeferred, c.deferred, label);
    assert.deepEqual(sweepCalls(page), c.deferred ? [] : ['retry_upload'], label);
    if (c.deferred) {
      assert.equal(page.$('pending-upload-status').textContent, 'Upload deferred — estimated 14m on current connection');
      assert.deepEqual(plain(page.bridge.callsOf('write_deferred_beacon').map((x) => x.args)), [{
        captureId: 'cap-9', reason: 'sweep_deferred', sweepState: 'deferred_bandwidth', estUploadSecs: c.est, uplinkMbps: 0.5,
      }]);
      assert.equal(page.g.shareBlockReason('cap-9'), 'deferred');
      assert.equal(fetches.length, 1, 'a waiting test-browser fetch may run now');
      page.g.showScreen('results');
      page.g.renderUploadStatus();
      assert.equal(page.$('upload-deferred-banner').hidden, false);
      // Upload Now sweeps without the bandwidth check.
      page.bridge.calls.length = 0;
      page.click('upload-now-btn');
      assert.deepEqual(sweepCalls(page), ['retry_upload']);
      assert.equal(page.g.uploadDeferred, false);
    }
    page.close();
  }
});

test('a reconnect sweeps when something waits, and asks the host otherwise', async () => {
  const cases = [
    { setup: (g) => { g.uploadFailed = 1; }, count: 0, sweeps: 1, asked: 0 },
    { setup: (g) => { g.uploadDeferred = true; }, count: 0, sweeps: 1, asked: 0 },
    { setup: () => {}, count: 3, sweeps: 1, asked: 1 },
    { setup: () => {}, count: 0, sweeps: 0, asked: 1 },
    { setup: () => {}, count: () => Promise.reject('x'), sweeps: 0, asked: 1 },
  ];
  for (const c of cases) {
    const page = await consentPage({ pending_upload_count: c.count });
    await page.tick(5000);
    page.bridge.calls.length = 0;
    c.setup(page.g);
    page.g.maybeSweepOnReconnect('network-online');
    await page.flush();
    assert.equal(page.bridge.callsOf('retry_upload').length, c.sweeps);
    assert.equal(page.bridge.callsOf('pending_upload_count').length, c.asked);
    page.close();
  }
});

test('countdown texts and the pending line\'s noun', async () => {
  const page = await consentPage({ pending_upload_count: 0 });
  for (const [s, text] of [[0, '0s'], [59, '59s'], [60, '1m'], [120, '2m'], [125, '2m 5s'], [3599, '59m 59s']]) {
    assert.equal(page.g.formatRetryCountdown(s), text);
  }
  await page.g.refreshPendingCount();
  page.g.scheduleNextRetry();
  assert.equal(page.$('pending-upload-status').textContent, '1 capture pending — retrying in 1m');
  page.g.heartbeatMisses = 0;
  for (const delivered of [false, 'no', false]) {
    await page.bridge.emit('upload-event', { event: 'heartbeat_uploaded', delivered });
  }
  assert.equal(page.$('upload-not-reaching-banner').hidden, false, 'two misses in a row; a non-boolean does not count');
  await page.bridge.emit('upload-event', { event: 'heartbeat_uploaded', delivered: true });
  assert.equal(page.$('upload-not-reaching-banner').hidden, true);
  page.close();
});

test('the first read\'s sweep waits until the setup screen has settled, or until the check has failed', async () => {
  for (const failed of [false, true]) {
    let finish;
    const check = () => new Promise((resolve, reject) => { finish = failed ? reject : resolve; });
    const page = await consentPage({ run_bootstrap: check });
    assert.equal(page.g.uploadConsentLoaded, true, 'the consent was read while the check ran');
    await page.tick(20000);
    assert.deepEqual(sweepCalls(page), [], 'nothing beside the runtime check');
    finish(failed ? 'broken' : null);
    await page.flush();
    if (failed) {
      assert.deepEqual(sweepCalls(page), ['check_pending_uploads']);
    } else {
      await page.tick(999);
      assert.deepEqual(sweepCalls(page), [], 'nothing while the setup screen starts');
      await page.tick(1);
      assert.deepEqual(sweepCalls(page), ['check_pending_uploads']);
      await page.tick(4000);
      assert.deepEqual(sweepCalls(page), ['check_pending_uploads', 'check_pending_uploads'], 'then the launch sweep');
    }
    page.close();
  }
});
