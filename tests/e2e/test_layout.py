"""The screens at the window's default size (760x820) and its minimum (600x500), in the real window:
the setup form holds still through the launch check; a results screen drawn from rich captures, from
seven seconds to two hours long, keeps every chart and its axis labels inside its card and sized to
it, across a resize too, with traceroute bars that follow the hops' times, no repeated axis label and
no one-line label cut off; Local logs keeps each capture on one line and shows eight of them at the
minimum size; the live chart's time labels stay inside it; a capture whose data stops shows its
warning in sight. Screenshots of each screen at both sizes go to AIRGAUGE_SCREENSHOT_DIR."""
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

SIZES = [(760, 820), (600, 500)]
LONG = "wifi_capture_20261215T100000Z.csv"
SHORT = "wifi_capture_20261215T130000Z.csv"
PLAIN = "wifi_capture_20261215T160000Z.csv"
TINY = "wifi_capture_20261215T200000Z.csv"
# Short plain captures that fill Local logs past what the minimum size shows.
FILLERS = ["wifi_capture_20261214T%02d0000Z.csv" % h for h in range(6)]
CAPTURES = 4 + len(FILLERS)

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


def resize(host, width, height):
    host.resize(width, height)
    host.wait_until("return window.innerWidth === %d && window.innerHeight === %d" % (width, height), timeout=15)
    # Give the page's resize handling a frame or two.
    host.eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true")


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
            # One name far wider than its column.
            location = "Filler Gate %d" % i if i else "Terminal 2 International Departures Lounge, Gate 14"
            write_capture(self.captures, name, start - (i + 1) * 3600, 60, 5, location, rich=False)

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
                # The cells lie over their own ten seconds: the axis runs from the first column's
                # start to the last one's end.
                self.assertAlmostEqual(c["range"][0], c["edges"][0], delta=1, msg=what)
                self.assertAlmostEqual(c["range"][1], c["edges"][1], delta=1, msg=what)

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

    def test_results_screens_at_both_sizes_and_across_resizes(self):
        with Host(env={"AIRGAUGE_CAPTURES_DIR": self.captures}) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            self.assertEqual((host.window()["width"], host.window()["height"]), SIZES[0])
            for i, (width, height) in enumerate(SIZES):
                size = "%dx%d" % (width, height)
                if i:
                    resize(host, width, height)
                    self.settle(host)
                    # The results drawn at the other size follow the window.
                    self.check_results(host, "short capture after a resize to " + size)
                    click(host, "#results-history-btn")
                    host.wait_until("return currentScreen === 'history'", timeout=15)
                    click(host, "#history-close-btn")
                    host.wait_until("return currentScreen === 'setup'", timeout=15)
                shot(host, "setup-%s.png" % size)
                self.assertEqual(host.eval(CLIPPED_LABELS), [], "setup at " + size)

                if not i:
                    self.open_capture(host, PLAIN, drawn=("results-latency", "results-signal"))
                    self.assertEqual(host.eval("return [...document.querySelectorAll('.results-chart-grid"
                                               " > .chart-section:not([hidden])')].map(s => s.id)"), ["section-signal"])
                self.open_capture(host, LONG)
                self.check_results(host, "long capture at " + size)
                shot(host, "results-long-%s.png" % size)
                click(host, "#results-history-btn")
                host.wait_until("return document.querySelectorAll('#history-tbody tr').length === %d" % CAPTURES,
                                timeout=15)
                self.assertEqual(host.eval("return document.getElementById('history-count').textContent"),
                                 "%d captures" % CAPTURES)
                self.assertEqual(host.eval(CLIPPED_LABELS), [], "Local logs at " + size)
                rows = host.eval(HISTORY_ROWS)
                self.assertEqual(rows["wrapped"], [], "one line a capture at " + size)
                self.assertGreaterEqual(rows["whole"], 8, "Local logs at %s: %s" % (size, rows))
                shot(host, "history-%s.png" % size)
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
            resize(host, *SIZES[0])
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
        env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            for i, (width, height) in enumerate(SIZES):
                size = "%dx%d" % (width, height)
                if i:
                    resize(host, width, height)
                self.start_capture(host, "Layout Gate %d" % i)
                self.assertEqual(host.eval(CLIPPED_LABELS), [], "running at " + size)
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
