"""The screens at the window's default size (760x820) and its minimum (600x500), in the real window:
the setup form holds still through the launch check; a results screen drawn from rich captures, from
seven seconds to two hours long, keeps every chart and its axis labels inside its card and sized to
it, across a resize too, with traceroute bars that follow the hops' times, no repeated axis label and
no one-line label cut off; Local logs keeps each capture on one line and shows eight of them at the
minimum size, every column whole beside long names; the loss heatmap of a two-hour capture keeps each
lost reply in a painted cell; the live chart's time labels stay inside it; a capture whose data stops
shows its warning in sight. An update is on offer throughout: with its banner above them the screens
keep their controls in the window, at both sizes and sizes between. Screenshots of each screen at both
sizes go to AIRGAUGE_SCREENSHOT_DIR."""
import json
import os
import shutil
import signal
import tempfile
import time
import unittest

from harness import Host, has_default_route, loopback_targets
from journey import click, shot
from rich_capture import TRACEROUTE_HOPS, write_capture
from update_server import Server as UpdateServer

SIZES = [(760, 820), (600, 500)]
# Sizes between the two, the narrow and the short ones apart.
BETWEEN = [(700, 820), (701, 560), (640, 640), (760, 520)]
LONG = "wifi_capture_20261215T100000Z.csv"
SHORT = "wifi_capture_20261215T130000Z.csv"
PLAIN = "wifi_capture_20261215T160000Z.csv"
TINY = "wifi_capture_20261215T200000Z.csv"
# Short plain captures that fill Local logs past what the minimum size shows.
FILLERS = ["wifi_capture_20261214T%02d0000Z.csv" % h for h in range(6)]
CAPTURES = 4 + len(FILLERS)
# A location and a network name of one filler.
LONG_NAMES = ("Terminal 2 International Departures Lounge, Gate 14", "Airport Free WiFi Premium Lounge Guest Network 5G")

# Every drawn chart of the results screen against its card: [section, container, card edges,
# container width, drawn svg left/right and width, the x axis labels and their boxes, the x axis range
# in epoch ms and, for a heatmap, its first and last column edge].
CHART_GEOMETRY = """
const ms = (v) => Date.parse(/T/.test(v) ? v : String(v).replace(' ', 'T') + 'Z');
const out = [];
for (const sec of document.querySelectorAll('#screen-results .chart-section')) {
  if (sec.closest('[hidden]')) continue;
  const card = sec.getBoundingClientRect();
  for (const c of sec.querySelectorAll('.chart-container')) {
    const svg = c.hidden ? null : c.querySelector('.main-svg');
    if (!svg) continue;
    const s = svg.getBoundingClientRect();
    const ticks = [...c.querySelectorAll('.xaxislayer-above .xtick text')];
    const trace = c.data && c.data[0];
    out.push({section: sec.id, chart: c.id, cardLeft: card.left, cardRight: card.right, cardTop: card.top,
      cardBottom: card.bottom, width: c.clientWidth, svgLeft: s.left, svgRight: s.right, svgWidth: s.width,
      labels: ticks.map(t => t.textContent),
      labelBoxes: ticks.map(t => { const b = t.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; }),
      range: c._fullLayout.xaxis.range.map(ms),
      edges: trace && trace.type === 'heatmap' ? [ms(trace.x[0]), ms(trace.x[trace.x.length - 1])] : null});
  }
}
return out;
"""

# The shown screen's controls, and the update banner's, that lie outside the window or under something
# else. Controls inside a scrolling part count through that part, which must lie in the window itself;
# with `whole` false (a screen that scrolls as a whole) only the controls in the window are looked at.
CONTROLS_OUT = """
const whole = %s;
const screen = document.querySelector('.screen:not([hidden])');
const scrollers = [...screen.querySelectorAll('.running-scroll, .history-table-wrap')].filter(e => !e.closest('[hidden]'));
const items = [...scrollers, ...document.querySelectorAll('#update-banner button'),
  ...[...screen.querySelectorAll('button, input, select, a[href]')].filter(e => !scrollers.some(s => s.contains(e)))];
const out = [];
for (const e of items) {
  if (e.closest('[hidden]')) continue;
  const r = e.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) continue;
  const name = e.id || e.className;
  const inside = r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
  if (!inside) {
    if (whole) out.push(name + ' at ' + [r.left, r.top, r.right, r.bottom].map(Math.round) + ' in ' + [innerWidth, innerHeight]);
    continue;
  }
  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + Math.min(r.bottom, innerHeight)) / 2);
  if (!hit || !(hit === e || e.contains(hit))) out.push(name + ' under ' + (hit ? hit.id || hit.className : 'nothing'));
}
const doc = document.documentElement;
if (whole && doc.scrollHeight > innerHeight) out.push('the page scrolls: ' + doc.scrollHeight + ' in ' + innerHeight);
if (doc.scrollWidth > innerWidth) out.push('the page scrolls sideways: ' + doc.scrollWidth + ' in ' + innerWidth);
return out;
"""

# Local logs' columns: a cell or header cut (names may end in their ellipsis, nothing else may be
# cut), one beyond the table's box, a name cut without an ellipsis, and the box's sideways scroll.
HISTORY_COLUMNS = """
const wrap = document.getElementById('history-table-wrap');
const box = wrap.getBoundingClientRect();
const cut = [];
for (const c of document.querySelectorAll('#history-table th, #history-tbody td')) {
  const r = c.getBoundingClientRect();
  const name = c.classList.contains('history-name');
  const what = c.tagName + ' ' + c.textContent.slice(0, 30) + ' ' + [r.left, r.right].map(Math.round);
  if (r.left < box.left - 0.5 || r.right > box.right + 0.5) cut.push('outside ' + what);
  else if (c.scrollWidth > c.clientWidth + 1 && !(name && getComputedStyle(c).textOverflow === 'ellipsis')) cut.push('cut ' + what);
}
const names = [...document.querySelectorAll('#history-tbody td.history-name')];
return {cut, scroll: [wrap.scrollWidth, wrap.clientWidth],
        shortened: names.filter(c => c.scrollWidth > c.clientWidth + 1).map(c => c.textContent)};
"""

# The loss heatmap as painted: its columns, the plot's width, and every lost reply whose cell has no
# coloured pixel in its row (read back from the drawn image).
HEATMAP_PAINT = """
const c = document.getElementById('results-loss-heatmap');
const trace = c.data[0];
const xa = c._fullLayout.xaxis, ya = c._fullLayout.yaxis;
const edges = trace.x.map(v => Date.parse(v));
const widths = new Set(edges.slice(1).map((e, i) => e - edges[i]));
const n = edges.length - 1;
let earliest = Infinity, latest = -Infinity;
for (const key of ['ping', 'udp', 'tcp', 'http']) {
  const s = capture.probeData[key];
  if (!s) continue;
  for (const t of [...s.times_ms, ...s.loss_times_ms]) { earliest = Math.min(earliest, t); latest = Math.max(latest, t); }
}
const image = c.querySelector('.hm image');
const picture = new Image();
await new Promise((ok, bad) => { picture.onload = ok; picture.onerror = bad; picture.src = image.getAttribute('href') || image.getAttribute('xlink:href'); });
const canvas = document.createElement('canvas');
canvas.width = picture.naturalWidth;
canvas.height = picture.naturalHeight;
const ctx = canvas.getContext('2d');
ctx.drawImage(picture, 0, 0);
const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
const ix = +image.getAttribute('x'), iy = +image.getAttribute('y');
const sx = canvas.width / +image.getAttribute('width'), sy = canvas.height / +image.getAttribute('height');
const unseen = [];
let losses = 0;
trace.y.forEach((label, row) => {
  const s = capture.probeData[label.toLowerCase()];
  const py = Math.floor((ya.l2p(row) - iy) * sy);
  for (const t of s.loss_times_ms) {
    losses++;
    const col = Math.min(Math.floor((t - edges[0]) / (edges[1] - edges[0])), n - 1);
    const from = Math.floor((xa.l2p(edges[col]) - ix) * sx), to = Math.ceil((xa.l2p(edges[col + 1]) - ix) * sx);
    let painted = false;
    for (let x = Math.max(0, from); x < Math.min(canvas.width, to) && !painted; x++) painted = pixels[(py * canvas.width + x) * 4 + 3] > 0;
    if (!painted) unseen.push(label + ' ' + new Date(t).toISOString());
  }
});
return {columns: n, widths: [...widths], plotWidth: xa._length, span: latest - earliest, losses, unseen: unseen.slice(0, 8), unseenCount: unseen.length};
"""

# Local logs: how many rows show whole below the header, and the cells whose text takes more than one line.
HISTORY_ROWS = """
const wrap = document.getElementById('history-table-wrap').getBoundingClientRect();
const head = document.querySelector('#history-table thead').getBoundingClientRect();
const rows = [...document.querySelectorAll('#history-tbody tr')];
const whole = rows.filter(r => { const b = r.getBoundingClientRect(); return b.top >= head.bottom - 0.5 && b.bottom <= wrap.bottom + 0.5; });
const wrapped = [];
for (const td of document.querySelectorAll('#history-tbody td')) {
  const range = document.createRange();
  range.selectNodeContents(td);
  if (new Set([...range.getClientRects()].map(r => Math.round(r.top))).size > 1) wrapped.push(td.textContent);
}
return {whole: whole.length, rows: rows.length, wrapped};
"""

# The live chart drawn for windows ending at each second of two minutes, so that a tick meets each end
# of the window: the time labels that run past the chart's drawing, and the fewest labels drawn.
LIVE_LABELS = """
const el = document.getElementById('chart');
const cut = [];
let fewest = Infinity;
const first = Math.ceil(Date.now() / 60000) * 60000;
for (let k = 0; k < 120; k++) {
  const end = first + k * 1000;
  drawLiveChart('react', el.data, chartLayout(isoTime(end - LIVE_WINDOW_SEC * 1000), isoTime(end), 100, []));
  const box = el.querySelector('svg').getBoundingClientRect();
  const labels = el.querySelectorAll('.live-xtick');
  fewest = Math.min(fewest, labels.length);
  for (const t of labels) {
    const r = t.getBoundingClientRect();
    if (r.left < box.left - 0.5 || r.right > box.right + 0.5) cut.push(t.textContent + ' at ' + [r.left, r.right] + ' in ' + [box.left, box.right]);
  }
}
updateChart();
return {cut: cut.slice(0, 5), fewest};
"""

# The page's one-line labels that overflow their box on the shown screen, and any text beyond the
# window's right edge. Texts the page cuts with an ellipsis by design (outside text: activity, network
# names) are left to their ellipsis; the waterfall's addresses are checked on their own.
CLIPPED_LABELS = """
const screen = document.querySelector('.screen:not([hidden])');
const right = document.documentElement.clientWidth + 1;
return [...screen.querySelectorAll('*')].filter(e => {
  if (e.closest('[hidden]') || e.closest('.js-plotly-plot') || e.closest('svg') || !e.textContent.trim()) return false;
  const st = getComputedStyle(e);
  if (e.childElementCount === 0 && e.getBoundingClientRect().right > right) return true;
  if (st.display === 'inline' || st.textOverflow === 'ellipsis') return false;
  if (st.whiteSpace !== 'nowrap' && st.whiteSpace !== 'pre') return false;
  return e.scrollWidth > e.clientWidth + 1;
}).map(e => (e.id || e.className) + ': ' + e.textContent.trim().slice(0, 60));
"""

BARS = """
return [...document.querySelectorAll('#results-traceroute .waterfall-hop')].map(row => ({
  rtt: row.querySelector('.waterfall-rtt').textContent,
  bar: row.querySelector('.waterfall-bar') ? row.querySelector('.waterfall-bar').getBoundingClientRect().width : null,
  delta: row.querySelector('.waterfall-delta').textContent,
  marked: !!row.querySelector('.waterfall-delta span[style*="font-weight"]'),
  wrap: row.querySelector('.waterfall-bar-wrap').getBoundingClientRect().width,
  ip: row.querySelector('.waterfall-hop-ip').textContent,
  ipCut: row.querySelector('.waterfall-hop-ip').scrollWidth > row.querySelector('.waterfall-hop-ip').clientWidth}));
"""


def offer_update(test):
    """Serves an update manifest offering a newer version on loopback; gives the program's environment
    that checks it there, so the routine update banner shows from start-up on."""
    folder = tempfile.mkdtemp(prefix="airgauge-e2e-layout-update-")
    test.addCleanup(shutil.rmtree, folder, True)
    server = UpdateServer(folder).__enter__()
    test.addCleanup(server.__exit__, None, None, None)
    server.put("/download/latest.json", json.dumps({
        "version": "99.0.0", "notes": "Faster probes", "pub_date": "2026-12-01T00:00:00Z",
        "platforms": {"linux-x86_64": {"url": server.url + "/download/airgauge-99.0.0-linux-x86_64.tar.gz",
                                       "signature": "untrusted comment: not checked before an install"}}}))
    return {"AIRGAUGE_TEST_CA_FILE": server.cert,
            "AIRGAUGE_TEST_UPDATE_ENDPOINT": server.url + "/download/latest.json",
            "AIRGAUGE_TEST_VERSION_MANIFEST_URL": server.url + "/download/windows/version.json"}


def wait_for_banner(host):
    host.wait_until("return !document.getElementById('update-banner').hidden"
                    " && document.getElementById('update-banner').getBoundingClientRect().height > 0", timeout=60)



class ResultsLayoutTest(unittest.TestCase):
    def setUp(self):
        self.captures = tempfile.mkdtemp(prefix="airgauge-e2e-layout-")
        self.addCleanup(shutil.rmtree, self.captures, True)
        start = time.time() - 2 * 86400
        write_capture(self.captures, LONG, start, 2 * 3600, 10, "Long Gate")
        write_capture(self.captures, SHORT, start + 4 * 3600, 100, 1, "Short Gate")
        # Latency and signal only: the signal card spans the grid's row, and the next capture's charts
        # are drawn with the charting library already there.
        write_capture(self.captures, PLAIN, start + 8 * 3600, 300, 1, "Plain Gate", rich=False)
        # Seven seconds with one speed test: one heatmap column, one point on each speed chart.
        write_capture(self.captures, TINY, start + 12 * 3600, 7, 1, "Tiny Gate", speed_tests=1)
        for i, name in enumerate(FILLERS):
            # Names far wider than their columns.
            location, network = ("Filler Gate %d" % i, "Gate Wi-Fi") if i else LONG_NAMES
            write_capture(self.captures, name, start - (i + 1) * 3600, 60, 5, location, rich=False, network=network)

    def open_capture(self, host, name, drawn=("results-signal", "results-loss-heatmap")):
        click(host, "#results-history-btn" if host.eval("return currentScreen") == "results" else "#setup-history-btn")
        host.wait_until("return currentScreen === 'history' && document.querySelectorAll('#history-tbody tr').length === %d"
                        % CAPTURES, timeout=15)
        host.eval("document.querySelector('#history-tbody tr[data-file=%s]').click(); return true" % json.dumps(name))
        click(host, "#history-load-btn")
        host.wait_until("return currentScreen === 'results' && %s" % " && ".join(
            "!!document.querySelector('#%s .main-svg')" % chart for chart in drawn), timeout=60)
        self.settle(host)

    def settle(self, host):
        """Waits until every chart's drawing holds still for a few frames."""
        host.eval("let last = ''; for (let same = 0; same < 5;) {"
                  " await new Promise(r => requestAnimationFrame(r));"
                  " const now = [...document.querySelectorAll('#screen-results .main-svg')]"
                  "   .map(s => s.getBoundingClientRect().width).join();"
                  " same = now === last ? same + 1 : 0; last = now; } return true", timeout=30)

    def check_results(self, host, where, distribution=True):
        charts = host.eval(CHART_GEOMETRY)
        drawn = {c["chart"] for c in charts}
        self.assertEqual(drawn, {"results-latency", "results-loss-heatmap", "results-throughput-dl",
                                 "results-throughput-ul", "results-signal", "results-observed",
                                 "results-dns-quic"} | ({"results-throughput-box"} if distribution else set()), where)
        for c in charts:
            what = "%s %s: %s" % (where, c["chart"], c)
            self.assertGreaterEqual(c["svgLeft"], c["cardLeft"] - 0.5, what)
            self.assertLessEqual(c["svgRight"], c["cardRight"] + 0.5, what)
            self.assertLessEqual(abs(c["svgWidth"] - c["width"]), 2, "the plot matches its card: " + what)
            if c["chart"] != "results-throughput-box":
                self.assertGreaterEqual(len(c["labels"]), 2, what)
                self.assertGreaterEqual(c["range"][1] - c["range"][0], 5000, "an axis seconds wide: " + what)
            self.assertEqual(len(set(c["labels"])), len(c["labels"]), "repeated axis label: " + what)
            for left, top, right, bottom in c["labelBoxes"]:
                self.assertTrue(c["cardLeft"] - 0.5 <= left and right <= c["cardRight"] + 0.5
                                and c["cardTop"] - 0.5 <= top and bottom <= c["cardBottom"] + 0.5,
                                "an axis label outside its card: " + what)
            if c["edges"]:
                # The cells lie over their own columns: the axis runs from the first column's start to
                # the last one's end.
                self.assertAlmostEqual(c["range"][0], c["edges"][0], delta=1, msg=what)
                self.assertAlmostEqual(c["range"][1], c["edges"][1], delta=1, msg=what)
                self.check_heatmap(host, where)

        bars = host.eval(BARS)
        self.assertEqual([b["ip"] for b in bars], [ip or "*" for _, ip, _ in TRACEROUTE_HOPS], where)
        self.assertEqual([b["ip"] for b in bars if b["ipCut"]], [], "addresses shown whole: " + where)
        # The jump onto the slow leg is the bottleneck, not the hop after the silent one; that one has no bar.
        self.assertEqual([(b["delta"], b["marked"], b["bar"] is None) for b in bars[3:]],
                         [("+586ms", True, False), ("", False, True), ("+30ms", False, False)], where)
        timed = [(b, rtt) for b, (_, _, rtt) in zip(bars, TRACEROUTE_HOPS) if rtt is not None]
        longest = max(rtt for _, rtt in timed)
        for b, rtt in timed:
            self.assertGreater(b["bar"], 0, where)
            self.assertGreaterEqual(b["wrap"], 48, "a usable bar width: %s %s" % (where, bars))
            # Medians over the three traceroutes are the listed times plus one.
            self.assertAlmostEqual(b["bar"], max(2, b["wrap"] * (rtt + 1) / (longest + 1)), delta=1,
                                   msg="%s %s" % (where, bars))
        self.assertEqual(host.eval(CLIPPED_LABELS), [], where)

    def check_heatmap(self, host, where):
        """Every heatmap column spans whole ten seconds and is at least 2 px wide, ten seconds wherever
        those are that wide, never wider than it must be; every lost reply is painted."""
        h = host.eval(HEATMAP_PAINT)
        what = "%s heatmap: %s" % (where, h)
        self.assertEqual(len(h["widths"]), 1, what)
        column = h["widths"][0]
        self.assertEqual(column % 10000, 0, what)
        self.assertGreaterEqual(h["plotWidth"] / h["columns"], 2, what)
        if column > 10000:
            narrower = -(-h["span"] // (column - 10000))
            self.assertLess(h["plotWidth"] / narrower, 2, "columns wider than they must be: " + what)
        self.assertGreater(h["losses"], 0, what)
        self.assertEqual(h["unseenCount"], 0, "lost replies in no painted cell: " + what)
        return h

    def check_history(self, host, where):
        self.assertEqual(host.eval(CLIPPED_LABELS), [], "Local logs at " + where)
        self.assertEqual(host.eval(CONTROLS_OUT % "true"), [], "Local logs with the banner at " + where)
        columns = host.eval(HISTORY_COLUMNS)
        self.assertEqual(columns["cut"], [], "Local logs at %s: %s" % (where, columns))
        self.assertLessEqual(columns["scroll"][0], columns["scroll"][1], "no sideways scroll at " + where)
        # The long names are there, shortened to their ellipsis.
        self.assertIn(LONG_NAMES[0], columns["shortened"], where)
        rows = host.eval(HISTORY_ROWS)
        self.assertEqual(rows["wrapped"], [], "one line a capture at " + where)
        return rows

    def test_results_screens_at_both_sizes_and_across_resizes(self):
        with Host(env=dict(offer_update(self), AIRGAUGE_CAPTURES_DIR=self.captures)) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            wait_for_banner(host)
            self.assertEqual((host.window()["width"], host.window()["height"]), SIZES[0])
            for i, (width, height) in enumerate(SIZES):
                size = "%dx%d" % (width, height)
                if i:
                    host.resize_page(width, height)
                    self.settle(host)
                    # The results drawn at the other size follow the window.
                    self.check_results(host, "short capture after a resize to " + size)
                    click(host, "#results-history-btn")
                    host.wait_until("return currentScreen === 'history'", timeout=15)
                    click(host, "#history-close-btn")
                    host.wait_until("return currentScreen === 'setup'", timeout=15)
                shot(host, "setup-%s.png" % size)
                self.assertEqual(host.eval(CLIPPED_LABELS), [], "setup at " + size)
                # The setup screen fits the default window under the banner; at the minimum size it
                # scrolls, and nothing in sight lies under the banner.
                self.assertEqual(host.eval(CONTROLS_OUT % ("false" if i else "true")), [], "setup at " + size)

                if not i:
                    self.open_capture(host, PLAIN, drawn=("results-latency", "results-signal"))
                    self.assertEqual(host.eval("return [...document.querySelectorAll('.results-chart-grid"
                                               " > .chart-section:not([hidden])')].map(s => s.id)"), ["section-signal"])
                self.open_capture(host, LONG)
                self.check_results(host, "long capture at " + size)
                self.assertEqual(host.eval(CONTROLS_OUT % "false"), [], "results with the banner at " + size)
                shot(host, "results-long-%s.png" % size)
                click(host, "#results-history-btn")
                host.wait_until("return document.querySelectorAll('#history-tbody tr').length === %d" % CAPTURES,
                                timeout=15)
                self.assertEqual(host.eval("return document.getElementById('history-count').textContent"),
                                 "%d captures" % CAPTURES)
                rows = self.check_history(host, size)
                self.assertGreaterEqual(rows["whole"], 8, "Local logs at %s: %s" % (size, rows))
                shot(host, "history-%s.png" % size)
                if not i:
                    for between in BETWEEN:
                        host.resize_page(*between)
                        self.check_history(host, "%dx%d" % between)
                    host.resize_page(width, height)
                click(host, "#history-close-btn")
                host.wait_until("return currentScreen === 'setup'", timeout=15)

                self.open_capture(host, TINY)
                self.check_results(host, "seven-second capture at " + size, distribution=False)
                shot(host, "results-tiny-%s.png" % size)

                self.open_capture(host, SHORT)
                self.check_results(host, "short capture at " + size)
                shot(host, "results-short-%s.png" % size)
            # Back to the default size while the results are out of sight: drawn again, the charts take
            # their cards' new width.
            click(host, "#results-history-btn")
            host.wait_until("return currentScreen === 'history'", timeout=15)
            host.resize_page(*SIZES[0])
            self.open_capture(host, SHORT)
            self.check_results(host, "short capture reopened after a resize on Local logs")
            self.assertEqual(host.errors(), [])


class SetupLaunchCheckTest(unittest.TestCase):
    def test_the_location_field_holds_still_through_the_launch_check(self):
        with Host() as host:
            # Every frame from the setup screen's first on records where the field is.
            host.eval("window.__tops = []; const field = document.getElementById('input-location');"
                      " const frame = () => { if (currentScreen === 'setup')"
                      "   window.__tops.push(Math.round(field.getBoundingClientRect().top * 10) / 10);"
                      "  requestAnimationFrame(frame); }; requestAnimationFrame(frame); return true")
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            # The check ends in the video-testing card (no test browser here) or in its all-clear.
            host.wait_until("return !document.getElementById('youtube-install-card').hidden"
                            " || localStorage.getItem('youtubeAvailable') === 'true'", timeout=60)
            host.eval("await new Promise(r => setTimeout(r, 500)); return true")
            tops = host.eval("return window.__tops")
            self.assertGreater(len(tops), 1)
            self.assertEqual(set(tops), {tops[0]}, "the field moved: %s" % sorted(set(tops)))
            self.assertEqual(host.errors(), [])


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one)")
class RunningLayoutTest(unittest.TestCase):
    def setUp(self):
        loopback_targets(self, "airgauge-e2e-layout-run-")

    def tool_pids(self, host):
        """The capture tool (the program's descendant running airgauge.cli) and its own children."""
        children, cmdlines = {}, {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdlines[int(pid)] = f.read().split(b"\0")
            except OSError:
                continue
            children.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(pid))
        found, below = [], list(children.get(host.proc.pid, []))
        while below:
            pid = below.pop()
            if b"airgauge.cli" in cmdlines.get(pid, []):
                found.append(pid)
            else:
                below.extend(children.get(pid, []))
        todo = list(found)
        while todo:
            pid = todo.pop()
            kids = children.get(pid, [])
            found.extend(kids)
            todo.extend(kids)
        return found

    def start_capture(self, host, location):
        host.eval("const i = document.getElementById('input-location'); i.value = %s;"
                  " i.dispatchEvent(new Event('input', {bubbles: true}));"
                  " document.getElementById('start-btn').click(); return true" % json.dumps(location))
        host.wait_until("return currentScreen === 'running'", timeout=15)
        host.wait_until("return document.getElementById('stat-latency').textContent.trim() !== '---'", timeout=60)

    def test_running_celebration_and_diagnostics_at_both_sizes(self):
        env = dict(offer_update(self), AIRGAUGE_TARGETS_FILE=self.targets_file, AIRGAUGE_CAPTURES_DIR=self.captures)
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            wait_for_banner(host)
            for i, (width, height) in enumerate(SIZES):
                size = "%dx%d" % (width, height)
                if i:
                    host.resize_page(width, height)
                self.start_capture(host, "Layout Gate %d" % i)
                self.assertEqual(host.eval(CLIPPED_LABELS), [], "running at " + size)
                # The banner above it, the running screen keeps its progress and its buttons in the window.
                self.assertEqual(host.eval(CONTROLS_OUT % "true"), [], "running with the banner at " + size)
                if not i:
                    for between in BETWEEN:
                        host.resize_page(*between)
                        self.assertEqual(host.eval(CONTROLS_OUT % "true"), [],
                                         "running with the banner at %dx%d" % between)
                    host.resize_page(width, height)
                live = host.eval(LIVE_LABELS)
                self.assertEqual(live["cut"], [], "live time labels inside the chart at " + size)
                self.assertGreaterEqual(live["fewest"], 3, size)
                shot(host, "running-%s.png" % size)

                # The tool stops delivering: the warning comes into sight with its button.
                pids = self.tool_pids(host)
                self.assertTrue(pids)
                try:
                    for pid in pids:
                        os.kill(pid, signal.SIGSTOP)
                    host.wait_until("return !!document.querySelector('#stale-warning:not([hidden]) button')",
                                    timeout=60)
                    host.eval("await new Promise(r => requestAnimationFrame(r)); return true")
                    seen = host.eval(
                        "const w = document.getElementById('stale-warning').getBoundingClientRect();"
                        " const s = document.querySelector('.running-scroll').getBoundingClientRect();"
                        " return {w: [w.top, w.bottom], s: [s.top, s.bottom], h: window.innerHeight,"
                        "  text: document.querySelector('#stale-warning .stale-msg').textContent}")
                    self.assertRegex(seen["text"], r"^No data received for \d+s$")
                    self.assertGreaterEqual(seen["w"][0], seen["s"][0] - 0.5, seen)
                    self.assertLessEqual(seen["w"][1], min(seen["s"][1], seen["h"]) + 0.5, seen)
                    shot(host, "running-stale-%s.png" % size)
                    click(host, "#stale-warning button")
                finally:
                    for pid in pids:
                        try:
                            os.kill(pid, signal.SIGCONT)
                        except OSError:
                            pass
                host.wait_until("return currentScreen === 'diagnostics'"
                                " && !document.getElementById('diag-result').hidden", timeout=90)
                self.assertEqual(host.eval(CLIPPED_LABELS), [], "diagnostics at " + size)
                shot(host, "diagnostics-%s.png" % size)

                # A capture that ends as usual, once the stopped one has gone: the celebration.
                deadline = time.monotonic() + 60
                while self.tool_pids(host):
                    self.assertLess(time.monotonic(), deadline, "the stopped capture tool is still running")
                    time.sleep(0.1)
                host.eval("showScreen('setup'); return true")
                self.start_capture(host, "Layout Gate %d b" % i)
                host.wait_until("return Object.values(capture.probeData).reduce((n, s) => n + (s.rtts || []).length, 0) >= 8",
                                timeout=30)
                click(host, "#stop-btn")
                host.wait_until("return currentScreen === 'celebration'"
                                " && document.getElementById('celeb-rating').style.opacity === '1'", timeout=60)
                self.assertEqual(host.eval(CLIPPED_LABELS), [], "celebration at " + size)
                shot(host, "celebration-%s.png" % size)
                host.eval("showScreen('setup'); return true")
            self.assertEqual(host.errors(), [])


if __name__ == "__main__":
    unittest.main()
