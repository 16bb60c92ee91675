'use strict';
// Page figures of a long capture: the real page in jsdom (ui/tests/harness.js) is fed a simulated
// 3-hour Heavy (intensive) capture on a fake clock: probe batches every 500 ms at the capture tool's
// intensive cadence (analysis/airgauge/targets.json), a status every second, speed tests, round
// summaries, traceroutes and notes. Reported: the heap after garbage collection at checkpoints, the
// probe samples the page retains, and the time the page takes to handle one probe batch near the end.
//
//   node bench/page_capture.js [--runs N] [--hours H] [--scale S]
//
// --scale multiplies the probe rows per batch (the tool's own cadence is 1); by default a second
// scenario at 10x runs as well, long enough for the series to pass the compaction threshold.
// Figures are medians over the runs; the heap is measured after a full garbage collection.

const fs = require('fs');
const path = require('path');
const { performance } = require('perf_hooks');

const REPO = path.resolve(__dirname, '..');
const { loadPage } = require(path.join(REPO, 'ui', 'tests', 'harness.js'));

const BATCH_MS = 500;
const STATUS_MS = 1000;
const CHECKPOINT_MS = 15 * 60 * 1000;
const END_WINDOW_BATCHES = 1200; // the last 10 simulated minutes

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? Number(process.argv[i + 1]) : fallback;
}

function median(values) {
  const s = values.slice().sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// Garbage collection on demand also without --expose-gc on the command line.
if (!global.gc) {
  try {
    require('v8').setFlagsFromString('--expose-gc');
    global.gc = require('vm').runInNewContext('gc');
  } catch (e) {
    global.gc = null;
  }
}

function heapMb() {
  if (global.gc) {
    global.gc();
    global.gc();
  }
  return process.memoryUsage().heapUsed / (1024 * 1024);
}

// The intensive cadence: seconds between probes of each kind and the targets probed.
function intensiveCadence() {
  let cfg = {};
  try {
    cfg = JSON.parse(fs.readFileSync(path.join(REPO, 'analysis', 'airgauge', 'targets.json'), 'utf8'));
  } catch (e) {
    cfg = {};
  }
  const cad = (cfg.profiles && cfg.profiles.intensive) || {};
  const targets = (section, fallback) => ((cfg[section] && cfg[section].targets) || fallback);
  const icmp = targets('icmp', ['1.1.1.1', '8.8.8.8']).concat(['192.168.1.1']);
  return [
    { type: 'ping', every: cad.ping_s || 1, targets: icmp },
    { type: 'udp', every: cad.udp_s || 2, targets: targets('udp', ['1.1.1.1:53', '8.8.8.8:53']) },
    { type: 'tcp', every: cad.tcp_s || 5, targets: targets('tcp', ['1.1.1.1:443', '8.8.8.8:443']) },
    { type: 'http', every: cad.http_s || 10, targets: targets('http', ['http://a/generate_204', 'http://b/generate_204']) },
    { type: 'dns', every: cad.dns_s || 10, targets: ['example.com'] },
  ].map((k) => ({ ...k, speedEvery: cad.speed_every_s || 300, observedEvery: cad.observed_s || 1 }));
}

function readDataFiles() {
  const dir = path.join(REPO, 'ui', 'data');
  const files = {};
  for (const name of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
    if (name.endsWith('.json')) files['data/' + name] = fs.readFileSync(path.join(dir, name), 'utf8');
  }
  return files;
}

async function preparedPage(files) {
  const page = await loadPage({ start: false });
  page.window.fetch = async (url) => {
    const text = files[url];
    return { ok: text !== undefined, status: text !== undefined ? 200 : 404, json: async () => JSON.parse(text) };
  };
  const ctx = new Proxy({}, { get: (t, k) => (k in t ? t[k] : () => {}), set: (t, k, v) => { t[k] = v; return true; } });
  page.window.HTMLCanvasElement.prototype.getContext = () => ctx;
  Object.defineProperty(page.$('honeycomb-wrap'), 'clientWidth', { get: () => 700 });
  await page.start();
  await page.tick(10);
  return page;
}

// A pseudo-random source of its own, so every run sees the same capture.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

async function runOnce({ hours, scale, files }) {
  const page = await preparedPage(files);
  const g = page.g;
  const rand = rng(42);
  const kinds = intensiveCadence();
  const emitEvent = (payload) => page.bridge.emit('capture-event', payload);

  page.click(page.document.querySelector('#duration-pills [data-duration="3h"]'));
  page.click(page.document.querySelector('#intensity-picker [data-intensity="heavy"]'));
  page.$('input-location').value = 'DAL 367 SAN-JFK';
  page.click('start-btn');
  await page.tick(20);
  const config = page.bridge.callsOf('start_capture')[0].args.config;
  await emitEvent({ event: 'info', capture_id: 'bench-capture', gateway: '192.168.1.1', ssid: 'DeltaWiFi', profile: null });

  const startMs = page.clock.now();
  const totalMs = hours * 3600 * 1000;
  const due = kinds.map(() => 0);
  const heap = [{ atMin: 0, mb: heapMb() }];
  const batchTimes = [];
  let nextCheckpoint = CHECKPOINT_MS;
  let nextStatus = 0;
  let testNum = 0;

  for (let t = 0; t < totalMs; t += BATCH_MS) {
    const now = page.clock.now();
    const rows = [];
    kinds.forEach((k, i) => {
      while (due[i] <= t) {
        for (const target of k.targets) {
          for (let r = 0; r < scale; r++) {
            const lost = rand() < 0.01;
            const ts = new Date(now - Math.floor(rand() * BATCH_MS)).toISOString();
            rows.push(lost ? { event: 'probe', type: k.type, target, ts, loss: true }
              : { event: 'probe', type: k.type, target, ts, rtt_ms: 20 + rand() * 40 });
          }
        }
        due[i] += k.every * 1000;
      }
    });
    if (t % 1000 === 0) {
      rows.push({ event: 'probe', type: 'throughput_observed', ts: new Date(now).toISOString(),
        dl_mbps: rand() * 20, ul_mbps: rand() * 5 });
    }
    rows.sort((a, b) => (a.ts < b.ts ? -1 : a.ts > b.ts ? 1 : 0));

    const t0 = performance.now();
    g.handleProbeBatch({ payload: rows });
    batchTimes.push(performance.now() - t0);

    if (t >= nextStatus) {
      nextStatus += STATUS_MS;
      const sec = t / 1000;
      await emitEvent({ event: 'status', elapsed_sec: sec, remaining_sec: (totalMs - t) / 1000,
        link_state: 'ok', icmp_rtt_ms: 30 + rand() * 10, icmp_loss_pct: 1, headline_loss_pct: 1,
        throughput_down_mbps: testNum ? 40 : null, throughput_up_mbps: testNum ? 8 : null,
        dl_age_s: 10, ul_age_s: 10, dns_ms: 25, rssi: -60, last_reply_age_s: 0 });
      if (sec > 0 && sec % kinds[0].speedEvery === 0) {
        testNum += 1;
        const ts = new Date(now).toISOString();
        await emitEvent({ event: 'throughput_status', phase: 'testing', probe_type: 'cf_speed', direction: 'download', test_num: testNum, ts });
        await emitEvent({ event: 'throughput_result', direction: 'download', mbps: 40, test_num: testNum, ts });
        await emitEvent({ event: 'throughput_result', direction: 'upload', mbps: 8, test_num: testNum, ts });
        await emitEvent({ event: 'throughput_status', phase: 'idle', probe_type: 'cf_speed', ts });
        await emitEvent({ event: 'round_summary', round_num: 1, total_rounds: 1, probes: ['cf_speed'] });
      }
      if (sec > 0 && sec % 1800 === 0) {
        await emitEvent({ event: 'traceroute_result', target: '1.1.1.1', hop_count: 9, hops: [], ts: new Date(now).toISOString() });
        await emitEvent({ event: 'note', text: 'Cruise', ts: new Date(now).toISOString() });
      }
    }

    // The harness keeps what the fake chart library and the bridge were given; that is not page memory.
    page.plotly.calls.length = 0;
    page.bridge.calls.length = 0;
    await page.tick(BATCH_MS);

    if (t + BATCH_MS >= nextCheckpoint) {
      heap.push({ atMin: nextCheckpoint / 60000, mb: heapMb() });
      nextCheckpoint += CHECKPOINT_MS;
    }
  }

  let retained = 0;
  for (const s of Object.values(g.capture.probeData)) retained += s.times_ms.length + s.loss_times_ms.length;
  const compacted = Object.values(g.capture.probeData).filter((s) => s.compacted_len !== undefined).length;
  const result = {
    config,
    endBatchMs: median(batchTimes.slice(-END_WINDOW_BATCHES)),
    p95BatchMs: batchTimes.slice(-END_WINDOW_BATCHES).sort((a, b) => a - b)[Math.floor(END_WINDOW_BATCHES * 0.95)],
    firstBatchMs: median(batchTimes.slice(0, END_WINDOW_BATCHES)),
    heap,
    samples: g.probeSampleCount(),
    retained,
    compacted,
    simulatedMs: page.clock.now() - startMs,
  };
  page.close();
  return result;
}

function mbText(v) {
  return v.toFixed(1) + ' MB';
}

async function scenario(label, opts) {
  const runs = [];
  for (let i = 0; i < opts.runs; i++) {
    const t0 = Date.now();
    runs.push(await runOnce(opts));
    process.stderr.write(`  ${label}: run ${i + 1}/${opts.runs} in ${((Date.now() - t0) / 1000).toFixed(0)} s\n`);
  }
  const r0 = runs[0];
  const heapAt = r0.heap.map((h, k) => ({ atMin: h.atMin, mb: median(runs.map((r) => r.heap[k].mb)) }));
  console.log(`\n${label}: ${opts.hours} h simulated, probe rows x${opts.scale}, ${opts.runs} run(s), config ${JSON.stringify(r0.config)}`);
  console.log(`  probe samples seen ${r0.samples}, retained ${r0.retained}, series compacted ${r0.compacted}`);
  console.log(`  probe batch, median of the first 10 min: ${median(runs.map((r) => r.firstBatchMs)).toFixed(3)} ms`);
  console.log(`  probe batch, median of the last 10 min:  ${median(runs.map((r) => r.endBatchMs)).toFixed(3)} ms`
    + ` (p95 ${median(runs.map((r) => r.p95BatchMs)).toFixed(3)} ms)`);
  console.log('  heap after gc' + (global.gc ? '' : ' (no --expose-gc: includes garbage)') + ': '
    + heapAt.map((h) => `${h.atMin} min ${mbText(h.mb)}`).join(', '));
  return heapAt;
}

async function main() {
  const runs = arg('runs', 3);
  const hours = arg('hours', 3);
  const files = readDataFiles();
  const scales = process.argv.includes('--scale') ? [arg('scale', 1)] : [1, 10];
  for (const scale of scales) {
    await scenario(scale === 1 ? 'intensive cadence' : `intensive cadence, ${scale}x probe rows`, { runs, hours, scale, files });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
