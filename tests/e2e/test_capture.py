"""A short real capture: the host starts the real capture tool of the private runtime, relays its
events to the page, stops it, and the capture file and registry land in the captures folder.
Targets are servers of the test's own on loopback."""
import csv
import json
import os
import re
import shutil
import tempfile
import unittest

from harness import Host, has_default_route, loopback_targets

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one): a stop runs the "
                 "connectivity check, which must not reach this machine's gateway")
class CaptureTest(unittest.TestCase):
    def setUp(self):
        loopback_targets(self, "airgauge-e2e-capture-")

    def test_short_capture_gives_events_a_complete_file_and_a_registry_entry(self):
        env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            host.listen_to_capture()
            config = {"location": "E2E Gate 1", "network": None, "duration": "5m", "privacy": "include",
                      "profile": None, "schedule": None}
            self.assertEqual(host.invoke("start_capture", {"config": config}), {"ok": None})
            self.assertEqual(host.invoke("start_capture", {"config": config}), {"err": "Capture already running"})
            host.wait_until("return window.__got.events.some(e => e.event === 'status') && window.__got.probes > 0",
                            timeout=30)
            self.assertEqual(host.invoke("send_note", {"text": "e2e note"}), {"ok": None})
            host.wait_until("return window.__got.events.some(e => e.event === 'note')", timeout=10)
            self.assertEqual(host.invoke("stop_capture", timeout=30), {"ok": None})
            host.wait_until("return window.__got.ended.length === 1", timeout=30)
            got = host.eval("return window.__got")
            kinds = [e.get("event") for e in got["events"]]
            self.assertEqual(kinds[0], "info")
            self.assertIn("complete", kinds)
            self.assertEqual(len(got["ended"]), 1)
            self.assertEqual(host.invoke("stop_capture"), {"err": "No capture running"})

        files = [f for f in os.listdir(self.captures) if f.startswith("wifi_capture_") and f.endswith(".csv")
                 and "_throughput_raw" not in f]
        self.assertEqual(len(files), 1, os.listdir(self.captures))
        with open(os.path.join(self.captures, files[0]), newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0][0], "timestamp_utc")
        kinds = [r[1] for r in rows[1:]]
        self.assertEqual(kinds[0], "session_start")
        self.assertEqual(kinds[-1], "session_end")
        self.assertTrue(any(k not in ("session_start", "session_end") for k in kinds))
        with open(os.path.join(self.captures, "captures.json"), encoding="utf-8") as f:
            registry = json.load(f)
        entries = registry if isinstance(registry, list) else registry.get("captures", registry)
        self.assertIn(files[0], json.dumps(entries))
        self.assertIn("E2E Gate 1", json.dumps(entries))

    def test_capture_from_the_page_runs_live_and_stops(self):
        env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            host.eval("const i = document.getElementById('input-location'); i.value = 'E2E Lounge';"
                      " i.dispatchEvent(new Event('input', {bubbles: true}));"
                      " document.getElementById('start-btn').click(); return true")
            host.wait_until("return currentScreen === 'running'", timeout=15)
            host.wait_until("return document.getElementById('stat-latency').textContent.trim() !== '---'", timeout=30)
            # The live chart draws the samples itself, without the charting library.
            host.wait_until("return [...document.querySelectorAll('#chart svg.live-plot path.live-trace')]"
                            ".some(p => (p.getAttribute('d') || '').length > 0)", timeout=30)
            self.assertFalse(host.eval("return typeof Plotly !== 'undefined'"))
            hovered = host.eval(
                "const el = document.getElementById('chart'); el.scrollIntoView();"
                " const box = el.querySelector('svg').getBoundingClientRect();"
                " const marks = [...el.querySelectorAll('path.live-trace')].map(p => p.getAttribute('d'))"
                "   .join('').match(/M[\\d.]+/g) || [];"
                " const x = Math.max(...marks.map(m => Number(m.slice(1))));"
                " el.dispatchEvent(new MouseEvent('mousemove', {clientX: box.left + x, clientY: box.top + 40, bubbles: true}));"
                " return [...el.querySelectorAll('.live-hover text')].map(t => t.textContent)")
            self.assertRegex(hovered[0], r"^\d\d:\d\d:\d\d$")
            self.assertTrue(any(line.endswith("ms") for line in hovered[1:]), hovered)
            if SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                host.snapshot(os.path.join(SHOTS, "running.png"))
            host.eval("document.querySelector('#note-chips-buttons .note-chip').click(); return true")
            host.wait_until("return document.getElementById('note-chips-log').children.length > 0", timeout=15)
            host.eval("document.getElementById('stop-btn').click(); return true")
            host.wait_until("return !['running', 'finishing'].includes(currentScreen)", timeout=40)
            self.assertEqual(host.errors(), [])
        self.assertTrue(any(f.endswith(".csv") for f in os.listdir(self.captures)))


if __name__ == "__main__":
    unittest.main()


SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class FloodTest(unittest.TestCase):
    """A tool that floods its output: the real window keeps taking events, every status object reaches
    the page in order, the capture ends soon after the tool, and each probe row either reached the page
    or is counted in the host's one warning."""

    def test_flooding_tool_keeps_every_status_in_order_and_counts_the_dropped_rows(self):
        rate, seconds, every = 200_000, 2, 5_000
        tool_dir = tempfile.mkdtemp(prefix="airgauge-e2e-flood-")
        self.addCleanup(shutil.rmtree, tool_dir, True)
        captures = os.path.join(tool_dir, "captures")
        os.makedirs(captures)
        script = {"steps": [{"out": json.dumps({"event": "info", "capture_id": "ag-flood"})},
                            {"paced": {"rate": rate, "seconds": seconds, "every": every}}, {"complete": True}]}
        with open(os.path.join(tool_dir, "script.json"), "w") as f:
            json.dump(script, f)
        env = {"AIRGAUGE_PYTHON": shutil.which("python3", path="/usr/bin") or "python3",
               "AIRGAUGE_SITE_PACKAGES": os.path.join(SOURCE_DIR, "tests", "fake_tool"),
               "AIRGAUGE_CAPTURES_DIR": captures, "FAKE_TOOL_DIR": tool_dir, "PYTHONDONTWRITEBYTECODE": "1"}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            host.eval("window.__got = {rows: 0, statuses: [], kinds: []};"
                      " await window.__AIRGAUGE__.listen('probe-batch', e => { window.__got.rows += e.payload.length; });"
                      " await window.__AIRGAUGE__.listen('capture-event', e => { window.__got.kinds.push(e.payload.event);"
                      "   if (e.payload.event === 'status') window.__got.statuses.push(e.payload.elapsed_sec); });"
                      " await window.__AIRGAUGE__.listen('capture-ended', () => window.__got.kinds.push('ended'));"
                      " const i = document.getElementById('input-location'); i.value = 'E2E Flood';"
                      " i.dispatchEvent(new Event('input', {bubbles: true}));"
                      " document.getElementById('start-btn').click(); return true")
            host.wait_until("return window.__got.kinds.includes('ended')", timeout=90)
            got = host.eval("return window.__got", timeout=30)
            log_path = os.path.join(host.home, ".airgauge", "logs", "windows-app.log")
            host.stop()
            with open(log_path, encoding="utf-8") as f:
                log = f.read()
        lines = rate * seconds
        self.assertEqual(got["statuses"], [s for s in range(lines) if s % every == every - 1])
        self.assertEqual(got["kinds"][0], "info")
        self.assertEqual(got["kinds"][-2:], ["complete", "ended"])
        warnings = re.findall(r"WARN  \[Capture\] (\d+) probe rows were dropped", log)
        self.assertLessEqual(len(warnings), 1, log)
        dropped = int(warnings[0]) if warnings else 0
        self.assertEqual(got["rows"] + dropped, lines - lines // every)
        self.assertGreater(got["rows"], 0)
