#!/usr/bin/env node
'use strict';
// Time to build the results screen of a 3-hour Heavy (intensive) capture reopened from its CSV, in the
// real page under jsdom with the real Plotly.js. The page's own work (lines, tiles, percentiles, the
// charts' traces and decimation) and the charting library's drawing are reported apart: every call
// into the library is timed, synchronously and until its promise settles, and the page's own work is
// the rest of renderResults. jsdom has no layout or WebGL, so the drawing figure is indicative only.
//
//   node bench/page_results.js [--runs N] [--hours H]
//
// The CSV is generated at the capture tool's intensive cadence (analysis/airgauge/targets.json) with
// 2 % loss, speed tests, interface throughput and a signal reading per minute, then read back row by
// row into page state (the probe rows through the page's own addProbe) before the screen is built.

const fs = require('fs');
const path = require('path');
const { performance } = require('perf_hooks');

const REPO = path.resolve(__dirname, '..');
const { loadPage } = require(path.join(REPO, 'ui', 'tests', 'harness.js'));

const CSV_HEADER = 'timestamp_utc,measurement_type,target,rtt_ms,loss_bool,dns_ms,http_status,throughput_mbps,bytes,hop_count,notes';
const START_MS = Date.UTC(2025, 0, 15, 8, 0, 0);
const WARM_BUILDS = 4;

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? Number(process.argv[i + 1]) : fallback;
}

function median(values) {
  const s = values.slice().sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function intensiveCadence() {
  let cfg = {};
  try {
    cfg = JSON.parse(fs.readFileSync(path.join(REPO, 'analysis', 'airgauge', 'targets.json'), 'utf8'));
  } catch (e) {
    cfg = {};
  }
  const cad = (cfg.profiles && cfg.profiles.intensive) || {};
  const targets = (section, fallback) => ((cfg[section] && cfg[section].targets) || fallback);
  return {
    kinds: [
      { type: 'ping', every: cad.ping_s || 1, targets: targets('icmp', ['1.1.1.1', '8.8.8.8']).concat(['192.168.1.1']) },
      { type: 'udp', every: cad.udp_s || 2, targets: targets('udp', ['1.1.1.1:53', '8.8.8.8:53']) },
      { type: 'tcp', every: cad.tcp_s || 5, targets: targets('tcp', ['1.1.1.1:443', '8.8.8.8:443']) },
      { type: 'http', every: cad.http_s || 10, targets: targets('http', ['http://a/generate_204', 'http://b/generate_204']) },
      { type: 'dns', every: cad.dns_s || 10, targets: ['example.com'] },
    ],
    speedEvery: cad.speed_every_s || 300,
  };
}

// The capture file of a capture of the given hours, as text.
function captureCsv(hours) {
  const { kinds, speedEvery } = intensiveCadence();
  const seconds = Math.round(hours * 3600);
  let seed = 7;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const iso = (ms) => new Date(ms).toISOString();
  const lines = [CSV_HEADER, iso(START_MS) + ',session_start,,,,,,,,,"location=Bench"'];
  for (let s = 0; s < seconds; s++) {
    const t = START_MS + s * 1000;
    for (const k of kinds) {
      if (s % k.every !== 0) continue;
      for (const target of k.targets) {
        const lost = random() < 0.02;
        const rtt = lost ? '' : (20 + 80 * random() * random()).toFixed(3);
        lines.push(iso(t + Math.floor(random() * 900)) + ',' + k.type + ',' + target + ',' + rtt + ',' + (lost ? 1 : 0)
          + ',' + (k.type === 'dns' && !lost ? rtt : '') + ',,,,,');
      }
    }
    lines.push(iso(t) + ',throughput_observed,wlan0,,,,,' + (5 * random()).toFixed(3) + ',,,"dl=' + (5 * random()).toFixed(3)
      + ' ul=' + random().toFixed(3) + '"');
    if (s % 60 === 0) lines.push(iso(t) + ',wifi_signal,wlan0,,,,,,,,"rssi=' + (-55 - Math.round(10 * random())) + '"');
    if (s > 0 && s % speedEvery === 0) {
      lines.push(iso(t) + ',throughput_down,speed,,,,,' + (20 + 30 * random()).toFixed(3) + ',25000000,,');
      lines.push(iso(t + 15000) + ',throughput_up,speed,,,,,' + (2 + 5 * random()).toFixed(3) + ',5000000,,');
    }
  }
  lines.push(iso(START_MS + seconds * 1000) + ',session_end,,,,,,,,,');
  return lines.join('\n') + '\n';
}

const PROBE_KINDS = new Set(['ping', 'udp', 'tcp', 'http', 'dns', 'quic']);

// Page state of a reopened capture, read back from the file's rows.
function reopen(page, csv) {
  const g = page.g;
  g.resetCaptureState();
  const parse = g.parseCSVLine;
  const addProbe = g.addProbe;
  const throughput = [];
  const rssi = [];
  const lines = csv.split('\n');
  let firstTs = null;
  let lastTs = null;
  let samples = 0;
  for (let i = 1; i < lines.length; i++) {
    if (lines[i] === '') continue;
    const [ts, kind, target, rtt, loss, , , mbps, , , notes] = parse(lines[i]);
    if (firstTs === null) firstTs = ts;
    lastTs = ts;
    if (PROBE_KINDS.has(kind)) {
      samples++;
      addProbe(loss === '1' ? { type: kind, target, ts, loss: true } : { type: kind, target, ts, rtt_ms: Number(rtt) });
    } else if (kind === 'throughput_observed') {
      const m = /dl=(\S+) ul=(\S+)/.exec(notes || '');
      if (m) addProbe({ type: 'throughput_observed', target, ts, dl_mbps: Number(m[1]), ul_mbps: Number(m[2]) });
    } else if (kind === 'throughput_down' || kind === 'throughput_up') {
      throughput.push({ direction: kind === 'throughput_down' ? 'download' : 'upload', mbps: Number(mbps), ts });
    } else if (kind === 'wifi_signal') {
      const m = /rssi=(-?\d+)/.exec(notes || '');
      if (m) rssi.push({ ts, rssi: Number(m[1]) });
    }
  }
  page.set('throughputResults', throughput);
  page.set('rssiHistory', rssi);
  page.set('captureInfo', { ssid: 'BenchNet', capture_id: 'ag-bench' });
  page.set('captureComplete', { samples, duration_sec: (Date.parse(lastTs) - Date.parse(firstTs)) / 1000 });
  page.set('lastStatus', { rssi: rssi.length ? rssi[rssi.length - 1].rssi : null });
  page.set('resultsLocation', 'Bench');
  page.set('resultsNetwork', 'BenchNet');
  return samples;
}

// Wraps the library's drawing calls: time inside them, and their promises to await.
function timeLibrary(page) {
  const lib = page.window.Plotly;
  const account = { syncMs: 0, promises: [], calls: 0 };
  for (const method of ['newPlot', 'react', 'purge']) {
    const original = lib[method].bind(lib);
    lib[method] = (...args) => {
      const t0 = performance.now();
      const result = original(...args);
      account.syncMs += performance.now() - t0;
      account.calls++;
      if (result && typeof result.then === 'function') account.promises.push(result);
      return result;
    };
  }
  return account;
}

async function oneRun(csv) {
  const page = await loadPage({ plotly: 'real', start: false });
  const t0 = performance.now();
  const samples = reopen(page, csv);
  const reopenMs = performance.now() - t0;
  page.set('currentScreen', 'results');
  for (const id of page.get('SCREENS')) page.$('screen-' + id).hidden = id !== 'results';
  const account = timeLibrary(page);
  const build = async () => {
    account.syncMs = 0;
    account.calls = 0;
    account.promises = [];
    const t1 = performance.now();
    page.g.renderResults();
    const totalMs = performance.now() - t1;
    const t2 = performance.now();
    await Promise.allSettled(account.promises);
    return { ownMs: totalMs - account.syncMs, drawMs: account.syncMs + performance.now() - t2 };
  };
  // The first build is the one a user waits for when reopening a capture; later showings of the same
  // capture run warm.
  const first = await build();
  const again = [];
  for (let i = 0; i < WARM_BUILDS; i++) again.push(await build());
  const tiles = page.$('results-stats').children.length;
  const drawn = Array.from(page.document.querySelectorAll('#screen-results .js-plotly-plot')).length;
  const calls = account.calls;
  page.close();
  return {
    samples, reopenMs, ownMs: first.ownMs, drawMs: first.drawMs, calls, tiles, drawn,
    warmOwnMs: median(again.map((b) => b.ownMs)), warmDrawMs: median(again.map((b) => b.drawMs)),
  };
}

async function main() {
  const runs = arg('runs', 5);
  const hours = arg('hours', 3);
  const csv = captureCsv(hours);
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await oneRun(csv));
  const m = (key) => median(results.map((r) => r[key]));
  const r0 = results[0];
  console.log('Results screen of a ' + hours + ' h intensive capture reopened from its CSV ('
    + (csv.length / 1e6).toFixed(1) + ' MB, ' + r0.samples + ' probe samples), median of ' + runs + ' runs:');
  console.log('  first build: page\'s own work (renderResults less the library)  ' + m('ownMs').toFixed(1) + ' ms   (target < 100 ms)');
  console.log('  first build: charts\' drawing (' + r0.calls + ' library calls, ' + r0.drawn + ' charts)      ' + m('drawMs').toFixed(1) + ' ms');
  console.log('  warm build:  page\'s own work                                    ' + m('warmOwnMs').toFixed(1) + ' ms');
  console.log('  warm build:  charts\' drawing                                    ' + m('warmDrawMs').toFixed(1) + ' ms');
  console.log('  state rebuilt from the file rows (bench reader, not the page)     ' + m('reopenMs').toFixed(1) + ' ms');
  console.log('  tiles ' + r0.tiles + '; drawing / own work (first build) ' + (m('drawMs') / m('ownMs')).toFixed(1));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
