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

let captureComplete = null;
let stopReason = null;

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
  closeOpenRanges(speedTestRanges, end);
  closeOpenRanges(videoStreamingRanges, end);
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

function handleProbeBatch(event) {
  const rows = event ? event.payload : null;
  if (!Array.isArray(rows)) return;
  for (const row of rows) {
    if (!row || typeof row !== 'object') continue;
    addProbe(row);
    if (row.type === 'throughput_observed') continue;
    const target = isGiven(row.target) ? String(row.target).split(':')[0] : '';
    if (row.loss) latestProbeTick = row.type + ' ' + target + ' … loss';
    else if (isGiven(row.rtt_ms)) latestProbeTick = row.type + ' ' + target + ' … ' + Math.round(row.rtt_ms) + 'ms';
  }
  if (currentScreen === 'running') updateChart();
}

// ---- capture-event ----

function onInfo(data) {
  captureInfo = Object.assign({}, data);
  captureInfo.ping_gateway = isNonEmpty(data.gateway) ? data.gateway : null;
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
  const wasFlight = isFlightCapture;
  updateFlightDetection();
  if (wasFlight !== isFlightCapture && triviaContent !== null) {
    stopTriviaRotation();
    startTriviaRotation(triviaDurationSecs, isFlightCapture);
  }
  renderNoteChips();
}

function onNetInfo(data) {
  const label = pageCall(() => normalizeNetLabel, data.net_label);
  if (label) pageCall(() => setCaptureNetLabel, label);
}

function onStatus(data) {
  if (capturePaused) endPausedStatus();
  const now = Date.now();
  const prev = lastStatus || {};
  const wasProxied = Boolean(prev.icmp_proxied);
  const prevE2e = prev.e2e_rtt_ms;
  if (isGiven(data.e2e_rtt_ms)) lastE2eAtMs = now;
  lastStatus = Object.assign({}, data);
  // Once proxied, every later status counts as proxied and keeps the last end-to-end figure.
  if (wasProxied) {
    lastStatus.icmp_proxied = true;
    if (!isGiven(lastStatus.e2e_rtt_ms)) lastStatus.e2e_rtt_ms = prevE2e;
  }
  noDataSeconds = 0;
  updateLinkState(data, now);
  updateRunningStats(data);
  renderLinkState(now);
  feedHoneycombFromStatus();
  if (isGiven(data.rssi)) {
    rssiHistory.push({ ts: new Date(now).toISOString(), rssi: data.rssi });
    compactRssiHistoryIfNeeded(rssiHistory);
    if (captureInfo) {
      captureInfo.rssi = data.rssi;
      updateSetupNetworkInfo(captureInfo);
    }
  }
}

function onThroughputStatus(data) {
  updateThroughputStatus(data);
  const now = Date.now();
  const { phase, direction } = data;
  const probeType = data.probe_type;
  if (phase === 'testing' && probeType === 'cf_speed' && direction) speedAttemptStartedMs[direction] = now;
  const video = VIDEO_STREAMING_PROBE_TYPES.includes(probeType);

  if (phase === 'calibrating') {
    persistentActivity = activitySlot('Measuring link latency…', CALIBRATING_MS);
  } else if (phase === 'testing' && direction) {
    const prefix = isGiven(data.round_num) && isGiven(data.total_rounds)
      ? 'Round ' + data.round_num + '/' + data.total_rounds : 'Speed test';
    const what = isNonEmpty(probeType) && probeType !== 'cf_speed'
      ? probeDisplayName(probeType) : direction === 'download' ? 'downloading' : 'uploading';
    persistentActivity = activitySlot(prefix + ': ' + what + '…', TESTING_MS);
  } else if (phase === 'idle') {
    persistentActivity = null;
    const s = lastStatus || {};
    if (!isGiven(data.round_num) && !video && isNumber(s.throughput_down_mbps) && isNumber(s.throughput_up_mbps)) {
      flashActivity = activitySlot('Speed test: ' + formatMbpsShort(s.throughput_down_mbps) + '/'
        + formatMbpsShort(s.throughput_up_mbps) + ' Mbps', FLASH_RESULT_MS);
    }
  }
  updateActivityLine();

  if (phase === 'testing') {
    const range = { start: data.ts, end: null, direction, testNum: isGiven(data.test_num) ? data.test_num : 0 };
    if (video) videoStreamingRanges.push(range);
    else if (direction === 'download') speedTestRanges.push(range);
  } else if (phase === 'idle') {
    closeOpenRanges(video ? videoStreamingRanges : speedTestRanges, isNonEmpty(data.ts) ? data.ts : isoNow());
  }
}

function onThroughputResult(data) {
  const direction = data.direction;
  const now = Date.now();
  const s = lastStatus || {};
  if (isNonEmpty(data.error)) {
    const skipped = missOverlappedOutage(direction);
    delete speedAttemptStartedMs[direction];
    if (direction === 'download') {
      if (!s.throughput_down_mbps) setStatRating('stat-dl', '---', null);
      lastDownloadError = data.error;
      dlSkippedForOutage = skipped;
      if (!skipped) dlFailedAt = now;
    } else if (direction === 'upload') {
      if (!s.throughput_up_mbps) setStatRating('stat-ul', '---', null);
      lastUploadError = data.error;
      ulSkippedForOutage = skipped;
      if (!skipped) ulFailedAt = now;
    }
    return;
  }
  throughputResults.push({ direction, mbps: data.mbps, testNum: data.test_num, ts: data.ts });
  delete speedAttemptStartedMs[direction];
  if (direction === 'download') {
    setSpeedTile(direction, data.mbps, linkState === 'down');
    dlUpdatedAt = now;
    lastDownloadError = null;
    dlFailedAt = null;
    dlSkippedForOutage = false;
    feedHoneycomb(null, true);
  } else if (direction === 'upload') {
    setSpeedTile(direction, data.mbps, linkState === 'down');
    ulUpdatedAt = now;
    lastUploadError = null;
    ulFailedAt = null;
    ulSkippedForOutage = false;
    measuredUplinkMbps = data.mbps;
    storageSet('measuredUplinkMbps', String(data.mbps));
  }
}

function onYouTubeAbrResult(data) {
  const orNull = (v) => (isGiven(v) ? v : null);
  if (isNonEmpty(data.auto_resolution)) youtubeAbrResolution = data.auto_resolution;
  youtubeAutoStallCount = orNull(data.auto_stall_count);
  youtubeStartupTimeMs = orNull(data.startup_time_ms);
  youtubeAutoBufferHealthS = orNull(data.auto_buffer_health_s);
  youtubeAutoBandwidthKbps = orNull(data.auto_bandwidth_kbps);
  youtubeAutoBufferTrend = orNull(data.auto_buffer_trend);
  youtubeForcedResolution = orNull(data.forced_resolution);
  youtubeForcedBufferTrend = orNull(data.forced_buffer_trend);
  youtubeForcedStallCount = orNull(data.forced_stall_count);
  youtubeForcedBufferS = orNull(data.forced_buffer_health_s);
  youtubeForcedDropped = orNull(data.forced_dropped_frames);
  if (data.ad_seen === true) youtubeAdSeen = true;
  if (isNonEmpty(data.cold_first_frame_resolution)) youtubeColdFirstFrameResolution = data.cold_first_frame_resolution;
}

function onYouTubeShortsResult(data) {
  if (isNonEmpty(data.resolution_mode)) shortsResolution = data.resolution_mode;
  if (isGiven(data.bitrate_p50_kbps)) shortsBitrateKbps = data.bitrate_p50_kbps;
  if (isGiven(data.startup_ms)) shortsStartupMs = data.startup_ms;
  shortsError = null;
}

// The tool withdraws its finding when the evidence goes away; the next status then stands as sent.
function onIcmpProxyWithdrawn() {
  if (!lastStatus || typeof lastStatus !== 'object') return;
  lastStatus.icmp_proxied = false;
  updateRunningStats(lastStatus);
}

function onIcmpProxyDetected(data) {
  if (!lastStatus || typeof lastStatus !== 'object') lastStatus = {};
  lastStatus.icmp_proxied = true;
  lastStatus.e2e_rtt_ms = data.e2e_rtt_p50;
  lastE2eAtMs = Date.now();
  updateRunningStats(lastStatus);
}

function roundSummaryPart(probe) {
  const s = lastStatus || {};
  if (probe === 'cf_speed') {
    if (!isNumber(s.throughput_down_mbps) || !isNumber(s.throughput_up_mbps)) return null;
    return formatMbpsShort(s.throughput_down_mbps) + '/' + formatMbpsShort(s.throughput_up_mbps) + ' Mbps';
  }
  if (probe === 'netflix_oca') {
    const r = lastMatching(cdnThroughputResults, (x) => x.target === NETFLIX_OCA_TARGET || x.target === NETFLIX_OCA_X4_TARGET);
    if (!r) return null;
    return (r.target === NETFLIX_OCA_X4_TARGET ? 'NFLX×4 ' : 'NFLX ') + Math.round(r.mbps);
  }
  if (probe === 'youtube_segment') {
    const seg = lastMatching(youtubeSegmentResults, () => true);
    if (!seg) return null;
    const label = youtubeQualityLabel(seg.recommended_quality);
    return 'YT ' + formatMbpsShort(seg.throughput_mbps) + ' Mbps' + (label ? ' (' + label + ')' : '');
  }
  if (probe === 'youtube_abr') {
    if (!isNonEmpty(youtubeAbrResolution)) return null;
    const text = String(youtubeAbrResolution);
    const height = parseInt(text.slice(text.lastIndexOf('x') + 1), 10);
    if (Number.isNaN(height)) return 'ABR ' + text;
    return 'ABR ' + (height >= 2160 ? '4K' : height + 'p');
  }
  if (probe === 'akamai') {
    const r = lastMatching(cdnThroughputResults, (x) => x.target === 'akamai');
    return r ? 'Akamai ' + Math.round(r.mbps) : null;
  }
  return null;
}

function onRoundSummary(data) {
  const parts = (Array.isArray(data.probes) ? data.probes : []).map(roundSummaryPart).filter((p) => p !== null);
  if (parts.length === 0) return;
  flashActivity = activitySlot('Round ' + data.round_num + '/' + data.total_rounds + ': ' + parts.join(' · '),
    FLASH_RESULT_MS);
  updateActivityLine();
}

function onTracerouteResult(data) {
  tracerouteResults.push({ target: data.target, hopCount: data.hop_count, hops: data.hops, ts: data.ts });
  flashActivity = activitySlot('Traceroute: ' + data.hop_count + ' hops to ' + data.target, FLASH_RESULT_MS);
  updateActivityLine();
}

function onComplete(data) {
  captureComplete = data;
  if (capturePaused) endPausedStatus();
  recordLastCapturePrefill();
  closeAllOpenRanges(isNonEmpty(data.ts) ? data.ts : isoNow());
  stopCaptureDisplays();
  persistentActivity = null;
  flashActivity = null;
  if (currentScreen === 'running' || currentScreen === 'finishing') showScreen('celebration');
  if (typeof lastBrowserLink !== 'undefined') lastBrowserLink = isGiven(data.link) ? data.link : null;
  if (pageCall(() => browserActionFromComplete, data) === 'fetch' && typeof browserFetchPending !== 'undefined') {
    browserFetchPending = true;
  }
}

function onCaptureAutoStop(data) {
  if (data.reason === 'no_connectivity') stopReason = 'Auto-stopped — no connectivity for over an hour';
  else if (data.reason === 'ssid_change') stopReason = 'Auto-stopped — Wi-Fi network changed';
  else stopReason = 'Auto-stopped after ' + Math.floor((isNumber(data.elapsed_sec) ? data.elapsed_sec : 0) / 3600) + 'h';
}

function onSystemSleep(data) {
  const outcome = sleepOutcome(data);
  if (outcome.stopReason) stopReason = outcome.stopReason;
  if (outcome.warning) addWarning(outcome.warning);
  if (capturePaused) endPausedStatus();
}

function onCapturePaused() {
  capturePaused = true;
  showPausedStatus();
}

function onNetworkChange(data) {
  const message = 'Network changed: ' + (isNonEmpty(data.ssid_before) ? data.ssid_before : 'unknown') + ' → '
    + (isNonEmpty(data.ssid_after) ? data.ssid_after : 'unknown');
  addWarning(message);
  flashActivity = activitySlot(message, FLASH_NETWORK_MS);
  updateActivityLine();
  if (captureInfo) {
    captureInfo.ssid = data.ssid_after;
    captureInfo.gateway = data.gateway;
    captureInfo.vpn = data.vpn || false;
  }
  setText('status-text', statusTextParts(captureInfo ? captureInfo.capture_id : null, data.gateway,
    data.ssid_after, data.vpn));
}

function onError(data) {
  if (!data.fatal) {
    addWarning(data.message);
    return;
  }
  stopCaptureDisplays();
  if (captureComplete === null) captureComplete = { samples: 0, duration_sec: 0 };
  showScreen('results');
  const el = byId('results-error');
  if (el) {
    el.textContent = isGiven(data.message) ? String(data.message) : '';
    setVisible(el, true);
  }
}

const CAPTURE_EVENT_HANDLERS = {
  info: onInfo,
  net_info: onNetInfo,
  status: onStatus,
  throughput_status: onThroughputStatus,
  throughput_result: onThroughputResult,
  cdn_throughput_result: (d) => cdnThroughputResults.push({ target: d.target, mbps: d.mbps, ts: d.ts }),
  cdn_throughput_unavailable: (d) => cdnUnavailableTargets.add(d.target),
  youtube_segment_result: (d) => youtubeSegmentResults.push({
    throughput_mbps: d.throughput_mbps, recommended_quality: d.recommended_quality, ts: d.ts,
  }),
  youtube_abr_result: onYouTubeAbrResult,
  youtube_shorts_result: onYouTubeShortsResult,
  youtube_shorts_error: (d) => { shortsError = isNonEmpty(d.reason) ? d.reason : 'error'; },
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
  speedTestActive = false;
  capturePaused = false;
  closeAllOpenRanges(isoNow());
  stopCaptureDisplays();
  persistentActivity = null;
  flashActivity = null;
  setVisible('speedtest-btn', false);
  setVisible('youtube-btn', false);
  setCopyLinkActive(false);

  const samples = probeSampleCount();
  if (captureComplete === null) {
    const elapsed = lastStatus && isNumber(lastStatus.elapsed_sec) ? lastStatus.elapsed_sec : 0;
    captureComplete = { samples, duration_sec: elapsed };
  }
  const error = typeof payload.error === 'string' && payload.error !== '' ? payload.error : null;
  if (error && samples < DIAGNOSE_MAX_SAMPLES && currentScreen === 'running') openDiagnostics(error);
  else if (currentScreen === 'finishing') showScreen('celebration');
  else if (currentScreen === 'running') showScreen('results');
  if (error && currentScreen !== 'diagnostics') {
    const el = byId('results-error');
    if (el) {
      el.textContent = error;
      setVisible(el, true);
    }
  }
  markCaptureFinished(captureInfo ? captureInfo.capture_id : null);
  pageCall(() => checkBandwidthAndUpload);
}
