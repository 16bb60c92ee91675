// ---- Memory bound of the signal history ---------------------------------------------------------------
// One Wi-Fi reading a second adds up over a long capture. Past the probe series' high-water mark the older
// part is thinned to each time bucket's weakest and strongest reading, the signal chart's envelope.

const RSSI_PER_BUCKET = 2;

// Compacts rssiHistory in place when it has grown past its limit; returns whether it did.
function compactRssiHistoryIfNeeded(history) {
  if (!Array.isArray(history)) return false;
  const limit = history.compactedLen !== undefined
    ? history.compactedLen + PROBE_RECOMPACT_EVERY : PROBE_COMPACT_THRESHOLD;
  if (history.length <= limit) return false;
  const kept = compactRssiHistory(history, PROBE_KEEP_RECENT, PROBE_MAX_OLD_BUCKETS, PROBE_MIN_BUCKET_MS);
  history.length = 0;
  for (const e of kept) history.push(e);
  history.compactedLen = history.length;
  return true;
}

// The older entries (all but the newest keepRecent) reduced to at most RSSI_PER_BUCKET per time bucket,
// in time order; the newest entries are kept as they are.
function compactRssiHistory(history, keepRecent, maxOldBuckets, minBucketMs) {
  const split = history.length - keepRecent;
  if (split <= 0) return history.slice();
  const timeOf = (i) => Date.parse(history[i].ts);
  const value = (i) => Number(history[i].rssi);
  const t0 = timeOf(0);
  const span = Math.max(1, timeOf(split - 1) - t0);
  const width = Math.max(minBucketMs, span / maxOldBuckets);
  const bucketOf = (i) => Math.floor((timeOf(i) - t0) / width);
  const out = [];
  let i = 0;
  while (i < split) {
    const bucket = bucketOf(i);
    let lo = i;
    let hi = i;
    let j = i + 1;
    // An unparsable time is a bucket of its own.
    for (; j < split && !Number.isNaN(bucket) && bucketOf(j) === bucket; j++) {
      if (value(j) < value(lo)) lo = j;
      if (value(j) > value(hi)) hi = j;
    }
    out.push(history[Math.min(lo, hi)]);
    if (hi !== lo) out.push(history[Math.max(lo, hi)]);
    i = j;
  }
  return out.concat(history.slice(split));
}
