'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');
const { plain, capturePage } = require('./capture_helpers');

const DAY = 86400000;

function clickMode(page, mode) {
  page.click(page.document.querySelector('.duration-mode[data-mode="' + mode + '"]'));
}
function clickPill(page, label) {
  page.click(page.document.querySelector('#duration-pills [data-duration="' + label + '"]'));
}
function clickIntensity(page, value) {
  page.click(page.document.querySelector('#intensity-picker [data-intensity="' + value + '"]'));
}
function startConfig(page) {
  const calls = page.bridge.callsOf('start_capture');
  return calls.length ? plain(calls[calls.length - 1].args.config) : null;
}

test.describe('start gate and the CaptureConfig', () => {
  test('a blank location sends nothing, shows the note and focuses the field; typing hides it', async () => {
    const page = await capturePage();
    page.$('input-location').value = '   ';
    page.click('start-btn');
    await page.tick(20);
    assert.equal(page.bridge.callsOf('start_capture').length, 0);
    assert.equal(page.$('location-required').hidden, false);
    assert.equal(page.$('location-required').textContent, 'Add a location to start');
    assert.equal(page.document.activeElement, page.$('input-location'));
    assert.equal(page.g.currentScreen, 'setup');
    page.$('input-location').value = 'H';
    page.$('input-location').dispatchEvent(new page.window.Event('input'));
    assert.equal(page.$('location-required').hidden, true);
    page.close();
  });

  const cases = [
    // [what the user picks, expected duration, profile, schedule]
    [{ pill: '5m', intensity: 'normal' }, '5m', null, null],
    [{ pill: '10m', intensity: 'heavy' }, '10m', null, null],
    [{ pill: '10m', intensity: 'light' }, '10m', null, null],
    [{ pill: '15m', intensity: 'heavy' }, '15m', null, 'intensive'],
    [{ pill: '30m', intensity: 'light' }, '30m', 'passive', null],
    [{ pill: '3h', intensity: 'normal' }, '3h', null, null],
    [{ pill: '5m', intensity: 'light', continuous: true }, null, 'passive', null],
    [{ pill: '10m', intensity: 'heavy', continuous: true }, null, null, 'intensive'],
  ];
  for (const [pick, duration, profile, schedule] of cases) {
    test(`${pick.continuous ? 'continuous' : pick.pill} with ${pick.intensity} sends duration ${duration}, profile ${profile}, schedule ${schedule}`, async () => {
      const page = await capturePage();
      // The pick is made on a long pill first, so it survives the switch to a shorter one.
      clickPill(page, '1h');
      clickIntensity(page, pick.intensity);
      clickPill(page, pick.pill);
      if (pick.continuous) clickMode(page, 'continuous');
      page.$('input-location').value = '  Hilton SFO  ';
      page.click('start-btn');
      await page.tick(20);
      assert.deepEqual(startConfig(page), {
        location: 'Hilton SFO', network: null, duration, privacy: 'include', profile, schedule,
      });
      assert.equal(page.$('input-location').value, 'Hilton SFO');
      page.close();
    });
  }

  test('a stored privacy "hash" is sent as omit', async () => {
    const page = await capturePage({ storage: { uploadPrivacy: 'hash' } });
    page.$('input-location').value = 'Cafe';
    page.click('start-btn');
    await page.tick(20);
    assert.equal(startConfig(page).privacy, 'omit');
    page.close();
  });

  test('below 15 minutes the picker is disabled, shows Normal and the reason; a long pill brings Heavy back', async () => {
    const page = await capturePage();
    clickPill(page, '30m');
    clickIntensity(page, 'heavy');
    clickPill(page, '10m');
    const buttons = [...page.document.querySelectorAll('#intensity-picker [data-intensity]')];
    assert.ok(buttons.every((b) => b.disabled));
    assert.ok(page.$('intensity-picker').classList.contains('disabled'));
    assert.deepEqual(buttons.filter((b) => b.classList.contains('active')).map((b) => b.dataset.intensity), ['normal']);
    assert.equal(page.$('intensity-hint').textContent, 'Applies to 15m and longer — shorter tests always run Normal.');
    assert.equal(page.$('duration-pills').hidden, false);
    clickMode(page, 'continuous');
    assert.equal(page.$('duration-pills').hidden, true);
    assert.equal(page.$('continuous-hint').hidden, false);
    assert.equal(page.$('intensity-hint').textContent, 'More speed tests for a closer look — uses about 2× the throughput data.');
    page.close();
  });

  test('a refused start alerts and stays on setup, with the location already in the history', async () => {
    const page = await capturePage({ answers: { start_capture: () => { throw 'Capture already running'; } } });
    page.$('input-location').value = 'Gate B12';
    page.click('start-btn');
    await page.tick(20);
    assert.deepEqual(page.alerts, ['Failed to start: Capture already running']);
    assert.equal(page.g.currentScreen, 'setup');
    assert.deepEqual(JSON.parse(page.window.localStorage.getItem('pastLocations')), ['Gate B12']);
    page.close();
  });
});

test.describe('last-test row', () => {
  let page;
  test.before(async () => { page = await loadPage({ start: false, plotly: false }); });
  test.after(() => page.close());
  const now = Date.UTC(2025, 5, 15, 12, 0, 0);
  const end = now - 2 * 3600000;

  test('figures, speeds and the compact line', () => {
    const at = { saved_at_ms: end };
    const cases = [
      [{ ...at, dl_p50: 42, ul_p50: 8, rtt_p50: 690 }, '2h ago · 42↓ / 8↑ Mbps · 690 ms', '2h ago · 42↓ / 8↑ Mbps'],
      [{ ...at, dl_p50: 9.94 }, '2h ago · 10↓ Mbps', '2h ago · 10↓ Mbps'],
      [{ ...at, dl_p50: 0.64 }, '2h ago · 0.6↓ Mbps', '2h ago · 0.6↓ Mbps'],
      [{ ...at, dl_sustained_mbps: 0, dl_p50: 30, ul_p50: 2 }, '2h ago · 2↑ Mbps', '2h ago · 2↑ Mbps'],
      [{ ...at, dl_sustained_mbps: null, dl_p50: 30 }, '2h ago · 30↓ Mbps', '2h ago · 30↓ Mbps'],
      [{ ...at, rtt_p50: 4.2 }, '2h ago · 4.2 ms', '2h ago · 4.2 ms'],
    ];
    for (const [summary, full, compact] of cases) {
      assert.deepEqual(plain(page.g.lastTestLine(summary, now)), { full, compact }, JSON.stringify(summary));
    }
    assert.equal(page.g.lastTestLine({ date: 'not a date' }, now), null);
  });

  test('ages', () => {
    const age = (sec) => page.g.lastTestAge(now - sec * 1000, now);
    assert.equal(age(59), 'just now');
    assert.equal(age(60), '1m ago');
    assert.equal(age(23 * 3600 + 59 * 60), '23h ago');
    assert.equal(age(-500), 'just now');
    const d = new Date(now - DAY);
    assert.equal(age(24 * 3600), ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'][d.getMonth()] + ' ' + d.getDate());
    assert.match(page.g.lastTestAge(Date.UTC(2023, 9, 27, 12), now), /^Oct 2\d, 2023$/);
  });

  test('end times and the newest capture', () => {
    const g = page.g;
    const tDate = '2025-06-15T08:00:00';
    assert.equal(g.captureEndedAtMs({ date: tDate, duration_min: 30, saved_at_ms: 5 }), Date.parse(tDate) + 30 * 60000);
    assert.equal(g.captureEndedAtMs({ date: tDate, saved_at_ms: 777 }), 777);
    assert.equal(g.captureEndedAtMs({ date: '2025-06-14' }), new Date(2025, 5, 14).getTime());
    assert.equal(g.captureEndedAtMs({ date: tDate }), Date.parse(tDate));
    assert.equal(g.captureEndedAtMs({ date: 'junk' }), null);
    const list = [{ id: 'a', saved_at_ms: 100 }, { id: 'b', saved_at_ms: 300 }, { id: 'c' }, { id: 'd', saved_at_ms: 300 }];
    assert.equal(g.newestCapture(list).id, 'b');
    assert.equal(g.newestCapture([]), null);
  });

  test('the row shows the newest capture and hides when list_captures fails', async () => {
    const p = await capturePage({ answers: { list_captures: [{ saved_at_ms: Date.UTC(2025, 0, 15, 11, 0), dl_p50: 12, location: 'Hotel' }] } });
    assert.equal(p.$('last-test-row').hidden, false);
    assert.equal(p.$('last-test-text').textContent, '1h ago · 12↓ Mbps');
    p.bridge.answer('list_captures', () => { throw 'boom'; });
    p.g.showScreen('setup');
    await p.tick(10);
    assert.equal(p.$('last-test-row').hidden, true);
    p.close();
  });
});

test.describe('location prefill', () => {
  const T = Date.UTC(2025, 0, 15, 12, 0, 0);
  for (const [ageMs, expected] of [[60 * 60000, 'Hilton SFO'], [60 * 60000 + 1, '']]) {
    test(`a capture completed ${ageMs} ms ago ${expected ? 'is' : 'is not'} carried over`, async () => {
      const page = await capturePage({ storage: { lastLocation: 'Hilton SFO', lastCaptureCompletedAt: String(T - ageMs), lastNetwork: 'x' } });
      assert.equal(page.$('input-location').value, expected);
      assert.equal(page.$('prefill-hint').hidden, !expected);
      const storage = page.window.localStorage;
      assert.equal(storage.getItem('lastNetwork'), null);
      assert.equal(storage.getItem('lastLocation'), expected ? 'Hilton SFO' : null);
      assert.equal(storage.getItem('lastCaptureCompletedAt'), expected ? String(T - ageMs) : null);
      page.close();
    });
  }

  test('the complete event records the started location; the clear button keeps New Test from bringing it back', async () => {
    const page = await capturePage();
    page.$('input-location').value = ' Lounge 4 ';
    page.click('start-btn');
    await page.tick(20);
    page.$('input-location').value = 'edited later';
    await page.bridge.emit('capture-event', { event: 'complete', samples: 5, duration_sec: 60 });
    assert.equal(page.window.localStorage.getItem('lastLocation'), 'Lounge 4');
    page.g.newCapture();
    assert.equal(page.$('input-location').value, 'Lounge 4');
    assert.equal(page.$('prefill-hint').hidden, false);
    page.click(page.document.querySelector('.input-clear'));
    assert.equal(page.$('input-location').value, '');
    assert.equal(page.$('prefill-hint').hidden, true);
    page.g.newCapture();
    assert.equal(page.$('input-location').value, '');
    page.close();
  });
});

test.describe('location history and suggestions', () => {
  test('savePastEntry moves an entry to the head and keeps 20', async () => {
    const page = await loadPage({ start: false, plotly: false });
    const list = Array.from({ length: 20 }, (_, i) => 'L' + i);
    page.window.localStorage.setItem('pastLocations', JSON.stringify(list));
    page.g.savePastEntry('pastLocations', 'L5');
    page.g.savePastEntry('pastLocations', 'New');
    const stored = JSON.parse(page.window.localStorage.getItem('pastLocations'));
    assert.equal(stored.length, 20);
    assert.deepEqual(stored.slice(0, 3), ['New', 'L5', 'L0']);
    assert.equal(stored.filter((e) => e === 'L5').length, 1);
    page.window.localStorage.setItem('pastLocations', '{not json');
    assert.deepEqual(plain(page.g.getPastEntries('pastLocations')), []);
    page.close();
  });

  test('the merge adds earlier captures at the tail and never pushes out the user\'s newest entries', async () => {
    const own = Array.from({ length: 18 }, (_, i) => 'Mine ' + i);
    const page = await capturePage({
      storage: { pastLocations: JSON.stringify(own) },
      answers: { list_captures: [{ location: 'mine 3' }, { location: 'Old A' }, { location: '' }, { location: 'Old B' }, { location: 'Old C' }] },
    });
    const stored = JSON.parse(page.window.localStorage.getItem('pastLocations'));
    assert.equal(stored.length, 20);
    assert.deepEqual(stored.slice(0, 18), own);
    assert.deepEqual(stored.slice(18), ['Old A', 'Old B']);
    page.close();
  });

  test('word-boundary prefix matching and order', async () => {
    const page = await loadPage({ start: false, plotly: false });
    const g = page.g;
    const m = (history, query, presets = []) => plain(g.mergeSuggestions(history, presets, query));
    assert.deepEqual(m(['Hilton SFO'], 'sf'), ['Hilton SFO']);
    assert.deepEqual(m(['Hilton SFO'], 'hil'), ['Hilton SFO']);
    assert.deepEqual(m(['Hilton SFO'], 'hilton s'), []);
    assert.deepEqual(m(['Gate A', 'gate a', 'Gate B'], 'gate'), ['Gate A', 'Gate B']);
    const hist = Array.from({ length: 9 }, (_, i) => 'Spot ' + i);
    assert.deepEqual(m(hist, 'spot', ['Spot Preset']), ['Spot 0', 'Spot 1', 'Spot 2', 'Spot 3', 'Spot 4', 'Spot Preset', 'Spot 5']);
    assert.equal(m(hist, 'spot').length, 7);
    page.close();
  });

  test('suggestions are plain text, never the field\'s own text, and a pick fills the field', async () => {
    const page = await capturePage({ storage: { pastLocations: JSON.stringify(['<b>Hilton</b> SFO', 'Hilton', 'Hyatt']) } });
    const field = page.$('input-location');
    field.value = 'Hilton';
    field.dispatchEvent(new page.window.Event('input'));
    const list = page.$('location-suggestions');
    assert.equal(list.hidden, false);
    const items = [...list.querySelectorAll('.autocomplete-item')];
    assert.deepEqual(items.map((i) => i.textContent), ['<b>Hilton</b> SFO']);
    assert.equal(list.querySelector('b'), null);
    items[0].dispatchEvent(new page.window.MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    assert.equal(field.value, '<b>Hilton</b> SFO');
    assert.equal(list.hidden, true);
    field.value = '';
    field.dispatchEvent(new page.window.Event('focus'));
    assert.equal(list.hidden, true);
    page.close();
  });
});

test('the footer network line shows an RSSI of 0 and is stored', async () => {
  const page = await loadPage({ start: false, plotly: false });
  page.g.updateSetupNetworkInfo({ gateway: '10.0.0.1', ssid: '', rssi: 0 });
  assert.equal(page.$('setup-network-info').textContent, 'GW: 10.0.0.1 · 0 dBm');
  assert.equal(page.window.localStorage.getItem('lastNetworkInfo'), 'GW: 10.0.0.1 · 0 dBm');
  page.g.updateSetupNetworkInfo({});
  assert.equal(page.$('setup-network-info').textContent, '');
  assert.equal(page.window.localStorage.getItem('lastNetworkInfo'), 'GW: 10.0.0.1 · 0 dBm');
  page.close();
});

test.describe('share state', () => {
  async function finishedCapture(id = 'cap-1') {
    const page = await capturePage();
    page.g.capture.captureInfo = { capture_id: id };
    page.g.markCaptureFinished(id);
    return page;
  }

  test('the just-ended capture is pending until its upload completes; a deferral clears at the next upload start', async () => {
    const page = await finishedCapture();
    const g = page.g;
    g.renderShareButton();
    assert.equal(page.$('share-btn').disabled, true);
    assert.equal(page.$('share-btn').title, 'Available once this test is uploaded');
    g.markLastFinishedUnshared('deferred');
    assert.equal(g.shareBlockReason('cap-1'), 'deferred');
    g.unsharedCaptures.delete('cap-1');
    assert.equal(g.shareBlockReason('cap-1'), 'pending');
    g.unsharedCaptures.set('cap-1', 'failed');
    g.uploadedCaptureIds.add('cap-1');
    g.markLastFinishedUnshared('notUploaded');
    assert.equal(g.shareBlockReason('cap-1'), null);
    g.renderShareButton();
    assert.equal(page.$('share-btn').disabled, false);
    assert.equal(page.$('share-btn').title, "Copy a link to this test's results page");
    page.close();
  });

  test('stored upload verdicts of reopened captures', async () => {
    const page = await finishedCapture('live');
    const g = page.g;
    const cases = [['a', 'unknown', null], ['b', 'too_large', 'tooLarge'], ['c', 'opted_out', 'noCredentials'],
      ['d', 'not_uploaded', 'notUploaded'], ['live', 'uploaded', 'pending']];
    for (const [id, state, reason] of cases) {
      g.applyLedgerUploadState(id, state);
      assert.equal(g.shareBlockReason(id), reason, id);
    }
    // The listing's "opted_out" is a sweep without credentials, with uploading on: the tooltip says so.
    g.capture.captureInfo = { capture_id: 'c' };
    g.renderShareButton();
    assert.equal(page.$('share-btn').title, "Upload skipped — no R2 credentials, so there's no results page to share");
    g.applyLedgerUploadState('b', 'uploaded');
    assert.equal(g.shareBlockReason('b'), null);
    g.uploadedCaptureIds.add('e');
    g.applyLedgerUploadState('e', 'not_uploaded');
    assert.equal(g.shareBlockReason('e'), null);
    page.close();
  });

  test('a second sweep is asked for once, only with uploading on and the capture still pending', async () => {
    const page = await finishedCapture();
    const g = page.g;
    assert.equal(g.shouldResweep('cap-1'), false); // uploading setting not known: off
    page.g.autoUploadEnabled = true;
    assert.equal(g.shouldResweep('other'), false);
    assert.equal(g.shouldResweep('cap-1'), true);
    assert.equal(g.shouldResweep('cap-1'), false);
    page.close();
  });

  for (const fail of [false, true]) {
    test(`Share ${fail ? 'reports a refused clipboard write' : 'shows Copied! after the link is written'}`, async () => {
      const page = await finishedCapture();
      page.g.uploadedCaptureIds.add('cap-1');
      page.g.renderShareButton();
      page.clipboard.fail = fail;
      page.click('share-btn');
      await page.tick(0);
      const label = page.$('share-btn').querySelector('.btn-label');
      assert.equal(label.textContent, fail ? 'Copy failed' : 'Copied!');
      assert.deepEqual(page.clipboard.texts, fail ? [] : ['https://airgauge.app/c/cap-1/']);
      await page.tick(2000);
      assert.equal(label.textContent, 'Share');
      page.close();
    });

    test(`the copy-link button ${fail ? 'reports a refused write' : 'confirms a written link'}`, async () => {
      const page = await capturePage();
      page.g.autoUploadEnabled = true;
      page.g.capture.captureInfo = { capture_id: 'run-7' };
      page.g.setCopyLinkActive(true);
      assert.equal(page.$('copy-link-btn').hidden, false);
      page.clipboard.fail = fail;
      page.click('copy-link-btn');
      await page.tick(0);
      assert.equal(page.$('copy-link-feedback').textContent, fail ? 'Copy failed' : 'Copied!');
      await page.tick(2000);
      assert.equal(page.$('copy-link-feedback').textContent, '');
      page.g.setCopyLinkActive(false);
      assert.equal(page.$('copy-link-btn').hidden, true);
      page.close();
    });
  }
});
