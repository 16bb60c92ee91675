#!/usr/bin/env node
'use strict';
// Times the page's two heavy chart paths in jsdom with the real Plotly.js:
//   - one live-chart update from a full 120 s window at the highest probe rate;
//   - one results-timeline draw from 30,000 samples.
// Prints medians of several runs. jsdom has no WebGL, so the live chart's WebGL traces are not
// rasterised here: the live figure covers the page's work and the library's update without the GPU
// part. Real-window figures come from the lead's end-to-end runs.
//
//   node bench/page_charts.js [--runs N] [--rate SAMPLES_PER_SECOND_PER_PROTOCOL] [--samples N]

const path = require('path');
const fs = require('fs');
const { performance } = require('perf_hooks');
const { loadPage } = require('../ui/tests/harness');

const REPO = path.resolve(__dirname, '..');
const PROTOCOLS = ['ping', 'udp', 'tcp', 'http', 'dns', 'quic'];

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 && process.argv[i + 1] !== undefined ? Number(process.argv[i + 1]) : fallback;
}

// Samples per second per protocol of the fastest shipped cadence (targets per protocol / interval).
function shippedRates() {
  const fallback = { ping: 3, udp: 1, tcp: 0.4, http: 0.2, dns: 0.1, quic: 0.1 };
  try {
    const cfg = JSON.parse(fs.readFileSync(path.join(REPO, 'analysis', 'airgauge', 'targets.json'), 'utf8'));
    const profiles = Object.values(cfg.profiles || {});
    const fastest = (key) => Math.min(...profiles.map((p) => p[key]).filter((v) => v > 0));
    const targets = (section) => ((cfg[section] && cfg[section].targets) || []).length || 1;
    return {
      ping: (targets('icmp') + 1) / fastest('ping_s'), // the gateway is pinged as well
      udp: targets('udp') / fastest('udp_s'),
      tcp: targets('tcp') / fastest('tcp_s'),
      http: targets('http') / fastest('http_s'),
      dns: 1 / fastest('dns_s'),
      quic: fallback.quic,
    };
  } catch (e) {
    return fallback;
  }
}

function median(values) {
  const s = values.slice().sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// Probe series ending at endMs, each protocol at its rate, with 2 % loss and a spread of RTTs.
function makeProbeData(rates, seconds, endMs) {
  const data = {};
  let seed = 1;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  for (const proto of PROTOCOLS) {
    const n = Math.max(1, Math.round(rates[proto] * seconds));
    const step = (seconds * 1000) / n;
    const s = { times: [], rtts: [], targets: [], times_ms: [], loss_times: [], loss_targets: [], loss_times_ms: [], loss_suppressed: [] };
    for (let i = 0; i < n; i++) {
      const t = Math.round(endMs - seconds * 1000 + i * step);
      const target = proto + '-target-' + (i % 2);
      if (random() < 0.02) {
        s.loss_times.push(new Date(t).toISOString());
        s.loss_targets.push(target);
        s.loss_times_ms.push(t);
        s.loss_suppressed.push(false);
      } else {
        s.times.push(new Date(t).toISOString());
        s.rtts.push(20 + random() * 60 + (random() < 0.01 ? 400 : 0));
        s.targets.push(target);
        s.times_ms.push(t);
      }
    }
    data[proto] = s;
  }
  return data;
}

function total(data) {
  return Object.values(data).reduce((n, s) => n + s.rtts.length + s.loss_times.length, 0);
}

async function timeLive(page, rates, runs) {
  const now = page.clock.now();
  // A long capture before the window, so the binary search has history to skip.
  const history = makeProbeData(rates, 3600, now);
  page.set('capture.probeData', history);
  page.set('capture.speedTestRanges', [{ start: new Date(now - 60000).toISOString(), end: null }]);
  page.set('capture.chartInitialized', false);
  page.$('screen-running').hidden = false;
  page.g.initChart();
  await page.flush();

  // The page draws the live chart itself, synchronously.
  const prep = [];
  const full = [];
  const startMs = now - 120000;
  for (let i = 0; i < runs + 2; i++) {
    let t0 = performance.now();
    page.g.liveWindowData(startMs);
    const tPrep = performance.now() - t0;
    t0 = performance.now();
    page.g.updateChart();
    const tFull = performance.now() - t0;
    if (i >= 2) { prep.push(tPrep); full.push(tFull); }
  }
  const inWindow = page.g.liveWindowData(startMs);
  const points = Object.values(inWindow.points).reduce((n, p) => n + p.x.length, 0) + inWindow.loss.x.length;
  return { prep: median(prep), full: median(full), points, history: total(history) };
}

async function timeTimeline(page, samples, runs) {
  const rates = shippedRates();
  const sum = PROTOCOLS.reduce((n, p) => n + rates[p], 0);
  const seconds = samples / sum;
  const data = makeProbeData(rates, seconds, page.clock.now());
  const el = page.$('results-latency');
  page.$('screen-results').hidden = false;
  page.$('section-latency').hidden = false;
  const plotly = page.window.Plotly;
  let pending = null;
  const react = plotly.react;
  plotly.react = (...args) => (pending = react.apply(plotly, args));
  const times = [];
  for (let i = 0; i < runs + 1; i++) {
    plotly.purge(el);
    const t0 = performance.now();
    page.g.renderLatencyTimeline('results-latency', data, []);
    await pending;
    if (i >= 1) times.push(performance.now() - t0);
  }
  // The page's own part: decimation, the y-range pool and its sort, without the library's drawing.
  plotly.react = () => Promise.resolve();
  const prep = [];
  for (let i = 0; i < runs + 1; i++) {
    const t0 = performance.now();
    page.g.renderLatencyTimeline('results-latency', data, []);
    if (i >= 1) prep.push(performance.now() - t0);
  }
  plotly.react = react;
  return { full: median(times), prep: median(prep), samples: total(data), span: seconds };
}

async function main() {
  const runs = option('runs', 9);
  const stressRate = option('rate', 10);
  const samples = option('samples', 30000);
  const page = await loadPage({ plotly: 'real', start: false });
  const shipped = shippedRates();
  const stress = Object.fromEntries(PROTOCOLS.map((p) => [p, stressRate]));

  const fmt = (ms) => ms.toFixed(2) + ' ms';
  console.log(`page charts in jsdom + Plotly.js ${page.window.Plotly.version}, medians of ${runs} runs`);
  console.log('(jsdom\'s DOM is far slower than a web view\'s and has no WebGL: hold the page-work figures'
    + ' against the targets, the full figures only against earlier runs of this benchmark)');
  for (const [label, rates] of [['shipped fastest cadence', shipped], [`stress ${stressRate}/s per protocol`, stress]]) {
    const r = await timeLive(page, rates, runs);
    console.log(`live update, 120 s window (${label}): ${r.points} points of ${r.history} stored:`
      + ` window scan ${fmt(r.prep)}, full update ${fmt(r.full)} (target < 16 ms per update in the real window)`);
  }
  const t = await timeTimeline(page, samples, Math.max(3, Math.min(runs, 5)));
  console.log(`results timeline, ${t.samples} samples over ${(t.span / 60).toFixed(0)} min:`
    + ` page work ${fmt(t.prep)}, full draw ${fmt(t.full)} (target < 500 ms in the real window)`);
  page.close();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
