'use strict';
// Builders of page state for tests.
//
//   series({ ok: [[target, rttMs, timeMs], ...], lost: [[target, timeMs, suppressed?], ...] })
//     -> a probe series as the page keeps it (times/rtts/targets/times_ms, loss_* lists), time-sorted.
//   pings(target, n, { rtt, start, step, lost })  -> n rows for series(): rtt ms each, or lost rows.

function iso(ms) {
  return new Date(ms).toISOString();
}

function series({ ok = [], lost = [] } = {}) {
  const okRows = ok.slice().sort((a, b) => a[2] - b[2]);
  const lostRows = lost.slice().sort((a, b) => a[1] - b[1]);
  return {
    times: okRows.map((r) => iso(r[2])),
    rtts: okRows.map((r) => r[1]),
    targets: okRows.map((r) => r[0]),
    times_ms: okRows.map((r) => r[2]),
    loss_times: lostRows.map((r) => iso(r[1])),
    loss_targets: lostRows.map((r) => r[0]),
    loss_times_ms: lostRows.map((r) => r[1]),
    loss_suppressed: lostRows.map((r) => Boolean(r[2])),
  };
}

const T0 = Date.UTC(2025, 0, 15, 11, 0, 0);

function pings(target, n, { rtt = 20, start = T0, step = 1000, lost = false } = {}) {
  const rows = [];
  for (let i = 0; i < n; i++) {
    const t = start + i * step;
    rows.push(lost ? [target, t] : [target, typeof rtt === 'function' ? rtt(i) : rtt, t]);
  }
  return rows;
}

module.exports = { series, pings, iso, T0 };
