// ---- Probe series of the capture and their memory bound -------------------------------------------------
// One series per probe kind; past a high-water mark the older part of a series is compacted into time
// buckets that keep each bucket's latency envelope and the overall loss fraction.

const PROBE_COMPACT_THRESHOLD = 40000;
const PROBE_KEEP_RECENT = 2500;
const PROBE_MAX_OLD_BUCKETS = 1500;
const PROBE_MAX_OLD_POINTS = 20000;
const PROBE_MIN_BUCKET_MS = 20000;
const PROBE_PER_BUCKET_CAP = 6;
const PROBE_RECOMPACT_EVERY = PROBE_KEEP_RECENT;

function newProbeSeries() {
  return {
    times: [], rtts: [], targets: [], times_ms: [],
    loss_times: [], loss_targets: [], loss_times_ms: [], loss_suppressed: [],
  };
}

function addProbe(row) {
  if (!row || typeof row !== 'object') return;
  const ts = row.ts;
  const t = typeof ts === 'string' ? Date.parse(ts) : NaN;

  if (row.type === 'throughput_observed') {
    if (isGiven(row.dl_mbps) && isGiven(row.ul_mbps)) {
      capture.observedThroughput.push({ ts, dlMbps: row.dl_mbps, ulMbps: row.ul_mbps });
      updateObservedThroughput();
    }
    return;
  }

  const type = String(row.type);
  let series = Object.prototype.hasOwnProperty.call(capture.probeData, type) ? capture.probeData[type] : null;
  if (!series) {
    series = newProbeSeries();
    capture.probeData[type] = series;
  }
  const key = type + ':' + row.target;
  const hasLossRun = Object.prototype.hasOwnProperty.call(capture.firstLossTime, key);
  const othersAnswering = capture.lastSuccessAnyProbe !== null && t - capture.lastSuccessAnyProbe < BLOCKED_AFTER_SEC * 1000;

  if (row.loss) {
    // While the link itself is down or impaired the run keeps restarting, so outage loss never blocks.
    if (!hasLossRun || isLinkLossy()) capture.firstLossTime[key] = t;
    if (!capture.blockedProbes.has(key) && t - capture.firstLossTime[key] >= BLOCKED_AFTER_SEC * 1000 && othersAnswering) {
      capture.blockedProbes.add(key);
      updateBlockedIndicator();
    }
    const suppressed = !capture.hasEverSucceeded.has(key) && othersAnswering;
    series.loss_times.push(ts);
    series.loss_targets.push(row.target);
    series.loss_suppressed.push(suppressed);
    series.loss_times_ms.push(t);
  } else {
    if (hasLossRun) delete capture.firstLossTime[key];
    if (capture.blockedProbes.delete(key)) updateBlockedIndicator();
    capture.lastSuccessAnyProbe = t;
    capture.hasEverSucceeded.add(key);
    if (isGiven(row.rtt_ms)) {
      series.times.push(ts);
      series.rtts.push(row.rtt_ms);
      series.targets.push(row.target);
      series.times_ms.push(t);
    }
  }
  compactProbeSeriesIfNeeded(series);
}

// Raw samples seen over all series; compaction never makes it shrink.
function probeSampleCount() {
  let n = 0;
  for (const key of Object.keys(capture.probeData || {})) {
    const s = capture.probeData[key];
    if (!s) continue;
    n += (s.times_ms || s.times || []).length + (s.loss_times_ms || s.loss_times || []).length;
    n += s.compacted_away || 0;
  }
  return n;
}

function seriesLength(series) {
  return series.times_ms.length + series.loss_times_ms.length;
}

function compactProbeSeriesIfNeeded(series) {
  if (!series) return false;
  const limit = series.compacted_len !== undefined
    ? series.compacted_len + PROBE_RECOMPACT_EVERY : PROBE_COMPACT_THRESHOLD;
  if (seriesLength(series) <= limit) return false;
  compactProbeSeries(series, PROBE_KEEP_RECENT, PROBE_MAX_OLD_BUCKETS, PROBE_MAX_OLD_POINTS,
    PROBE_MIN_BUCKET_MS, PROBE_PER_BUCKET_CAP);
  series.compacted_len = seriesLength(series);
  return true;
}

// n items picked by index stride.
function strideSample(list, n) {
  if (n <= 0 || !list || list.length === 0) return [];
  if (list.length <= n) return list.slice();
  const stride = list.length / n;
  const out = new Array(n);
  for (let k = 0; k < n; k++) out[k] = list[Math.min(list.length - 1, Math.floor(k * stride))];
  return out;
}

// References: a success by its index i, a loss j by ~j. The carry ({value}) is shared by all buckets
// of one compaction, so the rounding of loss slots diffuses from bucket to bucket.
function probeBucketRepresentatives(series, refs, cap, carry) {
  if (refs.length <= cap) return refs.slice();
  const S = [];
  const L = [];
  for (const r of refs) (r >= 0 ? S : L).push(r);
  const want = (cap * L.length) / (S.length + L.length) + carry.value;
  let lossSlots = Math.max(0, Math.round(want));
  if (lossSlots === 0 && L.length >= 2 && carry.value >= 0) lossSlots = 1;
  lossSlots = Math.min(lossSlots, L.length, cap);
  carry.value = want - lossSlots;
  if (S.length > 0 && lossSlots >= cap) lossSlots = cap - 1;
  const successSlots = Math.min(S.length, cap - lossSlots);

  const kept = [];
  if (successSlots > 0) {
    const rtts = series.rtts;
    let min = S[0];
    let max = S[0];
    for (const r of S) {
      if (rtts[r] < rtts[min]) min = r;
      if (rtts[r] > rtts[max]) max = r;
    }
    const chosen = new Set();
    const keep = (r) => {
      if (kept.length < successSlots && !chosen.has(r)) {
        chosen.add(r);
        kept.push(r);
      }
    };
    keep(min);
    keep(max);
    for (const r of strideSample(S, successSlots)) {
      if (kept.length >= successSlots) break;
      keep(r);
    }
  }
  for (const r of strideSample(L, lossSlots)) kept.push(r);
  return kept;
}

function compactProbeSeries(series, keepRecent, maxOldBuckets, maxOldPoints, minBucketMs, perBucketCap) {
  const okMs = series.times_ms;
  const lossMs = series.loss_times_ms;
  const nS = okMs.length;
  const nL = lossMs.length;
  const n = nS + nL;
  const split = n - keepRecent;
  if (split <= 0) return;

  // Both lists merged into one time-ordered list of references; a success wins a tie.
  const refs = new Array(n);
  let i = 0;
  let j = 0;
  for (let k = 0; k < n; k++) {
    if (i < nS && (j >= nL || okMs[i] <= lossMs[j])) refs[k] = i++;
    else refs[k] = ~(j++);
  }
  const timeOf = (r) => (r >= 0 ? okMs[r] : lossMs[~r]);

  const t0 = timeOf(refs[0]);
  const span = Math.max(1, timeOf(refs[split - 1]) - t0);
  const width = Math.max(minBucketMs, span / maxOldBuckets);
  const bucketOf = (r) => Math.floor((timeOf(r) - t0) / width);

  let collected = [];
  const carry = { value: 0 };
  let runStart = 0;
  let runBucket = bucketOf(refs[0]);
  for (let k = 1; k <= split; k++) {
    const b = k < split ? bucketOf(refs[k]) : null;
    if (k === split || b !== runBucket) {
      const kept = probeBucketRepresentatives(series, refs.slice(runStart, k), perBucketCap, carry);
      for (const r of kept) collected.push(r);
      runStart = k;
      runBucket = b;
    }
  }
  if (collected.length > maxOldPoints) collected = strideSample(collected, maxOldPoints);

  const okIdx = [];
  const lossIdx = [];
  for (const r of collected) (r >= 0 ? okIdx : lossIdx).push(r >= 0 ? r : ~r);
  for (let k = split; k < n; k++) {
    const r = refs[k];
    (r >= 0 ? okIdx : lossIdx).push(r >= 0 ? r : ~r);
  }
  okIdx.sort((a, b) => a - b);
  lossIdx.sort((a, b) => a - b);

  series.compacted_away = (series.compacted_away || 0) + n - (okIdx.length + lossIdx.length);
  const pick = (list, idx) => idx.map((x) => list[x]);
  series.times = pick(series.times, okIdx);
  series.rtts = pick(series.rtts, okIdx);
  series.targets = pick(series.targets, okIdx);
  series.times_ms = pick(okMs, okIdx);
  const suppressedKept = Array.isArray(series.loss_suppressed) && series.loss_suppressed.length === nL;
  series.loss_suppressed = suppressedKept ? pick(series.loss_suppressed, lossIdx) : [];
  series.loss_times = pick(series.loss_times, lossIdx);
  series.loss_targets = pick(series.loss_targets, lossIdx);
  series.loss_times_ms = pick(lossMs, lossIdx);
}
