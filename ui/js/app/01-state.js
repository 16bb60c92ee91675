// ---- Page state shared across the page ---------------------------------------------------------------
// Declared once here; other parts of the page assign these and must not declare them again.

const SCREENS = ['bootstrapping', 'setup', 'running', 'finishing', 'diagnostics', 'celebration', 'results', 'history'];

// Screen on view; written only by showScreen. The markup shows the setup block until the start
// sequence shows the bootstrapping screen.
let currentScreen = 'bootstrapping';
let finishingTimeout = null;

// Upload privacy sent with each capture ("include" or "omit"); stored under uploadPrivacy on a change.
let selectedPrivacy = privacyFromStored(storageGet('uploadPrivacy'));

// Last measured upload rate in Mbps, or null.
let measuredUplinkMbps = uplinkFromStored(storageGet('measuredUplinkMbps'));

// "My history ↗" on the Local logs screen.
let myHistoryHref = null;
let myHistoryReadSeq = 0;

// Resume detection of the start sequence.
let resumeTimerId = null;
let lastHeartbeat = null;

// The capture on screen: live (filled by the capture's event handlers) or reopened from Local logs.
let captureInfo = null;
let lastStatus = {};
// Probe kind -> series of parallel lists: times, rtts, targets, times_ms; loss_times, loss_targets,
// loss_times_ms, loss_suppressed.
let probeData = {};
let throughputResults = [];
let cdnThroughputResults = [];
let cdnUnavailableTargets = new Set();
let speedTestRanges = [];
let videoStreamingRanges = [];
let blockedProbes = new Set();
let rssiHistory = [];
let tracerouteResults = [];
let observedThroughput = [];

// The live latency chart exists for the current capture; cleared at each capture start.
let chartInitialized = false;

// Background band over a video-test period on the live chart.
const VIDEO_STREAMING_COLOR = 'rgba(20,184,166,1)';

// "omit" for a stored "omit" or "hash" (older builds), "include" for anything else.
function privacyFromStored(stored) {
  return stored === 'omit' || stored === 'hash' ? 'omit' : 'include';
}

function uplinkFromStored(stored) {
  if (stored === null || stored === undefined || String(stored).trim() === '') return null;
  const v = Number(stored);
  return Number.isFinite(v) && v !== 0 ? v : null;
}
