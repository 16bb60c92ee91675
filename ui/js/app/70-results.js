// ---- Results screen ------------------------------------------------------------------------------------
// Rebuilt in full from page state on every showing, so nothing of an earlier capture stays on screen.
// Outside text (SSID, location, capture id, resolutions, errors, CDN targets) is set as plain text; only
// the page's own tier words and numbers go into markup.

const RESULTS_EXPLANATION_COLOR = '#94a3b8';
const RESULTS_PERCENTILE_MIN_VALUES = 5;
const CDN_TARGET_STYLES = {
  netflix_oca: { label: 'Netflix · 1 conn', color: '#e50914' },
  netflix_oca_x4: { label: 'Netflix · 4 conn', color: '#b20710' },
  akamai: { label: 'Akamai', color: '#ff6600' },
};
const CDN_OTHER_COLOR = '#888';
const BUFFER_TREND_ARROWS = { growing: '↗', stable: '→', draining: '↘' };
const LOSS_SECTION_PROTOCOLS = ['ping', 'udp', 'tcp', 'http'];

function tierWord(tier) {
  return tier.charAt(0).toUpperCase() + tier.slice(1);
}

// Nearest whole number, halves up.
function wholeNumber(v) {
  return String(Math.round(v));
}

function resultsSubtitle(location, network) {
  const parts = [];
  const loc = typeof location === 'string' ? location.trim() : '';
  if (loc !== '') parts.push(loc);
  if (typeof network === 'string' && network !== '') parts.push(network);
  return parts.join(' — ');
}

function resultsMetaLine(info, complete) {
  const parts = [];
  if (info && isNonEmpty(info.ssid)) parts.push(String(info.ssid));
  if (info && info.vpn === true) parts.push('VPN');
  if (complete) {
    parts.push(formatTime(displayDurationSec(complete)));
    parts.push(countText(isGiven(complete.samples) ? complete.samples : 0, 'sample'));
  }
  if (info && isNonEmpty(info.capture_id)) parts.push(String(info.capture_id));
  return parts.join(' · ');
}

function captureFailed() {
  return capture.errorMessage !== null && capture.errorMessage !== undefined;
}

// The grades shared by the results screen and the celebration. A capture that failed within its first
// few samples is not rated: three good pings before the failure graded the link "Superior".
function captureVerdict() {
  const pings = internetPings();
  const ping = verdictPingInputs(pings);
  const speeds = headlineSpeeds();
  const isGeo = isGeoLatency(ping.latencyMs);
  const tooFew = captureFailed() && probeSampleCount() < DIAGNOSE_MAX_SAMPLES;
  const overall = tooFew ? null
    : rateOverall(ping.latencyMs, ping.lossPct, speeds.dlMbps, speeds.ulMbps, isGeo, captureDeadLink(pings));
  return { latencyMs: ping.latencyMs, lossPct: ping.lossPct, speeds, isGeo, overall };
}

// A capture that ended in an error says so above its figures, without the check mark of a finished one.
function renderResultsTitle() {
  const failed = captureFailed();
  setText('results-title', failed ? 'Test Failed' : 'Test Complete');
  setVisible('results-check', !failed);
}

function verdictLineHtml(v) {
  if (v.overall === null) {
    return '<strong>Quality:</strong> <span style="font-weight:700;color:' + escapeHtml(qualityColor(null)) + '">'
      + escapeHtml(UNRATED_LABEL) + '</span>';
  }
  let html = '<strong>Quality:</strong> <span style="font-weight:700;color:' + escapeHtml(qualityColor(v.overall))
    + '">' + escapeHtml(tierWord(v.overall) + (v.isGeo ? ' (GEO)' : '')) + '</span>';
  const why = qualityExplanation(v.latencyMs, v.lossPct, v.speeds.dlMbps, v.speeds.ulMbps, v.isGeo);
  if (why !== '') {
    html += '<span style="color:' + RESULTS_EXPLANATION_COLOR + '"> — ' + escapeHtml(why) + '</span>';
  }
  return html;
}

// One tile: value, label, rating line when rated, subtitle when not empty.
function resultsTile(value, label, rating, subtitle) {
  const card = document.createElement('div');
  card.className = 'stat-card';
  const valueEl = document.createElement('div');
  valueEl.className = 'stat-value';
  valueEl.textContent = value;
  const labelEl = document.createElement('div');
  labelEl.className = 'stat-label';
  labelEl.textContent = label;
  card.appendChild(valueEl);
  card.appendChild(labelEl);
  if (rating) card.insertAdjacentHTML('beforeend', statRatingHtml(rating));
  if (isNonEmpty(subtitle)) {
    const sub = document.createElement('div');
    sub.className = 'stat-subtitle';
    sub.textContent = String(subtitle);
    card.appendChild(sub);
  }
  return card;
}

function speedTileValue(mbps, failed) {
  if (isNumber(mbps)) return formatMbpsShort(mbps) + ' Mbps';
  return failed ? 'Failed' : '---';
}

// [value, label, rating] of the five link-capability tiles.
function linkCapabilityTiles(v) {
  const s = v.speeds;
  const rssi = capture.lastStatus && isGiven(capture.lastStatus.rssi) ? capture.lastStatus.rssi : null;
  return [
    [speedTileValue(s.dlMbps, isNonEmpty(capture.lastDownloadError)), s.dlCount > 1 ? 'Download (Sustained)' : 'Download',
      rateDownload(s.dlMbps)],
    [speedTileValue(s.ulMbps, isNonEmpty(capture.lastUploadError)), s.ulCount > 1 ? 'Upload (P50)' : 'Upload',
      rateUpload(s.ulMbps)],
    [isNumber(v.latencyMs) ? wholeNumber(v.latencyMs) + ' ms' : '---', 'RTT (P50)', rateLatency(v.latencyMs, v.isGeo)],
    [isNumber(v.lossPct) ? v.lossPct.toFixed(1) + '%' : '---', 'Packet Loss', rateLoss(v.lossPct)],
    [rssi !== null ? rssi + ' dBm' : '---', 'Signal', rateSignal(rssi)],
  ];
}

// "1920x1080" and anything after it becomes "1080p"; exactly 2160p reads "4K".
function youtubeTileResolution(text) {
  const shown = String(text).replace(/(\d+)x(\d+)[\s\S]*/, '$2p');
  return shown === '2160p' ? '4K' : shown;
}

function startupTileValue(ms) {
  return ms >= 1000 ? (ms / 1000).toFixed(1) + 's' : wholeNumber(ms) + 'ms';
}

function textBeforeAt(text) {
  if (!isNonEmpty(text)) return '';
  const s = String(text);
  const at = s.indexOf('@');
  return at < 0 ? s : s.slice(0, at);
}

function startupSubtitle(coldResolution) {
  if (!isNonEmpty(coldResolution)) return 'time to play';
  const s = String(coldResolution);
  return 'first ' + s.slice(s.lastIndexOf('x') + 1) + 'p frame';
}

// The video tiles as [value, label, rating, subtitle], in screen order; null when the block stays hidden.
function videoTiles(dlMbps) {
  const arm = netflixHeadlineSamples(capture.cdnThroughputResults);
  const netflixMedian = arm.mbps.length ? computeMedian(arm.mbps) : null;
  const segmentRates = (capture.youtubeSegmentResults || []).map((r) => r && r.throughput_mbps).filter(isNumber);
  const segmentMedian = segmentRates.length ? computeMedian(segmentRates) : null;
  const shortsPresent = isGiven(capture.shortsBitrateKbps) || isNonEmpty(capture.shortsResolution) || isNonEmpty(capture.shortsError);
  const unavailable = netflixUnavailable(capture.cdnThroughputResults, capture.cdnUnavailableTargets);
  const abr = isNonEmpty(capture.youtubeAbrResolution);
  if (netflixMedian === null && !unavailable && !abr && segmentMedian === null && !shortsPresent) return null;

  const tiles = [];
  if (netflixMedian !== null && arm.isX4) {
    tiles.push([formatMbpsShort(netflixMedian) + ' Mbps', 'Netflix', null, '4 connections']);
  } else if (netflixMedian !== null) {
    tiles.push([formatMbpsShort(netflixMedian) + ' Mbps', 'Netflix', rateNetflix(netflixMedian),
      netflixResLabel(netflixMedian, netflixPathSlower(arm.mbps, dlMbps))]);
  } else if (unavailable) {
    tiles.push(['—', 'Netflix', null, 'Unavailable']);
  }
  if (abr) {
    tiles.push([youtubeTileResolution(capture.youtubeAbrResolution), 'YouTube', rateYouTubeRes(capture.youtubeAbrResolution), '']);
  } else if (segmentMedian !== null) {
    tiles.push([formatMbpsShort(segmentMedian) + ' Mbps', 'YouTube', rateYouTubeThroughput(segmentMedian),
      '~' + youtubeResolution(segmentMedian)]);
  }
  if (isGiven(capture.youtubeAutoStallCount)) {
    tiles.push([String(capture.youtubeAutoStallCount), 'Stalls', rateStalls(capture.youtubeAutoStallCount), '']);
  }
  if (isGiven(capture.youtubeStartupTimeMs)) {
    tiles.push([startupTileValue(capture.youtubeStartupTimeMs), 'Startup', capture.youtubeAdSeen ? null : rateStartup(capture.youtubeStartupTimeMs),
      startupSubtitle(capture.youtubeColdFirstFrameResolution)]);
  }
  if (isGiven(capture.youtubeAutoBufferHealthS)) {
    const trend = capture.youtubeAutoBufferTrend;
    const arrow = !isNonEmpty(trend) ? '' : Object.prototype.hasOwnProperty.call(BUFFER_TREND_ARROWS, trend)
      ? BUFFER_TREND_ARROWS[trend] : String(trend);
    tiles.push([Number(capture.youtubeAutoBufferHealthS).toFixed(1) + 's', 'Buffer', rateBufferHealth(capture.youtubeAutoBufferHealthS),
      arrow]);
  }
  if (shortsPresent) {
    if (isGiven(capture.shortsBitrateKbps)) {
      tiles.push([formatMbpsShort(capture.shortsBitrateKbps / 1000) + ' Mbps', 'Shorts', null, textBeforeAt(capture.shortsResolution)]);
    } else {
      tiles.push(['---', 'Shorts', null, isNonEmpty(capture.shortsError) ? String(capture.shortsError) : textBeforeAt(capture.shortsResolution)]);
    }
  }
  return tiles;
}

function renderNetLine() {
  const label = typeof capture.captureNetLabel !== 'undefined' ? capture.captureNetLabel : null;
  if (typeof renderNetLabel === 'function') {
    renderNetLabel('results-net-label', label);
  } else {
    setText('results-net-label', '');
    setVisible('results-net-label', false);
  }
}

function renderResults() {
  renderResultsTitle();
  setText('results-subtitle', resultsSubtitle(capture.resultsLocation, capture.resultsNetwork));
  renderNetLine();
  setText('results-meta', resultsMetaLine(capture.captureInfo, capture.captureComplete));

  const verdict = captureVerdict();
  const quality = byId('results-quality');
  if (quality) quality.innerHTML = verdictLineHtml(verdict);

  const stats = byId('results-stats');
  if (stats) {
    stats.textContent = '';
    for (const [value, label, rating] of linkCapabilityTiles(verdict)) stats.appendChild(resultsTile(value, label, rating, ''));
  }
  setVisible('results-link-label', true);

  const tiles = videoTiles(verdict.speeds.dlMbps);
  const cards = byId('results-video-cards');
  if (cards) cards.textContent = '';
  if (tiles && cards) {
    for (const [value, label, rating, subtitle] of tiles) cards.appendChild(resultsTile(value, label, rating, subtitle));
  }
  setVisible('results-video-stats', tiles !== null);

  const stop = byId('results-stop-reason');
  if (stop) {
    stop.textContent = isNonEmpty(capture.stopReason) ? String(capture.stopReason) : '';
    setVisible(stop, isNonEmpty(capture.stopReason));
  }
  renderResultsError();

  pageCall(() => renderUploadStatus);
  renderResultsCharts();
}

// ---- Charts ----

function seriesReplies(key) {
  const s = capture.probeData && capture.probeData[key];
  return s && s.rtts ? s.rtts.length : 0;
}

function seriesLossCount(key) {
  const s = capture.probeData && capture.probeData[key];
  return s && s.loss_times ? s.loss_times.length : 0;
}

// "P50: …ms | P95: …ms | P99: …ms" of a bounded sample of every reply time; empty under 5 values.
function percentileLine(data) {
  const pool = sortedRttPool(data, PROTO_ORDER, RESULTS_STATS_CAP);
  if (pool.length < RESULTS_PERCENTILE_MIN_VALUES) return '';
  const p = percentilesOfSorted(pool);
  return 'P50: ' + wholeNumber(p.p50) + 'ms | P95: ' + wholeNumber(p.p95) + 'ms | P99: ' + wholeNumber(p.p99) + 'ms';
}

// Per target in order of first appearance, the value at index floor(n/2) of its sorted rates (for an
// even count the upper middle value).
function cdnMedians(results) {
  const byTarget = new Map();
  for (const r of results || []) {
    if (!r || !isNumber(r.mbps)) continue;
    const key = isGiven(r.target) ? String(r.target) : '';
    if (!byTarget.has(key)) byTarget.set(key, []);
    byTarget.get(key).push(r.mbps);
  }
  const out = [];
  for (const [target, rates] of byTarget) {
    const sorted = rates.slice().sort((a, b) => a - b);
    out.push({ target, mbps: sorted[Math.floor(sorted.length / 2)] });
  }
  return out;
}

function renderCdnLine(el, results) {
  el.textContent = '';
  const title = document.createElement('div');
  title.className = 'section-title';
  title.textContent = 'CDN Diversity';
  const row = document.createElement('div');
  row.className = 'cdn-diversity-row';
  row.style.cssText = 'display:flex;flex-wrap:wrap;gap:24px;align-items:center';
  for (const { target, mbps } of cdnMedians(results)) {
    const known = Object.prototype.hasOwnProperty.call(CDN_TARGET_STYLES, target) ? CDN_TARGET_STYLES[target] : null;
    const item = document.createElement('span');
    item.className = 'cdn-diversity-item';
    item.style.cssText = 'display:inline-flex;align-items:center;gap:6px';
    const dot = document.createElement('span');
    dot.style.cssText = 'width:8px;height:8px;border-radius:50%;display:inline-block';
    dot.style.background = known ? known.color : CDN_OTHER_COLOR;
    const label = document.createElement('span');
    label.textContent = (known ? known.label : target) + ' ';
    const value = document.createElement('strong');
    value.textContent = formatMbpsShort(mbps) + ' Mbps';
    label.appendChild(value);
    item.appendChild(dot);
    item.appendChild(label);
    row.appendChild(item);
  }
  el.appendChild(title);
  el.appendChild(row);
}

// The results charts: each shown with its section, in order. Every section is shown or hidden before
// any chart is drawn, so each chart is drawn at the width its card keeps; a drawing that throws leaves
// that section empty and the others drawn.
const RESULTS_CHART_IDS = ['results-latency', 'results-loss-heatmap', 'results-throughput-dl', 'results-throughput-ul',
  'results-throughput-box', 'results-signal', 'results-observed', 'results-dns-quic'];

function drawChartSections(sections) {
  for (const [id, shown] of sections) setVisible(id, shown);
  for (const [id, shown, draw] of sections) {
    if (!shown) continue;
    try {
      draw();
    } catch (e) {
      console.warn('results chart ' + id + ' failed:', e);
    }
  }
}

function renderResultsCharts() {
  hiddenSeries.clear();
  const legend = byId('results-latency-legend');
  if (legend) for (const item of legend.querySelectorAll('.legend-item')) item.classList.remove('hidden');

  const data = capture.probeData || {};
  const cdn = byId('section-cdn');
  if (cdn) cdn.textContent = '';
  setText('results-percentiles', percentileLine(data));
  drawChartSections([
    ['section-latency', PROTO_ORDER.some((k) => seriesReplies(k) > 0), () => {
      renderLatencyTimeline('results-latency', data, capture.speedTestRanges);
      setupLatencyLegend('results-latency-legend', 'results-latency', data, capture.speedTestRanges);
    }],
    ['section-loss', LOSS_SECTION_PROTOCOLS.some((k) => seriesReplies(k) + seriesLossCount(k) > 0),
      () => renderLossHeatmap('results-loss-heatmap', data)],
    ['section-speed', (capture.throughputResults || []).length > 0, () => renderSpeedTest('results-throughput-dl',
      'results-throughput-ul', 'results-throughput-box', capture.throughputResults)],
    ['section-cdn', (capture.cdnThroughputResults || []).length > 0, () => {
      if (cdn) renderCdnLine(cdn, capture.cdnThroughputResults);
    }],
    ['section-signal', (capture.rssiHistory || []).length >= 2, () => renderSignalChart('results-signal', capture.rssiHistory)],
    ['section-observed', (capture.observedThroughput || []).length >= 2,
      () => renderThroughputUtil('results-observed', capture.observedThroughput, capture.speedTestRanges)],
    ['section-dns-quic', seriesReplies('dns') > 0 || seriesReplies('quic') > 0,
      () => renderDnsQuicChart('results-dns-quic', data)],
    ['section-traceroute', (capture.tracerouteResults || []).length > 0,
      () => renderTracerouteWaterfall('results-traceroute', capture.tracerouteResults)],
  ]);
  for (const id of RESULTS_CHART_IDS) followChartWidth(id);
}
