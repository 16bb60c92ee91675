'use strict';
// One capture on screen: a live start and a reopen from Local logs both begin from a fresh record, and
// no screen shows a figure, line or count that belongs to an earlier capture.
const test = require('node:test');
const assert = require('node:assert/strict');
const { capturePage, startRunning, status, capEvent } = require('./capture_helpers');

const HEADER = 'timestamp_utc,measurement_type,target,rtt_ms,loss_bool,dns_ms,http_status,throughput_mbps,bytes,hop_count,notes';
const REOPENED = { file: 'old.csv', path: '/c/old.csv', location: 'Lounge', network: 'LoungeNet', date: '2024-01-15',
  duration_min: 5, size_bytes: 1, upload_state: 'not_uploaded' };
const OLD_CSV = HEADER + '\n2024-01-15T10:00:00Z,session_start,,,,,,,,,capture_id=ag-old1 gateway=10.0.0.1\n'
  + '2024-01-15T10:00:01Z,ping,1.1.1.1,20,0,,,,,,\n';

const text = (page, id) => page.$(id).textContent;

// The record as plain data, Sets as sorted lists, so that two records compare field by field.
function recordOf(page, expr) {
  return JSON.parse(page.eval(`JSON.stringify(${expr}, (k, v) => (v instanceof Set ? ['Set', ...[...v].sort()] : v))`));
}

async function reopen(page, file) {
  page.g.showScreen('history');
  await page.tick(10);
  const done = page.g.loadCaptureFromHistory(file);
  for (let i = 0; i < 20; i++) await page.tick(10);
  await done;
}

// A live capture that used the running screen: figures, a probe tick, notes, a warning, an observed
// sample, an auto-stop and a fatal error.
async function liveCaptureWithStopAndError(page) {
  await startRunning(page, { location: 'Gate 7' });
  await capEvent(page, { event: 'info', capture_id: 'ag-live1', ssid: 'GateNet', gateway: '10.0.0.1' });
  await status(page, {
    elapsed_sec: 30, icmp_rtt_ms: 45, headline_loss_pct: 2, throughput_down_mbps: 40, throughput_up_mbps: 9,
    dns_ms: 12, rssi: -55, link_state: 'impaired',
  });
  await page.bridge.emit('probe-batch', [
    { type: 'ping', target: '127.0.0.1', ts: new Date(page.clock.now()).toISOString(), rtt_ms: 0.4 },
    { type: 'throughput_observed', target: '', ts: new Date(page.clock.now()).toISOString(), dl_mbps: 3, ul_mbps: 1 },
  ]);
  await capEvent(page, { event: 'note', ts: new Date(page.clock.now()).toISOString(), text: 'boarding' });
  await capEvent(page, { event: 'note', ts: new Date(page.clock.now()).toISOString(), text: 'venue=airport' });
  await capEvent(page, { event: 'error', message: 'probe hiccup', fatal: false });
  await page.tick(3000);
  await capEvent(page, { event: 'capture_auto_stop', reason: 'no_connectivity', elapsed_sec: 3700 });
  await capEvent(page, { event: 'error', message: 'capture tool crashed', fatal: true });
  await page.tick(100);
}

async function recordPage(answers = {}) {
  const page = await capturePage({ answers: {
    run_bootstrap: null, upload_consent_state: { auto_upload: true, unanswered: false },
    list_captures: [REOPENED], read_capture: OLD_CSV, ...answers,
  } });
  await page.tick(5000);
  return page;
}

test.describe('the record of the capture on screen', () => {
  test('a start and a reopen after a capture that set every field each begin from the fresh record', async () => {
    const page = await recordPage();
    const fresh = recordOf(page, 'newCaptureState()');
    const fields = Object.keys(fresh);
    // Every field set to a value no entry would give it.
    page.eval(`for (const k of Object.keys(capture)) capture[k] = { left: 'by the last capture' }`);
    assert.notDeepEqual(recordOf(page, 'capture'), fresh);

    let seenAtStart = null;
    page.bridge.answer('start_capture', () => { seenAtStart = recordOf(page, 'capture'); return null; });
    await startRunning(page, { location: 'Gate 7' });
    assert.deepEqual(seenAtStart, { ...fresh, resultsLocation: 'Gate 7' }, 'a live start');

    await page.bridge.emit('capture-ended', { stderr: [], error: null });
    page.eval(`for (const k of Object.keys(capture)) capture[k] = { left: 'by the last capture' }`);
    let seenAtRead = null;
    page.bridge.answer('read_capture', () => { seenAtRead = recordOf(page, 'capture'); return HEADER + '\n'; });
    page.bridge.answer('list_captures', []);
    await reopen(page, 'gone.csv');
    assert.equal(seenAtRead.captureInfo.left, 'by the last capture', 'the read itself changes nothing');
    assert.deepEqual(recordOf(page, 'capture'), fresh, 'a reopen of a file without rows or listing entry');
    assert.deepEqual(Object.keys(recordOf(page, 'capture')), fields);
    page.close();
  });
});

test.describe('the running screen at a start', () => {
  test('every tile, badge, line, chip, strip and warning begins empty and stays so without events', async () => {
    const page = await recordPage();
    await liveCaptureWithStopAndError(page);
    assert.equal(page.g.currentScreen, 'results');
    page.g.showScreen('setup');
    await startRunning(page, { location: 'Gate 8' });
    await page.tick(5000);

    const values = Array.from(page.document.querySelectorAll('#screen-running .stat-value'));
    assert.ok(values.length >= 11);
    for (const el of values) {
      assert.equal(el.textContent, '---', el.id);
      assert.equal(el.style.color, '', el.id);
    }
    for (const id of ['card-netflix', 'card-youtube', 'card-shorts', 'card-dl-observed', 'card-ul-observed', 'link-state']) {
      assert.equal(page.$(id).hidden, true, id);
    }
    const cases = [
      ['ago-dl', ''], ['ago-ul', ''], ['ago-dns', ''], ['warnings', ''], ['note-chips-log', ''], ['honeycomb-label', ''],
      ['progress-elapsed', '0:00'], ['status-text', 'Starting capture...'],
    ];
    for (const [id, want] of cases) assert.equal(text(page, id).trim(), want, id);
    assert.equal(page.document.querySelector('#activity-line .activity-text').textContent, '', 'no probe came');
    assert.equal(page.document.querySelectorAll('#note-chips .note-chip-lit').length, 0, 'no place declared');
    page.close();
  });
});

test.describe('the results of a reopen', () => {
  test('show neither the stop reason nor the error box of the live capture before', async () => {
    const page = await recordPage();
    await liveCaptureWithStopAndError(page);
    assert.equal(text(page, 'results-stop-reason'), 'Auto-stopped — no connectivity for over an hour');
    assert.equal(page.$('results-error').hidden, false);
    assert.equal(text(page, 'results-error'), 'capture tool crashed');

    await page.g.loadHistory();
    await reopen(page, 'old.csv');
    assert.equal(page.g.currentScreen, 'results');
    assert.equal(page.$('results-stop-reason').hidden, true);
    assert.equal(page.$('results-error').hidden, true);
    assert.equal(text(page, 'results-error'), '');
    page.close();
  });

  test('the upload line speaks of the capture on screen only', async () => {
    const upload = (page, data) => page.bridge.emit('upload-event', data);
    const sweep = async (page, events) => {
      await upload(page, { event: 'upload_start', total: events.length });
      for (const e of events) await upload(page, e);
      await upload(page, { event: 'upload_summary' });
    };
    const cases = [
      // [name, listing upload state, sweep events, line on the reopened capture]
      ['never uploaded, after a sweep that sent another capture', 'not_uploaded',
        [{ event: 'upload_complete', capture_id: 'ag-live1' }], ''],
      ['uploaded, says so from its listing', 'uploaded', [], 'Uploaded — ready to share'],
      ['another capture\'s failure is not its own', 'not_uploaded',
        [{ event: 'upload_error', capture_id: 'ag-other', file: 'o.csv', message: 'HTTP 503' }], ''],
      ['its own failure', 'not_uploaded',
        [{ event: 'upload_error', capture_id: 'ag-old1', file: 'old.csv', message: 'HTTP 503' }], '1 failed · old.csv: HTTP 503'],
    ];
    for (const [name, state, events, line] of cases) {
      const page = await recordPage({ list_captures: [{ ...REOPENED, upload_state: state }] });
      await page.g.loadHistory();
      await reopen(page, 'old.csv');
      await sweep(page, events);
      page.g.renderUploadStatus();
      assert.equal(text(page, 'upload-status'), line, name);
      page.close();
    }

    // A short live capture whose sweep also sent two captures left from before.
    const page = await recordPage();
    await startRunning(page);
    await capEvent(page, { event: 'info', capture_id: 'ag-live1' });
    await page.bridge.emit('capture-ended', { stderr: [], error: null });
    await sweep(page, ['ag-left1', 'ag-left2', 'ag-live1'].map((id) => ({ event: 'upload_complete', capture_id: id })));
    assert.equal(page.g.currentScreen, 'results');
    assert.equal(text(page, 'upload-status'), 'Uploaded — ready to share');
    page.close();
  });
});

test.describe('Load Results while a reopen reads', () => {
  test('the button is disabled and says so, a second click reads nothing, and it comes back after', async () => {
    for (const outcome of ['read', 'refused']) {
      let release;
      const page = await recordPage({
        read_capture: () => new Promise((resolve, reject) => {
          release = () => (outcome === 'read' ? resolve(OLD_CSV) : reject('unreadable'));
        }),
      });
      page.g.showScreen('history');
      await page.g.loadHistory();
      page.g.selectHistoryRow('old.csv');
      const btn = page.$('history-load-btn');
      assert.equal([btn.disabled, btn.textContent].join('|'), 'false|Load Results');
      page.click(btn);
      await page.flush();
      assert.equal([btn.disabled, btn.textContent].join('|'), 'true|Loading results…', outcome);
      page.g.loadCaptureFromHistory('old.csv');
      page.key('Enter');
      await page.flush();
      assert.equal(page.bridge.callsOf('read_capture').length, 1, outcome);
      release();
      for (let i = 0; i < 20; i++) await page.tick(10);
      assert.equal(page.g.currentScreen, outcome === 'read' ? 'results' : 'history');
      assert.equal([btn.disabled, btn.textContent].join('|'), 'false|Load Results', outcome);
      assert.equal(page.alerts.length, outcome === 'read' ? 0 : 1);
      page.close();
    }
  });
});
