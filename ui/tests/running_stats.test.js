'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { plain, capturePage, startRunning, status, capEvent } = require('./capture_helpers');

const text = (page, id) => page.$(id).textContent;

test.describe('headline latency', () => {
  test('a held end-to-end latency headlines for 15 s after the newest real one, then gives way', async () => {
    const page = await capturePage();
    await startRunning(page);
    await status(page, { icmp_rtt_ms: 5, e2e_rtt_ms: 180, icmp_proxied: true });
    assert.equal(text(page, 'stat-latency'), '180 ms');
    await page.tick(15000);
    await status(page, { icmp_rtt_ms: 5 });
    assert.equal(page.g.capture.lastStatus.e2e_rtt_ms, 180, 'the latch carries the last end-to-end figure');
    assert.equal(text(page, 'stat-latency'), '180 ms', 'exactly 15 s: still fresh');
    await page.tick(1);
    await status(page, { icmp_rtt_ms: 5 });
    assert.equal(text(page, 'stat-latency'), '---', 'proxied pings are never shown as latency');
    page.close();
  });

  test('without a proxy the ping latency shows once the end-to-end figure is stale; down shows none', async () => {
    const page = await capturePage();
    await startRunning(page);
    await status(page, { icmp_rtt_ms: 42.4, e2e_rtt_ms: 90 });
    assert.equal(text(page, 'stat-latency'), '90 ms');
    await page.tick(15001);
    await status(page, { icmp_rtt_ms: 42.4, e2e_rtt_ms: null });
    assert.equal(text(page, 'stat-latency'), '42 ms');
    assert.equal(page.$('stat-latency').style.color, 'rgb(50, 136, 189)');
    await status(page, { icmp_rtt_ms: 42.4, link_state: 'down', down_s: 20, dns_ms: 30, rssi: -80,
      throughput_down_mbps: 50, throughput_up_mbps: 10 });
    assert.equal(text(page, 'stat-latency'), '---');
    assert.equal(text(page, 'stat-dns'), '---');
    assert.equal(text(page, 'stat-dl'), '50 Mbps');
    assert.equal(page.$('stat-dl').style.color, '');
    assert.ok(page.$('card-dl').classList.contains('link-down-dim'));
    assert.notEqual(page.$('stat-signal').style.color, '');
    page.close();
  });

  test('no_internet colours latency and loss broken, with or without values', async () => {
    const page = await capturePage();
    await startRunning(page);
    await status(page, { no_internet: true });
    assert.equal(text(page, 'stat-latency'), '---');
    assert.equal(page.$('stat-latency').style.color, 'rgb(0, 0, 0)');
    assert.equal(page.$('stat-loss').style.color, 'rgb(0, 0, 0)');
    await status(page, { icmp_rtt_ms: 12, icmp_loss_pct: 0.04, headline_loss_pct: 3.25 });
    assert.equal(text(page, 'stat-loss'), '3.3%', 'the reconciled loss wins');
    page.close();
  });
});

test.describe('progress', () => {
  test('a status with remaining time but no elapsed time neither breaks the bar nor stops the handler', async () => {
    const page = await capturePage();
    await startRunning(page);
    await status(page, { remaining_sec: 290, icmp_rtt_ms: 12, rssi: -50 });
    const bar = page.$('progress-bar');
    assert.equal(bar.hidden, false);
    assert.equal(bar.value, 0);
    assert.equal(text(page, 'progress-text'), '4:50 remaining');
    assert.equal(text(page, 'progress-elapsed'), '0:00');
    assert.equal(text(page, 'stat-latency'), '12 ms', 'the handler went on');
    assert.equal(page.g.capture.rssiHistory.length, 1);
    await status(page, { elapsed_sec: 75, remaining_sec: 225 });
    assert.equal(bar.value, 25);
    assert.equal(text(page, 'progress-elapsed'), '1:15');
    await status(page, { elapsed_sec: 3725 });
    assert.equal(bar.hidden, true);
    assert.equal(text(page, 'progress-text'), 'Running…');
    assert.equal(text(page, 'progress-elapsed'), '1:02:05');
    page.close();
  });
});

test.describe('link state and the outage clock', () => {
  test('the outage line, its detail and the held outage start', async () => {
    const page = await capturePage();
    await startRunning(page);
    await status(page, { link_state: 'down', down_s: 28, last_reply_age_s: 14 });
    assert.equal(page.$('link-state').hidden, false);
    assert.ok(page.$('link-state').classList.contains('down'));
    assert.equal(text(page, 'link-state-headline'), 'No internet · 0:28');
    assert.equal(text(page, 'link-state-detail'), 'Last reply 14s ago');
    const start = page.g.capture.linkDownSinceMs;
    await page.tick(2000);
    assert.equal(text(page, 'link-state-headline'), 'No internet · 0:29', 'the one-second tick advances the clock');
    await status(page, { link_state: 'down', down_s: 30.5, last_reply_age_s: 30 });
    assert.equal(page.g.capture.linkDownSinceMs, start, 'a shift under 2 s keeps the anchor');
    assert.equal(text(page, 'link-state-detail'), '', 'a reply before the outage is no detail');
    await status(page, { link_state: 'down', down_s: 27 });
    assert.equal(page.g.capture.linkDownSinceMs, page.clock.now() - 27000, 'a shift of 2 s or more re-anchors');
    await status(page, { link_state: 'down' });
    assert.equal(text(page, 'link-state-headline'), 'No internet · 0:27', 'no down_s: keeps counting');
    await status(page, { link_state: 'impaired' });
    assert.equal(text(page, 'link-state-headline'), 'Heavy loss');
    assert.ok(page.$('link-state').classList.contains('impaired'));
    assert.ok(!page.$('link-state').classList.contains('down'));
    await status(page, { link_state: 'ok' });
    assert.equal(page.$('link-state').hidden, true);
    await status(page, {});
    assert.equal(page.g.capture.linkState, 'ok', 'a status without the key changes nothing');
    page.close();
  });

  test('heavy loss is a headline alone; the loss card keeps the capture-wide figure', async () => {
    const page = await capturePage();
    await startRunning(page);
    const cases = [
      { recent_loss_pct: 31.4, recent_window_s: 30, headline_loss_pct: 6, loss: '6.0%' },
      { recent_loss_pct: 22, headline_loss_pct: 7.5, loss: '7.5%' },
      { headline_loss_pct: 8, loss: '8.0%' },
    ];
    for (const { loss, ...fields } of cases) {
      await status(page, { link_state: 'impaired', ...fields });
      assert.equal(text(page, 'link-state-headline'), 'Heavy loss', JSON.stringify(fields));
      assert.equal(text(page, 'link-state-detail'), '', JSON.stringify(fields));
      assert.equal(text(page, 'stat-loss'), loss, JSON.stringify(fields));
    }
    await status(page, { link_state: 'up', recent_loss_pct: 0, recent_window_s: 30 });
    assert.equal(page.$('link-state').hidden, true);
    page.close();
  });

  test('formats of the clock and the last reply', async () => {
    const page = await capturePage();
    const g = page.g;
    assert.equal(g.formatDownDuration(3599), '59:59');
    assert.equal(g.formatDownDuration(3600), '1:00:00');
    assert.equal(g.formatClock(-4), '0:00');
    assert.equal(g.formatLastReply(59.9), 'Last reply 59s ago');
    assert.equal(g.formatLastReply(60), 'Last reply 1m ago');
    page.close();
  });
});

test.describe('speed-test tiles', () => {
  test('a result reads and is coloured from its arrival as every status after it shows it', async () => {
    const cases = [
      // [direction, rate, tile, the status member that repeats it]
      ['download', 0.64, '0.6 Mbps', 'throughput_down_mbps'],
      ['upload', 0.45, '0.5 Mbps', 'throughput_up_mbps'],
      ['download', 48.7, '49 Mbps', 'throughput_down_mbps'],
    ];
    for (const [direction, mbps, shown, member] of cases) {
      const page = await capturePage();
      await startRunning(page);
      const id = direction === 'download' ? 'stat-dl' : 'stat-ul';
      await capEvent(page, { event: 'throughput_result', direction, mbps });
      const first = [text(page, id), page.$(id).style.color];
      assert.equal(first[0], shown, direction + ' ' + mbps);
      assert.notEqual(first[1], '', 'coloured by its tier: ' + direction + ' ' + mbps);
      await status(page, { link_state: 'ok', [member]: mbps });
      assert.deepEqual([text(page, id), page.$(id).style.color], first, direction + ' ' + mbps);
      page.close();
    }
  });

  test('each speed tile is graded on its own ladder', async () => {
    // Rates where the two ladders' colours differ, at their bounds.
    const cases = [
      ['upload', 30, 'excellent'], ['upload', 25, 'excellent'], ['upload', 24.9, 'good'], ['upload', 3, 'good'],
      ['upload', 2, 'fair'], ['upload', 0.5, 'impaired'], ['upload', 0.49, 'broken'],
      ['download', 30, 'good'], ['download', 25, 'good'], ['download', 12, 'fair'], ['download', 5, 'impaired'],
      ['download', 3, 'impaired'], ['download', 2.99, 'broken'],
    ];
    const page = await capturePage();
    await startRunning(page);
    const probe = page.document.createElement('div');
    for (const [direction, mbps, tier] of cases) {
      await capEvent(page, { event: 'throughput_result', direction, mbps });
      probe.style.color = page.g.qualityColor(tier);
      const id = direction === 'download' ? 'stat-dl' : 'stat-ul';
      assert.equal(page.$(id).style.color, probe.style.color, `${direction} ${mbps} Mbps reads ${tier}`);
    }
    page.close();
  });
});

test.describe('speed-test misses', () => {
  async function failDownload(page) {
    await capEvent(page, { event: 'throughput_result', direction: 'download', error: 'timeout' });
  }

  test('a failure just before the outage becomes an outage skip; an older one stays genuine', async () => {
    const page = await capturePage();
    await startRunning(page);
    await status(page, { link_state: 'ok', last_reply_age_s: 0, throughput_down_mbps: 30 });
    await failDownload(page);
    assert.equal(text(page, 'stat-dl'), '30 Mbps', 'a failure keeps the shown rate');
    // The tool reports the outage 10 s later, dated 20 s back: the failure lies 10 s before its start.
    await page.tick(10000);
    await status(page, { link_state: 'down', down_s: 20, throughput_down_mbps: 30 });
    assert.equal(page.g.capture.dlSkippedForOutage, true);
    assert.equal(page.g.capture.dlFailedAt, null);
    await page.tick(1000);
    assert.equal(text(page, 'ago-dl'), 'Skipped · outage');
    page.close();
  });

  test('a failure 20 s before the outage start reads Failed, then Failed · 1m ago', async () => {
    const page = await capturePage();
    await startRunning(page);
    await status(page, { link_state: 'ok' });
    await failDownload(page);
    await page.tick(20000);
    await status(page, { link_state: 'down', down_s: 0 });
    assert.equal(page.g.capture.dlSkippedForOutage, false);
    assert.equal(text(page, 'ago-dl'), 'Failed');
    await page.tick(30000);
    assert.equal(text(page, 'ago-dl'), 'Failed · 1m ago');
    page.close();
  });

  test('a test that began before an outage line showed is skipped; one failing while down always is', async () => {
    const page = await capturePage();
    await startRunning(page);
    await status(page, { link_state: 'ok' });
    await capEvent(page, { event: 'throughput_status', phase: 'testing', probe_type: 'cf_speed', direction: 'upload' });
    await page.tick(2000);
    await status(page, { link_state: 'down', down_s: 16 });
    await status(page, { link_state: 'ok' });
    await capEvent(page, { event: 'throughput_result', direction: 'upload', error: 'reset' });
    assert.equal(page.g.capture.ulSkippedForOutage, true);
    assert.equal(page.g.capture.ulFailedAt, null);
    await capEvent(page, { event: 'throughput_result', direction: 'upload', mbps: 4.4 });
    assert.equal(page.g.capture.ulSkippedForOutage, false);
    assert.equal(text(page, 'stat-ul'), '4 Mbps');
    assert.equal(page.window.localStorage.getItem('measuredUplinkMbps'), '4.4');
    page.close();
  });

  test('an older tool without link_state: no outage line, and each status renews the badge stamp', async () => {
    const page = await capturePage();
    await startRunning(page);
    for (let i = 0; i < 40; i++) {
      await status(page, { throughput_down_mbps: 20, throughput_up_mbps: 5 });
      await page.tick(1000);
    }
    assert.equal(page.$('link-state').hidden, true);
    assert.equal(text(page, 'ago-dl'), '');
    assert.equal(text(page, 'ago-ul'), '');
    page.close();
  });

  test('a tool that sends ages dates the result by them and keeps the stamp between statuses', async () => {
    const page = await capturePage();
    await startRunning(page);
    await status(page, { link_state: 'ok', throughput_down_mbps: 20, dl_age_s: 100 });
    await page.tick(1000);
    assert.equal(text(page, 'ago-dl'), '2m ago');
    await status(page, { link_state: 'ok', throughput_down_mbps: 20 });
    assert.equal(page.g.capture.dlUpdatedAt, page.clock.now() - 101000);
    page.close();
  });
});

test.describe('video and throughput tiles', () => {
  test('YouTube tile parts', async () => {
    const page = await capturePage();
    const parts = (...a) => plain(page.g.youtubeTileParts(...a));
    assert.deepEqual(parts('1920x1080', '3840x2160', 0, 3.0, null), { value: '1080p', subtitle: '4K held', ratingRes: '1920x1080' });
    assert.deepEqual(parts('1920x1080', '3840x2160', 2, 3.0, null).subtitle, '4K failed');
    assert.deepEqual(parts('1920x1080', '1280x720', 0, 3.0, null).subtitle, 'auto');
    assert.deepEqual(parts('1920x1080', '3840x2160', null, 3.0, null).subtitle, 'auto');
    assert.deepEqual(parts(null, '1280x720', null, null, null), { value: '720p', subtitle: 'forced', ratingRes: '1280x720' });
    assert.equal(page.g.youtubeTileParts(null, null), null);
    page.close();
  });

  test('Netflix four-connection runs and runs without a sample; observed rates', async () => {
    const page = await capturePage();
    await startRunning(page);
    await capEvent(page, { event: 'cdn_throughput_result', target: 'netflix_oca_x4', mbps: 22.4 });
    await status(page, {});
    assert.equal(page.$('card-netflix').hidden, false);
    assert.equal(text(page, 'stat-netflix'), '22 Mbps');
    assert.equal(text(page, 'sub-netflix'), '4 connections');
    assert.equal(page.$('stat-netflix').style.color, '');

    await startRunning(page);
    await capEvent(page, { event: 'cdn_throughput_unavailable', target: 'netflix_oca' });
    await status(page, {});
    assert.equal(text(page, 'stat-netflix'), '—');
    assert.equal(text(page, 'sub-netflix'), 'Unavailable');

    const ts = new Date(page.clock.now()).toISOString();
    for (const [dl, shown, grey] of [[0.05, 'idle', true], [0.5, '0.5 Mbps', false], [1.4, '1 Mbps', false]]) {
      await page.bridge.emit('probe-batch', [{ type: 'throughput_observed', ts, dl_mbps: dl, ul_mbps: 2 }]);
      assert.equal(text(page, 'stat-dl-observed'), shown);
      assert.equal(page.$('stat-dl-observed').style.color !== '', grey);
    }
    assert.equal(page.$('card-dl-observed').hidden, false);
    page.close();
  });

  test('the test buttons are disabled while a test calibrates or runs', async () => {
    const page = await capturePage();
    await startRunning(page);
    for (const [phase, disabled] of [['calibrating', true], ['testing', true], ['idle', false]]) {
      await capEvent(page, { event: 'throughput_status', phase, direction: 'download', probe_type: 'cf_speed' });
      assert.equal(page.$('speedtest-btn').disabled, disabled, phase);
      assert.equal(page.$('youtube-btn').disabled, disabled, phase);
    }
    page.close();
  });
});
