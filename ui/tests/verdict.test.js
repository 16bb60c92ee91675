'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');
const { series, pings } = require('./fixtures');

let page;
let g;
test.before(async () => {
  page = await loadPage({ start: false, plotly: false });
  g = page.g;
});
test.after(() => page.close());

// Puts a capture into page state: probeData, captureInfo, lastStatus, throughputResults.
function capture({ probes = {}, info = null, status = {}, results = [] } = {}) {
  const data = {};
  for (const [kind, rows] of Object.entries(probes)) data[kind] = series(rows);
  page.set('capture.probeData', data);
  page.set('capture.captureInfo', info);
  page.set('capture.lastStatus', status);
  page.set('capture.throughputResults', results);
}

const plain = (v) => JSON.parse(JSON.stringify(v));

test('computeMedian', () => {
  assert.equal(g.computeMedian([3, 1, 2]), 2);
  assert.equal(g.computeMedian([4, 1, 3, 2]), 2.5);
  assert.equal(g.computeMedian([10, 9]), 9.5);
  assert.equal(g.computeMedian([]), null);
});

test('the median of long, repetitive and ordered lists is the one a full sort gives', () => {
  const sortedMedian = (values) => {
    const s = Float64Array.from(values).sort();
    const mid = Math.floor(s.length / 2);
    return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
  };
  let seed = 3;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const lists = {
    random: Array.from({ length: 50001 }, () => 20 + 80 * random()),
    'random, even count': Array.from({ length: 40000 }, () => Math.round(200 * random())),
    'few distinct values': Array.from({ length: 9999 }, () => [20, 20, 21, 500][Math.floor(4 * random())]),
    ascending: Array.from({ length: 30000 }, (_, i) => i / 3),
    descending: Array.from({ length: 30001 }, (_, i) => 1e5 - i),
    'all equal': new Array(20000).fill(42),
    'sawtooth': Array.from({ length: 24000 }, (_, i) => i % 97),
    'one outlier': [1, 1, 1, 1e9],
    'with a missing value': [5, undefined, 1, 3],
  };
  for (const [name, values] of Object.entries(lists)) {
    assert.equal(g.computeMedian(values), sortedMedian(values), name);
  }
  const ping = lists.random.slice(0, 1001);
  const udp = lists['few distinct values'].slice(0, 2000);
  assert.equal(g.medianOfLists([ping, null, udp]), sortedMedian(ping.concat(udp)));
});

test('the gateway is left out of the pings that count, and an unreachable uplink is a dead link', () => {
  // The router answers every ping while every internet ping is lost.
  capture({
    info: { ping_gateway: '192.168.1.1', gateway: '10.0.0.1' },
    probes: { ping: { ok: pings('192.168.1.1', 12, { rtt: 2 }), lost: pings('1.1.1.1', 12, { lost: true }) } },
  });
  assert.deepEqual(plain(g.internetPings()), { rtts: [], lost: 12, total: 12 });
  assert.equal(g.computeLossPct(), 100);
  assert.equal(g.honestMedianRtt(), null);
  assert.equal(g.captureDeadLink(), true);

  // A QUIC reply crosses the link: not dead; UDP gives the latency.
  capture({
    info: { ping_gateway: '192.168.1.1' },
    probes: {
      ping: { ok: pings('192.168.1.1', 12, { rtt: 2 }), lost: pings('1.1.1.1', 12, { lost: true }) },
      udp: { ok: pings('8.8.8.8', 3, { rtt: 40 }) },
      quic: { ok: pings('cf', 1, { rtt: 50 }) },
    },
  });
  assert.equal(g.honestMedianRtt(), 40);
  assert.equal(g.captureDeadLink(), false);
});

test('the capture gateway is ping_gateway when present, even null, else gateway', () => {
  const probes = { ping: { ok: pings('10.0.0.1', 4, { rtt: 1 }).concat(pings('1.1.1.1', 2, { rtt: 30 })) } };
  capture({ info: { ping_gateway: null, gateway: '10.0.0.1' }, probes });
  assert.equal(g.internetPings().total, 6);
  capture({ info: { gateway: '10.0.0.1' }, probes });
  assert.equal(g.internetPings().total, 2);
  capture({ info: null, probes });
  assert.equal(g.internetPings().total, 6);
  capture({ probes: {} });
  assert.deepEqual(plain(g.internetPings()), { rtts: [], lost: 0, total: 0 });
});

test('findBlockedTargets needs 5 probes, 98 % lost and an answering sibling', () => {
  const cases = [
    // [series rows, excluded, blocked]
    [{ ok: pings('b', 3), lost: pings('a', 10, { lost: true }) }, null, ['a']],
    [{ ok: pings('b', 3), lost: pings('a', 4, { lost: true }) }, null, []],
    [{ ok: pings('a', 1).concat(pings('b', 3)), lost: pings('a', 49, { lost: true }) }, null, ['a']],
    [{ ok: pings('a', 2).concat(pings('b', 3)), lost: pings('a', 48, { lost: true }) }, null, []],
    [{ lost: pings('a', 10, { lost: true }) }, null, []],
    [{ lost: pings('a', 10, { lost: true }).concat(pings('b', 10, { lost: true })) }, null, []],
    // The excluded target is never the answering sibling.
    [{ ok: pings('gw', 10), lost: pings('a', 10, { lost: true }) }, 'gw', []],
  ];
  for (const [rows, excluded, expected] of cases) {
    assert.deepEqual([...g.findBlockedTargets(series(rows), excluded)].sort(), expected, JSON.stringify(rows));
  }
  assert.equal(g.findBlockedTargets(null).size, 0);
});

test('a blocked target is left out of the loss figure but still counts in the raw ping totals', () => {
  capture({
    info: { ping_gateway: null },
    probes: { ping: { ok: pings('1.1.1.1', 19), lost: pings('9.9.9.9', 10, { lost: true }).concat(pings('1.1.1.1', 1, { lost: true })) } },
  });
  assert.equal(g.computeLossPct(), 5);
  const pingsCounted = g.internetPings();
  assert.equal(pingsCounted.total, 30);
  assert.equal(pingsCounted.lost, 11);
  assert.equal(g.seriesLossPct(null), null);
  assert.equal(g.seriesLossPct(series({})), null);
});

test('computeLossPct: the reconciled status figure, else internet pings, else UDP', () => {
  const udp = { ok: pings('u', 3), lost: pings('u', 1, { lost: true }) };
  capture({ probes: { udp }, status: {} });
  assert.equal(g.computeLossPct(), 25);
  capture({ probes: { udp, ping: { ok: pings('1.1.1.1', 10) } }, status: {} });
  assert.equal(g.computeLossPct(), 0);
  capture({ probes: { ping: { lost: pings('1.1.1.1', 10, { lost: true }) } }, status: { icmp_filtered: true, headline_loss_pct: 1.5 } });
  assert.equal(g.computeLossPct(), 1.5);
  // The status figure counts only when the status also reports ICMP filtered.
  capture({ probes: { ping: { ok: pings('1.1.1.1', 10) } }, status: { headline_loss_pct: 1.5 } });
  assert.equal(g.computeLossPct(), 0);
  capture({});
  assert.equal(g.computeLossPct(), null);
});

test('honestMedianRtt prefers the status e2e latency, else pools internet pings with all UDP', () => {
  capture({ probes: { ping: { ok: pings('1.1.1.1', 3, { rtt: 10 }) }, udp: { ok: pings('x', 2, { rtt: 100 }) } } });
  assert.equal(g.honestMedianRtt(), 10);
  capture({ probes: { ping: { ok: pings('1.1.1.1', 3, { rtt: 10 }) } }, status: { e2e_rtt_ms: 640 } });
  assert.equal(g.honestMedianRtt(), 640);
});

test('verdictPingInputs rates a ping-filtering satellite link by its transport latency', () => {
  capture({
    info: { ping_gateway: '192.168.0.1' },
    probes: {
      ping: { lost: pings('1.1.1.1', 20, { lost: true }) },
      quic: { ok: pings('q', 10, { rtt: 650 }) },
      tcp: { ok: pings('t', 10, { rtt: 30 }) },
    },
  });
  assert.deepEqual(plain(g.verdictPingInputs()), { latencyMs: 650, lossPct: null, isGeo: true });

  // No healthy link-crossing transport: the ping loss stands.
  capture({ probes: { ping: { lost: pings('1.1.1.1', 20, { lost: true }) }, udp: { ok: pings('u', 5, { rtt: 30 }) } } });
  assert.deepEqual(plain(g.verdictPingInputs()), { latencyMs: 30, lossPct: 100, isGeo: false });

  // Reconciled by the capture tool: its figures pass through.
  capture({
    probes: { ping: { lost: pings('1.1.1.1', 20, { lost: true }) }, quic: { ok: pings('q', 10, { rtt: 650 }) } },
    status: { icmp_filtered: true, headline_loss_pct: 0.5, e2e_rtt_ms: 610 },
  });
  assert.deepEqual(plain(g.verdictPingInputs()), { latencyMs: 610, lossPct: 0.5, isGeo: true });
});

test('headlineSpeeds: median of the tests, else the status figure, never an invented 0', () => {
  capture({ results: [] });
  assert.deepEqual(plain(g.headlineSpeeds()), { dlMbps: null, ulMbps: null, dlCount: 0, ulCount: 0 });
  capture({ status: { throughput_down_mbps: 0, throughput_up_mbps: 4 } });
  assert.deepEqual(plain(g.headlineSpeeds()), { dlMbps: 0, ulMbps: 4, dlCount: 0, ulCount: 0 });
  capture({
    status: { throughput_down_mbps: 99 },
    results: [
      { direction: 'download', mbps: 10 }, { direction: 'download', mbps: 30 },
      { direction: 'upload', mbps: 5 },
    ],
  });
  assert.deepEqual(plain(g.headlineSpeeds()), { dlMbps: 20, ulMbps: 5, dlCount: 2, ulCount: 1 });
});

test('Netflix samples, availability, labels and the path hint', () => {
  const one = [{ target: 'netflix_oca', mbps: 6 }, { target: 'netflix_oca_x4', mbps: 20 }];
  assert.deepEqual(plain(g.netflixHeadlineSamples(one)), { mbps: [6], isX4: false });
  assert.deepEqual(plain(g.netflixHeadlineSamples([{ target: 'netflix_oca_x4', mbps: 20 }])), { mbps: [20], isX4: true });
  assert.deepEqual(plain(g.netflixHeadlineSamples([])), { mbps: [], isX4: true });

  const unavailable = page.eval("new Set(['netflix_oca'])");
  assert.equal(g.netflixUnavailable([], unavailable), true);
  assert.equal(g.netflixUnavailable(one, unavailable), false);
  assert.equal(g.netflixUnavailable([], page.eval('new Set()')), false);

  const labels = [[0.9, ''], [1, 'Below 720p'], [3, 'Up to 720p'], [5, 'Up to 1080p'], [15, '4K ready'], [null, '']];
  for (const [mbps, label] of labels) assert.equal(g.netflixResLabel(mbps, false), label, String(mbps));
  assert.equal(g.netflixResLabel(5, true), 'Up to 1080p · Netflix path slower than your connection');

  assert.equal(g.netflixPathSlower([6, 7, 7.5], 40), true);
  assert.equal(g.netflixPathSlower([6, 7, 7.5], 20), false);
  assert.equal(g.netflixPathSlower([6, 7], 40), false);
  assert.equal(g.netflixPathSlower([6, 7, 7.5], null), false);
  assert.equal(g.netflixPathSlower([6, 7, 7.5], 9), false);
  // Slow enough against either download; only the download floor of 10 Mbps tells them apart.
  assert.equal(g.netflixPathSlower([2, 2, 2], 9.9), false);
  assert.equal(g.netflixPathSlower([2, 2, 2], 10), true);
});

test('YouTube labels from a rate and from a resolution text', () => {
  const rates = [[9, '4K'], [8.99, '1440p'], [4, '1440p'], [1.6, '1080p'], [0.8, '720p'], [0.79, 'SD']];
  for (const [mbps, label] of rates) assert.equal(g.youtubeResolution(mbps), label, String(mbps));
  const texts = [['1280x720', '720p'], ['1920x1080', '1080p'], ['3840x2160', '4K'], ['1920x1080@60', '1080p'],
    ['hd2160', '4K'], ['hd720', '720p'], ['tiny', 'tiny'], ['', '']];
  for (const [text, label] of texts) assert.equal(g.parseYouTubeResolution(text), label, text);
});

test('parseDuration reads the pill labels only', () => {
  const cases = [['5m', 300], ['3h', 10800], ['90s', 90], ['1.5h', null], ['5M', null], ['', null], ['m', null], [null, null]];
  for (const [label, seconds] of cases) assert.equal(g.parseDuration(label), seconds, String(label));
});

test('formatTime', () => {
  const cases = [[0, '0s'], [45, '45s'], [59.9, '59s'], [125, '2m 05s'], [3599, '59m 59s'], [3600, '1h 00m'], [7260, '2h 01m']];
  for (const [sec, text] of cases) assert.equal(g.formatTime(sec), text, String(sec));
});

test('formatTimeAgo', () => {
  const now = page.clock.now();
  const cases = [[29, ''], [29.4, ''], [30, '1m ago'], [89, '1m ago'], [90, '2m ago'], [3569, '59m ago'], [3570, '>1h ago'], [7300, '>2h ago']];
  for (const [ago, text] of cases) assert.equal(g.formatTimeAgo(now - ago * 1000), text, String(ago));
  assert.equal(g.formatTimeAgo(null), '');
  assert.equal(g.formatTimeAgo(new page.window.Date(now - 120000)), '2m ago');
  assert.equal(g.formatTimeAgo(new Date(now - 120000).toISOString()), '2m ago');
});

test('setText writes plain text and ignores a missing element', () => {
  g.setText('results-meta', '<b>x</b>');
  assert.equal(page.$('results-meta').textContent, '<b>x</b>');
  assert.equal(page.$('results-meta').children.length, 0);
  g.setText('no-such-element', 'x');
});
