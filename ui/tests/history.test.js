'use strict';
// Local logs: the table of captures, its filter, sort, selection and delete modal, and reopening a
// capture from its CSV into the results state.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { execFileSync } = require('child_process');
const { loadPage } = require('./harness');

const plain = (v) => JSON.parse(JSON.stringify(v));
const HEADER = 'timestamp_utc,measurement_type,target,rtt_ms,loss_bool,dns_ms,http_status,throughput_mbps,bytes,hop_count,notes';

function summary(file, extra = {}) {
  return { file, path: '/c/' + file, location: '', network: '', date: '', duration_min: null, size_bytes: 1,
    upload_state: 'not_uploaded', ...extra };
}

const ROWS = [
  summary('a.csv', { date: '2024-01-31T14:25:01Z', location: 'Gate 7', network: 'SFO Free', duration_min: 30.4,
    rtt_p50: 12.6, loss_pct: 1.25, dl_p50: 5, dl_sustained_mbps: 50, ul_p50: 3.4 }),
  summary('b.csv', { date: '2024-01-15', location: 'Lounge <b>', network: 'Hotel', duration_min: 5,
    rtt_p50: 80, loss_pct: 0, dl_p50: 20, ul_p50: 10 }),
  summary('c.csv', { date: '2023-12-01', location: 'Café', network: '2024-01 promo', rtt_p50: 40, dl_p50: 30 }),
  summary('d.csv', { date: '' }),
];

async function historyPage(answers = {}) {
  const page = await loadPage({ start: false, answers: { run_bootstrap: null, list_captures: ROWS, ...answers } });
  await page.start();
  page.g.showScreen('history');
  await page.flush();
  return page;
}

function shownFiles(page) {
  return Array.from(page.document.querySelectorAll('#history-tbody tr')).map((tr) => tr.dataset.file);
}

function cells(page, file) {
  const tr = page.document.querySelector('#history-tbody tr[data-file="' + file + '"]');
  return Array.from(tr.children).map((td) => td.textContent);
}

// Reopening reads in slices that yield through timers, so the fake clock has to run.
async function reopen(page, file) {
  const done = page.g.loadCaptureFromHistory(file);
  for (let i = 0; i < 20; i++) await page.tick(10);
  await done;
}

function header(page, col) {
  return page.document.querySelector('#history-table th[data-col="' + col + '"]');
}

test.describe('the table', () => {
  test('rows are drawn newest first with formatted cells, and text from files stays text', async () => {
    const page = await historyPage({
      list_captures: [...ROWS, summary('x.csv', { location: '<img src=x onerror="window.__owned=1">',
        network: '<script>', date: '<b>2024</b>' })],
    });
    assert.deepEqual(shownFiles(page), ['x.csv', 'a.csv', 'b.csv', 'c.csv', 'd.csv']);
    const a = cells(page, 'a.csv');
    assert.equal(a[0], page.g.formatCaptureDate('2024-01-31T14:25:01Z'));
    assert.deepEqual(a.slice(1), ['30m', 'Gate 7', 'SFO Free', '13ms', '1.3%', '50', '3']);
    assert.deepEqual(cells(page, 'd.csv'), ['---', '---', '', '', '', '', '', '']);
    assert.deepEqual(cells(page, 'x.csv').slice(0, 4), ['<b>2024</b>', '---', '<img src=x onerror="window.__owned=1">', '<script>']);
    assert.equal(page.document.querySelector('#history-tbody img, #history-tbody script, #history-tbody b'), null);
    assert.equal(page.$('history-count').textContent, '5 captures');
    assert.equal(page.$('history-empty').hidden, true);
    assert.equal(page.$('history-load-btn').disabled, true);
  });

  test('a capture under a minute reads <1m, never 0m', async () => {
    // [duration_min, Duration cell]
    const cases = [[7 / 60, '<1m'], [0, '<1m'], [0.99, '<1m'], [1, '1m'], [1.6, '2m'], [125, '125m']];
    const page = await historyPage({ list_captures: cases.map(([min], i) => summary(i + '.csv', { duration_min: min })) });
    for (const [i, [min, shown]] of cases.entries()) assert.equal(cells(page, i + '.csv')[1], shown, String(min));
    page.close();
  });

  test('the count reads singular for one capture', async () => {
    const cases = [[[], '0 captures', '0 of 0 captures'], [ROWS.slice(0, 1), '1 capture', '0 of 1 capture'],
      [ROWS.slice(0, 2), '2 captures', '0 of 2 captures']];
    for (const [rows, all, filtered] of cases) {
      const page = await historyPage({ list_captures: rows });
      assert.equal(page.$('history-count').textContent, all);
      const input = page.$('history-search-input');
      input.value = 'nowhere';
      input.dispatchEvent(new page.window.Event('input'));
      assert.equal(page.$('history-count').textContent, filtered);
      page.close();
    }
  });

  test('the filter matches date, location or network without case and counts what it shows', async () => {
    const page = await historyPage();
    const input = page.$('history-search-input');
    input.value = '2024-01';
    input.dispatchEvent(new page.window.Event('input'));
    assert.deepEqual(shownFiles(page), ['a.csv', 'b.csv', 'c.csv']);
    assert.equal(page.$('history-count').textContent, '3 of 4 captures');
    input.value = 'LOUNGE';
    input.dispatchEvent(new page.window.Event('input'));
    assert.deepEqual(shownFiles(page), ['b.csv']);
    input.value = 'nowhere';
    input.dispatchEvent(new page.window.Event('input'));
    assert.equal(page.$('history-empty').hidden, false);
    assert.equal(page.$('history-table-wrap').hidden, true);
    assert.equal(page.$('history-count').textContent, '0 of 4 captures');
    // Coming back clears the filter but keeps the sort.
    page.click(header(page, 'rtt_p50'));
    page.g.showScreen('history');
    await page.flush();
    assert.equal(input.value, '');
    assert.deepEqual(shownFiles(page), ['d.csv', 'a.csv', 'c.csv', 'b.csv']);
  });

  const sorts = [
    // [clicks on headers, expected order, class of the last clicked header]
    [['rtt_p50'], ['d.csv', 'a.csv', 'c.csv', 'b.csv'], 'sorted-asc'],
    [['rtt_p50', 'rtt_p50'], ['b.csv', 'c.csv', 'a.csv', 'd.csv'], 'sorted-desc'],
    [['dl_p50'], ['d.csv', 'b.csv', 'c.csv', 'a.csv'], 'sorted-asc'],
    [['duration'], ['c.csv', 'd.csv', 'b.csv', 'a.csv'], 'sorted-asc'],
    [['loss_pct'], ['b.csv', 'c.csv', 'd.csv', 'a.csv'], 'sorted-asc'],
    [['ul_p50'], ['c.csv', 'd.csv', 'a.csv', 'b.csv'], 'sorted-asc'],
    [['location'], ['d.csv', 'c.csv', 'a.csv', 'b.csv'], 'sorted-asc'],
    [['network'], ['d.csv', 'c.csv', 'b.csv', 'a.csv'], 'sorted-asc'],
    [['location', 'date'], ['a.csv', 'b.csv', 'c.csv', 'd.csv'], 'sorted-desc'],
    [['date'], ['d.csv', 'c.csv', 'b.csv', 'a.csv'], 'sorted-asc'],
  ];
  for (const [clicks, order, cls] of sorts) {
    test(`sorting by ${clicks.join(' then ')}`, async () => {
      const page = await historyPage();
      for (const col of clicks) page.click(header(page, col));
      assert.deepEqual(shownFiles(page), order);
      const last = header(page, clicks[clicks.length - 1]);
      assert.equal(last.className.includes(cls), true, last.className);
      assert.equal(page.document.querySelectorAll('#history-table th.sorted-asc, #history-table th.sorted-desc').length, 1);
    });
  }

  test('a listing failure shows its text in the empty box', async () => {
    const page = await historyPage({ list_captures: () => { throw 'Failed to read captures dir: Permission denied (os error 13)'; } });
    assert.equal(page.$('history-empty').hidden, false);
    assert.equal(page.document.querySelector('#history-empty p').textContent,
      'Error: Failed to read captures dir: Permission denied (os error 13)');
  });
});

test.describe('selection, keys and the delete modal', () => {
  test('arrows move the highlight, Enter loads it, but not from the filter field', async () => {
    const page = await historyPage({ read_capture: HEADER + '\n' });
    page.key('ArrowUp', page.document.body);
    assert.equal(page.g.historySelectedFile, 'd.csv');
    page.key('ArrowDown', page.document.body);
    assert.equal(page.g.historySelectedFile, 'd.csv', 'clamped at the last row');
    page.key('ArrowUp', page.document.body);
    assert.equal(page.g.historySelectedFile, 'c.csv');
    assert.equal(page.$('history-load-btn').disabled, false);
    assert.deepEqual(Array.from(page.document.querySelectorAll('#history-tbody tr.selected')).map((t) => t.dataset.file), ['c.csv']);
    page.$('history-search-input').focus();
    page.key('Enter');
    await page.flush();
    assert.equal(page.bridge.callsOf('read_capture').length, 0);
    page.$('history-search-input').blur();
    page.key('Enter', page.document.body);
    await page.tick(10);
    assert.deepEqual(plain(page.bridge.callsOf('read_capture')[0].args), { file: 'c.csv' });
    assert.equal(page.g.currentScreen, 'results');
  });

  test('a row picked from the last listing while the next one loads stays picked; a new opening starts without one', async () => {
    const page = await historyPage({ read_capture: HEADER + '\n' });
    let arrive;
    page.bridge.answer('list_captures', () => new Promise((resolve) => { arrive = resolve; }));
    page.g.showScreen('setup');
    page.g.selectHistoryRow('b.csv');
    page.g.showScreen('history');
    assert.equal(page.g.historySelectedFile, null, 'a new opening');
    page.g.selectHistoryRow('b.csv');
    arrive(ROWS.slice(1));
    await page.flush();
    assert.equal(page.g.historySelectedFile, 'b.csv');
    assert.equal(page.$('history-load-btn').disabled, false);
    page.$('history-load-btn').click();
    await page.tick(10);
    assert.deepEqual(plain(page.bridge.callsOf('read_capture')[0].args), { file: 'b.csv' });

    page.g.showScreen('history');
    page.g.selectHistoryRow('a.csv');
    arrive(ROWS.slice(1));
    await page.flush();
    assert.equal(page.g.historySelectedFile, null, 'no longer listed');
    assert.equal(page.$('history-load-btn').disabled, true);
  });

  test('right-click asks, Escape closes only the modal, Enter confirms the deletion', async () => {
    const page = await historyPage();
    const row = page.document.querySelector('#history-tbody tr[data-file="b.csv"]');
    row.dispatchEvent(new page.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    assert.equal(page.$('delete-modal').hidden, false);
    assert.equal(page.$('delete-modal-message').textContent,
      'This will permanently delete the capture CSV and associated files. This cannot be undone.');
    page.key('Escape', page.document.body);
    assert.equal(page.$('delete-modal').hidden, true);
    assert.equal(page.g.currentScreen, 'history');
    assert.equal(page.g.pendingDeleteFile, null);

    row.dispatchEvent(new page.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    page.key('Enter', page.document.body);
    await page.flush();
    assert.deepEqual(plain(page.bridge.callsOf('delete_capture')[0].args), { file: 'b.csv' });
    assert.deepEqual(shownFiles(page), ['a.csv', 'c.csv', 'd.csv']);
    assert.equal(page.g.historySelectedFile, null);
    assert.equal(page.$('history-count').textContent, '3 captures');
    page.key('Escape', page.document.body);
    assert.equal(page.g.currentScreen, 'setup');
  });

  test('a refused deletion keeps the row and says why', async () => {
    const page = await historyPage({ delete_capture: () => { throw 'Access denied'; } });
    page.g.confirmDeleteCapture('a.csv');
    page.click('delete-modal-confirm');
    await page.flush();
    assert.deepEqual(page.alerts, ['Failed to delete: Access denied']);
    assert.equal(shownFiles(page).includes('a.csv'), true);
  });
});

// A CSV written by the capture tool's own writer.
function toolCsv(rows) {
  const script = [
    'import json, sys, tempfile, os',
    'from airgauge.output import CaptureCsv',
    'with tempfile.TemporaryDirectory() as folder:',
    '    path = os.path.join(folder, "c.csv")',
    '    c = CaptureCsv(path)',
    '    for r in json.loads(sys.argv[1]): c.row(**r)',
    '    c.close()',
    '    sys.stdout.write(open(path, encoding="utf-8").read())',
  ].join('\n');
  return execFileSync('python3', ['-c', script, JSON.stringify(rows)], {
    env: { ...process.env, PYTHONPATH: path.resolve(__dirname, '..', '..', 'analysis') }, encoding: 'utf8',
  });
}

test.describe('reopening a capture', () => {
  const T0 = '2024-01-31T14:25:01.000Z';
  const hops = [{ hop: 1, ip: '10.0.0.1', rtt_ms: 1.5, name: 'gw "home"' }, { hop: 2, ip: null }];
  const csv = toolCsv([
    { ts: T0, kind: 'session_start', notes: 'capture_id=ag-abc123 gateway=192.168.1.1 ssid_name=x' },
    { ts: '2024-01-31T14:25:02.000Z', kind: 'ping', target: '1.1.1.1', rtt_ms: 12.5, loss: false },
    { ts: '2024-01-31T14:25:03.000Z', kind: 'ping', target: '1.1.1.1', loss: true },
    { ts: '2024-01-31T14:25:03.500Z', kind: 'dns', target: 'example.com', dns_ms: 20 },
    { ts: '2024-01-31T14:25:04.000Z', kind: 'throughput_down', mbps: 48.5, notes: 'test_num=3 source=main' },
    { ts: '2024-01-31T14:25:05.000Z', kind: 'throughput_down', mbps: 99, notes: 'source=calibration' },
    { ts: '2024-01-31T14:25:05.500Z', kind: 'throughput_up', mbps: 7.25, notes: 'a, b' },
    { ts: '2024-01-31T14:25:06.000Z', kind: 'wifi', rtt_ms: -61 },
    { ts: '2024-01-31T14:25:07.000Z', kind: 'traceroute', target: '1.1.1.1', hop_count: 2, notes: JSON.stringify(hops) },
    { ts: '2024-01-31T14:25:08.000Z', kind: 'throughput_observed', mbps: 1, notes: 'dl=3.5 ul=0.25' },
    { ts: '2024-01-31T14:26:00.000Z', kind: 'system_sleep',
      notes: 'decision=resume sleep_start=2024-01-31T14:26:00.000Z wake=2024-01-31T14:26:30.000Z' },
    { ts: '2024-01-31T14:35:01.000Z', kind: 'session_end', notes: 'duration=600' },
  ]);

  test('the results state comes back from a CSV the capture tool wrote, traceroute hops included', async () => {
    assert.match(csv, /,"\[\{""hop"":1,/, 'the tool quotes its JSON notes and doubles their quotes');
    const page = await historyPage({ read_capture: csv });
    const files = [summary('wifi_capture_20240131T142501Z.csv',
      { network: 'SFO Free', location: 'Gate 7', duration_min: 10, upload_state: 'opted_out' })];
    page.set('historyData', files);
    await reopen(page, 'wifi_capture_20240131T142501Z.csv');
    assert.deepEqual(page.alerts, []);
    assert.equal(page.g.currentScreen, 'results');
    const g = page.g;
    assert.deepEqual(plain(g.capture.tracerouteResults), [{ target: '1.1.1.1', hopCount: 2, hops, ts: '2024-01-31T14:25:07.000Z' }]);
    assert.deepEqual(plain(g.capture.probeData.ping.rtts), [12.5]);
    assert.deepEqual(plain(g.capture.probeData.ping.loss_times_ms), [Date.parse('2024-01-31T14:25:03.000Z')]);
    assert.deepEqual(plain(g.capture.probeData.dns.rtts), [20]);
    assert.deepEqual(plain(g.capture.throughputResults), [
      { direction: 'download', mbps: 48.5, testNum: 3, ts: '2024-01-31T14:25:04.000Z' },
      { direction: 'upload', mbps: 7.25, testNum: 2, ts: '2024-01-31T14:25:05.500Z' },
    ]);
    assert.deepEqual(plain(g.capture.rssiHistory), [{ ts: '2024-01-31T14:25:06.000Z', rssi: -61 }]);
    assert.deepEqual(plain(g.capture.observedThroughput), [{ ts: '2024-01-31T14:25:08.000Z', dlMbps: 3.5, ulMbps: 0.25 }]);
    assert.deepEqual(plain(g.capture.lastStatus), { throughput_down_mbps: 48.5, throughput_up_mbps: 7.25, rssi: -61 });
    assert.deepEqual(plain(g.capture.captureInfo), { capture_id: 'ag-abc123', ssid: 'SFO Free', gateway: '192.168.1.1' });
    assert.deepEqual(plain(g.capture.captureComplete), {
      csv_file: '/c/wifi_capture_20240131T142501Z.csv', duration_sec: 600, samples: 3, paused_sec: 30,
    });
    assert.equal(g.capture.resultsNetwork, 'SFO Free');
    assert.equal(g.capture.resultsLocation, 'Gate 7');
  });

  test('capture id from the file name when the CSV has none; gateway only from session_start', async () => {
    const page = await loadPage();
    const g = page.g;
    const noId = HEADER + '\n' + T0 + ',ping,t,1,0,,,,,,gateway=10.0.0.1\n';
    assert.equal(g.captureIdFromCSV(noId, 'wifi_capture_20240131T142501Z.csv'), 'ag-s84qpp');
    assert.equal(g.captureIdFromCSV(noId, 'my_test.csv'), null);
    assert.equal(g.captureIdFromFilenameEpoch('wifi_capture_20241341T142501Z.csv'), null);
    assert.equal(g.captureIdFromFilenameEpoch('old_wifi_capture_19700101T000000Z.csv'), null);
    assert.equal(g.gatewayFromCSV(noId), null);
    assert.equal(g.gatewayFromCSV(HEADER + '\n' + T0 + ',session_start,,,,,,,,,"a,gateway=fe80::1,b"\n'), 'fe80::1');
    assert.equal(g.gatewayFromCSV(HEADER + '\n' + T0 + ',session_start,,,,,,,,,xgateway=1.2.3.4\n'), null);
  });

  test('page-only reading rules: quoted commas, True as a loss, older throughput rows', async () => {
    const page = await loadPage();
    const g = page.g;
    g.parseCaptureCSV([HEADER,
      T0 + ',ping,t,,True,,,,,,',
      T0 + ',throughput,,,,,,12,,,"upload, test_num=7"',
      T0 + ',throughput,,,,,,30,,,error: refused',
      ' , ping,t,5,0,,,,,,',
      T0 + ',traceroute,t,,,,,,,0,not json',
      ''].join('\r\n'));
    assert.equal(g.capture.probeData.ping.loss_times.length, 1);
    assert.deepEqual(plain(g.capture.throughputResults), [{ direction: 'upload', mbps: 12, testNum: 7, ts: T0 }]);
    assert.deepEqual(plain(g.capture.tracerouteResults), []);
  });

  test('a header-only CSV still opens the results with the summary\'s facts; a read failure does not', async () => {
    const page = await historyPage({ read_capture: HEADER + '\n' });
    await reopen(page, 'a.csv');
    assert.equal(page.g.currentScreen, 'results');
    assert.deepEqual(plain(page.g.capture.probeData), {});
    assert.equal(page.g.capture.captureComplete.duration_sec, 30.4 * 60);
    assert.equal(page.g.capture.captureInfo.capture_id, null);

    const failing = await historyPage({ read_capture: () => { throw 'File not found: No such file or directory (os error 2)'; } });
    await reopen(failing, 'a.csv');
    assert.deepEqual(failing.alerts, ['Failed to load capture: File not found: No such file or directory (os error 2)']);
    assert.equal(failing.g.currentScreen, 'history');
  });
});
