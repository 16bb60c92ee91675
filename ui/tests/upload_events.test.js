'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

const plain = (v) => JSON.parse(JSON.stringify(v));

// A started page with uploading on and a capture "cap-1" that just ended.
async function sweepPage(answers = {}) {
  const page = await loadPage({
    answers: { run_bootstrap: null, upload_consent_state: { auto_upload: true, unanswered: false }, ...answers },
  });
  await page.tick(5000);
  page.g.capture.captureInfo = { capture_id: 'cap-1' };
  page.g.markCaptureFinished('cap-1');
  page.bridge.calls.length = 0;
  return page;
}

const upload = (page, data) => page.bridge.emit('upload-event', data);
const counts = (page) => ({ failed: page.g.uploadFailed, succeeded: page.g.uploadSucceeded, inProgress: page.g.uploadInProgress });

test('upload_error counts by its capture_id member, and the mass-upload breaker counts twice', async () => {
  const cases = [
    { data: { capture_id: 'cap-1', file: 'a.csv', message: 'HTTP 500' }, failed: 1, mark: 'failed', error: { captureId: 'cap-1', file: 'a.csv', message: 'HTTP 500', retryable: false } },
    { data: { capture_id: null, file: '', message: '' }, failed: 1, mark: null, error: { captureId: null, file: 'unknown', message: 'Upload failed', retryable: false } },
    { data: { file: 'b.csv', message: 'x', retryable: true }, failed: 0, mark: null, error: { captureId: null, file: 'b.csv', message: 'x', retryable: true } },
    { data: { capture_id: 'cap-1', reason: 'mass_upload_blocked', message: 'too many' }, failed: 2, mark: 'failed', error: { captureId: 'cap-1', file: 'unknown', message: 'too many', retryable: false } },
    { data: { reason: 'mass_upload_blocked', message: 'too many' }, failed: 1, mark: null, error: { captureId: null, file: 'unknown', message: 'too many', retryable: false } },
  ];
  for (const c of cases) {
    const page = await sweepPage();
    await upload(page, { event: 'upload_start', total: 2 });
    await upload(page, { event: 'upload_error', ...c.data });
    assert.equal(page.g.uploadFailed, c.failed, JSON.stringify(c.data));
    assert.deepEqual(plain(page.g.uploadErrors), [c.error]);
    assert.equal(page.g.unsharedCaptures.get('cap-1') || null, c.mark);
    assert.equal(page.g.massUploadBlocked, c.data.reason === 'mass_upload_blocked');
    page.close();
  }
});

test('a summary with failures schedules a retry unless the breaker refused the sweep', async () => {
  for (const blocked of [false, true]) {
    const page = await sweepPage();
    await upload(page, { event: 'upload_start', total: 1 });
    await upload(page, { event: 'upload_error', capture_id: 'cap-1', reason: blocked ? 'mass_upload_blocked' : 'timeout' });
    await upload(page, { event: 'upload_summary' });
    assert.equal(page.g.uploadInProgress, false);
    assert.equal(page.bridge.callsOf('write_deferred_beacon')[0].args.reason, 'sweep_failed');
    assert.equal(page.g.pendingRetryAt !== null, !blocked, blocked ? 'breaker: no retry' : 'ladder step 1');
    assert.equal(page.g.retryAttempt, blocked ? 0 : 1);
    page.close();
  }
});

test('upload_complete makes the capture shareable and a clean summary resets the ladder', async () => {
  const page = await sweepPage();
  page.g.unsharedCaptures.set('cap-1', 'deferred');
  page.g.retryAttempt = 3;
  page.g.scheduleNextRetry();
  await upload(page, { event: 'upload_start', total: 1 });
  assert.equal(page.g.unsharedCaptures.has('cap-1'), false, 'deferred captures read as pending again');
  assert.equal(page.g.shareBlockReason('cap-1'), 'pending');
  await upload(page, { event: 'upload_progress', file: 'a.csv', pct: 40, bytes_sent: 400, bytes_total: 1000 });
  await upload(page, { event: 'upload_complete', capture_id: 'cap-1' });
  assert.equal(page.g.shareBlockReason('cap-1'), null);
  assert.equal(page.g.uploadProgressPct, 0);
  assert.equal(page.g.uploadProgressFile, 'a.csv', 'the file name is kept');
  await upload(page, { event: 'upload_summary' });
  assert.deepEqual(counts(page), { failed: 0, succeeded: 1, inProgress: false });
  assert.equal(page.g.retryAttempt, 0);
  assert.equal(page.g.pendingRetryAt, null);
  assert.equal(page.bridge.callsOf('write_deferred_beacon').length, 0);
  assert.ok(page.bridge.callsOf('pending_upload_count').length >= 1);
  page.close();
});

test('upload_runner_done: a dead sweep, a re-sweep once for the missed capture, or nothing more', async () => {
  const cases = [
    // No summary and ok false: the sweep died.
    { summary: false, done: { event: 'upload_runner_done', ok: false, exit_code: 9 }, died: true, resweep: false },
    // No summary but ok true: nothing to upload, not a death. The just-ended capture is still pending.
    { summary: false, done: { event: 'upload_runner_done', ok: true }, died: false, resweep: true },
    // A summary was seen: ok false does not make it a death.
    { summary: true, done: { event: 'upload_runner_done', ok: false }, died: false, resweep: true },
    // The capture was uploaded in this sweep: no second sweep.
    { summary: true, uploaded: true, done: { event: 'upload_runner_done', ok: true }, died: false, resweep: false },
  ];
  for (const c of cases) {
    const page = await sweepPage();
    const drained = [];
    page.window.drainDeferredBrowserFetch = () => drained.push(1);
    await upload(page, { event: 'upload_start', total: 1 });
    if (c.uploaded) await upload(page, { event: 'upload_complete', capture_id: 'cap-1' });
    if (c.summary) await upload(page, { event: 'upload_summary' });
    const drainedBefore = drained.length;
    page.bridge.calls.length = 0;
    await upload(page, c.done);
    const label = JSON.stringify(c);
    const died = page.g.uploadErrors.some((e) => e.file === 'upload');
    assert.equal(died, c.died, label);
    if (c.died) {
      assert.deepEqual(plain(page.g.uploadErrors.at(-1)), { captureId: null, file: 'upload', message: 'Upload process stopped unexpectedly (exit 9)', retryable: true });
      assert.equal(page.g.shareBlockReason('cap-1'), 'failed');
      assert.equal(page.g.pendingRetryAt !== null, true);
    }
    assert.equal(page.bridge.callsOf('retry_upload').length, c.resweep ? 1 : 0, label);
    assert.equal(drained.length - drainedBefore, c.resweep ? 0 : 1, label);
    assert.ok(page.bridge.callsOf('pending_upload_count').length >= 1);
    page.close();
  }
});

test('a dead sweep twice keeps one "upload" entry', async () => {
  const page = await sweepPage();
  for (let i = 0; i < 2; i++) {
    await upload(page, { event: 'upload_start', total: 1 });
    await upload(page, { event: 'upload_runner_done', ok: false });
  }
  assert.deepEqual(plain(page.g.uploadErrors), [{ captureId: null, file: 'upload', message: 'Upload process stopped unexpectedly', retryable: true }]);
  assert.equal(page.g.retryAttempt, 2);
  page.close();
});

test('upload_skipped: a size skip marks the capture too large; a sweep skip marks it unshared for its reason', async () => {
  const page = await sweepPage();
  await upload(page, { event: 'upload_start', total: 2 });
  await upload(page, { event: 'upload_skipped', reason: 'exceeds_size_limit', capture_id: 'old', file: 'big.csv', size_mb: 250.4, limit_mb: 100, local_path: '/x/big.csv' });
  assert.equal(page.g.shareBlockReason('old'), 'tooLarge');
  assert.equal(page.g.uploadInProgress, true, 'a size skip is not the end of the sweep');
  await upload(page, { event: 'upload_skipped', reason: 'no_credentials' });
  assert.equal(page.g.uploadInProgress, false);
  assert.equal(page.g.uploadSkippedReason, 'no_credentials');
  assert.equal(page.g.shareBlockReason('cap-1'), 'noCredentials');
  page.g.showScreen('results');
  page.g.renderUploadStatus();
  assert.equal(page.$('upload-status').textContent, 'Upload skipped — no R2 credentials');
  // The Share button gives the upload line's reason, not that uploading was switched off.
  assert.equal(page.$('share-btn').title, "Upload skipped — no R2 credentials, so there's no results page to share");
  await upload(page, { event: 'upload_skipped', reason: 'disk_full' });
  assert.equal(page.g.shareBlockReason('cap-1'), 'notUploaded');
  page.g.uploadSkippedReason = null;
  page.g.renderUploadStatus();
  assert.equal(page.$('upload-status').textContent, '', 'the skip belongs to another capture');
  page.g.capture.captureInfo = { capture_id: 'old' };
  page.g.renderUploadStatus();
  assert.equal(page.$('upload-status').textContent, 'big.csv too large (250 MB, limit 100 MB)');
  page.close();
});

test('upload_retry shows its countdown on the results screen and redraws every second', async () => {
  const page = await sweepPage();
  page.g.showScreen('results');
  await upload(page, { event: 'upload_start', total: 3 });
  await upload(page, { event: 'upload_retry', attempt: 2, max_attempts: 5, reason: 'rate_limited', delay_s: 65 });
  assert.equal(page.$('upload-status').textContent, 'Upload interrupted (server busy). Retrying in 1m 5s — attempt 2 of 5');
  await page.tick(6000);
  assert.equal(page.$('upload-status').textContent, 'Upload interrupted (server busy). Retrying in 59s — attempt 2 of 5');
  await page.tick(60000);
  assert.equal(page.$('upload-status').textContent, 'Retrying upload — attempt 2 of 5…');
  await upload(page, { event: 'upload_retry', attempt: 3, max_attempts: 5, reason: 'offline', waiting: true });
  assert.equal(page.$('upload-status').textContent, 'Waiting for connection');
  await upload(page, { event: 'upload_progress', file: 'a.csv', pct: 10, bytes_sent: 1048576, bytes_total: 10485760 });
  assert.equal(page.g.uploadRetry, null, 'progress clears the retry');
  assert.equal(page.g.uploadRetryTimerId, null);
  page.close();
});

test('upload progress: the bar, its size line and the remaining time', async () => {
  const page = await sweepPage();
  page.g.showScreen('results');
  await upload(page, { event: 'upload_start', total: 2 });
  await upload(page, { event: 'upload_progress', file: 'a.csv', pct: 10, bytes_sent: 1048576, bytes_total: 10485760 });
  await page.tick(2000);
  await upload(page, { event: 'upload_progress', file: 'a.csv', pct: 30, bytes_sent: 3145728, bytes_total: 10485760 });
  page.g.renderUploadStatus();
  assert.equal(page.$('upload-status').textContent, 'Uploading file 1/2...');
  assert.equal(page.$('upload-progress-container').hidden, false);
  assert.equal(page.$('upload-progress-pct').textContent, '30%');
  assert.equal(page.$('upload-progress-bar-fill').style.width, '30%');
  assert.equal(page.$('upload-progress-size').textContent, '3.0 / 10.0 MB');
  // 2 MiB in 2 s leaves 7 MiB: 7 s.
  assert.equal(page.$('upload-progress-eta').textContent, '~7s remaining');
  // A new file restarts the rate measurement.
  await upload(page, { event: 'upload_progress', file: 'b.csv', pct: 1, bytes_sent: 1000, bytes_total: 200000000 });
  assert.equal(page.g.uploadProgressStartBytes, 1000);
  await page.tick(1000);
  await upload(page, { event: 'upload_progress', file: 'b.csv', pct: 2, bytes_sent: 1001000, bytes_total: 200000000 });
  assert.equal(page.$('upload-progress-eta').textContent, '~3:19 remaining');
  page.close();
});

test('the results upload line after a sweep', async () => {
  const cases = [
    { events: [{ event: 'upload_complete', capture_id: 'cap-1' }], text: 'Uploaded — ready to share' },
    { events: [{ event: 'upload_complete', capture_id: 'other' }], text: '' },
    { events: [{ event: 'upload_complete' }, { event: 'upload_complete' }], text: '' },
    { events: [{ event: 'upload_complete', capture_id: 'other' }, { event: 'upload_complete', capture_id: 'cap-1' }],
      text: 'Uploaded — ready to share' },
    { events: [{ event: 'upload_complete' }, { event: 'upload_error', capture_id: 'cap-1', file: 'c.csv', message: '<b>HTTP 503</b>' }],
      text: '1 failed · c.csv: <b>HTTP 503</b>' },
    { events: [{ event: 'upload_error', capture_id: 'other', file: 'o.csv', message: 'HTTP 503' }], text: '' },
    { events: [{ event: 'upload_error', file: 'x.csv', message: 'refused' }], text: 'x.csv: refused' },
    { events: [{ event: 'analysis_cap_warning', capture_id: 'cap-1', compressed_mb: 180.6, cap_mb: 150 }],
      text: 'Very large test (181 MB compressed, over the 150 MB analysis limit) — its results page may not fill in' },
    { events: [], text: '' },
  ];
  for (const c of cases) {
    const page = await sweepPage();
    page.g.showScreen('results');
    await upload(page, { event: 'upload_start', total: c.events.length });
    for (const e of c.events) await upload(page, e);
    await upload(page, { event: 'upload_summary' });
    assert.equal(page.$('upload-status').textContent, c.text, JSON.stringify(c.events));
    assert.equal(page.$('upload-status').children.length, 0, 'plain text only');
    page.close();
  }
});
