// ---- Capture event handling: "probe-batch", "capture-event" (and "upload-event"), "capture-ended" ------

const VIDEO_STREAMING_PROBE_TYPES = ['netflix_oca', 'youtube_segment', 'youtube_abr', 'youtube_shorts',
  'youtube_shorts_deep', 'hosted_video'];
// Upload sweep objects, handled by handleUploadEvent.
const UPLOAD_EVENT_NAMES = new Set(['upload_start', 'upload_progress', 'upload_complete', 'upload_error',
  'upload_retry', 'heartbeat_uploaded', 'analysis_cap_warning', 'upload_summary', 'upload_runner_done',
  'upload_skipped']);
const DIAGNOSE_MAX_SAMPLES = 10;
const FLASH_RESULT_MS = 4000;
const FLASH_NETWORK_MS = 6000;
const CALIBRATING_MS = 30000;
const TESTING_MS = 120000;
const PLAYWRIGHT_WARNING_STYLE = 'font-size:12px;color:#9ca3af;margin-top:4px';
const PLAYWRIGHT_WARNING_PREFIX = '▶ YouTube ABR unavailable — ';
// What a capture tool that gives no reason is taken to mean.
const PLAYWRIGHT_WARNING_FALLBACK = 'browser not cached for offline use';

function isNonEmpty(v) {
  return v !== undefined && v !== null && v !== '';
}

function isoNow() {
  return new Date().toISOString();
}

function statusTextParts(captureId, gateway, ssid, vpn) {
  const parts = [];
  if (isNonEmpty(captureId)) parts.push(String(captureId));
  if (isNonEmpty(gateway)) parts.push('GW: ' + gateway);
  if (isNonEmpty(ssid)) parts.push(String(ssid));
  if (vpn) parts.push('VPN');
  return parts.join(' | ');
}

function closeOpenRanges(list, end) {
  for (const r of list) if (r.end === null) r.end = end;
}

function closeAllOpenRanges(end) {
  closeOpenRanges(capture.speedTestRanges, end);
  closeOpenRanges(capture.videoStreamingRanges, end);
}

function lastMatching(list, test) {
  for (let i = list.length - 1; i >= 0; i--) if (list[i] && test(list[i])) return list[i];
  return null;
}

function stopCaptureDisplays() {
  stopTriviaRotation();
  stopHoneycomb();
  stopActivityTicker();
}

// ---- probe-batch ----

// The target a probe tick names: a URL's host (cut at its first ":" every URL read "http"), else the
// target up to its first ":" (an address without its port).
function probeTickTarget(target) {
  if (!isGiven(target)) return '';
  const text = String(target);
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) {
    try {
      const host = new URL(text).hostname;
      if (host) return host;
    } catch (e) { /* not a URL after all */ }
  }
  return text.split(':')[0];
}

function handleProbeBatch(event) {
  const rows = event ? event.payload : null;
  if (!Array.isArray(rows)) return;
  for (const row of rows) {
    if (!row || typeof row !== 'object') continue;
    addProbe(row);
    if (row.type === 'throughput_observed') continue;
    const target = probeTickTarget(row.target);
    if (row.loss) capture.latestProbeTick = row.type + ' ' + target + ' … loss';
    else if (isGiven(row.rtt_ms)) capture.latestProbeTick = row.type + ' ' + target + ' … ' + Math.round(row.rtt_ms) + 'ms';
  }
  if (currentScreen === 'running') updateChart();
}

// ---- capture-event ----

function onInfo(data) {
  capture.captureInfo = Object.assign({}, data);
  capture.captureInfo.ping_gateway = isNonEmpty(data.gateway) ? data.gateway : null;
  setCopyLinkActive(true);
  setVisible('passive-banner', data.profile === 'passive');
  setText('status-text', statusTextParts(data.capture_id, data.gateway, data.ssid, data.vpn));
  updateSetupNetworkInfo(data);
  const label = pageCall(() => normalizeNetLabel, data.net_label);
  if (label) pageCall(() => setCaptureNetLabel, label);
  if (data.youtube_abr_available) {
    storageSet('youtubeAvailable', 'true');
    if (isPassiveCapture()) setVisible('youtube-btn', true);
  } else if (storageGet('youtubeAvailable') === 'true' && !byId('playwright-warning')) {
    const list = byId('warnings');
    if (list) {
      const note = document.createElement('div');
      note.id = 'playwright-warning';
      note.setAttribute('style', PLAYWRIGHT_WARNING_STYLE);
      const reason = data.youtube_abr_unavailable_reason;
      note.textContent = PLAYWRIGHT_WARNING_PREFIX + (isNonEmpty(reason) ? String(reason) : PLAYWRIGHT_WARNING_FALLBACK);
      list.appendChild(note);
    }
  }
  const wasFlight = capture.isFlightCapture;
  updateFlightDetection();
  if (wasFlight !== capture.isFlightCapture && triviaContent !== null) {
    stopTriviaRotation();
    startTriviaRotation(triviaDurationSecs, capture.isFlightCapture);
  }
  renderNoteChips();
}

function onNetInfo(data) {
  const label = pageCall(() => normalizeNetLabel, data.net_label);
  if (label) pageCall(() => setCaptureNetLabel, label);
}

function onStatus(data) {
  if (capture.capturePaused) endPausedStatus();
  const now = Date.now();
  const prev = capture.lastStatus || {};
  const wasProxied = Boolean(prev.icmp_proxied);
  const prevE2e = prev.e2e_rtt_ms;
  if (isGiven(data.e2e_rtt_ms)) capture.lastE2eAtMs = now;
  capture.lastStatus = Object.assign({}, data);
  // Once proxied, every later status counts as proxied and keeps the last end-to-end figure.
  if (wasProxied) {
    capture.lastStatus.icmp_proxied = true;
    if (!isGiven(capture.lastStatus.e2e_rtt_ms)) capture.lastStatus.e2e_rtt_ms = prevE2e;
  }
  capture.noDataSeconds = 0;
  updateLinkState(data, now);
  updateRunningStats(data);
  renderLinkState(now);
  feedHoneycombFromStatus();
  if (isGiven(data.rssi)) {
    capture.rssiHistory.push({ ts: new Date(now).toISOString(), rssi: data.rssi });
    compactRssiHistoryIfNeeded(capture.rssiHistory);
    if (capture.captureInfo) {
      capture.captureInfo.rssi = data.rssi;
      updateSetupNetworkInfo(capture.captureInfo);
    }
  }
}

function onThroughputStatus(data) {
  updateThroughputStatus(data);
  const now = Date.now();
  const { phase, direction } = data;
  const probeType = data.probe_type;
  if (phase === 'testing' && probeType === 'cf_speed' && direction) capture.speedAttemptStartedMs[direction] = now;
  const video = VIDEO_STREAMING_PROBE_TYPES.includes(probeType);

  if (phase === 'calibrating') {
    capture.persistentActivity = activitySlot('Measuring link latency…', CALIBRATING_MS);
  } else if (phase === 'testing' && direction) {
    const prefix = isGiven(data.round_num) && isGiven(data.total_rounds)
      ? 'Round ' + data.round_num + '/' + data.total_rounds : 'Speed test';
    const what = isNonEmpty(probeType) && probeType !== 'cf_speed'
      ? probeDisplayName(probeType) : direction === 'download' ? 'downloading' : 'uploading';
    capture.persistentActivity = activitySlot(prefix + ': ' + what + '…', TESTING_MS);
  } else if (phase === 'idle') {
    capture.persistentActivity = null;
    const s = capture.lastStatus || {};
    if (!isGiven(data.round_num) && !video && isNumber(s.throughput_down_mbps) && isNumber(s.throughput_up_mbps)) {
      capture.flashActivity = activitySlot('Speed test: ' + formatMbpsShort(s.throughput_down_mbps) + '/'
        + formatMbpsShort(s.throughput_up_mbps) + ' Mbps', FLASH_RESULT_MS);
    }
  }
  updateActivityLine();

  if (phase === 'testing') {
    const range = { start: data.ts, end: null, direction, testNum: isGiven(data.test_num) ? data.test_num : 0 };
    if (video) capture.videoStreamingRanges.push(range);
    else if (direction === 'download') capture.speedTestRanges.push(range);
  } else if (phase === 'idle') {
    closeOpenRanges(video ? capture.videoStreamingRanges : capture.speedTestRanges, isNonEmpty(data.ts) ? data.ts : isoNow());
  }
}

function onThroughputResult(data) {
  const direction = data.direction;
  const now = Date.now();
  const s = capture.lastStatus || {};
  if (isNonEmpty(data.error)) {
    const skipped = missOverlappedOutage(direction);
    delete capture.speedAttemptStartedMs[direction];
    if (direction === 'download') {
      if (!s.throughput_down_mbps) setStatRating('stat-dl', '---', null);
      capture.lastDownloadError = data.error;
      capture.dlSkippedForOutage = skipped;
      if (!skipped) capture.dlFailedAt = now;
    } else if (direction === 'upload') {
      if (!s.throughput_up_mbps) setStatRating('stat-ul', '---', null);
      capture.lastUploadError = data.error;
      capture.ulSkippedForOutage = skipped;
      if (!skipped) capture.ulFailedAt = now;
    }
    return;
  }
  capture.throughputResults.push({ direction, mbps: data.mbps, testNum: data.test_num, ts: data.ts });
  delete capture.speedAttemptStartedMs[direction];
  if (direction === 'download') {
    setSpeedTile(direction, data.mbps, capture.linkState === 'down');
    capture.dlUpdatedAt = now;
    capture.lastDownloadError = null;
    capture.dlFailedAt = null;
    capture.dlSkippedForOutage = false;
    feedHoneycomb(null, true);
  } else if (direction === 'upload') {
    setSpeedTile(direction, data.mbps, capture.linkState === 'down');
    capture.ulUpdatedAt = now;
    capture.lastUploadError = null;
    capture.ulFailedAt = null;
    capture.ulSkippedForOutage = false;
    measuredUplinkMbps = data.mbps;
    storageSet('measuredUplinkMbps', String(data.mbps));
  }
}

function onYouTubeAbrResult(data) {
  const orNull = (v) => (isGiven(v) ? v : null);
  if (isNonEmpty(data.auto_resolution)) capture.youtubeAbrResolution = data.auto_resolution;
  capture.youtubeAutoStallCount = orNull(data.auto_stall_count);
  capture.youtubeStartupTimeMs = orNull(data.startup_time_ms);
  capture.youtubeAutoBufferHealthS = orNull(data.auto_buffer_health_s);
  capture.youtubeAutoBandwidthKbps = orNull(data.auto_bandwidth_kbps);
  capture.youtubeAutoBufferTrend = orNull(data.auto_buffer_trend);
  capture.youtubeForcedResolution = orNull(data.forced_resolution);
  capture.youtubeForcedBufferTrend = orNull(data.forced_buffer_trend);
  capture.youtubeForcedStallCount = orNull(data.forced_stall_count);
  capture.youtubeForcedBufferS = orNull(data.forced_buffer_health_s);
  capture.youtubeForcedDropped = orNull(data.forced_dropped_frames);
  if (data.ad_seen === true) capture.youtubeAdSeen = true;
  if (isNonEmpty(data.cold_first_frame_resolution)) capture.youtubeColdFirstFrameResolution = data.cold_first_frame_resolution;
}

function onYouTubeShortsResult(data) {
  if (isNonEmpty(data.resolution_mode)) capture.shortsResolution = data.resolution_mode;
  if (isGiven(data.bitrate_p50_kbps)) capture.shortsBitrateKbps = data.bitrate_p50_kbps;
  if (isGiven(data.startup_ms)) capture.shortsStartupMs = data.startup_ms;
  capture.shortsError = null;
}

// The tool withdraws its finding when the evidence goes away; the next status then stands as sent.
function onIcmpProxyWithdrawn() {
  if (!capture.lastStatus || typeof capture.lastStatus !== 'object') return;
  capture.lastStatus.icmp_proxied = false;
  updateRunningStats(capture.lastStatus);
}

function onIcmpProxyDetected(data) {
  if (!capture.lastStatus || typeof capture.lastStatus !== 'object') capture.lastStatus = {};
  capture.lastStatus.icmp_proxied = true;
  capture.lastStatus.e2e_rtt_ms = data.e2e_rtt_p50;
  capture.lastE2eAtMs = Date.now();
  updateRunningStats(capture.lastStatus);
}

function roundSummaryPart(probe) {
  const s = capture.lastStatus || {};
  if (probe === 'cf_speed') {
    if (!isNumber(s.throughput_down_mbps) || !isNumber(s.throughput_up_mbps)) return null;
    return formatMbpsShort(s.throughput_down_mbps) + '/' + formatMbpsShort(s.throughput_up_mbps) + ' Mbps';
  }
  if (probe === 'netflix_oca') {
    const r = lastMatching(capture.cdnThroughputResults, (x) => x.target === NETFLIX_OCA_TARGET || x.target === NETFLIX_OCA_X4_TARGET);
    if (!r) return null;
    return (r.target === NETFLIX_OCA_X4_TARGET ? 'NFLX×4 ' : 'NFLX ') + formatMbpsShort(r.mbps);
  }
  if (probe === 'youtube_segment') {
    const seg = lastMatching(capture.youtubeSegmentResults, () => true);
    if (!seg) return null;
    const label = youtubeQualityLabel(seg.recommended_quality);
    return 'YT ' + formatMbpsShort(seg.throughput_mbps) + ' Mbps' + (label ? ' (' + label + ')' : '');
  }
  if (probe === 'youtube_abr') {
    if (!isNonEmpty(capture.youtubeAbrResolution)) return null;
    const text = String(capture.youtubeAbrResolution);
    const height = parseInt(text.slice(text.lastIndexOf('x') + 1), 10);
    if (Number.isNaN(height)) return 'ABR ' + text;
    return 'ABR ' + (height >= 2160 ? '4K' : height + 'p');
  }
  if (probe === 'akamai') {
    const r = lastMatching(capture.cdnThroughputResults, (x) => x.target === 'akamai');
    return r ? 'Akamai ' + formatMbpsShort(r.mbps) : null;
  }
  return null;
}

function onRoundSummary(data) {
  const parts = (Array.isArray(data.probes) ? data.probes : []).map(roundSummaryPart).filter((p) => p !== null);
  if (parts.length === 0) return;
  capture.flashActivity = activitySlot('Round ' + data.round_num + '/' + data.total_rounds + ': ' + parts.join(' · '),
    FLASH_RESULT_MS);
  updateActivityLine();
}

function onTracerouteResult(data) {
  capture.tracerouteResults.push({ target: data.target, hopCount: data.hop_count, hops: data.hops, ts: data.ts });
  capture.flashActivity = activitySlot('Traceroute: ' + data.hop_count + ' hops to ' + data.target, FLASH_RESULT_MS);
  updateActivityLine();
}

function onComplete(data) {
  capture.captureComplete = data;
  if (capture.capturePaused) endPausedStatus();
  recordLastCapturePrefill();
  closeAllOpenRanges(isNonEmpty(data.ts) ? data.ts : isoNow());
  stopCaptureDisplays();
  capture.persistentActivity = null;
  capture.flashActivity = null;
  if (currentScreen === 'running' || currentScreen === 'finishing') showScreen('celebration');
  if (typeof lastBrowserLink !== 'undefined') lastBrowserLink = isGiven(data.link) ? data.link : null;
  if (pageCall(() => browserActionFromComplete, data) === 'fetch' && typeof browserFetchPending !== 'undefined') {
    browserFetchPending = true;
  }
}

function onCaptureAutoStop(data) {
  if (data.reason === 'no_connectivity') capture.stopReason = 'Auto-stopped — no connectivity for over an hour';
  else if (data.reason === 'ssid_change') capture.stopReason = 'Auto-stopped — Wi-Fi network changed';
  else capture.stopReason = 'Auto-stopped after ' + Math.floor((isNumber(data.elapsed_sec) ? data.elapsed_sec : 0) / 3600) + 'h';
}

function onSystemSleep(data) {
  const outcome = sleepOutcome(data);
  if (outcome.stopReason) capture.stopReason = outcome.stopReason;
  if (outcome.warning) addWarning(outcome.warning);
  if (capture.capturePaused) endPausedStatus();
}

function onCapturePaused() {
  capture.capturePaused = true;
  showPausedStatus();
}

function onNetworkChange(data) {
  const message = 'Network changed: ' + (isNonEmpty(data.ssid_before) ? data.ssid_before : 'unknown') + ' → '
    + (isNonEmpty(data.ssid_after) ? data.ssid_after : 'unknown');
  addWarning(message);
  capture.flashActivity = activitySlot(message, FLASH_NETWORK_MS);
  updateActivityLine();
  if (capture.captureInfo) {
    capture.captureInfo.ssid = data.ssid_after;
    capture.captureInfo.gateway = data.gateway;
    capture.captureInfo.vpn = data.vpn || false;
  }
  setText('status-text', statusTextParts(capture.captureInfo ? capture.captureInfo.capture_id : null, data.gateway,
    data.ssid_after, data.vpn));
}

// The record of a capture that ended without its own completion record: the samples it collected and
// the time it ran by its last status, so a capture that failed after minutes never reads "0s".
function endedCaptureRecord() {
  const elapsed = capture.lastStatus && isNumber(capture.lastStatus.elapsed_sec) ? capture.lastStatus.elapsed_sec : 0;
  return { samples: probeSampleCount(), duration_sec: elapsed };
}

function onError(data) {
  if (!data.fatal) {
    addWarning(data.message);
    return;
  }
  stopCaptureDisplays();
  if (capture.captureComplete === null) {
    capture.captureComplete = endedCaptureRecord();
    capture.completeAtError = true;
  }
  capture.errorMessage = isGiven(data.message) ? String(data.message) : '';
  showScreen('results');
  renderResultsError();
}

function showResultsError(message) {
  capture.errorMessage = message;
  renderResultsError();
}

function renderResultsError() {
  const message = capture.errorMessage;
  setText('results-error', message === null ? '' : message);
  setVisible('results-error', message !== null);
  pageCall(() => renderResultsTitle);
}

const CAPTURE_EVENT_HANDLERS = {
  info: onInfo,
  net_info: onNetInfo,
  status: onStatus,
  throughput_status: onThroughputStatus,
  throughput_result: onThroughputResult,
  cdn_throughput_result: (d) => capture.cdnThroughputResults.push({ target: d.target, mbps: d.mbps, ts: d.ts }),
  cdn_throughput_unavailable: (d) => capture.cdnUnavailableTargets.add(d.target),
  youtube_segment_result: (d) => capture.youtubeSegmentResults.push({
    throughput_mbps: d.throughput_mbps, recommended_quality: d.recommended_quality, ts: d.ts,
  }),
  youtube_abr_result: onYouTubeAbrResult,
  youtube_shorts_result: onYouTubeShortsResult,
  youtube_shorts_error: (d) => { capture.shortsError = isNonEmpty(d.reason) ? d.reason : 'error'; },
  calibration_complete: () => {},
  icmp_proxy_detected: onIcmpProxyDetected,
  icmp_proxy_withdrawn: onIcmpProxyWithdrawn,
  round_summary: onRoundSummary,
  traceroute_result: onTracerouteResult,
  note: (d) => handleNoteEvent(d),
  complete: onComplete,
  capture_auto_stop: onCaptureAutoStop,
  system_sleep: onSystemSleep,
  capture_paused: onCapturePaused,
  network_change: onNetworkChange,
  capture_reminder: (d) => { if (isGiven(d.elapsed_sec)) setText('progress-elapsed', formatClock(d.elapsed_sec)); },
  error: onError,
};

function handleCaptureEvent(event) {
  const data = event ? event.payload : null;
  if (!data || typeof data !== 'object' || Array.isArray(data)) return;
  const kind = data.event;
  if (typeof kind !== 'string') return;
  if (UPLOAD_EVENT_NAMES.has(kind)) {
    pageCall(() => handleUploadEvent, data);
    return;
  }
  if (Object.prototype.hasOwnProperty.call(CAPTURE_EVENT_HANDLERS, kind)) CAPTURE_EVENT_HANDLERS[kind](data);
}

// ---- capture-ended ----

function handleCaptureEnded(event) {
  const payload = event && event.payload && typeof event.payload === 'object' ? event.payload : {};
  capture.speedTestActive = false;
  capture.capturePaused = false;
  closeAllOpenRanges(isoNow());
  stopCaptureDisplays();
  capture.persistentActivity = null;
  capture.flashActivity = null;
  setVisible('speedtest-btn', false);
  setVisible('youtube-btn', false);
  setCopyLinkActive(false);

  const samples = probeSampleCount();
  // Probe rows come in batches behind the events: a fatal error's record is made again from all of them.
  const recount = capture.completeAtError;
  if (capture.captureComplete === null || recount) capture.captureComplete = endedCaptureRecord();
  capture.completeAtError = false;
  const error = typeof payload.error === 'string' && payload.error !== '' ? payload.error : null;
  // Recorded before any screen is shown, so the celebration and the results are drawn as a failure's.
  if (error && currentScreen !== 'diagnostics') showResultsError(error);
  if (error && samples < DIAGNOSE_MAX_SAMPLES && currentScreen === 'running') openDiagnostics(error);
  else if (currentScreen === 'finishing') showScreen('celebration');
  else if (currentScreen === 'running') showScreen('results');
  else if (recount && currentScreen === 'results') renderResults();
  markCaptureFinished(capture.captureInfo ? capture.captureInfo.capture_id : null);
  pageCall(() => checkBandwidthAndUpload);
}
