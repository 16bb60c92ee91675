// ---- Capture CSV reader: a capture file back into the results state --------------------------------
// A reopened capture is rebuilt from its CSV alone: probe series, speed tests, signal history,
// traceroutes and observed throughput, as a live capture would have filled them.

const CAPTURE_PROBE_KINDS = ['ping', 'udp', 'tcp', 'http', 'quic'];
// Rows handled per slice when a large file is read without holding up the page.
const CAPTURE_CSV_SLICE_ROWS = 20000;

function isHeadlineThroughputRow(notes) {
  const text = String(notes === undefined || notes === null ? '' : notes);
  return !(text.startsWith('error') || text.includes('xcheck=') || text.includes('source=calibration'));
}

// One CSV line into trimmed fields. Quotes group commas; inside a quoted field a doubled quote is one
// literal quote, which keeps the JSON the capture tool writes into traceroute notes intact.
function splitCaptureCSVLine(line) {
  if (!line.includes('"')) return line.split(',').map((f) => f.trim());
  const fields = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const ch = line[i];
    if (ch === '"') {
      if (quoted && line[i + 1] === '"') {
        field += '"';
        i++;
      } else {
        quoted = !quoted;
      }
    } else if (ch === ',' && !quoted) {
      fields.push(field.trim());
      field = '';
    } else {
      field += ch;
    }
  }
  fields.push(field.trim());
  return fields;
}

function resetCaptureResultsState() {
  probeData = {};
  throughputResults = [];
  cdnThroughputResults = [];
  youtubeSegmentResults = [];
  rssiHistory = [];
  tracerouteResults = [];
  observedThroughput = [];
  speedTestRanges = [];
  cdnUnavailableTargets = new Set();
  blockedProbes = new Set();
  firstLossTime = {};
  lastStatus = {};
  youtubeAdSeen = false;
  youtubeAbrResolution = null;
  youtubeAutoStallCount = null;
  youtubeStartupTimeMs = null;
  youtubeAutoBufferHealthS = null;
  youtubeAutoBandwidthKbps = null;
  youtubeForcedResolution = null;
  youtubeForcedBufferTrend = null;
  youtubeForcedStallCount = null;
  youtubeForcedBufferS = null;
  youtubeForcedDropped = null;
  youtubeColdFirstFrameResolution = null;
  shortsResolution = null;
  shortsBitrateKbps = null;
  shortsStartupMs = null;
  shortsError = null;
  lastSuccessAnyProbe = null;
  lastDownloadError = null;
  lastUploadError = null;
  linkState = null;
  linkDownSinceMs = null;
  linkLastReplyAtMs = null;
  lastE2eAtMs = null;
  captureInfo = null;
  captureComplete = null;
  resetSpeedMissState();
  pageCall(() => setCaptureNetLabel, null);
}

function captureSeries(kind) {
  if (!Object.prototype.hasOwnProperty.call(probeData, kind)) probeData[kind] = newProbeSeries();
  return probeData[kind];
}

function csvNumber(text) {
  return text === undefined || text === null || text === '' ? null : parseFloat(text);
}

function isCsvNumber(v) {
  return typeof v === 'number' && !Number.isNaN(v);
}

// The header's names to their positions; a repeated name keeps its last position.
function captureCSVColumns(headerLine) {
  const columns = {};
  headerLine.split(',').forEach((name, i) => { columns[name.trim()] = i; });
  return columns;
}

function captureCSVField(fields, columns, name) {
  return Object.prototype.hasOwnProperty.call(columns, name) ? fields[columns[name]] : undefined;
}

function applyCaptureCSVLine(rawLine, columns) {
  const line = rawLine.trim();
  if (line === '') return;
  const fields = splitCaptureCSVLine(line);
  const ts = captureCSVField(fields, columns, 'timestamp_utc');
  const kind = captureCSVField(fields, columns, 'measurement_type');
  if (!ts || !kind) return;
  const target = captureCSVField(fields, columns, 'target') || '';
  const notes = captureCSVField(fields, columns, 'notes') || '';
  const rtt = csvNumber(captureCSVField(fields, columns, 'rtt_ms'));
  const mbps = csvNumber(captureCSVField(fields, columns, 'throughput_mbps'));
  const dns = csvNumber(captureCSVField(fields, columns, 'dns_ms'));
  const lossText = captureCSVField(fields, columns, 'loss_bool');
  const lost = lossText === '1' || lossText === 'True' || lossText === 'true';

  const appendSuccess = (series, value) => {
    series.times.push(ts);
    series.rtts.push(value);
    series.targets.push(target);
    series.times_ms.push(Date.parse(ts));
    compactProbeSeriesIfNeeded(series);
  };
  const appendLoss = (series) => {
    series.loss_times.push(ts);
    series.loss_targets.push(target);
    series.loss_times_ms.push(Date.parse(ts));
    series.loss_suppressed.push(false);
    compactProbeSeriesIfNeeded(series);
  };
  const addThroughput = (direction) => {
    if (!isCsvNumber(mbps) || !isHeadlineThroughputRow(notes)) return;
    const m = /test_num=(\d+)/.exec(notes);
    throughputResults.push({
      direction, mbps, testNum: m ? parseInt(m[1], 10) : throughputResults.length + 1, ts,
    });
    if (direction === 'download') lastStatus.throughput_down_mbps = mbps;
    else lastStatus.throughput_up_mbps = mbps;
  };

  if (CAPTURE_PROBE_KINDS.includes(kind)) {
    const series = captureSeries(kind);
    if (lost) appendLoss(series);
    else if (isCsvNumber(rtt)) appendSuccess(series, rtt);
  } else if (kind === 'dns') {
    const series = captureSeries(kind);
    if (isCsvNumber(dns)) appendSuccess(series, dns);
    else if (lost) appendLoss(series);
  } else if (kind === 'throughput_down' || kind === 'throughput_up') {
    addThroughput(kind === 'throughput_down' ? 'download' : 'upload');
  } else if (kind === 'throughput') {
    addThroughput(notes.includes('upload') ? 'upload' : 'download');
  } else if (kind === 'wifi') {
    if (isCsvNumber(rtt)) {
      rssiHistory.push({ ts, rssi: rtt });
      lastStatus.rssi = rtt;
    }
  } else if (kind === 'traceroute') {
    const hopText = captureCSVField(fields, columns, 'hop_count') || '';
    const hopCount = parseInt(hopText, 10) || 0;
    let hops = [];
    if (notes !== '') {
      try {
        const parsed = JSON.parse(notes);
        hops = Array.isArray(parsed) ? parsed : [];
      } catch (e) {
        hops = [];
      }
    }
    if (hopCount > 0 || hops.length > 0) {
      tracerouteResults.push({ target, hopCount: hopCount || hops.length, hops, ts });
    }
  } else if (kind === 'throughput_observed') {
    const raw = captureCSVField(fields, columns, 'throughput_mbps');
    const dl = /dl=([\d.]+)/.exec(notes);
    const ul = /ul=([\d.]+)/.exec(notes);
    if (raw !== undefined && raw !== '' && dl && ul) {
      observedThroughput.push({ ts, dlMbps: parseFloat(dl[1]), ulMbps: parseFloat(ul[1]) });
    }
  }
}

// The results state from a capture CSV, read in one go.
function parseCaptureCSV(csvText) {
  resetCaptureResultsState();
  const lines = String(csvText).split('\n');
  if (lines.length < 2) return;
  const columns = captureCSVColumns(lines[0]);
  for (let k = 1; k < lines.length; k++) applyCaptureCSVLine(lines[k], columns);
  for (const kind of Object.keys(probeData)) compactProbeSeriesIfNeeded(probeData[kind]);
}

function yieldToPage() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// The same reading in slices, giving the page its turn between them, so a very large capture never
// freezes the window while it is read.
async function parseCaptureCSVInSlices(csvText, sliceRows = CAPTURE_CSV_SLICE_ROWS) {
  resetCaptureResultsState();
  const lines = String(csvText).split('\n');
  if (lines.length < 2) return;
  const columns = captureCSVColumns(lines[0]);
  for (let k = 1; k < lines.length; k++) {
    applyCaptureCSVLine(lines[k], columns);
    if (k % sliceRows === 0) await yieldToPage();
  }
  for (const kind of Object.keys(probeData)) compactProbeSeriesIfNeeded(probeData[kind]);
}

function firstCaptureLines(csvText, n) {
  return String(csvText).split('\n', n);
}

function captureIdFromCSV(csvText, filename) {
  for (const line of firstCaptureLines(csvText, 10)) {
    const m = /capture_id=(ag-[a-z0-9]+)/.exec(line);
    if (m) return m[1];
  }
  return captureIdFromFilenameEpoch(filename);
}

function gatewayFromCSV(csvText) {
  for (const line of firstCaptureLines(csvText, 10)) {
    if (!line.includes('session_start')) continue;
    const m = /(?:^|[ ,"])gateway=([^ ,"]+)/.exec(line);
    if (m) return m[1];
  }
  return null;
}

function captureIdFromFilenameEpoch(filename) {
  const m = /wifi_capture_(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z/.exec(String(filename || ''));
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => parseInt(x, 10));
  const ms = Date.UTC(y, mo - 1, d, h, mi, s);
  const check = new Date(ms);
  const valid = check.getUTCFullYear() === y && check.getUTCMonth() === mo - 1 && check.getUTCDate() === d &&
    check.getUTCHours() === h && check.getUTCMinutes() === mi && check.getUTCSeconds() === s;
  const seconds = Math.floor(ms / 1000);
  if (!valid || !(seconds > 0)) return null;
  return 'ag-' + seconds.toString(36);
}
