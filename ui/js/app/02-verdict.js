// ---- Verdict inputs and formatting helpers -----------------------------------------------------------
// The one source of the latency, loss, rates and dead-link flag that the results screen and the
// celebration grade, for live and reopened captures alike. Functions of the page state, no side effects.

const NETFLIX_OCA_TARGET = 'netflix_oca';
const NETFLIX_OCA_X4_TARGET = 'netflix_oca_x4';
const NETFLIX_PATH_HINT = 'Netflix path slower than your connection';
const VIDEO_LIMIT_MAX_MBPS = 8;
const VIDEO_LIMIT_MAX_FRAC = 0.25;
const VIDEO_LIMIT_MIN_DL_MBPS = 10;
const VIDEO_LIMIT_MIN_RUNS = 3;
const BLOCKED_TARGET_MIN_PROBES = 5;
const BLOCKED_TARGET_MIN_LOSS_PCT = 98;
const LINK_CROSSING_PROBES = ['quic', 'http', 'directional'];

function isNumber(v) {
  return typeof v === 'number' && !Number.isNaN(v);
}

function computeMedian(values) {
  return medianOfLists([values]);
}

// The k-th smallest of a[0..n) (k from 0), found by partitioning in place rather than sorting; on return
// a[0..k) holds values no greater and a(k..n) values no smaller.
function selectKth(a, n, k) {
  let lo = 0;
  let hi = n - 1;
  while (hi > lo) {
    const mid = (lo + hi) >> 1;
    // Median of three as the pivot: sorted and near-sorted runs stay linear.
    let x = a[lo], y = a[mid], z = a[hi];
    if (x > y) { const t = x; x = y; y = t; }
    if (y > z) { y = z; }
    const pivot = x > y ? x : y;
    let i = lo;
    let j = hi;
    while (i <= j) {
      while (a[i] < pivot) i++;
      while (a[j] > pivot) j--;
      if (i <= j) {
        const t = a[i];
        a[i] = a[j];
        a[j] = t;
        i++;
        j--;
      }
    }
    if (k <= j) hi = j;
    else if (k >= i) lo = i;
    else return a[k];
  }
  return a[k];
}

// The median of the values of several lists together, as a sort of all of them would give it (values
// that are not numbers sort last, as in a typed array), in time linear in their number: a long
// capture has tens of thousands of replies per protocol.
function medianOfLists(lists) {
  let n = 0;
  for (const l of lists) n += l ? l.length : 0;
  if (n === 0) return null;
  const a = new Float64Array(n);
  let m = 0;
  for (const l of lists) {
    if (!l) continue;
    for (let i = 0; i < l.length; i++) {
      const v = +l[i];
      if (v === v) a[m++] = v;
    }
  }
  const mid = n >> 1;
  if (mid >= m) return NaN;
  const upper = selectKth(a, m, mid);
  if (n % 2) return upper;
  let lower = a[0];
  for (let i = 1; i < mid; i++) if (a[i] > lower) lower = a[i];
  return (lower + upper) / 2;
}

function probeSeries(type) {
  return capture.probeData && capture.probeData[type] ? capture.probeData[type] : null;
}

function getAllRtts(type) {
  const s = probeSeries(type);
  return s && s.rtts ? s.rtts.slice() : [];
}

function seriesSuccesses(s) {
  return s ? (s.rtts || s.times || []).length : 0;
}

function seriesLosses(s) {
  return s ? (s.loss_times || s.loss_targets || []).length : 0;
}

// The gateway pinged beside the internet targets: ping_gateway when the info has it (even null),
// else gateway; null excludes nothing.
function captureGateway() {
  if (!capture.captureInfo) return null;
  const gw = 'ping_gateway' in capture.captureInfo ? capture.captureInfo.ping_gateway : capture.captureInfo.gateway;
  return gw === undefined ? null : gw;
}

function internetPings() {
  const s = probeSeries('ping');
  if (!s) return { rtts: [], lost: 0, total: 0 };
  const gw = captureGateway();
  const rtts = [];
  const targets = s.targets || [];
  const allRtts = s.rtts || [];
  for (let i = 0; i < allRtts.length; i++) {
    if (gw === null || targets[i] !== gw) rtts.push(allRtts[i]);
  }
  let lost = 0;
  const lossTargets = s.loss_targets || [];
  for (let i = 0; i < lossTargets.length; i++) {
    if (gw === null || lossTargets[i] !== gw) lost++;
  }
  return { rtts, lost, total: rtts.length + lost };
}

function targetCounts(series, excluded) {
  const counts = new Map();
  const excl = excluded === undefined ? null : excluded;
  const bump = (target, lost) => {
    if (excl !== null && target === excl) return;
    let c = counts.get(target);
    if (!c) {
      c = { ok: 0, lost: 0 };
      counts.set(target, c);
    }
    if (lost) c.lost++;
    else c.ok++;
  };
  for (const t of series.targets || []) bump(t, false);
  for (const t of series.loss_targets || []) bump(t, true);
  return counts;
}

// Targets with at least 5 probes, at least 98 % lost, while another counted target answered.
function findBlockedTargets(series, excluded, counted) {
  const blocked = new Set();
  if (!series) return blocked;
  const counts = counted || targetCounts(series, excluded);
  for (const [target, c] of counts) {
    const total = c.ok + c.lost;
    if (total < BLOCKED_TARGET_MIN_PROBES || c.lost * 100 < BLOCKED_TARGET_MIN_LOSS_PCT * total) continue;
    for (const [other, o] of counts) {
      if (other !== target && o.ok > 0) {
        blocked.add(target);
        break;
      }
    }
  }
  return blocked;
}

function seriesLossPct(series, excluded) {
  if (!series) return null;
  const counts = targetCounts(series, excluded);
  const blocked = findBlockedTargets(series, excluded, counts);
  let ok = 0;
  let lost = 0;
  for (const [target, c] of counts) {
    if (blocked.has(target)) continue;
    ok += c.ok;
    lost += c.lost;
  }
  return ok + lost === 0 ? null : (lost / (ok + lost)) * 100;
}

function statusNumber(key) {
  return capture.lastStatus && isNumber(capture.lastStatus[key]) ? capture.lastStatus[key] : null;
}

function statusReconciled() {
  return Boolean(capture.lastStatus && capture.lastStatus.icmp_filtered) && statusNumber('headline_loss_pct') !== null;
}

// pings: internetPings() when the caller has it already.
function computeLossPct(pings) {
  if (statusReconciled()) return statusNumber('headline_loss_pct');
  if ((pings || internetPings()).total >= 1) return seriesLossPct(probeSeries('ping'), captureGateway());
  return seriesLossPct(probeSeries('udp'));
}

function seriesRtts(type) {
  const s = probeSeries(type);
  return s && s.rtts ? s.rtts : null;
}

function honestMedianRtt(pings) {
  const e2e = statusNumber('e2e_rtt_ms');
  if (e2e !== null) return e2e;
  return medianOfLists([(pings || internetPings()).rtts, seriesRtts('udp')]);
}

// pings: internetPings() when the caller has it already.
function verdictPingInputs(pings = internetPings()) {
  const transports = LINK_CROSSING_PROBES
    .map(probeSeries)
    .filter((s) => s)
    .map((s) => ({ attempts: seriesSuccesses(s) + seriesLosses(s), lost: seriesLosses(s) }));
  let e2e = statusNumber('e2e_rtt_ms');
  if (e2e === null) e2e = medianOfLists([seriesRtts('quic')]);
  if (e2e === null) e2e = medianOfLists([seriesRtts('http')]);
  const latency = honestMedianRtt(pings);
  return ratedPingInputs(latency, computeLossPct(pings), e2e, pings.total, pings.lost, transports,
    isGeoLatency(latency), statusReconciled());
}

function captureDeadLink(pings = internetPings()) {
  const linkReplied = LINK_CROSSING_PROBES.some((k) => seriesSuccesses(probeSeries(k)) > 0);
  return deadLink(pings.total, pings.lost, linkReplied);
}

function headlineSpeeds() {
  const rates = (direction) => (capture.throughputResults || [])
    .filter((r) => r && r.direction === direction && isNumber(r.mbps))
    .map((r) => r.mbps);
  const dl = rates('download');
  const ul = rates('upload');
  return {
    dlMbps: dl.length ? computeMedian(dl) : statusNumber('throughput_down_mbps'),
    ulMbps: ul.length ? computeMedian(ul) : statusNumber('throughput_up_mbps'),
    dlCount: dl.length,
    ulCount: ul.length,
  };
}

function netflixHeadlineSamples(results) {
  const rates = (target) => (results || [])
    .filter((r) => r && r.target === target && isNumber(r.mbps))
    .map((r) => r.mbps);
  const one = rates(NETFLIX_OCA_TARGET);
  if (one.length > 0) return { mbps: one, isX4: false };
  return { mbps: rates(NETFLIX_OCA_X4_TARGET), isX4: true };
}

function netflixUnavailable(results, unavailableTargets) {
  if (!unavailableTargets) return false;
  const has = (t) => (typeof unavailableTargets.has === 'function' ? unavailableTargets.has(t) : false);
  if (!has(NETFLIX_OCA_TARGET) && !has(NETFLIX_OCA_X4_TARGET)) return false;
  return netflixHeadlineSamples(results).mbps.length === 0;
}

function netflixResolution(mbps) {
  if (!isNumber(mbps) || mbps < 1) return null;
  if (mbps >= 15) return '4K ready';
  if (mbps >= 5) return 'Up to 1080p';
  if (mbps >= 3) return 'Up to 720p';
  return 'Below 720p';
}

function netflixPathSlower(rates, dlMbps) {
  if (!rates || rates.length < VIDEO_LIMIT_MIN_RUNS) return false;
  if (!isNumber(dlMbps) || dlMbps < VIDEO_LIMIT_MIN_DL_MBPS) return false;
  const median = computeMedian(rates);
  return median < VIDEO_LIMIT_MAX_MBPS && median <= VIDEO_LIMIT_MAX_FRAC * dlMbps;
}

function netflixResLabel(mbps, withHint) {
  const res = netflixResolution(mbps);
  if (res === null) return '';
  return withHint ? res + ' · ' + NETFLIX_PATH_HINT : res;
}

function youtubeResolution(mbps) {
  if (!isNumber(mbps)) return null;
  if (mbps >= 9) return '4K';
  if (mbps >= 4) return '1440p';
  if (mbps >= 1.6) return '1080p';
  if (mbps >= 0.8) return '720p';
  return 'SD';
}

function parseYouTubeResolution(text) {
  if (typeof text !== 'string') return text;
  let height = null;
  const parts = text.split('x');
  const m = parts.length === 2 ? /^\d+/.exec(parts[1]) : null;
  if (m) {
    height = parseInt(m[0], 10);
  } else {
    const hd = /^hd(\d+)/.exec(text);
    if (hd) height = parseInt(hd[1], 10);
  }
  if (height === null) return text;
  return height >= 2160 ? '4K' : height + 'p';
}

const DURATION_UNIT_SECONDS = { s: 1, m: 60, h: 3600 };

function parseDuration(label) {
  const m = /^([0-9]+)([smh])$/.exec(typeof label === 'string' ? label : '');
  return m ? parseInt(m[1], 10) * DURATION_UNIT_SECONDS[m[2]] : null;
}

function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

function formatTime(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const m = Math.floor(total / 60);
  const s = total % 60;
  if (m >= 60) return Math.floor(m / 60) + 'h ' + pad2(m % 60) + 'm';
  if (m > 0) return m + 'm ' + pad2(s) + 's';
  return s + 's';
}

function timeValueMs(t) {
  if (t === null || t === undefined || t === '') return null;
  if (typeof t === 'number') return t;
  if (typeof t.getTime === 'function') return t.getTime();
  const ms = Date.parse(t);
  return Number.isNaN(ms) ? null : ms;
}

function formatTimeAgo(time) {
  const ms = timeValueMs(time);
  if (ms === null || Number.isNaN(ms)) return '';
  const s = Math.round((Date.now() - ms) / 1000);
  if (s < 30) return '';
  if (s < 90) return '1m ago';
  const m = Math.round(s / 60);
  if (m < 60) return m + 'm ago';
  return '>' + Math.floor(m / 60) + 'h ago';
}
