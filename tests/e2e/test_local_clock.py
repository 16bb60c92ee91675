"""The program started in India's time zone (TZ=Asia/Kolkata, five and a half hours from UTC): a
capture reopened from Local logs shows its charts' time labels on the local clock, as Local logs and
the live chart's labels do, while the capture file keeps UTC."""
import datetime
import json
import os
import shutil
import tempfile
import time
import unittest
import zoneinfo

from harness import Host
from journey import click, shot
from rich_capture import write_capture

ZONE = "Asia/Kolkata"
NAME = "wifi_capture_20261215T100000Z.csv"

# The x axis labels and the axis range of every drawn time chart on the results screen.
AXES = """
const out = {};
for (const id of ['results-latency', 'results-throughput-dl', 'results-signal', 'results-observed', 'results-dns-quic']) {
  const el = document.getElementById(id);
  if (!el || !el._fullLayout) continue;
  out[id] = {labels: [...el.querySelectorAll('.xaxislayer-above .xtick text')].map(t => t.textContent),
             range: el._fullLayout.xaxis.range.map(String)};
}
return out;
"""


class LocalClockTest(unittest.TestCase):
    def setUp(self):
        self.captures = tempfile.mkdtemp(prefix="airgauge-e2e-clock-")
        self.addCleanup(shutil.rmtree, self.captures, True)
        # Two days ago at a whole minute, 100 s long.
        self.start = (int(time.time()) // 60) * 60 - 2 * 86400
        write_capture(self.captures, NAME, self.start, 100, 1, "Clock Gate")

    def local(self, t):
        return datetime.datetime.fromtimestamp(t, zoneinfo.ZoneInfo(ZONE))

    def test_charts_and_labels_read_the_local_clock(self):
        with Host(env={"AIRGAUGE_CAPTURES_DIR": self.captures, "TZ": ZONE}) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            self.assertEqual(host.eval("return new Date(0).getTimezoneOffset()"), -330, "the page runs in India's time")
            # The live chart's labels, for an instant known here.
            at = self.start + 3723
            self.assertEqual(host.eval("return clockText(%d)" % (at * 1000)), self.local(at).strftime("%H:%M:%S"))

            click(host, "#setup-history-btn")
            host.wait_until("return currentScreen === 'history' && document.querySelectorAll('#history-tbody tr').length === 1",
                            timeout=15)
            date_cell = host.eval("return document.querySelector('#history-tbody td').textContent")
            begin = self.local(self.start)
            self.assertIn(":%02d" % begin.minute, date_cell)
            host.eval("document.querySelector('#history-tbody tr').click(); return true")
            click(host, "#history-load-btn")
            host.wait_until("return currentScreen === 'results' && !!document.querySelector('#results-latency .main-svg')"
                            " && !!document.querySelector('#results-signal .main-svg')", timeout=60)
            host.eval("await new Promise(r => setTimeout(r, 500)); return true")
            axes = host.eval(AXES)
            self.assertIn("results-latency", axes)
            first = self.local(self.start - 60).replace(tzinfo=None)
            last = self.local(self.start + 160).replace(tzinfo=None)
            day = first.strftime("%Y-%m-%d")
            for chart, axis in axes.items():
                what = "%s: %s" % (chart, json.dumps(axis))
                self.assertGreaterEqual(len(axis["labels"]), 2, what)
                for label in axis["labels"]:
                    shown = datetime.datetime.strptime(day + " " + label, "%Y-%m-%d %H:%M:%S" if label.count(":") == 2
                                                       else "%Y-%m-%d %H:%M")
                    self.assertTrue(first <= shown <= last, "a label off the local clock: " + what)
                for end in axis["range"]:
                    shown = datetime.datetime.fromisoformat(end.replace("Z", "")[:19])
                    self.assertTrue(first <= shown <= last, "a range off the local clock: " + what)
            shot(host, "results-kolkata.png")
            # The file keeps UTC.
            with open(os.path.join(self.captures, NAME), encoding="utf-8") as f:
                f.readline()
                self.assertTrue(f.readline().startswith(datetime.datetime.fromtimestamp(
                    self.start, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")))
            self.assertEqual(host.errors(), [])


if __name__ == "__main__":
    unittest.main()
