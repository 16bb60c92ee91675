// ---- Running screen: progress, stat cards, speed-test badges, link state and outage line -------------
// Every figure is the capture tool's; nothing here derives a link verdict of its own.

const E2E_MAX_AGE_MS = 15000;
const OUTAGE_REJOIN_MS = 15000;
const ANCHOR_TOLERANCE_MS = 2000;
const LOSS_BREATHING_MS = 5000;
const BLOCKED_AFTER_SEC = 10;
const LINK_DOWN_DIM_CARDS = ['card-dl', 'card-ul', 'card-youtube', 'card-netflix', 'card-shorts'];
const OBSERVED_IDLE_COLOR = '#94a3b8';
const YOUTUBE_QUALITY_LABELS = {
  hd2160: '4K', hd1440: '1440p', hd1080: '1080p', hd720: '720p',
  large: '480p', medium: '360p', small: '240p', tiny: '144p',
};

function isGiven(v) {
  return v !== undefined && v !== null;
}

// ---- Formats ----

function formatClock(sec) {
  const n = Number(sec);
  const s = Number.isFinite(n) ? Math.max(0, Math.floor(n)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? h + ':' + pad2(m) + ':' + pad2(r) : m + ':' + pad2(r);
}

function formatDownDuration(sec) {
  return formatClock(sec);
}

function formatLastReply(ageS) {
  const n = Number(ageS);
  const s = Number.isFinite(n) ? Math.max(0, Math.floor(n)) : 0;
  return s < 60 ? 'Last reply ' + s + 's ago' : 'Last reply ' + Math.floor(s / 60) + 'm ago';
}

// A speed-test tile: the rate as every running figure gives it, coloured by its tier unless the link is
// down. The tool's result and each status after it show the same text and colour.
function setSpeedTile(direction, mbps, down) {
  const upload = direction === 'upload';
  const rate = upload ? rateUpload : rateDownload;
  setStatRating(upload ? 'stat-ul' : 'stat-dl', isNumber(mbps) ? formatMbpsShort(mbps) + ' Mbps' : '---',
    down ? null : rate(mbps));
}

function formatObserved(mbps) {
  if (!isNumber(mbps)) return '---';
  return mbps < 0.1 ? 'idle' : formatMbpsShort(mbps) + ' Mbps';
}

function youtubeQualityLabel(q) {
  if (q === undefined || q === null || q === '') return null;
  return Object.prototype.hasOwnProperty.call(YOUTUBE_QUALITY_LABELS, q) ? YOUTUBE_QUALITY_LABELS[q] : String(q);
}

function statRatingHtml(rating) {
  const color = escapeHtml(qualityColor(rating));
  return '<div class="stat-rating" style="color:' + color + '"><span class="stat-dot" style="background:'
    + color + '"></span>' + escapeHtml(String(rating || '').toUpperCase()) + '</div>';
}

function setStatRating(id, text, rating) {
  const el = byId(id);
  if (!el) return;
  el.textContent = text;
  el.style.color = rating ? qualityColor(rating) : '';
}

function setLinkDownDim(id, on) {
  const el = byId(id);
  if (el) el.classList.toggle('link-down-dim', Boolean(on));
}

// ---- Headline latency ----

function isE2eFresh(nowMs) {
  return capture.lastE2eAtMs !== null && nowMs - capture.lastE2eAtMs <= E2E_MAX_AGE_MS;
}

function headlineLatencyMs(nowMs) {
  if (capture.linkState === 'down') return null;
  const s = capture.lastStatus || {};
  if (isNumber(s.e2e_rtt_ms) && isE2eFresh(nowMs)) return s.e2e_rtt_ms;
  if (s.icmp_proxied === true) return null;
  return isNumber(s.icmp_rtt_ms) ? s.icmp_rtt_ms : null;
}

function isLinkLossy() {
  return capture.linkState === 'down' || capture.linkState === 'impaired';
}

function outageShowing() {
  return capture.linkState === 'down';
}

// ---- Cards ----

function resolutionHeight(r) {
  const parts = String(r).split('x');
  const m = parts.length >= 2 ? /^\d+/.exec(parts[1]) : null;
  return m ? parseInt(m[0], 10) : 0;
}

function resolutionLabel(r) {
  const h = resolutionHeight(r);
  if (h >= 2160) return '4K';
  if (h > 0) return h + 'p';
  return String(r);
}

function youtubeTileParts(autoRes, forcedRes, forcedStalls, forcedBufferS, forcedDropped) {
  const hasAuto = isGiven(autoRes) && autoRes !== '';
  const hasForced = isGiven(forcedRes) && forcedRes !== '';
  if (!hasAuto) {
    return hasForced ? { value: resolutionLabel(forcedRes), subtitle: 'forced', ratingRes: forcedRes } : null;
  }
  let subtitle = 'auto';
  if (hasForced && resolutionHeight(forcedRes) > resolutionHeight(autoRes)
      && isGiven(forcedStalls) && isGiven(forcedBufferS)) {
    const held = youtubeForcedHeld(forcedStalls, forcedBufferS, forcedDropped);
    subtitle = resolutionLabel(forcedRes) + (held ? ' held' : ' failed');
  }
  return { value: resolutionLabel(autoRes), subtitle, ratingRes: autoRes };
}

function renderYouTubeTile(down) {
  const segments = capture.youtubeSegmentResults || [];
  const hasAny = Boolean(capture.youtubeAbrResolution) || Boolean(capture.youtubeForcedResolution) || segments.length > 0;
  setLinkDownDim('card-youtube', down && hasAny);
  const parts = youtubeTileParts(capture.youtubeAbrResolution, capture.youtubeForcedResolution, capture.youtubeForcedStallCount,
    capture.youtubeForcedBufferS, capture.youtubeForcedDropped);
  if (parts) {
    setVisible('card-youtube', true);
    setStatRating('stat-youtube', parts.value, down ? null : rateYouTubeRes(parts.ratingRes));
    setText('sub-youtube', parts.subtitle);
    return;
  }
  if (segments.length === 0) return;
  const seg = segments[segments.length - 1] || {};
  const rate = seg.throughput_mbps;
  setVisible('card-youtube', true);
  setStatRating('stat-youtube', isNumber(rate) ? formatMbpsShort(rate) + ' Mbps' : '---',
    down ? null : rateYouTubeThroughput(rate));
  const quality = youtubeQualityLabel(seg.recommended_quality) || youtubeResolution(rate);
  setText('sub-youtube', quality ? '~' + quality : '');
}

function renderNetflixTile(down) {
  const samples = netflixHeadlineSamples(capture.cdnThroughputResults);
  setLinkDownDim('card-netflix', down && samples.mbps.length > 0);
  if (samples.mbps.length > 0) {
    const newest = samples.mbps[samples.mbps.length - 1];
    setVisible('card-netflix', true);
    setStatRating('stat-netflix', formatMbpsShort(newest) + ' Mbps',
      samples.isX4 || down ? null : rateNetflix(newest));
    setText('sub-netflix', samples.isX4 ? '4 connections' : netflixResLabel(newest, false));
  } else if (netflixUnavailable(capture.cdnThroughputResults, capture.cdnUnavailableTargets)) {
    setVisible('card-netflix', true);
    setStatRating('stat-netflix', '\u2014', null);
    setText('sub-netflix', 'Unavailable');
  }
}

function renderShortsTile(down) {
  const hasBitrate = isNumber(capture.shortsBitrateKbps);
  setLinkDownDim('card-shorts', down && hasBitrate);
  if (!hasBitrate && !capture.shortsResolution && !capture.shortsError) return;
  const resLabel = capture.shortsResolution ? String(capture.shortsResolution).split('@')[0] : '';
  setVisible('card-shorts', true);
  if (hasBitrate) {
    setStatRating('stat-shorts', formatMbpsShort(capture.shortsBitrateKbps / 1000) + ' Mbps', null);
    setText('sub-shorts', resLabel);
  } else {
    setStatRating('stat-shorts', '---', null);
    setText('sub-shorts', capture.shortsError ? String(capture.shortsError) : resLabel);
  }
}

// The time a re-sent speed-test result was measured: from its age when the tool sends one, else the
// stamp already held (a tool that sends ages), else receipt (an older tool).
function resultDate(data, ageKey, previous, now) {
  if (isNumber(data[ageKey])) return now - data[ageKey] * 1000;
  if (Object.prototype.hasOwnProperty.call(data, 'link_state')) return isGiven(previous) ? previous : now;
  return now;
}

function renderProgress(data) {
  const remaining = data.remaining_sec;
  const bar = byId('progress-bar');
  if (isNumber(remaining) && remaining > 0) {
    const elapsed = isNumber(data.elapsed_sec) && data.elapsed_sec > 0 ? data.elapsed_sec : 0;
    const pct = (elapsed / (elapsed + remaining)) * 100;
    if (bar) {
      bar.value = Math.min(100, Math.max(0, pct));
      setVisible(bar, true);
    }
    setText('progress-text', formatClock(remaining) + ' remaining');
  } else {
    if (bar) setVisible(bar, false);
    setText('progress-text', 'Running…');
  }
}

function updateRunningStats(data) {
  const d = data && typeof data === 'object' ? data : {};
  const now = Date.now();
  const down = capture.linkState === 'down';
  const noInternet = Boolean(capture.lastStatus) && capture.lastStatus.no_internet === true;

  setText('progress-elapsed', isNumber(d.elapsed_sec) ? formatClock(d.elapsed_sec) : '0:00');

  const latency = headlineLatencyMs(now);
  setStatRating('stat-latency', latency === null ? '---' : Math.round(latency) + ' ms',
    noInternet ? 'broken' : rateLatency(latency, isGeoLatency(latency)));

  let loss = null;
  if (isNumber(d.headline_loss_pct)) loss = d.headline_loss_pct;
  else if (isNumber(d.icmp_loss_pct)) loss = d.icmp_loss_pct;
  setStatRating('stat-loss', loss === null ? '---' : loss.toFixed(1) + '%', noInternet ? 'broken' : rateLoss(loss));

  const dl = d.throughput_down_mbps;
  const ul = d.throughput_up_mbps;
  setSpeedTile('download', dl, down);
  setSpeedTile('upload', ul, down);
  setLinkDownDim('card-dl', down);
  setLinkDownDim('card-ul', down);

  setStatRating('stat-signal', isGiven(d.rssi) ? d.rssi + ' dBm' : '---', rateSignal(d.rssi));
  setStatRating('stat-dns', !down && isNumber(d.dns_ms) ? Math.round(d.dns_ms) + ' ms' : '---', null);

  renderYouTubeTile(down);
  renderNetflixTile(down);
  renderShortsTile(down);

  if (isGiven(dl)) capture.dlUpdatedAt = resultDate(d, 'dl_age_s', capture.dlUpdatedAt, now);
  if (isGiven(ul)) capture.ulUpdatedAt = resultDate(d, 'ul_age_s', capture.ulUpdatedAt, now);
  if (isNumber(d.dns_ms)) capture.dnsUpdatedAt = now;
  if (isNumber(d.icmp_loss_pct) && (d.icmp_loss_pct !== capture.lastLossPct || capture.lossUnchangedSince === null)) {
    capture.lossUnchangedSince = now;
    capture.lastLossPct = d.icmp_loss_pct;
  }

  renderProgress(d);
}

// The loss card pulses while the raw loss figure has not changed for more than 5 s.
function updateLossBreathing(nowMs) {
  const card = byId('card-loss');
  if (card) card.classList.toggle('breathing', capture.lossUnchangedSince !== null && nowMs - capture.lossUnchangedSince > LOSS_BREATHING_MS);
}

// ---- Link state ----

// A held instant moves only when the new one differs by at least the tolerance.
function anchorAge(prevMs, ageS, nowMs) {
  if (!isNumber(ageS)) return null;
  const candidate = nowMs - ageS * 1000;
  if (prevMs !== null && prevMs !== undefined && Math.abs(prevMs - candidate) < ANCHOR_TOLERANCE_MS) return prevMs;
  return candidate;
}

function updateLinkState(data, nowMs) {
  if (!data || typeof data !== 'object' || !Object.prototype.hasOwnProperty.call(data, 'link_state')) return;
  capture.linkState = data.link_state;
  let downS = 0;
  if (isNumber(data.down_s)) downS = data.down_s;
  else if (capture.linkDownSinceMs !== null) downS = (nowMs - capture.linkDownSinceMs) / 1000;
  capture.linkDownSinceMs = anchorAge(capture.linkDownSinceMs, capture.linkState === 'down' ? downS : null, nowMs);
  capture.linkLastReplyAtMs = anchorAge(capture.linkLastReplyAtMs, data.last_reply_age_s, nowMs);
  if (capture.linkState !== 'down') return;
  if (capture.outageLastSeenMs === null || capture.outageLastSeenMs < capture.linkDownSinceMs) reclassifyMisses(nowMs);
  capture.outageLastSeenMs = nowMs;
}

// A speed test that failed just before the tool declared the link down belongs to the outage.
function reclassifyMisses(nowMs) {
  let start = (capture.linkDownSinceMs !== null ? capture.linkDownSinceMs : nowMs) - OUTAGE_REJOIN_MS;
  if (capture.linkLastReplyAtMs !== null && capture.linkLastReplyAtMs > start) start = capture.linkLastReplyAtMs;
  if (capture.dlFailedAt !== null && capture.dlFailedAt >= start) {
    capture.dlSkippedForOutage = true;
    capture.dlFailedAt = null;
  }
  if (capture.ulFailedAt !== null && capture.ulFailedAt >= start) {
    capture.ulSkippedForOutage = true;
    capture.ulFailedAt = null;
  }
}

function missOverlappedOutage(direction) {
  if (capture.linkState === 'down') return true;
  const started = capture.speedAttemptStartedMs[direction];
  return capture.outageLastSeenMs !== null && isNumber(started) && capture.outageLastSeenMs >= started;
}

function speedTestBadge(error, failedAt, skippedForOutage, updatedAt) {
  if (skippedForOutage) return 'Skipped · outage';
  if (!error) return formatTimeAgo(updatedAt);
  const age = formatTimeAgo(failedAt);
  return age ? 'Failed · ' + age : 'Failed';
}

function renderSpeedBadges() {
  setText('ago-dl', speedTestBadge(capture.lastDownloadError, capture.dlFailedAt, capture.dlSkippedForOutage, capture.dlUpdatedAt));
  setText('ago-ul', speedTestBadge(capture.lastUploadError, capture.ulFailedAt, capture.ulSkippedForOutage, capture.ulUpdatedAt));
}

function outageLines(state, downS, lastReplyAgeS) {
  if (state === 'down') {
    const down = downS === null || downS === undefined ? 0 : downS;
    const replyDuringOutage = lastReplyAgeS !== null && lastReplyAgeS !== undefined && lastReplyAgeS < down;
    return {
      headline: 'No internet · ' + formatDownDuration(down),
      detail: replyDuringOutage ? formatLastReply(lastReplyAgeS) : '',
      style: 'down',
    };
  }
  if (state === 'impaired') return { headline: 'Heavy loss', detail: '', style: 'impaired' };
  return null;
}

function renderLinkState(nowMs) {
  const el = byId('link-state');
  if (!el) return;
  const age = (ms) => (ms === null ? null : Math.max(0, (nowMs - ms) / 1000));
  const lines = outageLines(capture.linkState, age(capture.linkDownSinceMs), age(capture.linkLastReplyAtMs));
  if (!lines) {
    setVisible(el, false);
    return;
  }
  el.classList.remove('down', 'impaired');
  el.classList.add(lines.style);
  setText('link-state-headline', lines.headline);
  setText('link-state-detail', lines.detail);
  setVisible(el, true);
}

// ---- Test buttons, observed throughput, blocked targets ----

function updateThroughputStatus(data) {
  const phase = data ? data.phase : null;
  capture.speedTestActive = phase === 'calibrating' || phase === 'testing';
  for (const id of ['speedtest-btn', 'youtube-btn']) {
    const btn = byId(id);
    if (btn) btn.disabled = capture.speedTestActive;
  }
}

function setObservedTile(id, mbps) {
  const el = byId(id);
  if (!el) return;
  const text = formatObserved(mbps);
  el.textContent = text;
  el.style.color = text === 'idle' ? OBSERVED_IDLE_COLOR : '';
}

function updateObservedThroughput() {
  if (!capture.observedThroughput || capture.observedThroughput.length === 0) return;
  const latest = capture.observedThroughput[capture.observedThroughput.length - 1];
  setVisible('card-dl-observed', true);
  setVisible('card-ul-observed', true);
  setObservedTile('stat-dl-observed', latest.dlMbps);
  setObservedTile('stat-ul-observed', latest.ulMbps);
  const fullGrid = isVisible('card-youtube') && isVisible('card-shorts');
  setText('label-ul-observed', fullGrid ? 'UL Tput' : 'UL Throughput');
}

function updateBlockedIndicator() {
  const keys = Array.from(capture.blockedProbes || []).map(String).sort();
  if (keys.length === 0) {
    setVisible('blocked-indicator', false);
    return;
  }
  setText('blocked-indicator', 'Blocked: ' + keys.join(', '));
  setVisible('blocked-indicator', true);
}
