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
// The CSV is generated in the capture tool's rows at its intensive cadence (analysis/airgauge/targets.json)
// with 2 % loss, then read back by the page's own CSV reader, whose time is reported as well.

const fs = require('fs');
const path = require('path');
const childProcess = require('child_process');
const { performance } = require('perf_hooks');

const REPO = path.resolve(__dirname, '..');
const { loadPage } = require(path.join(REPO, 'ui', 'tests', 'harness.js'));

const CSV_HEADER = 'timestamp_utc,measurement_type,target,rtt_ms,loss_bool,dns_ms,http_status,throughput_mbps,bytes,hop_count,notes';
const START_MS = Date.UTC(2025, 0, 15, 8, 0, 0);
const GATEWAY = '192.168.1.1';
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
      { type: 'ping', every: cad.ping_s || 1, targets: targets('icmp', ['1.1.1.1', '8.8.8.8']).concat([GATEWAY]) },
      { type: 'udp', every: cad.udp_s || 2, targets: targets('udp', ['1.1.1.1:53', '8.8.8.8:53']) },
      { type: 'tcp', every: cad.tcp_s || 5, targets: targets('tcp', ['1.1.1.1:443', '8.8.8.8:443']) },
      { type: 'http', every: cad.http_s || 10, targets: targets('http', ['http://a/generate_204', 'http://b/generate_204']) },
      { type: 'dns', every: cad.dns_s || 10, targets: ['example.com'] },
    ],
    speedEvery: cad.speed_every_s || 300,
  };
}

// The capture file of a capture of the given hours, as text, in the rows the capture tool writes
// (analysis/airgauge/capture.py): probes with their notes, the gateway ping, interface throughput every
// second, a Wi-Fi reading every 10 s, speed tests and traceroutes at the intensive cadence.
function captureCsv(hours) {
  const { kinds, speedEvery } = intensiveCadence();
  const seconds = Math.round(hours * 3600);
  let seed = 7;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const iso = (ms) => new Date(ms).toISOString();
  const num = (x) => String(Number(x.toFixed(3)));
  const lines = [CSV_HEADER, iso(START_MS) + ',session_start,,,,,,,,,capture_id=ag-bench gateway=' + GATEWAY
    + ' interface=wlan0 profile=intensive duration_planned=' + seconds + ' vpn=0 location=Bench network=BenchNet'];
  let testNum = 0;
  for (let s = 0; s < seconds; s++) {
    const t = START_MS + s * 1000;
    for (const k of kinds) {
      if (s % k.every !== 0) continue;
      for (const target of k.targets) {
        const ts = iso(t + Math.floor(random() * 900));
        const lost = random() < 0.02;
        const rtt = num(20 + 80 * random() * random());
        const gw = target === GATEWAY ? 'gateway=1' : '';
        if (k.type === 'dns') {
          lines.push(ts + ',dns,' + target + ',,' + (lost ? '1,,' : '0,' + rtt + ',') + ',,,,'
            + (lost ? 'error=timeout' : 'rcode=0 server=192.168.1.1'));
        } else if (lost) {
          lines.push(ts + ',' + k.type + ',' + target + ',,1,,,,,,' + (gw ? gw + ' ' : '') + 'error=timeout');
        } else {
          const status = k.type === 'http' ? '204' : '';
          const notes = k.type === 'http' ? 'http_status=204' : k.type === 'udp' ? 'rcode=0' : gw;
          lines.push(ts + ',' + k.type + ',' + target + ',' + rtt + ',0,,' + status + ',,,,' + notes);
        }
      }
    }
    const dl = num(5 * random());
    lines.push(iso(t + 500) + ',throughput_observed,wlan0,,,,,' + dl + ',,,dl=' + dl + ' ul=' + num(random()));
    if (s % 10 === 1) {
      const rssi = -55 - Math.round(10 * random());
      lines.push(iso(t + 1) + ',wifi,,' + rssi + ',,,,,,,rssi=' + rssi + ' iface=wlan0');
    }
    if (s >= 15 && (s - 15) % speedEvery === 0) {
      testNum++;
      const down = num(20 + 30 * random());
      const up = num(2 + 5 * random());
      lines.push(iso(t + 9000) + ',throughput_down,https://speed.cloudflare.com/__down?bytes=25000000,,,,200,' + down
        + ',25000000,,test_num=' + testNum + ' source=cloudflare probe=cf_speed bytes=25000000 duration_ms=8000'
        + ' sustained_mbps=' + down);
      lines.push(iso(t + 19000) + ',throughput_up,https://speed.cloudflare.com/__up,,,,200,' + up
        + ',5000000,,test_num=' + testNum + ' source=cloudflare probe=cf_speed bytes=5000000 duration_ms=8000');
    }
    if (s >= 20 && (s - 20) % 1800 === 0) {
      const hops = [1, 2, 3, 4, 5, 6].map((h) => ({ hop: h, ip: h === 4 ? null : '10.0.' + h + '.1',
        rtt_ms: h === 4 ? null : Number((h * 6 + 10 * random()).toFixed(3)) }));
      lines.push(iso(t + 3000) + ',traceroute,1.1.1.1,,,,,,,6,"' + JSON.stringify(hops).replace(/"/g, '""') + '"');
    }
  }
  lines.push(iso(START_MS + seconds * 1000) + ',session_end,,,,,,,,,samples=' + lines.length);
  return lines.join('\n') + '\n';
}

// Evaluated in the page's global scope (jsdom or the real window): reopens the capture as Local logs
// does, through the page's own CSV reader, and returns the reader's time. now is the real clock (the
// test harness fakes the page's own).
const PAGE_READER = `(function (csv, now, durationSec) {
  const t0 = now();
  const sleepRows = parseCaptureCSV(csv);
  const readMs = now() - t0;
  capture.resultsLocation = 'Bench';
  capture.resultsNetwork = 'BenchNet';
  capture.captureInfo = { capture_id: captureIdFromCSV(csv, ''), ssid: 'BenchNet', gateway: gatewayFromCSV(csv) };
  capture.captureComplete = { duration_sec: durationSec, samples: probeSampleCount() };
  const paused = sleepPausedSecFromCSV(sleepRows, durationSec);
  if (paused !== null) capture.captureComplete.paused_sec = paused;
  return { samples: capture.captureComplete.samples, readMs };
})`;

// Evaluated in the page: builds the results screen once with every call into the charting library
// timed (synchronously and until its promise settles) and returns the page's own share, the library's
// (in all and per chart, synchronous part) and the figures shown. With stub the library draws nothing,
// which leaves the page's own computation alone, free of the DOM the library built.
const PAGE_TIMER = `(async function (now, frames, stub) {
  const lib = window.Plotly;
  const account = { syncMs: 0, calls: 0, promises: [], perChart: {} };
  const originals = {};
  for (const method of ['newPlot', 'react', 'purge']) {
    originals[method] = lib[method];
    lib[method] = function (...args) {
      const t0 = now();
      const result = stub ? Promise.resolve() : originals[method].apply(lib, args);
      const ms = now() - t0;
      account.syncMs += ms;
      account.calls++;
      const id = args[0] && args[0].id ? args[0].id.replace(/^results-/, '') : '?';
      account.perChart[id] = (account.perChart[id] || 0) + ms;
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
    const text = (id) => document.getElementById(id).textContent;
    return { ownMs: totalMs - account.syncMs, drawMs: account.syncMs + now() - t2, calls: account.calls,
      perChart: account.perChart,
      shown: [text('results-quality'), text('results-meta'), text('results-percentiles'),
        Array.from(document.querySelectorAll('#results-stats .stat-card'), (c) => c.children[1].textContent + ' '
          + c.children[0].textContent).join(', ')],
      charts: document.querySelectorAll('#screen-results .js-plotly-plot').length };
  } finally {
    Object.assign(lib, originals);
  }
})`;

// Runs of the per-chart figures into their medians.
function perChartMedians(runs) {
  const ids = [...new Set(runs.flatMap((r) => Object.keys(r)))];
  return ids.map((id) => id + ' ' + median(runs.map((r) => r[id] || 0)).toFixed(0)).join(', ');
}

async function oneRun(csv, hours) {
  const page = await loadPage({ plotly: 'real', start: false });
  const now = () => performance.now();
  const reopen = page.eval(PAGE_READER)(csv, now, hours * 3600);
  page.set('currentScreen', 'results');
  for (const id of page.get('SCREENS')) page.$('screen-' + id).hidden = id !== 'results';
  const timer = page.eval(PAGE_TIMER);
  // The first build is the one a user waits for when reopening a capture; later showings of the same
  // capture run warm.
  const first = await timer(now, false);
  const again = [];
  for (let i = 0; i < WARM_BUILDS; i++) again.push(await timer(now, false));
  const stubbed = [];
  for (let i = 0; i < WARM_BUILDS; i++) stubbed.push(await timer(now, false, true));
  page.close();
  return {
    samples: reopen.samples, readMs: reopen.readMs, ownMs: first.ownMs, drawMs: first.drawMs, calls: first.calls,
    perChart: first.perChart, shown: first.shown, drawn: first.charts,
    warmOwnMs: median(again.map((b) => b.ownMs)), warmDrawMs: median(again.map((b) => b.drawMs)),
    stubOwnMs: median(stubbed.map((b) => b.ownMs)),
  };
}

// The real window: bench/page_results_window.py drives the test host under Xvfb in a network
// namespace of its own, with the same reader and timer.
function windowFigures(runs, hours) {
  const host = path.join(REPO, 'build', 'airgauge-test-host');
  if (!fs.existsSync(host)) return 'skipped: build/airgauge-test-host not built';
  const script = path.join(REPO, 'bench', 'page_results_window.py');
  const cmd = 'ip link set lo up && exec python3 "' + path.join(REPO, 'scripts', 'with_display.py') + '" python3 "'
    + script + '" ' + runs + ' ' + hours;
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
  for (let i = 0; i < runs; i++) results.push(await oneRun(csv, hours));
  const m = (key) => median(results.map((r) => r[key]));
  const r0 = results[0];
  console.log('Results screen of a ' + hours + ' h intensive capture reopened from its CSV ('
    + (csv.length / 1e6).toFixed(1) + ' MB, ' + r0.samples + ' probe samples), jsdom, median of ' + runs + ' runs:');
  console.log('  first build: page\'s own work (renderResults less the library)  ' + m('ownMs').toFixed(1) + ' ms   (target < 100 ms)');
  console.log('  first build: charts\' drawing (' + r0.calls + ' library calls, ' + r0.drawn + ' charts)      ' + m('drawMs').toFixed(1) + ' ms');
  console.log('    per chart, synchronous part (ms): ' + perChartMedians(results.map((r) => r.perChart)));
  console.log('  warm build:  page\'s own work                                    ' + m('warmOwnMs').toFixed(1) + ' ms');
  console.log('  warm build:  charts\' drawing                                    ' + m('warmDrawMs').toFixed(1) + ' ms');
  console.log('  library stubbed: page\'s own computation alone                  ' + m('stubOwnMs').toFixed(1) + ' ms');
  console.log('  reopening: the page\'s CSV reader (parseCaptureCSV)              ' + m('readMs').toFixed(1) + ' ms');
  console.log('  shown: ' + r0.shown.join(' | '));
  if (!process.argv.includes('--no-window')) {
    console.log('In the real window (WebKitGTK under Xvfb), median of ' + runs + ' runs:');
    console.log(windowFigures(runs, hours).split('\n').map((l) => '  ' + l).join('\n'));
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
