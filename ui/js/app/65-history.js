// ---- Local logs: the list of captures kept on this computer -------------------------------------------
// Rows come from list_captures; everything in them came from files, so it reaches the table as text
// only, never as markup.

let historyData = [];
let historySortCol = 'date';
let historySortAsc = false;
let historySelectedFile = null;
let pendingDeleteFile = null;
// A reopen reads for seconds on a long capture; a second read meanwhile would interleave with it.
let historyLoadInProgress = false;

const HISTORY_NUMERIC_SORT = { duration: 'duration_min', rtt_p50: 'rtt_p50', loss_pct: 'loss_pct', ul_p50: 'ul_p50' };
const HISTORY_TEXT_SORT = ['date', 'location', 'network'];
const HISTORY_LOAD_TEXT = 'Load Results';
const HISTORY_LOADING_TEXT = 'Loading results…';
const DELETE_CAPTURE_MESSAGE =
  'This will permanently delete the capture CSV and associated files. This cannot be undone.';

function historyHasValue(v) {
  return v !== undefined && v !== null;
}

function historyDlValue(row) {
  return historyHasValue(row.dl_sustained_mbps) ? row.dl_sustained_mbps : row.dl_p50;
}

function historySortKey(row, col) {
  if (col === 'dl_p50') return Number(historyDlValue(row)) || 0;
  if (Object.prototype.hasOwnProperty.call(HISTORY_NUMERIC_SORT, col)) return Number(row[HISTORY_NUMERIC_SORT[col]]) || 0;
  const text = row[col];
  return historyHasValue(text) ? String(text) : '';
}

function compareHistoryRows(a, b, col) {
  const x = historySortKey(a, col);
  const y = historySortKey(b, col);
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

function formatCaptureDate(dateStr) {
  if (dateStr === undefined || dateStr === null || dateStr === '') return '---';
  const d = new Date(dateStr);
  if (Number.isNaN(d.getTime())) return String(dateStr);
  return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

// Whole minutes; a capture shorter than one reads "<1m", not "0m" as if nothing ran.
function historyDurationText(minutes) {
  const m = Number(minutes);
  return m < 1 ? '<1m' : Math.round(m) + 'm';
}

function historyCell(text, className) {
  const td = document.createElement('td');
  if (className) td.className = className;
  td.textContent = text;
  return td;
}

function historyRowElement(row) {
  const tr = document.createElement('tr');
  tr.dataset.file = row.file;
  const dl = historyDlValue(row);
  tr.appendChild(historyCell(formatCaptureDate(row.date)));
  tr.appendChild(historyCell(historyHasValue(row.duration_min) ? historyDurationText(row.duration_min) : '---', 'mono'));
  tr.appendChild(historyCell(historyHasValue(row.location) ? String(row.location) : '', 'history-name'));
  tr.appendChild(historyCell(historyHasValue(row.network) ? String(row.network) : '', 'history-name'));
  tr.appendChild(historyCell(historyHasValue(row.rtt_p50) ? Math.round(row.rtt_p50) + 'ms' : '', 'mono stat-col'));
  tr.appendChild(historyCell(historyHasValue(row.loss_pct) ? Number(row.loss_pct).toFixed(1) + '%' : '', 'mono stat-col'));
  tr.appendChild(historyCell(historyHasValue(dl) ? formatMbpsShort(dl) : '', 'mono stat-col'));
  tr.appendChild(historyCell(historyHasValue(row.ul_p50) ? formatMbpsShort(row.ul_p50) : '', 'mono stat-col'));
  if (row.file === historySelectedFile) tr.classList.add('selected');
  tr.addEventListener('click', () => selectHistoryRow(row.file));
  tr.addEventListener('dblclick', () => loadCaptureFromHistory(row.file));
  tr.addEventListener('contextmenu', (ev) => {
    ev.preventDefault();
    selectHistoryRow(row.file);
    confirmDeleteCapture(row.file);
  });
  return tr;
}

function historyFilterText() {
  const input = byId('history-search-input');
  return input ? input.value.toLowerCase() : '';
}

function renderHistoryTable() {
  const filter = historyFilterText();
  const matches = (v) => historyHasValue(v) && String(v).toLowerCase().includes(filter);
  const shown = filter === ''
    ? historyData.slice()
    : historyData.filter((r) => matches(r.date) || matches(r.location) || matches(r.network));
  const col = historySortCol;
  shown.sort((a, b) => (historySortAsc ? 1 : -1) * compareHistoryRows(a, b, col));

  setVisible('history-empty', shown.length === 0);
  setVisible('history-table-wrap', shown.length > 0);
  const body = byId('history-tbody');
  if (body) body.replaceChildren(...shown.map(historyRowElement));

  if (historySelectedFile !== null && !shown.some((r) => r.file === historySelectedFile)) historySelectedFile = null;
  renderHistoryLoadButton();
  setText('history-count', filter !== ''
    ? shown.length + ' of ' + countText(historyData.length, 'capture')
    : countText(historyData.length, 'capture'));
}

function onHistoryHeaderClick(th) {
  const col = th.dataset.col;
  if (col === historySortCol) {
    historySortAsc = !historySortAsc;
  } else {
    historySortCol = col;
    historySortAsc = col !== 'date';
  }
  for (const cell of document.querySelectorAll('#history-table th')) cell.classList.remove('sorted-asc', 'sorted-desc');
  th.classList.add(historySortAsc ? 'sorted-asc' : 'sorted-desc');
  renderHistoryTable();
}

// Each opening of Local logs starts without a selection; a row picked from the last listing while
// the new one loads stays picked if the new listing still has it.
async function loadHistory() {
  historySelectedFile = null;
  let rows;
  try {
    rows = await invoke('list_captures');
  } catch (e) {
    setVisible('history-empty', true);
    const first = document.querySelector('#history-empty p');
    if (first) first.textContent = 'Error: ' + errorText(e);
    return;
  }
  historyData = Array.isArray(rows) ? rows : [];
  const first = document.querySelector('#history-empty p');
  if (first) first.textContent = 'No captures found';
  const input = byId('history-search-input');
  if (input) {
    input.value = '';
    input.oninput = renderHistoryTable;
  }
  for (const th of document.querySelectorAll('#history-table th.sortable')) th.onclick = () => onHistoryHeaderClick(th);
  renderHistoryTable();
}

function historyRowElements() {
  return Array.from(document.querySelectorAll('#history-tbody tr'));
}

function selectHistoryRow(file) {
  historySelectedFile = file === undefined ? null : file;
  for (const tr of historyRowElements()) tr.classList.toggle('selected', tr.dataset.file === file);
  renderHistoryLoadButton();
}

function renderHistoryLoadButton() {
  const load = byId('history-load-btn');
  if (!load) return;
  load.disabled = historyLoadInProgress || !historySelectedFile;
  load.textContent = historyLoadInProgress ? HISTORY_LOADING_TEXT : HISTORY_LOAD_TEXT;
}

function moveHistorySelection(delta) {
  const rows = historyRowElements();
  if (rows.length === 0) return;
  const at = rows.findIndex((tr) => tr.dataset.file === historySelectedFile);
  let next;
  if (at < 0) next = delta > 0 ? 0 : rows.length - 1;
  else next = Math.min(rows.length - 1, Math.max(0, at + delta));
  selectHistoryRow(rows[next].dataset.file);
  if (typeof rows[next].scrollIntoView === 'function') rows[next].scrollIntoView({ block: 'nearest' });
}

function confirmDeleteCapture(file) {
  pendingDeleteFile = file;
  setText('delete-modal-message', DELETE_CAPTURE_MESSAGE);
  setVisible('delete-modal', true);
}

async function deleteCaptureFromHistory(file) {
  try {
    await invoke('delete_capture', { file });
  } catch (e) {
    alert('Failed to delete: ' + errorText(e));
    return;
  }
  historyData = historyData.filter((r) => r.file !== file);
  if (historySelectedFile === file) historySelectedFile = null;
  renderHistoryTable();
}

async function loadCaptureFromHistory(file) {
  if (historyLoadInProgress) return;
  historyLoadInProgress = true;
  renderHistoryLoadButton();
  try {
    const text = await invoke('read_capture', { file });
    const sleepRows = await parseCaptureCSVInSlices(text);
    const meta = historyData.find((r) => r.file === file) || null;
    capture.resultsNetwork = meta && historyHasValue(meta.network) ? String(meta.network) : '';
    capture.resultsLocation = meta && historyHasValue(meta.location) ? String(meta.location) : '';
    if (meta) {
      capture.captureInfo = {
        capture_id: captureIdFromCSV(text, file),
        ssid: meta.network ? meta.network : null,
        gateway: gatewayFromCSV(text),
      };
      applyLedgerUploadState(capture.captureInfo.capture_id, meta.upload_state);
      const durationSec = (historyHasValue(meta.duration_min) ? meta.duration_min : 0) * 60;
      capture.captureComplete = { csv_file: meta.path, duration_sec: durationSec, samples: probeSampleCount() };
      const paused = sleepPausedSecFromCSV(sleepRows, durationSec);
      if (paused !== null) capture.captureComplete.paused_sec = paused;
    }
    showScreen('results');
  } catch (e) {
    alert('Failed to load capture: ' + errorText(e));
  } finally {
    historyLoadInProgress = false;
    renderHistoryLoadButton();
  }
}
