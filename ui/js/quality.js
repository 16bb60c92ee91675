// Quality grading: six tiers, best first. A rating is one of the tier words or null (not rated).
// Everything here is a pure function of its arguments.

const QUALITY_TIERS = ['superior', 'excellent', 'good', 'fair', 'impaired', 'broken'];

const QUALITY_COLORS = {
  superior: '#3288bd',
  excellent: '#3288bd',
  good: '#2ca02c',
  fair: '#d4a800',
  impaired: '#d62728',
  broken: '#000000',
};

const UNRATED_LABEL = 'Not enough data to rate';
const UNRATED_COLOR = '#94a3b8';

const GEO_RTT_THRESHOLD_MS = 400;
const OUTAGE_MIN_PINGS = 10;
const ICMP_FILTERED_MIN_PINGS = 5;
const ICMP_FILTERED_MIN_LOSS_PCT = 95.0;
const ICMP_FILTERED_TRANSPORT_MIN_ATTEMPTS = 5;
const ICMP_FILTERED_TRANSPORT_MAX_LOSS_PCT = 10.0;

// A measured number, or null when the value is absent or not a number.
function measuredValue(v) {
  if (v === null || v === undefined || v === '') return null;
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isNaN(n) ? null : n;
}

// Every rate in Mbit/s the page shows, in one form, so a figure reads the same on every screen: whole
// numbers from 1, one decimal below, two below 0.1. Rounded to a coarser form a slow link's 0.6 read
// "1" and its 0.04 "0.0"; a rate too small for two decimals reads "<0.01", never 0.
function formatMbpsShort(mbps) {
  const v = Number(mbps);
  if (!(v > 0)) return '0';
  if (v >= 1) return String(Math.round(v));
  if (v >= 0.1) return v.toFixed(1);
  return v < 0.005 ? '<0.01' : v.toFixed(2);
}

function isGeoLatency(ms) {
  const v = measuredValue(ms);
  return v !== null && v > GEO_RTT_THRESHOLD_MS;
}

function rateLatency(ms, isGeo = false) {
  const v = measuredValue(ms);
  if (v === null) return null;
  if (isGeo) {
    if (v <= 750) return 'good';
    if (v <= 900) return 'fair';
    if (v <= 1200) return 'impaired';
    return 'broken';
  }
  if (v < 20) return 'superior';
  if (v < 50) return 'excellent';
  if (v < 100) return 'good';
  if (v < 200) return 'fair';
  if (v < 500) return 'impaired';
  return 'broken';
}

function rateLoss(pct) {
  const v = measuredValue(pct);
  if (v === null) return null;
  if (v < 0.1) return 'superior';
  if (v < 0.5) return 'excellent';
  if (v < 1) return 'good';
  if (v < 5) return 'fair';
  if (v < 10) return 'impaired';
  return 'broken';
}

function rateDownload(mbps) {
  const v = measuredValue(mbps);
  if (v === null) return null;
  if (v >= 200) return 'superior';
  if (v >= 100) return 'excellent';
  if (v >= 25) return 'good';
  if (v >= 12) return 'fair';
  if (v >= 3) return 'impaired';
  return 'broken';
}

function rateUpload(mbps) {
  const v = measuredValue(mbps);
  if (v === null) return null;
  if (v >= 100) return 'superior';
  if (v >= 25) return 'excellent';
  if (v >= 3) return 'good';
  if (v >= 1) return 'fair';
  if (v >= 0.5) return 'impaired';
  return 'broken';
}

function rateSignal(dbm) {
  const v = measuredValue(dbm);
  if (v === null) return null;
  if (v >= -50) return 'excellent';
  if (v >= -67) return 'good';
  if (v >= -70) return 'fair';
  return 'impaired';
}

function rateNetflix(mbps) {
  const v = measuredValue(mbps);
  if (v === null) return null;
  if (v >= 15) return 'superior';
  if (v >= 5) return 'good';
  if (v >= 3) return 'fair';
  return 'impaired';
}

// "1920x1080" (optionally followed by a frame rate) is rated by its height.
function rateYouTubeRes(resolution) {
  if (resolution === null || resolution === undefined || resolution === '') return null;
  const parts = String(resolution).split('x');
  const m = parts.length === 2 ? /^\d+/.exec(parts[1]) : null;
  const height = m ? parseInt(m[0], 10) : 0;
  if (height >= 1080) return 'excellent';
  if (height >= 720) return 'good';
  if (height >= 480) return 'fair';
  return 'impaired';
}

function rateYouTubeThroughput(mbps) {
  const v = measuredValue(mbps);
  if (v === null) return null;
  if (v >= 20) return 'superior';
  if (v >= 4) return 'excellent';
  if (v >= 1.6) return 'good';
  if (v >= 0.8) return 'fair';
  return 'impaired';
}

function rateStalls(count) {
  const v = measuredValue(count);
  if (v === null) return null;
  if (v === 0) return 'excellent';
  if (v === 1) return 'fair';
  return 'impaired';
}

function rateStartup(ms) {
  const v = measuredValue(ms);
  if (v === null) return null;
  if (v < 2000) return 'excellent';
  if (v < 4000) return 'good';
  if (v < 6000) return 'fair';
  return 'impaired';
}

function rateBufferHealth(seconds) {
  const v = measuredValue(seconds);
  if (v === null) return null;
  if (v >= 10) return 'superior';
  if (v >= 5) return 'excellent';
  if (v >= 2) return 'good';
  if (v >= 1) return 'fair';
  return 'impaired';
}

// A forced-resolution phase held: no stall, at least 3 s buffered, fewer than 5 dropped frames.
function youtubeForcedHeld(stalls, bufferS, dropped) {
  const s = measuredValue(stalls);
  const b = measuredValue(bufferS);
  const d = measuredValue(dropped);
  if (s === null || b === null) return false;
  return s === 0 && b >= 3 && (d === null || d < 5);
}

// Pings dropped on the path while a link-crossing transport ({attempts, lost}) stays healthy.
function icmpFiltered(sent, lost, transports) {
  const n = measuredValue(sent) || 0;
  const l = measuredValue(lost) || 0;
  if (n < ICMP_FILTERED_MIN_PINGS) return false;
  if ((l * 100) / n < ICMP_FILTERED_MIN_LOSS_PCT) return false;
  return (transports || []).some((t) => {
    const attempts = t ? measuredValue(t.attempts) || 0 : 0;
    const tLost = t ? measuredValue(t.lost) || 0 : 0;
    return attempts >= ICMP_FILTERED_TRANSPORT_MIN_ATTEMPTS
      && (tLost * 100) / attempts <= ICMP_FILTERED_TRANSPORT_MAX_LOSS_PCT;
  });
}

// The latency, loss and GEO flag a verdict rates. When ICMP is filtered (and the capture tool has not
// reconciled its figures already) the end-to-end latency replaces the ping latency and loss is not rated.
function ratedPingInputs(latencyMs, lossPct, e2eMs, sent, lost, transports, isGeo, reconciled) {
  if (!reconciled && icmpFiltered(sent, lost, transports)) {
    const e2e = measuredValue(e2eMs);
    return { latencyMs: e2e, lossPct: null, isGeo: Boolean(isGeo) || isGeoLatency(e2e) };
  }
  return { latencyMs, lossPct, isGeo: Boolean(isGeo) };
}

// At least OUTAGE_MIN_PINGS internet pings, every one lost, and no reply across the link.
function deadLink(sent, lost, linkReplied) {
  const n = measuredValue(sent) || 0;
  const l = measuredValue(lost) || 0;
  return n >= OUTAGE_MIN_PINGS && l >= n && !linkReplied;
}

function worstTier(ratings) {
  let worst = -1;
  for (const r of ratings) {
    const rank = QUALITY_TIERS.indexOf(r);
    if (rank > worst) worst = rank;
  }
  return worst < 0 ? null : QUALITY_TIERS[worst];
}

function rateOverall(latencyMs, lossPct, dlMbps, ulMbps, isGeo = false, dead = false) {
  const ratings = [rateLatency(latencyMs, isGeo), rateLoss(lossPct), rateDownload(dlMbps), rateUpload(ulMbps)]
    .filter((r) => r !== null);
  if (ratings.length === 0) return dead ? 'broken' : null;
  return worstTier(ratings);
}

function qualityExplanation(latencyMs, lossPct, dlMbps, ulMbps, isGeo) {
  const verdict = rateOverall(latencyMs, lossPct, dlMbps, ulMbps, isGeo);
  if (verdict === null) return '';
  if (verdict === 'superior' || verdict === 'excellent' || verdict === 'good') {
    return 'all metrics within normal range';
  }
  const loss = measuredValue(lossPct);
  if (loss !== null && rateLoss(loss) === verdict) {
    return 'packet loss was ' + loss.toFixed(1) + '% during testing';
  }
  const lat = measuredValue(latencyMs);
  if (lat !== null && rateLatency(lat, isGeo) === verdict) {
    return 'median latency was ' + Math.round(lat) + 'ms';
  }
  const dl = measuredValue(dlMbps);
  if (dl !== null && rateDownload(dl) === verdict) {
    return 'download speed was ' + formatMbpsShort(dl) + ' Mbps';
  }
  const ul = measuredValue(ulMbps);
  if (ul !== null && rateUpload(ul) === verdict) {
    return 'upload speed was ' + formatMbpsShort(ul) + ' Mbps';
  }
  return '';
}

function qualityColor(rating) {
  return Object.prototype.hasOwnProperty.call(QUALITY_COLORS, rating) ? QUALITY_COLORS[rating] : UNRATED_COLOR;
}
