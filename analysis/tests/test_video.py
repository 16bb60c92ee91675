"""The video test with real headless Chromium: a clip made with ffmpeg, played from a loopback
server that throttles it so the player really stalls, and the capture tool's TESTYOUTUBE.

Chromium runs only inside a network namespace with nothing but loopback: outside one, the cases
are run again inside a namespace of their own (root), or skipped."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

from . import video_fixture as vf
from .helpers import ANALYSIS, ToolTestCase, loopback_config

sys.path.insert(0, ANALYSIS)
from airgauge.probes import _youtube  # noqa: E402

READY = vf.only_loopback() and vf.ffmpeg_available() and vf.browser_available()
WHY = "needs Chromium and ffmpeg inside a network namespace with only loopback"


def live_processes_with(text, settle=5.0):
    """Processes (zombies aside) whose command line holds the text, once the crash handler, which
    outlives its browser by a moment, has had time to go."""
    deadline = time.monotonic() + settle
    while True:
        found = _live_with(text)
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def _live_with(text):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().decode("utf-8", "replace")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if text in cmd and state not in ("Z", "X"):
            found.append(int(pid))
    return found


@unittest.skipIf(vf.only_loopback() or not vf.can_make_namespace() or not vf.ffmpeg_available()
                 or not vf.browser_available(), "already isolated, cannot isolate, or no Chromium or ffmpeg")
class InNamespaceTest(unittest.TestCase):
    def test_video_cases_pass_inside_a_network_namespace_of_their_own(self):
        res = vf.run_in_namespace(["tests.test_video.PlayerTest", "tests.test_video.CaptureVideoTest"], ANALYSIS)
        self.assertEqual(res.returncode, 0, res.stderr[-4000:])
        self.assertNotIn("skipped", res.stderr.splitlines()[-1])


@unittest.skipUnless(READY, WHY)
class PlayerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clip = vf.Clip(seconds=8)

    @classmethod
    def tearDownClass(cls):
        cls.clip.remove()

    def play(self, server, **kw):
        self.addCleanup(server.close)
        return _youtube.play_video(server.url, **kw)

    def test_throttled_delivery_stalls_where_full_speed_does_not(self):
        fast = self.play(self.clip.fast_server(), max_seconds=20)
        slow = self.play(self.clip.throttled_server(), max_seconds=25)
        for r in (fast, slow):
            self.assertIsNone(r["error"])
            self.assertEqual(r["auto_resolution"], "640x360")
            self.assertEqual(r["cold_first_frame_resolution"], "640x360")
            self.assertGreater(r["startup_time_ms"], 0)
            self.assertLess(r["startup_time_ms"], 10000)
            self.assertGreaterEqual(r["played_s"], 7.5)      # played to the end
            self.assertGreater(r["auto_total_frames"], 150)
        # A starved machine can stall even a clip that arrives at once; the throttle stalls far longer.
        self.assertGreaterEqual(slow["auto_stall_count"], max(1, fast["auto_stall_count"]))
        self.assertGreater(slow["auto_stall_ms"], fast["auto_stall_ms"] + 500)
        self.assertLess(slow["auto_buffer_health_s"], fast["auto_buffer_health_s"])
        clip_kbps = self.clip.size * 8 / self.clip.seconds / 1000
        self.assertLess(slow["auto_bandwidth_kbps"], clip_kbps)     # the throttle, seen by the browser
        self.assertGreater(fast["auto_bandwidth_kbps"], clip_kbps)
        self.assertIn(fast["auto_buffer_trend"], ("growing", "stable", "draining"))

    def test_a_video_that_cannot_play_is_an_error_not_a_result(self):
        server = self.clip.fast_server()
        self.addCleanup(server.close)
        r = _youtube.play_video(server.url.replace("clip.webm", "missing.webm"), max_seconds=6)
        self.assertIsNone(r["startup_time_ms"])
        self.assertTrue(r["error"])

    def test_a_stop_ends_the_browser_and_all_it_started(self):
        # The browser's profile folder goes under a folder of this test's own, so that browsers of
        # other tests running at the same time are not counted.
        own = tempfile.mkdtemp(prefix="airgauge-video-stop-")
        self.addCleanup(shutil.rmtree, own, True)
        self.addCleanup(setattr, tempfile, "tempdir", tempfile.tempdir)
        tempfile.tempdir = own
        stop = threading.Event()
        server = self.clip.throttled_server()
        self.addCleanup(server.close)
        threading.Timer(3.0, stop.set).start()
        r = _youtube.play_video(server.url, max_seconds=30, stop_event=stop)
        self.assertLess(r["played_s"], 7.5, "stopped, not played to the end")
        self.assertEqual(live_processes_with(own), [])

    def test_a_browser_killed_at_once_leaves_nothing_in_the_temporary_folder(self):
        # As a launch check's browser is on a busy machine: it has no time to end by itself.
        own = tempfile.mkdtemp(prefix="airgauge-video-killed-")
        self.addCleanup(shutil.rmtree, own, True)
        self.addCleanup(setattr, tempfile, "tempdir", tempfile.tempdir)
        tempfile.tempdir = own
        environ = mock.patch.dict(os.environ, {"TMPDIR": own})
        environ.start()
        self.addCleanup(environ.stop)
        browser = _youtube.Browser(timeout=15)
        browser.close(grace=0)
        self.assertEqual(live_processes_with(own), [])
        self.assertEqual(os.listdir(own), [])

    def test_launch_check(self):
        # Under a folder of this test's own, as above: other runs start browsers of their own meanwhile.
        own = tempfile.mkdtemp(prefix="airgauge-video-launch-")
        self.addCleanup(shutil.rmtree, own, True)
        self.addCleanup(setattr, tempfile, "tempdir", tempfile.tempdir)
        tempfile.tempdir = own
        cases = [(None, True), ("/bin/true", False), ("/nonexistent/chromium", False)]
        for exe, expected in cases:
            with self.subTest(exe=exe):
                self.assertIs(_youtube.verify_chromium_launch(exe, timeout=15), expected)
        self.assertEqual(live_processes_with(own), [])


@unittest.skipUnless(READY, WHY)
class CaptureVideoTest(ToolTestCase):
    @classmethod
    def setUpClass(cls):
        cls.clip = vf.Clip(seconds=8)

    @classmethod
    def tearDownClass(cls):
        cls.clip.remove()

    def config(self, url):
        cfg = loopback_config()
        cfg["video"] = {"player_url": url, "max_seconds": 25}
        return cfg

    def test_testyoutube_plays_the_configured_video_and_reports_the_player(self):
        server = self.server(self.clip.throttled_server())
        run = self.run_tool(self.config(server.url), ["--profile", "passive"])
        info = run.wait_for("info", 10)
        self.assertTrue(info["youtube_abr_available"])
        run.send("TESTYOUTUBE\n")
        result = run.wait_for("youtube_abr_result", 60)
        run.send("STOP\n")
        self.assertEqual(run.finish(15), 0)
        self.assertIsNotNone(result, run.stderr)
        self.assertEqual(result["auto_resolution"], "640x360")
        self.assertGreaterEqual(result["auto_stall_count"], 1)
        for member in ("startup_time_ms", "auto_buffer_health_s", "auto_bandwidth_kbps", "test_num", "ts"):
            self.assertIsNotNone(result[member], member)
        phases = [(e["phase"], e["probe_type"]) for e in run.of("throughput_status")]
        self.assertEqual(phases, [("testing", "youtube_abr"), ("idle", "youtube_abr")])
        with open(self.csv) as f:
            rows = [line for line in f if ",youtube_abr," in line]
        self.assertEqual(len(rows), 1)
        self.assertIn("resolution=640x360", rows[0])

    def test_without_a_browser_the_request_is_a_warning(self):
        run = self.run_tool(self.config("http://127.0.0.1:9/clip.webm"), env={"AIRGAUGE_CHROMIUM": "/nonexistent"})
        info = run.wait_for("info", 10)
        self.assertFalse(info["youtube_abr_available"])
        run.wait_for("status", 10)
        run.send("TESTYOUTUBE\n")
        warning = run.wait_for(lambda e: e.get("event") == "error" and "Video" in e.get("message", ""), 10)
        run.send("STOP\n")
        self.assertEqual(run.finish(15), 0)
        self.assertEqual(warning["message"], "Video test unavailable: no test browser is installed.")
        self.assertFalse(warning["fatal"])
        self.assertEqual(run.of("youtube_abr_result"), [])


class UnavailableReasonTest(unittest.TestCase):
    def test_the_reason_names_what_is_missing(self):
        from airgauge.config import Config
        player = {"player_url": "http://127.0.0.1:9/clip.webm"}
        cases = [
            # (video section, AIRGAUGE_CHROMIUM, reason)
            ({}, "/bin/true", "the targets file names no video player page"),
            ({"player_url": "  "}, "/bin/true", "the targets file names no video player page"),
            ({}, "/nonexistent", "the targets file names no video player page"),
            (player, "/nonexistent", "no test browser is installed"),
            (player, "/bin/true", None),
        ]
        for video, browser, reason in cases:
            cfg = Config({"video": video}, "targets.json")
            with self.subTest(video=video, browser=browser):
                self.assertEqual(_youtube.unavailable_reason(cfg, {_youtube.ENV_CHROMIUM: browser}), reason)


class BufferTrendTest(unittest.TestCase):
    def test_trend_words(self):
        cases = [
            ([(0, 1.0), (1, 2.0), (2, 3.0)], "growing"),
            ([(0, 3.0), (1, 2.0), (2, 1.0)], "draining"),
            ([(0, 2.0), (1, 2.05), (2, 1.98)], "stable"),
            ([(0, 1.0), (1, 2.0)], None),          # too few samples to tell
        ]
        for points, word in cases:
            with self.subTest(points=points):
                self.assertEqual(_youtube.buffer_trend(points), word)


class BandwidthTest(unittest.TestCase):
    def test_bandwidth_counts_by_the_browsers_own_times(self):
        def ev(method, ts=None, n=None):
            params = {"dataLength": n} if n is not None else {}
            if ts is not None:
                params["timestamp"] = ts
            return {"method": method, "params": params}

        # Read in one burst at time 50: 250,000 bytes over the browser's 0.5 s from the response's start.
        burst = [ev("Network.responseReceived", 10.0), ev("Network.dataReceived", 10.2, 125000),
                 ev("Network.dataReceived", 10.5, 125000), ev("Runtime.consoleAPICalled", 10.4)]
        points = [p for p in (_youtube.received_point(50.0, e) for e in burst) if p is not None]
        self.assertEqual(points, [(10.0, 0), (10.2, 125000), (10.5, 125000)])
        self.assertEqual(_youtube.summarize([], points)["auto_bandwidth_kbps"], 4000)
        # Without the browser's times the reading time stands in; one instant gives no figure.
        same_time = [_youtube.received_point(50.0, ev("Network.dataReceived", n=1000)) for _ in range(3)]
        self.assertIsNone(_youtube.summarize([], same_time)["auto_bandwidth_kbps"])


if __name__ == "__main__":
    unittest.main()
