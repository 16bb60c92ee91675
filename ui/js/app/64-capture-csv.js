// ---- Capture CSV reader: a capture file back into the results state --------------------------------
// A reopened capture is rebuilt from its CSV alone: probe series, speed tests, signal history,
// traceroutes and observed throughput, as a live capture would have filled them.

const CAPTURE_PROBE_KINDS = new Set(['ping', 'udp', 'tcp', 'http', 'quic']);
// Longest stretch of reading before the page gets its turn, when a large file is read.
const CAPTURE_CSV_SLICE_MS = 30;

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

function captureSeries(kind) {
  if (!Object.prototype.hasOwnProperty.call(capture.probeData, kind)) capture.probeData[kind] = newProbeSeries();
  return capture.probeData[kind];
}

function csvNumber(text) {
  return text === undefined || text === null || text === '' ? null : parseFloat(text);
}

function isCsvNumber(v) {
  return typeof v === 'number' && !Number.isNaN(v);
}

// Positions of the columns the reader uses, -1 when the header lacks one; a repeated name keeps its
// last position.
function captureCSVLayout(headerLine) {
  const columns = new Map();
  headerLine.split(',').forEach((name, i) => columns.set(name.trim(), i));
  const at = (name) => (columns.has(name) ? columns.get(name) : -1);
  return {
    ts: at('timestamp_utc'), kind: at('measurement_type'), target: at('target'), rtt: at('rtt_ms'),
    loss: at('loss_bool'), mbps: at('throughput_mbps'), dns: at('dns_ms'), notes: at('notes'), hops: at('hop_count'),
  };
}

function fieldAt(fields, i) {
  return i < 0 ? undefined : fields[i];
}

function appendCaptureSuccess(series, ts, value, target) {
  series.times.push(ts);
  series.rtts.push(value);
  series.targets.push(target);
  series.times_ms.push(isoTextMs(ts));
}

function appendCaptureLoss(series, ts, target) {
  series.loss_times.push(ts);
  series.loss_targets.push(target);
  series.loss_times_ms.push(isoTextMs(ts));
  series.loss_suppressed.push(false);
}

function addCaptureThroughput(direction, mbps, notes, ts) {
  if (!isCsvNumber(mbps) || !isHeadlineThroughputRow(notes)) return;
  const m = /test_num=(\d+)/.exec(notes);
  capture.throughputResults.push({ direction, mbps, testNum: m ? parseInt(m[1], 10) : capture.throughputResults.length + 1, ts });
  if (direction === 'download') capture.lastStatus.throughput_down_mbps = mbps;
  else capture.lastStatus.throughput_up_mbps = mbps;
}

function applyCaptureCSVLine(rawLine, layout) {
  const line = rawLine.trim();
  if (line === '') return;
  const fields = splitCaptureCSVLine(line);
  const ts = fieldAt(fields, layout.ts);
  const kind = fieldAt(fields, layout.kind);
  if (!ts || !kind) return;
  const target = fieldAt(fields, layout.target) || '';
  const notes = fieldAt(fields, layout.notes) || '';
  const lossText = fieldAt(fields, layout.loss);
  const lost = lossText === '1' || lossText === 'True' || lossText === 'true';

  if (CAPTURE_PROBE_KINDS.has(kind)) {
    const series = captureSeries(kind);
    const rtt = csvNumber(fieldAt(fields, layout.rtt));
    if (lost) appendCaptureLoss(series, ts, target);
    else if (isCsvNumber(rtt)) appendCaptureSuccess(series, ts, rtt, target);
  } else if (kind === 'dns') {
    const series = captureSeries(kind);
    const dns = csvNumber(fieldAt(fields, layout.dns));
    if (isCsvNumber(dns)) appendCaptureSuccess(series, ts, dns, target);
    else if (lost) appendCaptureLoss(series, ts, target);
  } else if (kind === 'throughput_down' || kind === 'throughput_up') {
    addCaptureThroughput(kind === 'throughput_down' ? 'download' : 'upload', csvNumber(fieldAt(fields, layout.mbps)), notes, ts);
  } else if (kind === 'throughput') {
    addCaptureThroughput(notes.includes('upload') ? 'upload' : 'download', csvNumber(fieldAt(fields, layout.mbps)), notes, ts);
  } else if (kind === 'wifi') {
    const rssi = csvNumber(fieldAt(fields, layout.rtt));
    if (isCsvNumber(rssi)) {
      capture.rssiHistory.push({ ts, rssi });
      capture.lastStatus.rssi = rssi;
    }
  } else if (kind === 'traceroute') {
    const hopCount = parseInt(fieldAt(fields, layout.hops) || '', 10) || 0;
    let hops = [];
    if (notes !== '') {
      try {
        const parsed = JSON.parse(notes);
        hops = Array.isArray(parsed) ? parsed : [];
      } catch (e) {
        hops = [];
      }
    }
    if (hopCount > 0 || hops.length > 0) capture.tracerouteResults.push({ target, hopCount: hopCount || hops.length, hops, ts });
  } else if (kind === 'throughput_observed') {
    const raw = fieldAt(fields, layout.mbps);
    const dl = /dl=([\d.]+)/.exec(notes);
    const ul = /ul=([\d.]+)/.exec(notes);
    if (raw !== undefined && raw !== '' && dl && ul) {
      capture.observedThroughput.push({ ts, dlMbps: parseFloat(dl[1]), ulMbps: parseFloat(ul[1]) });
    }
  }
}

// Lines of a text one at a time, without splitting a large text into one huge array up front.
class CaptureLines {
  constructor(text) {
    this.text = text;
    this.pos = 0;
  }
  done() {
    return this.pos > this.text.length;
  }
  next() {
    const nl = this.text.indexOf('\n', this.pos);
    const end = nl < 0 ? this.text.length : nl;
    const line = this.text.slice(this.pos, end);
    this.pos = end + 1;
    return line;
  }
}

// The header and the lines the paused-time reading needs: the first ten rows (the capture's start)
// and every system_sleep row after them. Reading those gives the same paused time as the whole file.
class SleepRowsKept {
  constructor(header) {
    this.lines = [header];
  }
  see(line, index) {
    if (index <= 10 || line.includes('system_sleep')) this.lines.push(line);
  }
  text() {
    return this.lines.join('\n');
  }
}

// A reopened capture begins from the same fresh record as a live start.
function startCaptureCSV(csvText) {
  capture = newCaptureState();
  pageCall(() => setCaptureNetLabel, null);
  const lines = new CaptureLines(String(csvText));
  const header = lines.next();
  if (lines.done()) return null;
  return { lines, layout: captureCSVLayout(header), sleep: new SleepRowsKept(header), index: 0 };
}

function captureCSVStep(reader) {
  const line = reader.lines.next();
  reader.index += 1;
  reader.sleep.see(line, reader.index);
  applyCaptureCSVLine(line, reader.layout);
}

// The results state from a capture CSV, read in one go. Returns the rows the paused-time reading
// needs, as a CSV text.
function parseCaptureCSV(csvText) {
  const reader = startCaptureCSV(csvText);
  if (!reader) return String(csvText);
  while (!reader.lines.done()) captureCSVStep(reader);
  for (const kind of Object.keys(capture.probeData)) compactProbeSeriesIfNeeded(capture.probeData[kind]);
  return reader.sleep.text();
}

function yieldToPage() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// The same reading in slices of a few tens of milliseconds, giving the page its turn between them,
// so that a very large capture never freezes the window while it is read.
async function parseCaptureCSVInSlices(csvText, sliceMs = CAPTURE_CSV_SLICE_MS) {
  const reader = startCaptureCSV(csvText);
  if (!reader) return String(csvText);
  let sliceStart = performance.now();
  while (!reader.lines.done()) {
    captureCSVStep(reader);
    if (reader.index % 512 === 0 && performance.now() - sliceStart > sliceMs) {
      await yieldToPage();
      sliceStart = performance.now();
    }
  }
  for (const kind of Object.keys(capture.probeData)) {
    compactProbeSeriesIfNeeded(capture.probeData[kind]);
    await yieldToPage();
  }
  return reader.sleep.text();
}

function firstCaptureLines(csvText, n) {
  const lines = new CaptureLines(String(csvText));
  const out = [];
  while (out.length < n && !lines.done()) out.push(lines.next());
  return out;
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
