#!/usr/bin/env node
'use strict';
// Time to build the results screen of a 3-hour Heavy (intensive) capture reopened from its CSV, in the
// real page under jsdom with the real Plotly.js. The page's own work (lines, tiles, percentiles, the
// charts' traces and decimation) and the charting library's drawing are reported apart: every call
// into the library is timed, synchronously and until its promise settles, and the page's own work is
// the rest of renderResults. jsdom has no layout or WebGL and its DOM queries are slow, so its figures
// only rank; the real window's are the ones to read.
//
//   node bench/page_results.js [--runs N] [--hours H] [--no-window]
//
// The same figures are then taken in the real window (bench/page_results_window.py, under Xvfb in a
// network namespace of its own), where layout and painting are real; --no-window skips that part.
//
// The CSV is generated at the capture tool's intensive cadence (analysis/airgauge/targets.json) with
// 2 % loss, speed tests, interface throughput and a signal reading per minute, then read back row by
// row into page state (the probe rows through the page's own addProbe) before the screen is built.

const fs = require('fs');
const path = require('path');
const childProcess = require('child_process');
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

// Evaluated in the page's global scope (jsdom or the real window): rebuilds the page state of a
// reopened capture from the file's rows, the probe rows through the page's own addProbe.
const PAGE_READER = `(function (csv) {
  const KINDS = new Set(['ping', 'udp', 'tcp', 'http', 'dns', 'quic']);
  resetCaptureState();
  const throughput = [];
  const rssi = [];
  const ranges = [];
  const lines = csv.split('\\n');
  let firstTs = null;
  let lastTs = null;
  let samples = 0;
  for (let i = 1; i < lines.length; i++) {
    if (lines[i] === '') continue;
    const f = parseCSVLine(lines[i]);
    const ts = f[0], kind = f[1], target = f[2], notes = f[10] || '';
    if (firstTs === null) firstTs = ts;
    lastTs = ts;
    if (KINDS.has(kind)) {
      samples++;
      addProbe(f[4] === '1' ? { type: kind, target, ts, loss: true } : { type: kind, target, ts, rtt_ms: Number(f[3]) });
    } else if (kind === 'throughput_observed') {
      const m = /dl=(\\S+) ul=(\\S+)/.exec(notes);
      if (m) addProbe({ type: 'throughput_observed', target, ts, dl_mbps: Number(m[1]), ul_mbps: Number(m[2]) });
    } else if (kind === 'throughput_down' || kind === 'throughput_up') {
      throughput.push({ direction: kind === 'throughput_down' ? 'download' : 'upload', mbps: Number(f[7]), ts });
      if (kind === 'throughput_down') {
        ranges.push({ start: new Date(Date.parse(ts) - 10000).toISOString(), end: ts, direction: 'download' });
      }
    } else if (kind === 'wifi_signal') {
      const m = /rssi=(-?\\d+)/.exec(notes);
      if (m) rssi.push({ ts, rssi: Number(m[1]) });
    }
  }
  throughputResults = throughput;
  rssiHistory = rssi;
  speedTestRanges = ranges;
  captureInfo = { ssid: 'BenchNet', capture_id: 'ag-bench' };
  captureComplete = { samples, duration_sec: (Date.parse(lastTs) - Date.parse(firstTs)) / 1000 };
  lastStatus = { rssi: rssi.length ? rssi[rssi.length - 1].rssi : null };
  resultsLocation = 'Bench';
  resultsNetwork = 'BenchNet';
  return samples;
})`;

// Evaluated in the page: builds the results screen once with every call into the charting library
// timed (synchronously and until its promise settles) and returns the page's own share and the
// library's. now is the real clock (the test harness fakes the page's own). With stub the library
// draws nothing, which leaves the page's own computation alone, free of the DOM the library built.
const PAGE_TIMER = `(async function (now, frames, stub) {
  const lib = window.Plotly;
  const account = { syncMs: 0, calls: 0, promises: [] };
  const originals = {};
  for (const method of ['newPlot', 'react', 'purge']) {
    originals[method] = lib[method];
    lib[method] = function (...args) {
      const t0 = now();
      const result = stub ? Promise.resolve() : originals[method].apply(lib, args);
      account.syncMs += now() - t0;
      account.calls++;
      if (result && typeof result.then === 'function') account.promises.push(result);
      return result;
    };
  }
  try {
    const t1 = now();
    renderResults();
    const totalMs = now() - t1;
    const t2 = now();
    await Promise.allSettled(account.promises);
    if (frames) await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { ownMs: totalMs - account.syncMs, drawMs: account.syncMs + now() - t2, calls: account.calls,
      tiles: document.getElementById('results-stats').children.length,
      charts: document.querySelectorAll('#screen-results .js-plotly-plot').length };
  } finally {
    Object.assign(lib, originals);
  }
})`;

async function oneRun(csv) {
  const page = await loadPage({ plotly: 'real', start: false });
  const t0 = performance.now();
  const samples = page.eval(PAGE_READER)(csv);
  const reopenMs = performance.now() - t0;
  page.set('currentScreen', 'results');
  for (const id of page.get('SCREENS')) page.$('screen-' + id).hidden = id !== 'results';
  const timer = page.eval(PAGE_TIMER);
  const now = () => performance.now();
  // The first build is the one a user waits for when reopening a capture; later showings of the same
  // capture run warm.
  const first = await timer(now, false);
  const again = [];
  for (let i = 0; i < WARM_BUILDS; i++) again.push(await timer(now, false));
  const stubbed = [];
  for (let i = 0; i < WARM_BUILDS; i++) stubbed.push(await timer(now, false, true));
  page.close();
  return {
    samples, reopenMs, ownMs: first.ownMs, drawMs: first.drawMs, calls: first.calls, tiles: first.tiles,
    drawn: first.charts, warmOwnMs: median(again.map((b) => b.ownMs)), warmDrawMs: median(again.map((b) => b.drawMs)),
    stubOwnMs: median(stubbed.map((b) => b.ownMs)),
  };
}

// The real window: bench/page_results_window.py drives the test host under Xvfb in a network
// namespace of its own, with the same reader and timer.
function windowFigures(runs, hours) {
  const host = path.join(REPO, 'build', 'airgauge-test-host');
  if (!fs.existsSync(host)) return 'skipped: build/airgauge-test-host not built';
  const script = path.join(REPO, 'bench', 'page_results_window.py');
  const cmd = 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x1024x24" python3 "' + script + '" '
    + runs + ' ' + hours;
  const r = childProcess.spawnSync('unshare', ['--net', 'sh', '-c', cmd], { encoding: 'utf8', timeout: 900000 });
  if (r.status !== 0) return 'skipped: ' + ((r.stderr || '').trim().split('\n').pop() || 'real window not available');
  return r.stdout.trim();
}

async function main() {
  const runs = arg('runs', 5);
  const hours = arg('hours', 3);
  const csv = captureCsv(hours);
  if (process.argv.includes('--payload')) {
    process.stdout.write(JSON.stringify({ csv, reader: PAGE_READER, timer: PAGE_TIMER }));
    return;
  }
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
  console.log('  library stubbed: page\'s own computation alone                  ' + m('stubOwnMs').toFixed(1) + ' ms');
  console.log('  state rebuilt from the file rows (bench reader, not the page)     ' + m('reopenMs').toFixed(1) + ' ms');
  console.log('  tiles ' + r0.tiles + '; drawing / own work (first build) ' + (m('drawMs') / m('ownMs')).toFixed(1));
  if (!process.argv.includes('--no-window')) {
    console.log('In the real window (WebKitGTK under Xvfb), median of ' + runs + ' runs:');
    console.log(windowFigures(runs, hours).split('\n').map((l) => '  ' + l).join('\n'));
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
