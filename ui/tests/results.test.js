'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');
const { series, pings, T0 } = require('./fixtures');

let page;
let g;
test.before(async () => {
  page = await loadPage({ answers: { open_captures_dir: () => { throw 'no file manager'; } } });
  g = page.g;
  await page.tick(10);
});
test.after(() => page.close());

// A capture in page state: probes as fixture rows, everything else assigned as given.
function capture({ probes = {}, ...state } = {}) {
  g.resetCaptureState();
  const data = {};
  for (const [kind, rows] of Object.entries(probes)) data[kind] = series(rows);
  page.set('capture.probeData', data);
  page.set('capture.resultsLocation', '');
  page.set('capture.resultsNetwork', '');
  for (const [name, value] of Object.entries(state)) page.set('capture.' + name, value);
}

function show() {
  g.showScreen('results');
}

function tiles(id) {
  return Array.from(page.$(id).children).map((card) => [
    card.querySelector('.stat-value').textContent,
    card.querySelector('.stat-label').textContent,
    card.querySelector('.stat-rating') ? card.querySelector('.stat-rating').textContent : null,
    card.querySelector('.stat-subtitle') ? card.querySelector('.stat-subtitle').textContent : null,
  ]);
}

const text = (id) => page.$(id).textContent;
const shown = (id) => !page.$(id).hidden;

// 98 replies at 150 ms and 2 losses, downloads 30 and 40, one upload of 5, signal -60.
function scriptedCapture(extra = {}) {
  capture({
    probes: { ping: { ok: pings('1.1.1.1', 98, { rtt: 150 }), lost: pings('1.1.1.1', 2, { lost: true, start: T0 + 500 }) } },
    captureInfo: { ssid: 'CafeNet', capture_id: 'ag-abc123' },
    captureComplete: { samples: 1234, duration_sec: 125 },
    lastStatus: { rssi: -60 },
    throughputResults: [
      { direction: 'download', mbps: 30 }, { direction: 'download', mbps: 40 }, { direction: 'upload', mbps: 5 },
    ],
    resultsLocation: '  Gate 12  ',
    ...extra,
  });
}

test('a scripted capture: subtitle, meta line, verdict and the five tiles', () => {
  scriptedCapture();
  show();
  assert.equal(text('results-subtitle'), 'Gate 12');
  assert.equal(text('results-meta'), 'CafeNet · 2m 05s · 1234 samples · ag-abc123');
  assert.equal(text('results-quality'), 'Quality: Fair — packet loss was 2.0% during testing');
  assert.equal(page.$('results-quality').querySelector('span').style.color, 'rgb(212, 168, 0)');
  assert.ok(shown('results-link-label'));
  assert.deepEqual(tiles('results-stats'), [
    ['35 Mbps', 'Download (Sustained)', 'GOOD', null],
    ['5 Mbps', 'Upload', 'GOOD', null],
    ['150 ms', 'RTT (P50)', 'FAIR', null],
    ['2.0%', 'Packet Loss', 'FAIR', null],
    ['-60 dBm', 'Signal', 'GOOD', null],
  ]);
  assert.equal(shown('results-video-stats'), false);

  // A reopened capture: the registry's network joins the subtitle, a paused span leaves the duration,
  // a VPN is named.
  scriptedCapture({
    resultsLocation: 'Hilton SFO', resultsNetwork: 'HHonors',
    captureInfo: { ssid: 'HHonors', vpn: true }, captureComplete: { samples: 10, duration_sec: 3700, paused_sec: 100 },
  });
  show();
  assert.equal(text('results-subtitle'), 'Hilton SFO — HHonors');
  assert.equal(text('results-meta'), 'HHonors · VPN · 1h 00m · 10 samples');
  page.set('capture.captureComplete', { samples: 1, duration_sec: 60 });
  show();
  assert.equal(text('results-meta'), 'HHonors · VPN · 1m 00s · 1 sample');
  assert.equal(shown('results-net-label'), false);
});

test('the verdict line: unrated, dead link, GEO, and tiles without values', () => {
  const cases = [
    // [name, capture, verdict line, tiles]
    ['nothing measured', {}, 'Quality: Not enough data to rate',
      [['---', 'Download', null], ['---', 'Upload', null], ['---', 'RTT (P50)', null], ['---', 'Packet Loss', null],
        ['---', 'Signal', null]]],
    ['every internet ping lost', { probes: { ping: { lost: pings('1.1.1.1', 12, { lost: true }) } } },
      'Quality: Broken — packet loss was 100.0% during testing',
      [['---', 'Download', null], ['---', 'Upload', null], ['---', 'RTT (P50)', null], ['100.0%', 'Packet Loss', 'BROKEN'],
        ['---', 'Signal', null]]],
    ['a satellite latency', { probes: { ping: { ok: pings('1.1.1.1', 20, { rtt: 600 }) } } },
      'Quality: Good (GEO) — all metrics within normal range',
      [['---', 'Download', null], ['---', 'Upload', null], ['600 ms', 'RTT (P50)', 'GOOD'], ['0.0%', 'Packet Loss', 'SUPERIOR'],
        ['---', 'Signal', null]]],
    ['failed speed tests', { lastDownloadError: 'timeout', lastUploadError: 'refused' }, 'Quality: Not enough data to rate',
      [['Failed', 'Download', null], ['Failed', 'Upload', null], ['---', 'RTT (P50)', null], ['---', 'Packet Loss', null],
        ['---', 'Signal', null]]],
    ['two uploads', { throughputResults: [{ direction: 'upload', mbps: 2 }, { direction: 'upload', mbps: 4 }] },
      'Quality: Good — all metrics within normal range',
      [['---', 'Download', null], ['3 Mbps', 'Upload (P50)', 'GOOD'], ['---', 'RTT (P50)', null], ['---', 'Packet Loss', null],
        ['---', 'Signal', null]]],
  ];
  for (const [name, state, line, expected] of cases) {
    capture(state);
    show();
    assert.equal(text('results-quality'), line, name);
    assert.deepEqual(tiles('results-stats').map((t) => t.slice(0, 3)), expected, name);
  }
  capture();
  show();
  assert.equal(page.$('results-quality').querySelector('span').style.color, 'rgb(148, 163, 184)');
});

test('a speed tile under 1 Mbps keeps its decimal, as the running tile showed it', () => {
  const cases = [
    // [download, upload, their tiles]
    [0.64, 0.3, [['0.6 Mbps', 'Download', 'BROKEN'], ['0.3 Mbps', 'Upload', 'BROKEN']]],
    [0.04, 1.5, [['0.04 Mbps', 'Download', 'BROKEN'], ['2 Mbps', 'Upload', 'FAIR']]],
  ];
  for (const [dl, ul, expected] of cases) {
    capture({ throughputResults: [{ direction: 'download', mbps: dl }, { direction: 'upload', mbps: ul }] });
    show();
    assert.deepEqual(tiles('results-stats').slice(0, 2).map((t) => t.slice(0, 3)), expected, dl + ' / ' + ul);
  }
});

test('the percentile line: P50 at n/2, P95 and P99 below (n-1)q, nothing under five values', () => {
  const cases = [
    // [ping rtts, udp rtts, line]
    [[10, 20, 30, 40], [], ''],
    [[10, 20, 30, 40], [50], 'P50: 30ms | P95: 40ms | P99: 40ms'],
    [Array.from({ length: 101 }, (_, i) => i + 1), [], 'P50: 51ms | P95: 96ms | P99: 100ms'],
    [[1.4, 2.5, 2.5, 3.6, 9.5], [], 'P50: 3ms | P95: 4ms | P99: 4ms'],
  ];
  for (const [ping, udp, line] of cases) {
    const rows = (list, target) => list.map((rtt, i) => [target, rtt, T0 + i * 1000]);
    capture({ probes: { ping: { ok: rows(ping, 'a') }, udp: { ok: rows(udp, 'b') } } });
    show();
    assert.equal(text('results-percentiles'), line, JSON.stringify(ping));
  }
});

test('the video tiles and their formatting', () => {
  const cases = [
    // [state, tiles, or null for a hidden block]
    [{ youtubeAbrResolution: '3840x2160' }, [['4K', 'YouTube', 'EXCELLENT', null]]],
    [{ youtubeAbrResolution: '1920x1080@60' }, [['1080p', 'YouTube', 'EXCELLENT', null]]],
    [{ youtubeAbrResolution: '7680x4320' }, [['4320p', 'YouTube', 'EXCELLENT', null]]],
    [{ youtubeAbrResolution: 'hd720' }, [['hd720', 'YouTube', 'IMPAIRED', null]]],
    [{ youtubeSegmentResults: [{ throughput_mbps: 2 }, { throughput_mbps: 8 }, { throughput_mbps: 5 }] },
      [['5 Mbps', 'YouTube', 'EXCELLENT', '~1440p']]],
    // Stalls, startup and buffer alone never show the block.
    [{ youtubeAutoStallCount: 0, youtubeStartupTimeMs: 999, youtubeAutoBufferHealthS: 4 }, null],
    [{ youtubeAbrResolution: '1280x720', youtubeAutoStallCount: 2, youtubeStartupTimeMs: 999 },
      [['720p', 'YouTube', 'GOOD', null], ['2', 'Stalls', 'IMPAIRED', null], ['999ms', 'Startup', 'EXCELLENT', 'time to play']]],
    [{ youtubeAbrResolution: '1280x720', youtubeStartupTimeMs: 1000, youtubeColdFirstFrameResolution: '640x360', youtubeAdSeen: true },
      [['720p', 'YouTube', 'GOOD', null], ['1.0s', 'Startup', null, 'first 360p frame']]],
    [{ youtubeAbrResolution: '1280x720', youtubeAutoBufferHealthS: 12.34, youtubeAutoBufferTrend: 'growing' },
      [['720p', 'YouTube', 'GOOD', null], ['12.3s', 'Buffer', 'SUPERIOR', '↗']]],
    [{ youtubeAbrResolution: '1280x720', youtubeAutoBufferHealthS: 0.5, youtubeAutoBufferTrend: 'wobbly' },
      [['720p', 'YouTube', 'GOOD', null], ['0.5s', 'Buffer', 'IMPAIRED', 'wobbly']]],
    [{ shortsBitrateKbps: 2500, shortsResolution: '1080p@30' }, [['3 Mbps', 'Shorts', null, '1080p']]],
    [{ shortsBitrateKbps: 800 }, [['0.8 Mbps', 'Shorts', null, null]]],
    [{ shortsError: 'player blocked', shortsResolution: '720p@30' }, [['---', 'Shorts', null, 'player blocked']]],
    [{ cdnThroughputResults: [{ target: 'netflix_oca_x4', mbps: 20 }, { target: 'netflix_oca_x4', mbps: 30 }] },
      [['25 Mbps', 'Netflix', null, '4 connections']]],
    [{ cdnThroughputResults: [{ target: 'netflix_oca', mbps: 4 }] }, [['4 Mbps', 'Netflix', 'FAIR', 'Up to 720p']]],
    [{ cdnUnavailableTargets: new Set(['netflix_oca']) }, [['—', 'Netflix', null, 'Unavailable']]],
    // Three slow Netflix runs on a fast download: the cause hint.
    [{
      cdnThroughputResults: [4, 5, 6].map((mbps) => ({ target: 'netflix_oca', mbps })),
      throughputResults: [{ direction: 'download', mbps: 100 }],
    }, [['5 Mbps', 'Netflix', 'GOOD', 'Up to 1080p · Netflix path slower than your connection']]]];
  for (const [state, expected] of cases) {
    capture(state);
    show();
    const name = JSON.stringify(state, (k, v) => (v instanceof page.window.Set ? [...v] : v));
    assert.equal(shown('results-video-stats'), expected !== null, name);
    if (expected) assert.deepEqual(tiles('results-video-cards'), expected, name);
  }
});

test('the CDN line takes the upper middle rate per target, in order of first appearance', () => {
  capture({
    cdnThroughputResults: [
      { target: 'akamai', mbps: 7 }, { target: 'netflix_oca', mbps: 20 }, { target: 'netflix_oca', mbps: 10 },
      { target: '<i>edge</i>', mbps: 3 }, { target: 'akamai', mbps: 5 }, { target: '<i>edge</i>', mbps: 1 },
      { target: '<i>edge</i>', mbps: 2 }, { target: 'netflix_oca_x4', mbps: 40.5 },
    ],
  });
  show();
  assert.ok(shown('section-cdn'));
  const items = Array.from(page.$('section-cdn').querySelectorAll('.cdn-diversity-item'));
  assert.deepEqual(items.map((i) => i.textContent),
    ['Akamai 7 Mbps', 'Netflix · 1 conn 20 Mbps', '<i>edge</i> 2 Mbps', 'Netflix · 4 conn 41 Mbps']);
  assert.deepEqual(items.map((i) => i.firstChild.style.background),
    ['rgb(255, 102, 0)', 'rgb(229, 9, 20)', 'rgb(136, 136, 136)', 'rgb(178, 7, 16)']);
  assert.equal(page.$('section-cdn').querySelector('i'), null);
  assert.match(text('section-cdn'), /^CDN Diversity/);
});

test('chart sections show only what the capture on screen has', () => {
  capture({
    probes: { ping: { ok: pings('a', 5) }, dns: { ok: pings('d', 2) } },
    throughputResults: [{ direction: 'download', mbps: 10, ts: '2025-01-15T11:00:10Z' }],
    rssiHistory: [{ ts: '2025-01-15T11:00:00Z', rssi: -60 }, { ts: '2025-01-15T11:00:05Z', rssi: -62 }],
    observedThroughput: [{ ts: '2025-01-15T11:00:00Z', mbps: 1 }, { ts: '2025-01-15T11:00:05Z', mbps: 2 }],
    tracerouteResults: [{ target: '1.1.1.1', hopCount: 1, hops: [{ hop: 1, ip: '10.0.0.1', rtt_ms: [1] }] }],
    cdnThroughputResults: [{ target: 'akamai', mbps: 5 }],
  });
  show();
  const sections = ['section-latency', 'section-loss', 'section-speed', 'section-cdn', 'section-signal', 'section-observed',
    'section-dns-quic', 'section-traceroute'];
  assert.deepEqual(sections.filter(shown), sections);
  assert.equal(page.plotly.last('results-latency').method, 'react');
  assert.ok(page.plotly.last('results-dns-quic'));

  // A reopened capture with only DNS replies and a single signal reading: nothing of the earlier one.
  capture({ probes: { dns: { ok: pings('d', 3) } }, rssiHistory: [{ ts: '2025-01-15T11:00:00Z', rssi: -60 }] });
  show();
  assert.deepEqual(sections.filter(shown), ['section-latency', 'section-dns-quic']);
  assert.equal(text('section-cdn'), '');
  assert.equal(text('results-percentiles'), '');

  // Losses alone open the loss section but not the latency chart.
  capture({ probes: { tcp: { lost: pings('t', 3, { lost: true }) } } });
  show();
  assert.deepEqual(sections.filter(shown), ['section-loss']);
});

test('legend clicks toggle one series; every showing starts with all series visible and one handler', () => {
  capture({ probes: { ping: { ok: pings('a', 5) }, udp: { ok: pings('b', 5) } } });
  show();
  show();
  const udp = page.$('results-latency-legend').querySelector('[data-proto="udp"]');
  const visibleOf = () => page.plotly.last('results-latency').data.filter((t) => t.name === 'UDP')[0].visible;
  page.click(udp);
  assert.equal(visibleOf(), 'legendonly');
  assert.ok(udp.classList.contains('hidden'));
  page.click(udp);
  assert.equal(visibleOf(), true);
  page.click(udp);
  show();
  assert.equal(visibleOf(), true);
  assert.equal(udp.classList.contains('hidden'), false);
});

test('outside text stays text; the stop reason shows only when set', () => {
  scriptedCapture({
    captureInfo: { ssid: '<img src=x onerror=alert(1)>', capture_id: '<b>id</b>' },
    resultsLocation: '<i>loc</i>',
    stopReason: '<b>Auto-stopped</b>',
    youtubeAbrResolution: '<u>1920x1080</u>',
    shortsError: '<s>err</s>',
  });
  show();
  const screen = page.$('screen-results');
  assert.equal(screen.querySelector('#results-meta img, #results-meta b, i, u, s, #results-stop-reason b'), null);
  assert.equal(text('results-meta'), '<img src=x onerror=alert(1)> · 2m 05s · 1234 samples · <b>id</b>');
  assert.equal(text('results-subtitle'), '<i>loc</i>');
  assert.equal(text('results-stop-reason'), '<b>Auto-stopped</b>');
  assert.ok(shown('results-stop-reason'));
  assert.deepEqual(tiles('results-video-cards').map((t) => t[0]), ['<u>1080p', '---']);

  scriptedCapture();
  show();
  assert.equal(shown('results-stop-reason'), false);
  assert.equal(text('results-stop-reason'), '');
});

test('"Results" asks the host to open the captures folder; a refusal changes nothing', async () => {
  scriptedCapture();
  show();
  const before = page.$('screen-results').innerHTML;
  page.click('open-folder-btn');
  await page.flush();
  assert.deepEqual(JSON.parse(JSON.stringify(page.bridge.callsOf('open_captures_dir').map((c) => c.args))), [{}]);
  assert.equal(page.$('screen-results').innerHTML, before);
  assert.equal(page.g.currentScreen, 'results');
  assert.deepEqual(page.errors, []);
});

test('a new capture starts without the error box of the last one', async () => {
  scriptedCapture();
  await page.bridge.emit('capture-event', { event: 'error', fatal: true, message: 'tool crashed' });
  assert.equal(g.currentScreen, 'results');
  assert.equal(text('results-error'), 'tool crashed');
  assert.ok(shown('results-error'));
  g.showScreen('setup');
  page.$('input-location').value = 'Gate 3';
  page.click('start-btn');
  await page.tick(20);
  assert.equal(g.currentScreen, 'running');
  assert.equal(shown('results-error'), false);
  assert.equal(text('results-error'), '');
  assert.equal(g.capture.stopReason, null);
});

// An hour's capture file as the capture tool writes it: two internet ping targets and the gateway every
// second, two UDP targets every two seconds; 2 % loss on one target, a one-minute outage and one lone
// UDP loss. Returns the file and the replies and losses it holds, by kind.
function hourCaptureFile() {
  const HEADER = 'timestamp_utc,measurement_type,target,rtt_ms,loss_bool,dns_ms,http_status,throughput_mbps,bytes,hop_count,notes';
  const t0 = Date.UTC(2025, 0, 15, 8);
  const ts = (s, ms) => new Date(t0 + s * 1000 + ms).toISOString();
  const lines = [HEADER, ts(0, 0) + ',session_start,,,,,,,,,capture_id=ag-hour gateway=192.168.1.1 profile=intensive'];
  const facts = { internet: [], udp: [], all: [], internetLost: 0, internetSent: 0 };
  for (let s = 0; s < 3600; s++) {
    const outage = s >= 2400 && s < 2460;
    for (const [i, target] of ['1.1.1.1', '8.8.8.8'].entries()) {
      facts.internetSent++;
      if (outage || (i === 0 && s % 50 === 7)) {
        facts.internetLost++;
        lines.push(ts(s, 100 * i) + ',ping,' + target + ',,1,,,,,,error=timeout');
      } else {
        const rtt = s < 900 ? 180 + (s % 10) : 25 + ((s * 7 + i) % 13) + 0.25;
        facts.internet.push(rtt);
        lines.push(ts(s, 100 * i) + ',ping,' + target + ',' + rtt + ',0,,,,,,');
      }
    }
    lines.push(ts(s, 300) + ',ping,192.168.1.1,2,0,,,,,,gateway=1');
    facts.all.push(2);
    if (s % 2 === 0) {
      for (const target of ['1.1.1.1:53', '8.8.8.8:53']) {
        if (outage || (s === 3332 && target === '8.8.8.8:53')) {
          lines.push(ts(s, 500) + ',udp,' + target + ',,1,,,,,,error=timeout');
        } else {
          const rtt = 30 + (s % 5);
          facts.udp.push(rtt);
          lines.push(ts(s, 500) + ',udp,' + target + ',' + rtt + ',0,,,,,,rcode=0');
        }
      }
    }
  }
  facts.all.push(...facts.internet, ...facts.udp);
  return { csv: lines.join('\n') + '\n', facts };
}

test('a long capture reopened from its file: figures from every sample, charts thinned', async () => {
  const { csv, facts } = hourCaptureFile();
  const row = { file: 'hour.csv', path: '/c/hour.csv', location: 'Lounge', network: 'AirNet', date: '', duration_min: 60,
    size_bytes: csv.length, upload_state: 'not_uploaded' };
  const reopened = await loadPage({ start: false, answers: { run_bootstrap: null, list_captures: [row], read_capture: csv } });
  await reopened.start();
  reopened.g.showScreen('history');
  await reopened.flush();
  const done = reopened.g.loadCaptureFromHistory('hour.csv');
  for (let i = 0; i < 20; i++) await reopened.tick(10);
  await done;
  assert.equal(reopened.g.currentScreen, 'results');

  const sorted = (list) => Float64Array.from(list).sort();
  const middle = (list) => {
    const s = sorted(list);
    const m = Math.floor(s.length / 2);
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  const latency = middle(facts.internet.concat(facts.udp));
  const loss = ((facts.internetLost / facts.internetSent) * 100).toFixed(1);
  const all = sorted(facts.all);
  const at = (q) => Math.round(all[Math.min(all.length - 1, Math.floor((all.length - 1) * q))]);
  const cards = Array.from(reopened.$('results-stats').children, (c) => c.children[1].textContent + ' ' + c.children[0].textContent);
  assert.ok(cards.includes('RTT (P50) ' + Math.round(latency) + ' ms'), cards.join(', '));
  assert.ok(cards.includes('Packet Loss ' + loss + '%'), cards.join(', '));
  assert.ok(reopened.$('results-quality').textContent.includes('packet loss was ' + loss + '%'));
  assert.equal(reopened.$('results-percentiles').textContent,
    'P50: ' + Math.round(all[Math.floor(all.length / 2)]) + 'ms | P95: ' + at(0.95) + 'ms | P99: ' + at(0.99) + 'ms');

  // The timeline draws a thinned series but every loss; the heatmap counts every sample.
  const traces = reopened.plotly.last('results-latency').data;
  const trace = (name) => traces.find((t) => t.name === name);
  assert.equal(trace('ICMP').x.length, 800);
  assert.equal(trace('ICMP loss').x.length, facts.internetLost);
  assert.equal(trace('UDP loss').x.length, 61);
  const heat = reopened.plotly.last('results-loss-heatmap').data[0];
  // An hour of ten-second columns would be under 2 px each on the (unlaid-out, 600 px) plot.
  const columnMs = Date.parse(heat.x[1]) - Date.parse(heat.x[0]);
  assert.equal(columnMs, 20000);
  const column = Math.floor((3332 * 1000 + 500) / columnMs);
  const udpRow = heat.z[heat.y.indexOf('UDP')];
  assert.equal(udpRow[column], Math.round((1 / 20) * 100), 'the lone UDP loss keeps its cell');
  assert.equal(heat.z[heat.y.indexOf('PING')][Math.floor(2430000 / columnMs)], 67, 'the outage: both internet targets lost');
  reopened.close();
});
