"""A short real capture: the host starts the real capture tool of the private runtime, relays its
events to the page, stops it, and the capture file and registry land in the captures folder.
Targets are servers of the test's own on loopback."""
import csv
import http.server
import json
import os
import socket
import tempfile
import threading
import time
import unittest

from harness import Host

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")


class _NoContent(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def has_default_route():
    with open("/proc/net/route") as f:
        return any(line.split()[1] == "00000000" for line in f.readlines()[1:] if line.split())


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one): a stop runs the "
                 "connectivity check, which must not reach this machine's gateway")
class CaptureTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="airgauge-e2e-capture-")
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _NoContent)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(64)
        http_url = "http://127.0.0.1:%d/generate_204" % self.http.server_port
        targets = {
            "icmp": {"targets": ["127.0.0.1"], "ping_gateway": False, "timeout_s": 1.0},
            "udp": {"targets": [], "query_name": "example.com", "timeout_s": 1.0},
            "tcp": {"targets": ["127.0.0.1:%d" % self.tcp.getsockname()[1]], "timeout_s": 1.0},
            "http": {"targets": [http_url], "timeout_s": 2.0},
            "captive_portal": {"url": http_url, "expect_status": 204},
            "dns": {"servers": [], "names": [], "timeout_s": 1.0},
            "throughput": {"probe_type": "cf_speed", "download_url": "", "upload_url": ""},
            "video": {"probe_type": "youtube_segment", "segment_urls": []},
            "traceroute": {"targets": []},
        }
        self.targets_file = os.path.join(self.tmp, "targets.json")
        with open(self.targets_file, "w") as f:
            json.dump(targets, f)
        self.captures = os.path.join(self.tmp, "captures")
        os.makedirs(self.captures)

    def tearDown(self):
        self.http.shutdown()
        self.tcp.close()

    def test_short_capture_gives_events_a_complete_file_and_a_registry_entry(self):
        env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            host.eval("window.__got = {events: [], probes: 0, ended: []};"
                      " await window.__AIRGAUGE__.listen('capture-event', e => window.__got.events.push(e.payload));"
                      " await window.__AIRGAUGE__.listen('probe-batch', e => window.__got.probes +="
                      " (Array.isArray(e.payload) ? e.payload.length : 1));"
                      " await window.__AIRGAUGE__.listen('capture-ended', e => window.__got.ended.push(e.payload));"
                      " return true")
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
