'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');

let g;
test.before(async () => {
  const page = await loadPage({ start: false, plotly: false });
  g = page.g;
});

test('each ladder splits at its boundaries as the bounds say', () => {
  const cases = [
    // [function, arguments, expected]
    ['rateLatency', [19.9], 'superior'],
    ['rateLatency', [20], 'excellent'],
    ['rateLatency', [49.9], 'excellent'],
    ['rateLatency', [50], 'good'],
    ['rateLatency', [100], 'fair'],
    ['rateLatency', [200], 'impaired'],
    ['rateLatency', [499.9], 'impaired'],
    ['rateLatency', [500], 'broken'],
    ['rateLatency', [10, true], 'good'],
    ['rateLatency', [750, true], 'good'],
    ['rateLatency', [750.1, true], 'fair'],
    ['rateLatency', [900, true], 'fair'],
    ['rateLatency', [900.1, true], 'impaired'],
    ['rateLatency', [1200, true], 'impaired'],
    ['rateLatency', [1200.1, true], 'broken'],
    ['rateLoss', [0], 'superior'],
    ['rateLoss', [0.1], 'excellent'],
    ['rateLoss', [0.5], 'good'],
    ['rateLoss', [1], 'fair'],
    ['rateLoss', [5], 'impaired'],
    ['rateLoss', [9.99], 'impaired'],
    ['rateLoss', [10], 'broken'],
    ['rateDownload', [200], 'superior'],
    ['rateDownload', [199.9], 'excellent'],
    ['rateDownload', [100], 'excellent'],
    ['rateDownload', [25], 'good'],
    ['rateDownload', [12], 'fair'],
    ['rateDownload', [3], 'impaired'],
    ['rateDownload', [2.99], 'broken'],
    ['rateDownload', [0], 'broken'],
    ['rateUpload', [100], 'superior'],
    ['rateUpload', [25], 'excellent'],
    ['rateUpload', [3], 'good'],
    ['rateUpload', [1], 'fair'],
    ['rateUpload', [0.5], 'impaired'],
    ['rateUpload', [0.49], 'broken'],
    ['rateSignal', [0], 'excellent'],
    ['rateSignal', [-50], 'excellent'],
    ['rateSignal', [-50.5], 'good'],
    ['rateSignal', [-67], 'good'],
    ['rateSignal', [-70], 'fair'],
    ['rateSignal', [-70.5], 'impaired'],
    ['rateSignal', [-95], 'impaired'],
    ['rateNetflix', [15], 'superior'],
    ['rateNetflix', [14.9], 'good'],
    ['rateNetflix', [5], 'good'],
    ['rateNetflix', [3], 'fair'],
    ['rateNetflix', [2.9], 'impaired'],
    ['rateYouTubeRes', ['1920x1080'], 'excellent'],
    ['rateYouTubeRes', ['1920x1080@60'], 'excellent'],
    ['rateYouTubeRes', ['1280x720'], 'good'],
    ['rateYouTubeRes', ['854x480'], 'fair'],
    ['rateYouTubeRes', ['640x360'], 'impaired'],
    ['rateYouTubeRes', ['720'], 'impaired'],
    ['rateYouTubeRes', ['1x2x3'], 'impaired'],
    ['rateYouTubeThroughput', [20], 'superior'],
    ['rateYouTubeThroughput', [4], 'excellent'],
    ['rateYouTubeThroughput', [1.6], 'good'],
    ['rateYouTubeThroughput', [0.8], 'fair'],
    ['rateYouTubeThroughput', [0.79], 'impaired'],
    ['rateStalls', [0], 'excellent'],
    ['rateStalls', [1], 'fair'],
    ['rateStalls', [2], 'impaired'],
    ['rateStartup', [1999], 'excellent'],
    ['rateStartup', [2000], 'good'],
    ['rateStartup', [4000], 'fair'],
    ['rateStartup', [6000], 'impaired'],
    ['rateBufferHealth', [10], 'superior'],
    ['rateBufferHealth', [5], 'excellent'],
    ['rateBufferHealth', [2], 'good'],
    ['rateBufferHealth', [1], 'fair'],
    ['rateBufferHealth', [0.99], 'impaired'],
  ];
  for (const [fn, args, expected] of cases) {
    assert.equal(g[fn](...args), expected, `${fn}(${args.join(', ')})`);
  }
});

test('every rating is null for an absent value', () => {
  const fns = ['rateLatency', 'rateLoss', 'rateDownload', 'rateUpload', 'rateSignal', 'rateNetflix',
    'rateYouTubeRes', 'rateYouTubeThroughput', 'rateStalls', 'rateStartup', 'rateBufferHealth'];
  for (const fn of fns) {
    for (const absent of [null, undefined]) assert.equal(g[fn](absent), null, `${fn}(${absent})`);
  }
  assert.equal(g.rateLatency(NaN), null);
});

test('satellite detection is strictly above 400 ms', () => {
  assert.equal(g.isGeoLatency(400), false);
  assert.equal(g.isGeoLatency(400.1), true);
  assert.equal(g.isGeoLatency(null), false);
});

test('youtubeForcedHeld needs no stall, 3 s of buffer and fewer than 5 dropped frames', () => {
  const cases = [
    [[0, 3, undefined], true],
    [[0, 3, null], true],
    [[0, 3, 4], true],
    [[0, 3, 5], false],
    [[0, 2.9, 0], false],
    [[1, 10, 0], false],
    [[null, 10, 0], false],
    [[0, null, 0], false],
  ];
  for (const [args, expected] of cases) assert.equal(g.youtubeForcedHeld(...args), expected, JSON.stringify(args));
});

test('icmpFiltered needs 5 pings, 95 % of them lost and one healthy link transport', () => {
  const healthy = [{ attempts: 5, lost: 0 }];
  const cases = [
    [[4, 4, healthy], false],
    [[20, 19, healthy], true],
    [[20, 18, healthy], false],
    [[20, 19, [{ attempts: 10, lost: 1 }]], true],
    [[20, 19, [{ attempts: 200, lost: 21 }]], false],
    [[20, 19, [{ attempts: 4, lost: 0 }]], false],
    [[20, 19, [{ attempts: 50, lost: 40 }, { attempts: 6, lost: 0 }]], true],
    [[20, 19, []], false],
  ];
  for (const [args, expected] of cases) assert.equal(g.icmpFiltered(...args), expected, JSON.stringify(args));
});

test('ratedPingInputs rates the end-to-end latency and no loss only when filtered and not reconciled', () => {
  const healthy = [{ attempts: 30, lost: 0 }];
  assert.deepEqual({ ...g.ratedPingInputs(35, 100, 620, 20, 20, healthy, false, false) },
    { latencyMs: 620, lossPct: null, isGeo: true });
  assert.deepEqual({ ...g.ratedPingInputs(35, 100, 80, 20, 20, healthy, false, false) },
    { latencyMs: 80, lossPct: null, isGeo: false });
  assert.deepEqual({ ...g.ratedPingInputs(35, 100, null, 20, 20, healthy, true, false) },
    { latencyMs: null, lossPct: null, isGeo: true });
  // Already reconciled by the capture tool, or not filtered: unchanged.
  assert.deepEqual({ ...g.ratedPingInputs(35, 2, 620, 20, 20, healthy, false, true) },
    { latencyMs: 35, lossPct: 2, isGeo: false });
  assert.deepEqual({ ...g.ratedPingInputs(35, 2, 620, 20, 1, healthy, false, false) },
    { latencyMs: 35, lossPct: 2, isGeo: false });
});

test('deadLink needs 10 internet pings, all lost, and no link reply', () => {
  assert.equal(g.deadLink(10, 10, false), true);
  assert.equal(g.deadLink(9, 9, false), false);
  assert.equal(g.deadLink(10, 9, false), false);
  assert.equal(g.deadLink(10, 10, true), false);
});

test('rateOverall is the worst rated metric, unrated or broken-when-dead without any', () => {
  const cases = [
    [[null, null, null, null], null],
    [[null, null, null, null, false, true], 'broken'],
    [[60, 2, 250, null], 'fair'],
    [[15, 0, 250, 150], 'superior'],
    [[15, 0, 250, 0.2], 'broken'],
    [[800, 0.05, 30, 5, true], 'fair'],
    [[800, 0.05, 30, 5, false], 'broken'],
    [[15, null, null, null, false, true], 'superior'],
  ];
  for (const [args, expected] of cases) assert.equal(g.rateOverall(...args), expected, JSON.stringify(args));
});

test('qualityExplanation names the first metric that sets the verdict', () => {
  const cases = [
    [[null, null, null, null, false], ''],
    [[30, 0.2, 150, 30, false], 'all metrics within normal range'],
    [[150, 2, 150, 30, false], 'packet loss was 2.0% during testing'],
    [[150.5, 0.2, 150, 30, false], 'median latency was 151ms'],
    [[30, 0.2, 12.5, 30, false], 'download speed was 13 Mbps'],
    [[30, 0.2, 150, 0.44, false], 'upload speed was 0.4 Mbps'],
    [[1000, 0.2, 150, 30, true], 'median latency was 1000ms'],
  ];
  for (const [args, expected] of cases) assert.equal(g.qualityExplanation(...args), expected, JSON.stringify(args));
});

test('qualityColor gives the tier colours and the neutral slate otherwise', () => {
  assert.equal(g.qualityColor('superior'), '#3288bd');
  assert.equal(g.qualityColor('excellent'), '#3288bd');
  assert.equal(g.qualityColor('broken'), '#000000');
  assert.equal(g.qualityColor(null), '#94a3b8');
  assert.equal(g.qualityColor('constructor'), '#94a3b8');
  assert.equal(g.UNRATED_LABEL, 'Not enough data to rate');
});

test('the protocol palette lists six protocols in chart order', () => {
  assert.deepEqual([...g.PROTO_ORDER], ['ping', 'udp', 'tcp', 'http', 'dns', 'quic']);
  assert.deepEqual([...g.PROTO_ORDER].map((k) => g.PROTO_NAMES[k]), ['ICMP', 'UDP', 'TCP', 'HTTP', 'DNS', 'QUIC']);
  for (const k of g.PROTO_ORDER) assert.match(g.PROTO_COLORS[k], /^#[0-9A-F]{6}$/);
  assert.equal(g.LIVE_WINDOW_SEC, 120);
});
