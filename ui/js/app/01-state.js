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

// The capture on screen, live (filled by the capture's event handlers) or reopened from Local logs.
// Everything that belongs to one capture is a field here, so a start and a reopen, which both replace
// the record whole, cannot leave a field of the earlier capture behind on a screen.
// Instants are Date.now() milliseconds; times are Date values.
function newCaptureState() {
  return {
    captureInfo: null,
    captureNetLabel: null,
    captureComplete: null,
    // captureComplete was made at a fatal error: the rows still on their way are counted at the end.
    completeAtError: false,
    // The running screen's results-link button is on, from the capture's id until its end.
    copyLinkActive: false,
    stopReason: null,
    // The capture's error, shown in the results screen's error box.
    errorMessage: null,
    isFlightCapture: false,
    // Title of the results screen.
    resultsLocation: '',
    resultsNetwork: '',
    lastStatus: {},
    // Probe kind -> series of parallel lists: times, rtts, targets, times_ms; loss_times, loss_targets,
    // loss_times_ms, loss_suppressed.
    probeData: {},
    throughputResults: [],
    cdnThroughputResults: [],
    cdnUnavailableTargets: new Set(),
    speedTestRanges: [],
    videoStreamingRanges: [],
    rssiHistory: [],
    tracerouteResults: [],
    observedThroughput: [],
    // The live latency chart has been drawn for this capture.
    chartInitialized: false,
    // Blocked-target tracking, keyed by "<type>:<target>".
    blockedProbes: new Set(),
    firstLossTime: {},
    lastSuccessAnyProbe: null,
    hasEverSucceeded: new Set(),
    capturePaused: false,
    noDataSeconds: 0,
    // Link state and the end-to-end latch.
    lastE2eAtMs: null,
    linkState: null,
    linkDownSinceMs: null,
    linkLastReplyAtMs: null,
    outageLastSeenMs: null,
    // Speed-test attempts, failures and freshness stamps.
    speedAttemptStartedMs: {},
    speedTestActive: false,
    lastDownloadError: null,
    lastUploadError: null,
    dlFailedAt: null,
    ulFailedAt: null,
    dlSkippedForOutage: false,
    ulSkippedForOutage: false,
    dlUpdatedAt: null,
    ulUpdatedAt: null,
    dnsUpdatedAt: null,
    lastLossPct: null,
    lossUnchangedSince: null,
    // Newest video-test results.
    youtubeSegmentResults: [],
    youtubeAbrResolution: null,
    youtubeAutoStallCount: null,
    youtubeStartupTimeMs: null,
    youtubeAutoBufferHealthS: null,
    youtubeAutoBandwidthKbps: null,
    youtubeAutoBufferTrend: null,
    youtubeForcedResolution: null,
    youtubeForcedBufferTrend: null,
    youtubeForcedStallCount: null,
    youtubeForcedBufferS: null,
    youtubeForcedDropped: null,
    youtubeAdSeen: false,
    youtubeColdFirstFrameResolution: null,
    shortsResolution: null,
    shortsBitrateKbps: null,
    shortsStartupMs: null,
    shortsError: null,
    // Activity slots: {text, expiry} (epoch ms) or null; latestProbeTick: text or null.
    flashActivity: null,
    persistentActivity: null,
    latestProbeTick: null,
    capturedNotes: [],
    declaredVenue: null,
    venueCollapsed: false,
    pendingVenue: null,
  };
}
let capture = newCaptureState();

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
