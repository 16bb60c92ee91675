'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');
const { plain, capturePage, startRunning, status, capEvent } = require('./capture_helpers');

const warning = (page) => page.$('stale-warning');

test.describe('stale-data timer', () => {
  test('nothing for 4 s, the count from 5 s, gone after a status', async () => {
    const page = await capturePage({ answers: { get_stderr: ['one', '', 'three', '   ', 'five'] } });
    await startRunning(page);
    await page.tick(4000);
    assert.equal(warning(page).hidden, true);
    await page.tick(1000);
    assert.equal(warning(page).hidden, false);
    assert.equal(warning(page).querySelector('.stale-msg').textContent, 'No data received for 5s');
    const block = warning(page).querySelector('.stale-stderr');
    assert.equal(block.textContent, 'three\nfive');
    assert.equal(block.hidden, false);
    await status(page, {});
    await page.tick(1000);
    assert.equal(warning(page).hidden, true);
    page.close();
  });

  test('from 20 s one "Stop and Diagnose" button, which stops and opens the diagnostics', async () => {
    const page = await capturePage({ answers: { get_stderr: () => { throw 'gone'; } } });
    await page.eval('var diagnosed = []; function enterDiagnostics(m) { diagnosed.push(m); showScreen("diagnostics"); }');
    await startRunning(page);
    await page.tick(19000);
    assert.equal(warning(page).querySelectorAll('button').length, 0);
    assert.equal(warning(page).querySelector('.stale-stderr').hidden, true, 'a failed read hides the block');
    await page.tick(1000);
    assert.equal(warning(page).querySelectorAll('button').length, 1);
    await page.tick(3000);
    const buttons = warning(page).querySelectorAll('button');
    assert.equal(buttons.length, 1);
    assert.equal(buttons[0].textContent, 'Stop and Diagnose');
    assert.equal(warning(page).querySelector('.stale-msg').textContent, 'No data received for 23s');
    page.click(buttons[0]);
    await page.tick(0);
    assert.equal(page.bridge.callsOf('stop_capture').length, 1);
    assert.deepEqual(plain(page.g.diagnosed), ['Capture stopped — no data received for 23s']);
    assert.equal(page.g.currentScreen, 'diagnostics');
    assert.equal(page.g.staleTimer, null);
    assert.equal(warning(page).hidden, true);

    // The next capture's warning starts over: no button before its own 20 s.
    await startRunning(page);
    await page.tick(5000);
    assert.equal(warning(page).querySelector('.stale-msg').textContent, 'No data received for 5s');
    assert.equal(warning(page).querySelectorAll('button').length, 0);
    page.close();
  });

  test('asleep the line reads "Paused — asleep" and no count or button appears; a pause during the read adds none', async () => {
    let release;
    const page = await capturePage({ answers: { get_stderr: () => new Promise((r) => { release = r; }) } });
    await startRunning(page);
    await page.tick(20000);
    await capEvent(page, { event: 'capture_paused' });
    release(['late line']);
    await page.tick(0);
    assert.equal(warning(page).querySelectorAll('button').length, 0);
    await page.tick(60000);
    assert.equal(warning(page).textContent, 'Paused — asleep');
    assert.equal(page.g.capture.noDataSeconds, 0);
    await capEvent(page, { event: 'system_sleep', decision: 'resume', paused_sec: 70 });
    assert.equal(page.g.capture.capturePaused, false);
    assert.equal(warning(page).hidden, true);
    assert.match(page.$('warnings').textContent, /Paused 1 min while asleep/);
    page.close();
  });

  test('the tick keeps the badges, the DNS age and the loss pulse current', async () => {
    const page = await capturePage();
    await startRunning(page);
    await status(page, { dns_ms: 20, icmp_loss_pct: 1.5 });
    await page.tick(5000);
    assert.equal(page.$('card-loss').classList.contains('breathing'), false);
    await page.tick(1000);
    assert.equal(page.$('card-loss').classList.contains('breathing'), true);
    await page.tick(25000);
    assert.equal(page.$('ago-dns').textContent, '1m ago');
    await status(page, { icmp_loss_pct: 2, link_state: 'down', down_s: 1 });
    await page.tick(1000);
    assert.equal(page.$('ago-dns').textContent, '');
    assert.equal(page.$('card-loss').classList.contains('breathing'), false);
    page.g.showScreen('results');
    assert.equal(page.g.staleTimer, null);
    page.close();
  });
});

test.describe('sleep rules', () => {
  let page;
  let g;
  test.before(async () => {
    page = await loadPage({ start: false, plotly: false });
    g = page.g;
  });
  test.after(() => page.close());

  test('paused minutes', () => {
    for (const [sec, min] of [[20, 1], [90, 2], [149, 2], [null, 1], [-5, 1], [3600, 60]]) {
      assert.equal(g.sleepPausedMinutes(sec), min, String(sec));
    }
  });

  test('outcomes of a system_sleep object', () => {
    const cases = [
      [{ decision: 'resume', paused_sec: null, gap_sec: 600 }, null, 'Paused 10 min while asleep'],
      [{ decision: 'resume', paused_sec: 90, gap_sec: 600 }, null, 'Paused 2 min while asleep'],
      [{ gap_sec: 125, action: 'stop' }, 'Stopped after 2 min sleep — network changed', null],
      [{ gap_sec: 125, action: 'continue' }, null, 'Resumed after 2 min sleep (same network)'],
      [{ decision: 'end_network', action: 'stop' }, 'Stopped after 0 min sleep — network changed', null],
      [{ decision: 'end_deadline', sleep_start: 'not a time' }, 'Ended when your PC went to sleep', null],
    ];
    for (const [obj, stop, warn] of cases) {
      assert.deepEqual(plain(g.sleepOutcome(obj)), { stopReason: stop, warning: warn }, JSON.stringify(obj));
    }
    assert.match(g.sleepEndedAt('2025-01-15T13:00:00.123456+00:00', 'UTC'), /^Ended when your PC went to sleep at 1:00\sPM$/);
  });

  test('measured duration', () => {
    assert.equal(g.displayDurationSec({ duration_sec: 3600, paused_sec: 4000 }), 0);
    assert.equal(g.displayDurationSec({ duration_sec: 3600, paused_sec: 0 }), 3600);
    assert.equal(g.displayDurationSec({ duration_sec: 3600, paused_sec: 600 }), 3000);
    assert.equal(g.displayDurationSec({ duration_sec: 3600 }), 3600);
    assert.equal(g.displayDurationSec(null), 0);
  });

  const ms = (hhmm) => Date.parse('2025-01-15T' + hhmm + ':00Z');
  const row = (notes, stamp) => ({ stampMs: stamp === undefined ? null : ms(stamp), notes });
  const resume = (from, to) => row(`decision=resume sleep_start=2025-01-15T${from}:00.000000+00:00 wake=2025-01-15T${to}:00Z`, to);

  test('paused time from sleep rows', () => {
    assert.equal(g.sleepPausedSec([resume('10:00', '10:20'), resume('10:10', '10:30')]), 1800);
    assert.equal(g.sleepPausedSec([resume('10:00', '10:20'), resume('10:10', '10:30'),
      row('decision=end_network sleep_start=2025-01-15T10:15:00Z')]), 900);
    assert.equal(g.sleepPausedSec([resume('10:20', '10:00')]), null, 'a wake before its start is ignored');
    assert.equal(g.sleepPausedSec([row('decision=end_deadline sleep_start=2025-01-15T10:00:00Z')]), null);
    const tricky = row('decision=resume sleep_start=2025-01-15T10:00:00Z wake=2025-01-15T10:05:00Z ssid_before=decision=end_network sleep_start=2025-01-15T09:00:00Z', '10:05');
    assert.equal(g.sleepPausedSec([tricky]), 300, 'a network name cannot pose as a key');
    const span = { start: ms('10:10'), end: ms('10:15') };
    assert.equal(g.sleepPausedSec([resume('10:00', '10:20')], span), 300);
    assert.equal(g.sleepPausedSec([resume('10:00', '10:05')], span), 0);
    const late = row('decision=resume sleep_start=2025-01-15T10:00:00Z wake=2025-01-15T10:01:00Z', '10:02');
    assert.equal(g.sleepPausedSec([late]), 120, 'a row written after the wake ends the pause');
  });

  test('paused time from a capture file', () => {
    const csv = [
      'timestamp_utc,measurement_type,target,notes',
      '2025-01-15T09:59:00Z,ping,1.1.1.1,',
      '"2025-01-15T10:20:00Z",system_sleep,,"decision=resume sleep_start=2025-01-15T10:00:00Z wake=2025-01-15T10:20:00Z ssid_before=a,b"',
      '2025-01-15T10:21:00Z,note,,"mentions system_sleep in passing"',
      '',
    ].join('\n');
    assert.equal(g.sleepPausedSecFromCSV(csv, 3600), 1200);
    assert.equal(g.sleepPausedSecFromCSV(csv, 600), 540, 'clipped to the capture span');
    assert.equal(g.sleepPausedSecFromCSV('a,b\n1,2', 60), null);
    assert.equal(g.sleepPausedSecFromCSV('', 60), null);
    assert.deepEqual(plain(g.parseCSVLine(' a ,"b,c",,"d""e"')), ['a', 'b,c', '', 'de']);
    assert.equal(g.sleepNoteValue('x=1 key= y', 'key'), '');
    assert.equal(g.sleepNoteValue('akey=1', 'key'), null);
    assert.equal(g.sleepMarkerMs('2025-01-15T10:00:00.123456Z'), Date.parse('2025-01-15T10:00:00.123Z'));
    assert.equal(g.sleepMarkerMs(''), null);
  });
});
