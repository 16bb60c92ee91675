"""A finished capture travels: the real program, the real capture tool and management tool, and the
recording HTTP server on loopback as the upload endpoint."""
import base64
import gzip
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from harness import Host, HostError, has_default_route, patience, remove_tree

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(SOURCE_DIR, "tests", "http_fixture", "recording_server.py")
SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")


class Server:
    def __init__(self, rules=(), tls=None):
        """tls: (certificate, key) files to speak HTTPS with."""
        self.dir = tempfile.mkdtemp(prefix="airgauge-e2e-srv-")
        self.plan = os.path.join(self.dir, "plan.json")
        self.records_path = os.path.join(self.dir, "records.jsonl")
        with open(self.plan, "w") as f:
            json.dump({"rules": list(rules)}, f)
        self.proc = subprocess.Popen([sys.executable, SERVER, self.plan, self.records_path] + list(tls or ()),
                                     stdout=subprocess.PIPE, text=True)
        port = int(self.proc.stdout.readline().split()[1])
        self.url = "%s://127.0.0.1:%d" % ("https" if tls else "http", port)

    def records(self):
        try:
            with open(self.records_path) as f:
                out = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        for r in out:
            r["body"] = base64.b64decode(r["body_b64"])
        return out

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def stalled_upload_home(test):
    """A temporary HOME whose upload configuration names a local server that holds every capture
    for a minute, so that captures stay pending; removed with the test."""
    server = Server([{"method": "PUT", "prefix": "/upload/c/", "statuses": [200], "delay_s": 60}])
    test.addCleanup(server.close)
    home = tempfile.mkdtemp(prefix="airgauge-e2e-stalled-home-")
    test.addCleanup(remove_tree, home)
    os.makedirs(os.path.join(home, ".airgauge"), mode=0o700)
    with open(os.path.join(home, ".airgauge", "r2.json"), "w") as f:
        json.dump({"upload_url": server.url + "/", "upload_token": "e2e-token", "uploader_id": "e" * 32}, f)
    return home


LISTEN = ("window.__up = {events: [], ended: [], close: []};"
          " await window.__AIRGAUGE__.listen('upload-event', e => window.__up.events.push(e.payload));"
          " await window.__AIRGAUGE__.listen('capture-ended', e => window.__up.ended.push(e.payload));"
          " await window.__AIRGAUGE__.listen('close-requested', e => window.__up.close.push(e.payload));"
          " return true")


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one)")
class UploadTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="airgauge-e2e-upload-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, ".airgauge"), mode=0o700)
        self.captures = os.path.join(self.tmp, "captures")
        os.makedirs(self.captures)
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(64)
        targets = {
            "icmp": {"targets": ["127.0.0.1"], "ping_gateway": False, "timeout_s": 1.0},
            "udp": {"targets": [], "query_name": "example.com", "timeout_s": 1.0},
            "tcp": {"targets": ["127.0.0.1:%d" % self.tcp.getsockname()[1]], "timeout_s": 1.0},
            "http": {"targets": []},
            "captive_portal": {"url": "", "expect_status": 204},
            "dns": {"servers": [], "names": [], "timeout_s": 1.0},
            "throughput": {"probe_type": "cf_speed", "download_url": "", "upload_url": ""},
            "video": {"probe_type": "youtube_segment", "segment_urls": []},
            "traceroute": {"targets": []},
        }
        self.targets_file = os.path.join(self.tmp, "targets.json")
        with open(self.targets_file, "w") as f:
            json.dump(targets, f)
        self.env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures,
                    "AIRGAUGE_UPLOAD_RETRY_DELAY_S": "0.1"}

    def tearDown(self):
        self.tcp.close()
        remove_tree(self.tmp)

    def point_at(self, server):
        with open(os.path.join(self.home, ".airgauge", "r2.json"), "w") as f:
            json.dump({"upload_url": server.url + "/", "upload_token": "e2e-token",
                       "uploader_id": "e" * 32}, f)

    def sweep_until(self, host, js, timeout=40):
        """Asks for sweeps through the page's bridge until the condition holds (a sweep the page
        asked for itself may be running already: those requests are skipped)."""
        deadline = time.monotonic() + patience(timeout)
        while time.monotonic() < deadline:
            self.assertEqual(host.invoke("retry_upload"), {"ok": None})
            try:
                host.wait_until(js, timeout=3)
                return
            except HostError:
                pass
        self.fail("timed out waiting for: " + js)

    def test_capture_with_consent_on_reaches_the_server(self):
        server = Server()
        self.addCleanup(server.close)
        self.point_at(server)
        with Host(home=self.home, env=self.env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            host.eval(LISTEN)
            self.assertEqual(host.invoke("set_upload_consent", {"enabled": True}), {"ok": {"upload_in_flight": False}})
            config = {"location": "E2E Upload Gate", "network": None, "duration": "5m", "privacy": "include",
                      "profile": "passive", "schedule": None}
            self.assertEqual(host.invoke("start_capture", {"config": config}), {"ok": None})
            time.sleep(3)
            self.assertEqual(host.invoke("stop_capture", timeout=30), {"ok": None})
            host.wait_until("return window.__up.ended.length === 1", timeout=30)
            self.sweep_until(host, "return window.__up.events.some(e => e && e.event === 'upload_complete')")
            host.wait_until("return window.__up.events.some(e => e && e.event === 'upload_runner_done')")
            events = host.eval("return window.__up.events")
            uploader = host.invoke("get_uploader_id")
            if SHOTS:
                host.snapshot(os.path.join(SHOTS, "upload-after-capture.png"))
        self.assertEqual(uploader, {"ok": "e" * 32})
        kinds = [e.get("event") for e in events if isinstance(e, dict)]
        self.assertIn("upload_start", kinds)
        self.assertLess(kinds.index("upload_complete"), len(kinds) - 1)
        csv_name = [n for n in os.listdir(self.captures) if n.endswith(".csv") and "_throughput_raw" not in n][0]
        puts = {r["path"]: r for r in server.records() if r["method"] == "PUT"}
        path = [p for p in puts if p.endswith("/" + csv_name + ".gz")]
        self.assertEqual(len(path), 1, list(puts))
        with open(os.path.join(self.captures, csv_name), "rb") as f:
            self.assertEqual(gzip.decompress(puts[path[0]]["body"]), f.read())
        self.assertEqual(puts[path[0]]["headers"]["Authorization"], "Bearer e2e-token")

    def test_a_sweep_that_finds_an_earlier_starts_sweep_running_is_skipped(self):
        import fcntl
        server = Server()
        self.addCleanup(server.close)
        self.point_at(server)
        name = "wifi_capture_20260311T101500Z.csv"
        with open(os.path.join(self.captures, name), "w") as f:
            f.write("timestamp_utc,measurement_type\n2026-03-11T10:15:00Z,session_start\n")
        # The sweep a killed earlier start left running holds this lock until it ends.
        held = open(os.path.join(self.home, ".airgauge", "upload-sweep.lock"), "a")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)
        with Host(home=self.home, env=self.env) as host:
            host.eval(LISTEN)
            self.sweep_until(host, "return window.__up.events.some(e => e && e.event === 'upload_skipped')")
            host.wait_until("return window.__up.events.some(e => e && e.event === 'upload_runner_done')")
            skipped = host.eval("return window.__up.events.find(e => e && e.event === 'upload_skipped')")
            self.assertEqual(skipped["reason"], "runner already active")
            self.assertEqual(host.eval("return uploadSkippedReason"), "runner already active")
            self.assertEqual(server.records(), [])
            # Once the earlier sweep has ended, the next one uploads the capture, once.
            held.close()
            host.eval("window.__up.events = []; return true")
            self.sweep_until(host, "return window.__up.events.some(e => e && e.event === 'upload_complete')")
            host.wait_until("return window.__up.events.some(e => e && e.event === 'upload_runner_done')")
        self.assertEqual([r["path"].rsplit("/", 1)[1] for r in server.records()], [name + ".gz"])

    def test_a_capture_that_ends_while_a_sweep_runs_goes_in_that_sweep(self):
        first, later = "wifi_capture_20260312T101500Z.csv", "wifi_capture_20260312T111500Z.csv"
        # The first upload is held long enough for the test to leave a second capture meanwhile.
        server = Server([{"method": "PUT", "prefix": "/upload/c/ag-tbs750/", "statuses": [200],
                          "delay_s": patience(4)}])
        self.addCleanup(server.close)
        self.point_at(server)
        with open(os.path.join(self.captures, first), "w") as f:
            f.write("timestamp_utc,measurement_type\n2026-03-12T10:15:00Z,session_start\n")
        with Host(home=self.home, env=self.env) as host:
            host.eval(LISTEN)
            self.sweep_until(host, "return window.__up.events.some(e => e && e.event === 'upload_start' && e.total === 1)")
            with open(os.path.join(self.captures, later), "w") as f:
                f.write("timestamp_utc,measurement_type\n2026-03-12T11:15:00Z,session_start\n")
            host.wait_until("return window.__up.events.some(e => e && e.event === 'upload_runner_done')", timeout=60)
            events = host.eval("return window.__up.events")
        kinds = [e.get("event") for e in events if isinstance(e, dict)]
        self.assertEqual(kinds.count("upload_complete"), 2, kinds)
        self.assertEqual(kinds.count("upload_runner_done"), 1, kinds)
        self.assertEqual(sorted(r["path"].rsplit("/", 1)[1] for r in server.records()), [first + ".gz", later + ".gz"])

    def test_an_upload_answered_before_its_body_stalls_counts_as_sent_once(self):
        # 200 with a body announced and never sent: the connection stays open, the rest never comes.
        server = Server([{"method": "PUT", "prefix": "/upload/c/", "statuses": [200],
                          "headers": {"Content-Length": "70000"}}])
        self.addCleanup(server.close)
        self.point_at(server)
        name = "wifi_capture_20260313T101500Z.csv"
        with open(os.path.join(self.captures, name), "w") as f:
            f.write("timestamp_utc,measurement_type\n2026-03-13T10:15:00Z,session_start\n")
        with Host(home=self.home, env=self.env) as host:
            host.eval(LISTEN)
            self.sweep_until(host, "return window.__up.events.some(e => e && e.event === 'upload_runner_done')")
            events = host.eval("return window.__up.events")
        ours = [e for e in events if isinstance(e, dict) and e.get("event") in
                ("upload_complete", "upload_error", "upload_retry", "upload_summary", "upload_runner_done")]
        self.assertEqual([e["event"] for e in ours],
                         ["upload_complete", "upload_summary", "upload_runner_done"], events)
        self.assertEqual((ours[1]["uploaded"], ours[1]["failed"]), (1, 0))
        self.assertEqual((ours[2]["ok"], ours[2]["exit_code"]), (True, 0))
        self.assertEqual([r["path"].rsplit("/", 1)[1] for r in server.records()], [name + ".gz"])
        with open(os.path.join(self.home, ".airgauge", "uploaded.json")) as f:
            self.assertIn("uploaded_at", json.load(f)[name])

    def test_close_during_a_slow_upload_waits_then_exits_cleanly(self):
        server = Server([{"method": "PUT", "prefix": "/upload/c/", "statuses": [200], "delay_s": 4}])
        self.addCleanup(server.close)
        self.point_at(server)
        with open(os.path.join(self.captures, "wifi_capture_20260310T101500Z.csv"), "w") as f:
            f.write("timestamp_utc,measurement_type\n2026-03-10T10:15:00Z,session_start\n")
        with Host(home=self.home, env=self.env) as host:
            host.eval(LISTEN)
            self.sweep_until(host, "return window.__up.events.some(e => e && e.event === 'upload_start' && e.total === 1)")
            host.close()
            host.wait_until("return window.__up.close.length > 0")
            request = host.eval("return window.__up.close[0]")
            self.assertEqual((request["upload_running"], request["capture_running"], request["pending"]), (True, False, 1))
            self.assertIsNone(host.proc.poll(), "the close waits while the sweep runs")
            self.assertEqual(host.eval("return document.getElementById('quit-modal-message').textContent"),
                             "May we have a moment to complete uploading results?")
            # The page's drain form quits once no capture waits any more, well before its 10 s cap.
            started = time.monotonic()
            self.assertEqual(host.wait(30), 0)
            self.assertLess(time.monotonic() - started, 10)
            with open(os.path.join(self.home, ".airgauge", "uploaded.json")) as f:
                self.assertIn("uploaded_at", json.load(f)["wifi_capture_20260310T101500Z.csv"])
        self.assertEqual(len([r for r in server.records() if r["path"].startswith("/upload/c/")]), 1)


if __name__ == "__main__":
    unittest.main()
