'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness');
const { plain, iso, capturePage, startRunning, status } = require('./capture_helpers');

const T0 = Date.UTC(2025, 0, 15, 8, 0, 0);

let page;
let g;
test.before(async () => {
  page = await loadPage({ start: false, plotly: false });
  g = page.g;
});
test.after(() => page.close());

function resetSeries() {
  page.eval('capture.probeData = {}; capture.firstLossTime = {}; capture.lastSuccessAnyProbe = null; capture.hasEverSucceeded = new Set();'
    + ' capture.blockedProbes = new Set(); capture.observedThroughput = []; capture.linkState = null;');
}

// Feeds n rows straight into the intake: one a second, every tenth lost, rtt i % 97.
function feed(n, start = 0) {
  page.eval(`for (let i = ${start}; i < ${start + n}; i++) {
    const t = ${T0} + i * 1000;
    addProbe(i % 10 === 9
      ? { type: 'ping', target: 'a', ts: new Date(t).toISOString(), loss: true }
      : { type: 'ping', target: 'a', ts: new Date(t).toISOString(), rtt_ms: i % 97 });
  }`);
}

test.describe('compaction', () => {
  test('40,000 samples stay whole; the 40,001st compacts the older part and keeps the newest 2,500', () => {
    resetSeries();
    feed(40000);
    const s = () => g.capture.probeData.ping;
    assert.equal(s().times.length + s().loss_times.length, 40000);
    assert.equal(s().compacted_len, undefined);
    const tailBefore = page.eval(`(() => { const s = capture.probeData.ping; const all = [];
      s.times_ms.forEach((t, i) => all.push([t, s.rtts[i]])); s.loss_times_ms.forEach((t) => all.push([t, null]));
      all.push([${T0} + 40000 * 1000, 40000 % 97]);
      return JSON.stringify(all.sort((a, b) => a[0] - b[0]).slice(-2500)); })()`);
    feed(1, 40000);
    const after = s();
    const total = after.times.length + after.loss_times.length;
    assert.ok(total <= 2500 + 20000, String(total));
    assert.equal(after.compacted_len, total);
    assert.equal(after.compacted_away, 40001 - total);
    assert.equal(g.probeSampleCount(), 40001);
    const tailAfter = page.eval(`(() => { const s = capture.probeData.ping; const all = [];
      s.times_ms.forEach((t, i) => all.push([t, s.rtts[i]])); s.loss_times_ms.forEach((t) => all.push([t, null]));
      return JSON.stringify(all.sort((a, b) => a[0] - b[0]).slice(-2500)); })()`);
    assert.equal(tailAfter, tailBefore);
    // Lists stay parallel and in time order; the loss fraction survives.
    assert.equal(after.rtts.length, after.times.length);
    assert.equal(after.targets.length, after.times.length);
    assert.equal(after.loss_suppressed.length, after.loss_times.length);
    const sorted = (l) => l.every((v, i) => i === 0 || l[i - 1] <= v);
    assert.ok(sorted(plain(after.times_ms)) && sorted(plain(after.loss_times_ms)));
    const lossFrac = after.loss_times.length / total;
    assert.ok(Math.abs(lossFrac - 0.1) < 0.02, String(lossFrac));
  });

  test('after a compaction to T samples the next one comes past T + 2,500', () => {
    const T = g.capture.probeData.ping.compacted_len;
    const have = T;
    feed(2500, 40001);
    assert.equal(g.capture.probeData.ping.compacted_len, T, 'exactly T + 2,500: no compaction');
    assert.equal(g.capture.probeData.ping.times.length + g.capture.probeData.ping.loss_times.length, have + 2500);
    feed(1, 42501);
    assert.notEqual(g.capture.probeData.ping.compacted_len, T);
    assert.equal(g.probeSampleCount(), 42502);
  });

  test('memory stays bounded over a long run', () => {
    feed(60000, 42502);
    const s = g.capture.probeData.ping;
    assert.ok(s.times.length + s.loss_times.length <= 20000 + 5000);
    assert.equal(g.probeSampleCount(), 102502);
  });
});

test.describe('bucket representatives', () => {
  // Builds a series from success rtts and loss count; refs are successes 0..n-1 then losses ~0..~m-1.
  function bucket(rtts, losses, carry) {
    return JSON.parse(page.eval(`(() => {
      const s = { rtts: ${JSON.stringify(rtts)} };
      const refs = s.rtts.map((_, i) => i);
      for (let j = 0; j < ${losses}; j++) refs.push(~j);
      const carry = { value: ${carry} };
      const kept = probeBucketRepresentatives(s, refs, 6, carry);
      return JSON.stringify({ ok: kept.filter((r) => r >= 0).map((r) => s.rtts[r]), lost: kept.filter((r) => r < 0).length,
        carry: Math.round(carry.value * 1000) / 1000 });
    })()`));
  }

  test('the envelope is kept', () => {
    const r = bucket([5, 9, 1, 7, 3, 8, 2], 0, 0);
    assert.equal(r.ok.length, 6);
    assert.ok(r.ok.includes(1) && r.ok.includes(9));
    assert.equal(r.lost, 0);
  });

  const cases = [
    // [successes, losses, carry in, losses kept, successes kept, carry out]
    [6, 6, 0, 3, 3, 0],
    [7, 1, 0, 1, 5, -0.25],
    [8, 2, -0.3, 1, 5, -0.1],
    [8, 2, -0.8, 0, 6, 0.4],
    [1, 7, 0, 5, 1, 0.25],
    [0, 8, 0, 6, 0, 0],
    [3, 2, 0, 2, 3, 0],
  ];
  for (const [nS, nL, cin, keptL, keptS, cout] of cases) {
    test(`${nS} answers and ${nL} losses with carry ${cin}: ${keptL} losses, ${keptS} answers, carry ${cout}`, () => {
      const r = bucket(Array.from({ length: nS }, (_, i) => i + 1), nL, cin);
      assert.equal(r.lost, keptL);
      assert.equal(r.ok.length, keptS);
      assert.equal(r.carry, nS + nL <= 6 ? cin : cout);
    });
  }

  test('strideSample', () => {
    assert.deepEqual(plain(g.strideSample([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 3)), [1, 4, 7]);
    assert.deepEqual(plain(g.strideSample([1, 2], 5)), [1, 2]);
    assert.deepEqual(plain(g.strideSample([1, 2], 0)), []);
  });
});

test.describe('blocked targets and suppressed loss marks', () => {
  const row = (target, sec, loss) => (loss
    ? { type: 'udp', target, ts: iso(T0 + sec * 1000), loss: true }
    : { type: 'udp', target, ts: iso(T0 + sec * 1000), rtt_ms: 30 });

  test('a target losing for 10 s while others answer is blocked, and its next answer unblocks it', () => {
    resetSeries();
    for (let sec = 0; sec <= 10; sec++) {
      g.addProbe(row('good', sec, false));
      g.addProbe(row('dead:53', sec, true));
      assert.equal(g.capture.blockedProbes.has('udp:dead:53'), sec >= 10, 'second ' + sec);
    }
    assert.equal(page.$('blocked-indicator').textContent, 'Blocked: udp:dead:53');
    assert.equal(page.$('blocked-indicator').hidden, false);
    assert.ok(g.capture.probeData.udp.loss_suppressed.every((f) => f === true), 'a target that never worked hides its marks');
    g.addProbe(row('dead:53', 11, false));
    assert.equal(g.capture.blockedProbes.size, 0);
    assert.equal(page.$('blocked-indicator').hidden, true);
    g.addProbe(row('dead:53', 12, true));
    assert.equal(g.capture.probeData.udp.loss_suppressed.at(-1), false, 'once answered, its losses show');
  });

  test('losses while the link is down never block; with nobody answering nothing blocks either', () => {
    resetSeries();
    page.eval("capture.linkState = 'down'");
    for (let sec = 0; sec <= 30; sec++) {
      g.addProbe(row('good', sec, false));
      g.addProbe(row('x', sec, true));
    }
    assert.equal(g.capture.blockedProbes.size, 0);
    resetSeries();
    g.addProbe(row('good', 0, false));
    for (let sec = 0; sec <= 30; sec++) g.addProbe(row('x', sec, true));
    assert.equal(g.capture.blockedProbes.size, 0);
  });

  test('the line lists keys in sorted order', () => {
    resetSeries();
    g.capture.blockedProbes = new (page.window.Set)(['udp:z', 'dns:b', 'udp:a']);
    g.updateBlockedIndicator();
    assert.equal(page.$('blocked-indicator').textContent, 'Blocked: dns:b, udp:a, udp:z');
  });

  test('observed throughput rows never enter the series and a null rate is dropped', () => {
    resetSeries();
    g.addProbe({ type: 'throughput_observed', ts: iso(T0), dl_mbps: null, ul_mbps: 1 });
    g.addProbe({ type: 'throughput_observed', ts: iso(T0), dl_mbps: 3, ul_mbps: 1 });
    assert.equal(g.capture.observedThroughput.length, 1);
    assert.deepEqual(Object.keys(g.capture.probeData), []);
  });
});

test('a probe batch files rows, sets the tick and redraws the live chart while running', async () => {
  const p = await capturePage();
  await startRunning(p);
  await status(p, {});
  const before = p.live.callsOf('react').length;
  await p.bridge.emit('probe-batch', [
    { type: 'dns', target: 'example.com:53', ts: iso(p.clock.now()), rtt_ms: 12.6 },
    { type: 'dns', target: 'example.com:53', ts: iso(p.clock.now()) },
  ]);
  assert.equal(p.g.capture.latestProbeTick, 'dns example.com … 13ms');
  assert.equal(p.g.probeSampleCount(), 1);
  assert.equal(p.live.callsOf('react').length, before + 1);
  p.plotly.fail = true;
  await p.bridge.emit('probe-batch', [{ type: 'ping', target: 'a', ts: iso(p.clock.now()), rtt_ms: 1 }]);
  assert.equal(p.g.probeSampleCount(), 2, 'a failing chart library breaks nothing');
  p.close();
});
