"""Video testing in the real window: the card offers the test browser, Enable fetches it from a
configured source on loopback (the real helper: real bytes, checked and unpacked), and a Light
capture's video test plays a throttled clip in real headless Chromium; its result reaches the tile."""
import hashlib
import io
import json
import os
import socket
import sys
import tarfile
import tempfile
import threading
import http.server
import unittest

from harness import Host, remove_tree

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "analysis", "tests"))
sys.path.insert(0, os.path.join(ROOT, "analysis"))
import video_fixture as vf  # noqa: E402
from airgauge.probes import _youtube  # noqa: E402

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")
SYSTEM_CHROMIUM = _youtube.find_chromium({})


class _Archive(http.server.BaseHTTPRequestHandler):
    data = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.data)))
        self.end_headers()
        self.wfile.write(self.data)

    def log_message(self, *a):
        pass


@unittest.skipUnless(vf.only_loopback() and vf.ffmpeg_available() and SYSTEM_CHROMIUM,
                     "needs Chromium and ffmpeg, inside a network namespace of loopback only")
class VideoTestingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="airgauge-e2e-video-")
        self.addCleanup(remove_tree, self.tmp)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.clip = vf.Clip(seconds=8)
        self.addCleanup(self.clip.remove)
        self.video = self.clip.throttled_server()
        self.addCleanup(self.video.close)
        # The test browser's download: a launcher of the system's Chromium, packed and pinned.
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            script = ("#!/bin/sh\nexec %s \"$@\"\n" % SYSTEM_CHROMIUM).encode()
            info = tarfile.TarInfo("chrome-linux/chrome")
            info.size, info.mode = len(script), 0o755
            tar.addfile(info, io.BytesIO(script))
        _Archive.data = buf.getvalue()
        digest = hashlib.sha256(_Archive.data).hexdigest()
        self.archive = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Archive)
        threading.Thread(target=self.archive.serve_forever, daemon=True).start()
        self.addCleanup(self.archive.server_close)
        self.addCleanup(self.archive.shutdown)
        source = os.path.join(self.tmp, "source.json")
        with open(source, "w") as f:
            json.dump({"url": "http://127.0.0.1:%d/browser.tar.gz" % self.archive.server_port, "sha256": digest,
                       "executable": "chrome-linux/chrome"}, f)
        # The only browser the program may use is the one the fetch will unpack.
        fetched = os.path.join(self.home, ".airgauge", "browser", digest[:16], "chrome-linux", "chrome")
        tcp = socket.socket()
        tcp.bind(("127.0.0.1", 0))
        tcp.listen(16)
        self.addCleanup(tcp.close)
        targets = {
            "icmp": {"targets": ["127.0.0.1"], "ping_gateway": False, "timeout_s": 1.0},
            "udp": {"targets": []}, "http": {"targets": []}, "dns": {"servers": [], "names": []},
            "tcp": {"targets": ["127.0.0.1:%d" % tcp.getsockname()[1]], "timeout_s": 1.0},
            "captive_portal": {"url": None}, "throughput": {}, "traceroute": {"targets": []},
            "video": {"player_url": self.video.url, "max_seconds": 25},
            "profiles": {"passive": {"ping_s": 1, "tcp_s": 2, "status_s": 1}},
        }
        targets_file = os.path.join(self.tmp, "targets.json")
        with open(targets_file, "w") as f:
            json.dump(targets, f)
        captures = os.path.join(self.tmp, "captures")
        os.makedirs(captures)
        self.env = {"AIRGAUGE_TARGETS_FILE": targets_file, "AIRGAUGE_CAPTURES_DIR": captures,
                    "AIRGAUGE_BROWSER_SOURCE_FILE": source, "AIRGAUGE_CHROMIUM": fetched}

    def shot(self, host, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            host.snapshot(os.path.join(SHOTS, name))

    def test_enable_video_testing_then_a_captures_video_test_reaches_the_page(self):
        with Host(home=self.home, env=self.env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            host.wait_until("return !document.getElementById('youtube-install-card').hidden", timeout=30)
            self.assertEqual(host.eval("return document.getElementById('youtube-install-btn').textContent"), "Enable")
            host.eval("window.__got = {browser: [], capture: []};"
                      " await window.__AIRGAUGE__.listen('browser-event', e => window.__got.browser.push(e.payload));"
                      " await window.__AIRGAUGE__.listen('capture-event', e => window.__got.capture.push(e.payload));"
                      " lastBrowserLink = {geo_like: false}; return true")
            self.shot(host, "video-card.png")
            host.eval("document.getElementById('youtube-install-btn').click(); return true")
            host.wait_until("return !document.getElementById('youtube-banner').hidden", timeout=60)
            got = host.eval("return window.__got.browser")
            self.assertEqual(got[-1]["event"], "browser_complete")
            self.assertEqual((got[-1]["ok"], got[-1]["reason"]), (True, "downloaded"), got[-1])
            progress = [e for e in got if e.get("event") == "browser_progress"]
            self.assertEqual(progress[-1]["bytes_done"], len(_Archive.data))
            self.assertTrue(host.eval("return document.getElementById('youtube-install-card').hidden"))
            self.assertEqual(host.eval("return localStorage.getItem('youtubeAvailable')"), "true")

            host.eval("document.querySelector('[data-mode=\"continuous\"]').click();"
                      " document.querySelector('[data-intensity=\"light\"]').click();"
                      " const i = document.getElementById('input-location'); i.value = 'E2E Video Lounge';"
                      " i.dispatchEvent(new Event('input', {bubbles: true}));"
                      " document.getElementById('start-btn').click(); return true")
            host.wait_until("return currentScreen === 'running'", timeout=15)
            host.wait_until("return !document.getElementById('youtube-btn').hidden", timeout=30)
            host.eval("document.getElementById('youtube-btn').click(); return true")
            host.wait_until("return window.__got.capture.some(e => e.event === 'youtube_abr_result')", timeout=90)
            host.wait_until("return document.getElementById('stat-youtube').textContent.trim() === '360p'", timeout=15)
            result = host.eval("return window.__got.capture.find(e => e.event === 'youtube_abr_result')")
            self.assertEqual(result["auto_resolution"], "640x360")
            self.assertGreaterEqual(result["auto_stall_count"], 1)
            self.shot(host, "video-result.png")
            host.eval("document.getElementById('stop-btn').click(); return true")
            host.wait_until("return !['running', 'finishing'].includes(currentScreen)", timeout=40)
            self.assertEqual(host.errors(), [])


if __name__ == "__main__":
    unittest.main()
