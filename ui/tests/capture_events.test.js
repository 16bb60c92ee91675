'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { plain, iso, capturePage, startRunning, status, capEvent } = require('./capture_helpers');

function pings(page, n) {
  const t = page.clock.now();
  return Array.from({ length: n }, (_, i) => ({ type: 'ping', target: '1.1.1.1', ts: iso(t + i), rtt_ms: 20 }));
}

test.describe('the screen when a capture ends', () => {
  const cases = [
    // [screen before, error, samples, complete first, screen after, error kept for the results]
    ['running', 'Capture tool exited', 9, false, 'diagnostics', true],
    ['running', 'Capture tool exited', 10, false, 'results', true],
    ['running', null, 3, false, 'results', false],
    ['finishing', null, 3, false, 'celebration', false],
    ['finishing', 'late error', 3, false, 'celebration', true],
    ['running', null, 50, true, 'celebration', false],
  ];
  for (const [before, error, samples, complete, after, errorShown] of cases) {
    test(`${before}, error ${error ? 'yes' : 'no'}, ${samples} samples${complete ? ', after complete' : ''} -> ${after}`, async () => {
      const page = await capturePage();
      await page.eval('var diagnosed = []; function enterDiagnostics(e) { diagnosed.push(e); showScreen("diagnostics"); }');
      await page.eval('var uploadDecisions = 0; function checkBandwidthAndUpload() { uploadDecisions++; }');
      await startRunning(page);
      await capEvent(page, { event: 'info', capture_id: 'cap-9' });
      await page.bridge.emit('probe-batch', pings(page, samples));
      if (before === 'finishing') page.click('stop-btn');
      if (complete) await capEvent(page, { event: 'complete', samples, duration_sec: 60 });
      await page.bridge.emit('capture-ended', { error, stderr: ['tail'] });
      assert.equal(page.g.currentScreen, after);
      assert.equal(page.$('results-error').hidden, !errorShown);
      if (errorShown) assert.equal(page.$('results-error').textContent, error);
      assert.deepEqual(plain(page.g.diagnosed), after === 'diagnostics' ? [error] : []);
      assert.equal(page.g.uploadDecisions, 1);
      assert.equal(page.g.lastFinishedCaptureId, 'cap-9');
      assert.equal(page.$('speedtest-btn').hidden, true);
      page.close();
    });
  }

  test('without complete the summary comes from the sample count and the last elapsed seconds', async () => {
    const page = await capturePage();
    await startRunning(page);
    await page.bridge.emit('probe-batch', pings(page, 4));
    await status(page, { elapsed_sec: 42 });
    await capEvent(page, { event: 'capture_paused' });
    await page.bridge.emit('capture-ended', { error: '', stderr: [] });
    assert.deepEqual(plain(page.g.capture.captureComplete), { samples: 4, duration_sec: 42 });
    assert.equal(page.g.capture.capturePaused, false);
    assert.equal(page.g.currentScreen, 'results');
    page.close();
  });

  test('a fatal error goes to results at once, as a failure with its real length, and the later end keeps it there', async () => {
    const page = await capturePage();
    await startRunning(page);
    await page.bridge.emit('probe-batch', pings(page, 110));
    await status(page, { elapsed_sec: 14 });
    await capEvent(page, { event: 'error', fatal: false, message: 'DNS probe <slow>' });
    assert.match(page.$('warnings').textContent, /DNS probe <slow>/);
    await capEvent(page, { event: 'error', fatal: true, message: 'Interface <eth0> vanished' });
    assert.equal(page.g.currentScreen, 'results');
    assert.equal(page.$('results-error').textContent, 'Interface <eth0> vanished');
    assert.deepEqual(plain(page.g.capture.captureComplete), { samples: 110, duration_sec: 14 });
    assert.match(page.$('results-meta').textContent, /14s · 110 samples/);
    assert.equal(page.$('results-title').textContent, 'Test Failed');
    assert.equal(page.$('results-check').hidden, true);
    assert.equal(page.g.triviaContent, null);
    // Rows of the capture's last batch, delivered after the error: the end counts them.
    await page.bridge.emit('probe-batch', pings(page, 5));
    await page.bridge.emit('capture-ended', { error: 'exit 1', stderr: [] });
    assert.equal(page.g.currentScreen, 'results');
    assert.deepEqual(plain(page.g.capture.captureComplete), { samples: 115, duration_sec: 14 });
    assert.match(page.$('results-meta').textContent, /14s · 115 samples/);
    assert.equal(page.$('results-title').textContent, 'Test Failed');
    page.close();
  });
});

test('a capture that ended in an error says so on its results, and is not rated on a few samples', async () => {
  const failedCheck = { gateway: null, gateway_reachable: false, internet_reachable: false, captive_portal: false };
  // [samples, error of the end, title, check mark shown, error box, verdict]
  const cases = [
    [3, 'No route to host', 'Test Failed', false, 'No route to host', 'Quality: Not enough data to rate'],
    [12, 'probe engine stopped', 'Test Failed', false, 'probe engine stopped', /^Quality: (Superior|Excellent)/],
    [3, null, 'Test Complete', true, null, /^Quality: (Superior|Excellent)/],
  ];
  for (const [samples, error, title, check, shown, verdict] of cases) {
    const where = `${samples} samples, error ${error}`;
    const page = await capturePage({ answers: { run_connectivity_check: failedCheck } });
    await startRunning(page);
    await capEvent(page, { event: 'info', capture_id: 'cap-f' });
    await page.bridge.emit('probe-batch', pings(page, samples));
    await page.bridge.emit('capture-ended', { error, stderr: [] });
    await page.tick(10);
    if (page.g.currentScreen === 'diagnostics') {
      assert.equal(page.$('diag-partial-btn').hidden, false, where);
      // What the button's own handler does (the test document runs no inline handlers).
      assert.equal(page.$('diag-partial-btn').getAttribute('onclick'), "showScreen('results')");
      page.g.showScreen('results');
    }
    assert.equal(page.g.currentScreen, 'results', where);
    assert.equal(page.$('results-title').textContent, title, where);
    assert.equal(page.$('results-check').hidden, !check, where);
    assert.equal(page.$('results-error').hidden, shown === null, where);
    if (shown !== null) assert.equal(page.$('results-error').textContent, shown, where);
    const quality = page.$('results-quality').textContent;
    if (typeof verdict === 'string') assert.equal(quality, verdict, where);
    else assert.match(quality, verdict, where);
    page.close();
  }
});

test.describe('capture events', () => {
  test('info: record, status line, Light banner, video button and the browser note once', async () => {
    const page = await capturePage({ storage: { youtubeAvailable: 'true' } });
    await startRunning(page);
    await capEvent(page, { event: 'info', capture_id: 'c-1', gateway: '', ssid: 'Cafe <Net>', vpn: true, profile: 'passive' });
    assert.equal(page.g.capture.captureInfo.ping_gateway, null);
    assert.equal(page.$('status-text').textContent, 'c-1 | Cafe <Net> | VPN');
    assert.equal(page.$('passive-banner').hidden, false);
    assert.equal(page.$('setup-network-info').textContent, 'Cafe <Net>');
    assert.equal(page.$('warnings').querySelectorAll('#playwright-warning').length, 1);
    await capEvent(page, { event: 'info', capture_id: 'c-1', gateway: '10.1.1.1', ssid: 'Cafe', profile: null });
    assert.equal(page.$('warnings').querySelectorAll('#playwright-warning').length, 1);
    assert.equal(page.$('passive-banner').hidden, true);
    assert.equal(page.g.capture.captureInfo.ping_gateway, '10.1.1.1');
    await capEvent(page, { event: 'info', capture_id: 'c-1', youtube_abr_available: true, profile: 'passive' });
    assert.equal(page.$('youtube-btn').hidden, false);
    page.close();
  });

  test('the video warning gives the reason the capture tool gives', async () => {
    const cases = [
      // [reason in the info event, warning]
      ['the targets file names no video player page', '▶ YouTube ABR unavailable — the targets file names no video player page'],
      ['no test browser is installed', '▶ YouTube ABR unavailable — no test browser is installed'],
      [undefined, '▶ YouTube ABR unavailable — browser not cached for offline use'],
    ];
    for (const [reason, warning] of cases) {
      const page = await capturePage({ storage: { youtubeAvailable: 'true' } });
      await startRunning(page);
      await capEvent(page, { event: 'info', capture_id: 'c-1', youtube_abr_available: false, youtube_abr_unavailable_reason: reason });
      assert.equal(page.$('playwright-warning').textContent, warning);
      page.close();
    }
  });

  test('status: rssi history and the footer line; icmp_proxy_detected starts the latch, icmp_proxy_withdrawn ends it', async () => {
    const page = await capturePage();
    await startRunning(page);
    await capEvent(page, { event: 'info', capture_id: 'c', gateway: '10.0.0.1', ssid: 'Hotel' });
    await status(page, { icmp_rtt_ms: 2, rssi: -61 });
    assert.equal(page.$('setup-network-info').textContent, 'GW: 10.0.0.1 · Hotel · -61 dBm');
    assert.equal(page.g.capture.rssiHistory.length, 1);
    await capEvent(page, { event: 'icmp_proxy_detected', e2e_rtt_p50: 240 });
    assert.equal(page.$('stat-latency').textContent, '240 ms');
    await status(page, { icmp_rtt_ms: 2, icmp_proxied: false });
    assert.equal(page.g.capture.lastStatus.icmp_proxied, true);
    assert.equal(page.g.capture.lastStatus.e2e_rtt_ms, 240);
    await capEvent(page, { event: 'icmp_proxy_withdrawn', e2e_rtt_p50: 3, icmp_rtt_p50: 2 });
    await status(page, { icmp_rtt_ms: 2, icmp_proxied: false });
    assert.equal(page.g.capture.lastStatus.icmp_proxied, false);
    assert.equal(page.$('stat-latency').textContent, '2 ms');
    page.close();
  });

  test('throughput_status opens and closes the speed-test and video ranges', async () => {
    const page = await capturePage();
    await startRunning(page);
    const send = (fields) => capEvent(page, { event: 'throughput_status', ...fields });
    await send({ phase: 'testing', probe_type: 'cf_speed', direction: 'download', test_num: 3, ts: 't1' });
    await send({ phase: 'testing', probe_type: 'cf_speed', direction: 'upload', ts: 't2' });
    await send({ phase: 'testing', probe_type: 'youtube_abr', direction: 'upload', ts: 't3' });
    await send({ phase: 'idle', probe_type: 'youtube_abr', ts: 't4' });
    assert.deepEqual(plain(page.g.capture.speedTestRanges), [{ start: 't1', end: null, direction: 'download', testNum: 3 }]);
    assert.deepEqual(plain(page.g.capture.videoStreamingRanges), [{ start: 't3', end: 't4', direction: 'upload', testNum: 0 }]);
    assert.equal(typeof page.g.capture.speedAttemptStartedMs.upload, 'number');
    await send({ phase: 'idle', probe_type: 'cf_speed', ts: 't5' });
    assert.equal(page.g.capture.speedTestRanges[0].end, 't5');
    await send({ phase: 'testing', probe_type: 'cf_speed', direction: 'download', ts: 't6' });
    await capEvent(page, { event: 'complete', samples: 1 });
    assert.match(page.g.capture.speedTestRanges[1].end, /^\d{4}-\d\d-\d\dT/);
    page.close();
  });

  test('round_summary without a known part changes nothing; other activity texts', async () => {
    const page = await capturePage();
    await startRunning(page);
    await capEvent(page, { event: 'round_summary', round_num: 1, total_rounds: 2, probes: ['quic', 'youtube_abr', 'netflix_oca'] });
    assert.equal(page.g.capture.flashActivity, null);
    await capEvent(page, { event: 'cdn_throughput_result', target: 'netflix_oca_x4', mbps: 11.6 });
    await capEvent(page, { event: 'cdn_throughput_result', target: 'akamai', mbps: 30.2 });
    await capEvent(page, { event: 'youtube_abr_result', auto_resolution: '3840x2160', ad_seen: true });
    await capEvent(page, { event: 'round_summary', round_num: 2, total_rounds: 2, probes: ['netflix_oca', 'youtube_abr', 'akamai'] });
    assert.equal(page.g.capture.flashActivity.text, 'Round 2/2: NFLX×4 12 · ABR 4K · Akamai 30');
    await capEvent(page, { event: 'throughput_status', phase: 'calibrating' });
    assert.equal(page.g.capture.persistentActivity.text, 'Measuring link latency…');
    await capEvent(page, { event: 'throughput_status', phase: 'testing', direction: 'upload', probe_type: 'cf_speed' });
    assert.equal(page.g.capture.persistentActivity.text, 'Speed test: uploading…');
    await capEvent(page, { event: 'youtube_abr_result', auto_resolution: '' });
    assert.equal(page.g.capture.youtubeAbrResolution, '3840x2160');
    assert.equal(page.g.capture.youtubeAdSeen, true);
    page.close();
  });

  test('auto stop, sleep outcome, network change and reminders', async () => {
    const page = await capturePage();
    await startRunning(page);
    await capEvent(page, { event: 'info', capture_id: 'id7', ssid: 'A', gateway: '1.1.1.1' });
    await capEvent(page, { event: 'capture_auto_stop', reason: 'other', elapsed_sec: 7300 });
    assert.equal(page.g.capture.stopReason, 'Auto-stopped after 2h');
    await capEvent(page, { event: 'capture_auto_stop', reason: 'ssid_change' });
    assert.equal(page.g.capture.stopReason, 'Auto-stopped — Wi-Fi network changed');
    await capEvent(page, { event: 'system_sleep', decision: 'resume', paused_sec: null, gap_sec: 600 });
    assert.match(page.$('warnings').textContent, /Paused 10 min while asleep/);
    await capEvent(page, { event: 'network_change', gateway: '10.9.9.9' });
    assert.match(page.$('warnings').textContent, /Network changed: unknown → unknown/);
    assert.equal(page.$('status-text').textContent, 'id7 | GW: 10.9.9.9');
    assert.equal(page.g.capture.captureInfo.vpn, false);
    assert.equal(page.g.capture.captureInfo.gateway, '10.9.9.9');
    await capEvent(page, { event: 'capture_reminder', elapsed_sec: 125 });
    assert.equal(page.$('progress-elapsed').textContent, '2:05');
    await capEvent(page, { event: 'something_new', x: 1 });
    page.close();
  });

  test('upload objects go to the upload handling; a tool value that is not an object is ignored', async () => {
    const page = await capturePage();
    await page.eval('var uploadSeen = []; function handleUploadEvent(d) { uploadSeen.push(d.event); }');
    await page.bridge.emit('upload-event', { event: 'upload_start', total: 2 });
    await page.bridge.emit('capture-event', { event: 'upload_runner_done' });
    await page.bridge.emit('capture-event', [1, 2]);
    await page.bridge.emit('capture-event', 7);
    assert.deepEqual(plain(page.g.uploadSeen), ['upload_start', 'upload_runner_done']);
    assert.deepEqual(page.errors, []);
    page.close();
  });

  test('a new capture starts from a clean record', async () => {
    const page = await capturePage();
    await startRunning(page);
    await capEvent(page, { event: 'info', capture_id: 'old', profile: 'passive' });
    await page.bridge.emit('probe-batch', pings(page, 3));
    await capEvent(page, { event: 'note', text: 'hello' });
    await capEvent(page, { event: 'throughput_result', direction: 'download', error: 'x' });
    await capEvent(page, { event: 'complete', samples: 3 });
    await page.bridge.emit('capture-ended', { error: null, stderr: [] });
    page.g.newCapture();
    await startRunning(page, { location: 'Second place' });
    const g = page.g;
    assert.equal(g.capture.captureInfo, null);
    assert.equal(g.capture.captureComplete, null);
    assert.equal(g.probeSampleCount(), 0);
    assert.equal(g.capture.capturedNotes.length, 0);
    assert.equal(g.capture.lastDownloadError, null);
    assert.equal(page.$('passive-banner').hidden, true);
    assert.equal(page.$('note-chips-log').hidden, true);
    assert.equal(g.currentScreen, 'running');
    assert.equal(page.$('status-text').textContent, 'Starting capture...');
    assert.equal(page.$('speedtest-btn').hidden, false);
    assert.notEqual(g.honeycombState, null);
    page.close();
  });
});
