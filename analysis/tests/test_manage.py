"""The management tool's upload, markers and rating runs as the host starts them, against the
recording HTTP server of the host's tests."""

import base64
import gzip
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ANALYSIS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(os.path.dirname(ANALYSIS), "tests", "http_fixture", "recording_server.py")


def _read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Server:
    def __init__(self, rules=()):
        self.dir = tempfile.mkdtemp(prefix="ag-manage-srv-")
        self.plan = os.path.join(self.dir, "plan.json")
        self.records_path = os.path.join(self.dir, "records.jsonl")
        self.set_rules(rules)
        self.proc = subprocess.Popen([sys.executable, SERVER, self.plan, self.records_path],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def set_rules(self, rules):
        with open(self.plan, "w") as f:
            json.dump({"rules": list(rules)}, f)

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


class ManageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ag-manage-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        self.caps = os.path.join(self.tmp, "caps")
        os.makedirs(self.caps)
        self.data = os.path.join(self.home, ".airgauge")
        self.server = Server()
        self.addCleanup(self.server.close)

    def env(self, **extra):
        env = dict(os.environ, HOME=self.home, AIRGAUGE_CAPTURES_DIR=self.caps, PYTHONPATH=ANALYSIS,
                   PYTHONDONTWRITEBYTECODE="1", AIRGAUGE_UPLOAD_RETRY_DELAY_S="0.01")
        env.pop("USERPROFILE", None)
        env.update(extra)
        return env

    def r2(self, url=None, token="tok-123"):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "r2.json"), "w") as f:
            json.dump({"upload_url": url or self.server.url + "/", "upload_token": token,
                       "uploader_id": "u" * 32}, f)

    def manage(self, *args, **env):
        p = subprocess.run([sys.executable, "-m", "airgauge.manage"] + list(args), capture_output=True,
                           text=True, env=self.env(**env), timeout=60)
        events = [json.loads(line) for line in p.stdout.splitlines() if line.strip()]
        return p.returncode, events, p.stderr

    def capture(self, stamp, text, companion=None, registry=None):
        name = "wifi_capture_%s.csv" % stamp
        with open(os.path.join(self.caps, name), "w") as f:
            f.write(text)
        if companion is not None:
            with open(os.path.join(self.caps, name[:-4] + "_throughput_raw.csv"), "w") as f:
                f.write(companion)
        return name

    def registry(self, entries):
        with open(os.path.join(self.caps, "captures.json"), "w") as f:
            json.dump(entries, f)


class UploadRunTest(ManageTest):
    def test_streams_gzip_with_bearer_records_and_sends_nothing_twice(self):
        self.r2()
        big = "x" * (3 * 1024 * 1024) + "\n"
        name = self.capture("20260301T101500Z", big, companion="raw\n")
        code, events, _ = self.manage("upload", "--json", "--dir", self.caps)
        self.assertEqual(code, 0)
        self.assertEqual(events[0], {"event": "upload_start", "total": 1})
        self.assertEqual(events[-1]["event"], "upload_summary")
        recs = self.server.records()
        self.assertEqual([r["method"] for r in recs], ["PUT", "PUT"])
        self.assertTrue(recs[0]["path"].startswith("/upload/c/ag-"))
        self.assertTrue(recs[0]["path"].endswith("/" + name + ".gz"))
        self.assertEqual(gzip.decompress(recs[0]["body"]).decode(), big)
        self.assertEqual(recs[0]["headers"]["Authorization"], "Bearer tok-123")
        self.assertEqual(recs[0]["headers"]["Content-Length"], str(len(recs[0]["body"])))
        progress = [e for e in events if e["event"] == "upload_progress" and e["file"] == name]
        self.assertEqual(progress[-1]["pct"], 100)
        record_path = os.path.join(self.data, "uploaded.json")
        self.assertIn("uploaded_at", _read_json(record_path)[name])
        self.assertEqual(stat.S_IMODE(os.stat(record_path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.data, "upload-tmp")).st_mode), 0o700)
        self.assertFalse([n for n in os.listdir(self.data) if ".tmp-" in n])
        self.manage("upload", "--json", "--dir", self.caps)
        self.assertEqual(len(self.server.records()), 2)

    def test_retries_the_retryable_and_gives_up_on_the_rest(self):
        self.r2()
        self.capture("20260302T101500Z", "a\n")
        cases = [([503, 200], 1, "upload_complete"), ([429, 429, 429, 429], 3, "upload_error"),
                 ([403], 0, "upload_error")]
        for statuses, retries, outcome in cases:
            with self.subTest(statuses=statuses):
                server = Server([{"method": "PUT", "prefix": "/", "statuses": statuses}])
                self.addCleanup(server.close)
                self.r2(url=server.url)
                try:
                    os.unlink(os.path.join(self.data, "uploaded.json"))
                except FileNotFoundError:
                    pass
                code, events, _ = self.manage("upload", "--json", "--dir", self.caps)
                kinds = [e["event"] for e in events]
                self.assertEqual(kinds.count("upload_retry"), retries)
                self.assertIn(outcome, kinds)
                self.assertEqual(len(server.records()), retries + 1)
                if statuses[0] == 429:
                    retry = [e for e in events if e["event"] == "upload_retry"][0]
                    self.assertEqual((retry["reason"], retry["attempt"], retry["max_attempts"]), ("rate_limited", 1, 4))
                    err = [e for e in events if e["event"] == "upload_error"][0]
                    self.assertTrue(err["retryable"])
                    self.assertIn("capture_id", err)

    def test_an_answer_is_judged_by_its_status_whatever_its_body_does(self):
        # Each server announces a long body and stalls after its head (or after the body's first
        # bytes): the status decides, once, and no capture is sent twice.
        name = self.capture("20260302T111500Z", "a\n")
        cases = [(200, None, "upload_complete", None),
                 (403, None, "upload_error", "http_403"),
                 (503, '{"error": "mass_upload_blocked", ', "upload_error", "mass_upload_blocked")]
        for status, start, outcome, reason in cases:
            with self.subTest(status=status):
                server = Server([{"method": "PUT", "prefix": "/", "statuses": [status], "body": start or "",
                                  "partial": start is not None, "headers": {"Content-Length": "70000"}}])
                self.addCleanup(server.close)
                self.r2(url=server.url)
                record_path = os.path.join(self.data, "uploaded.json")
                if os.path.exists(record_path):
                    os.unlink(record_path)
                code, events, err = self.manage("upload", "--json", "--dir", self.caps)
                self.assertEqual(code, 0, err)
                kinds = [e["event"] for e in events]
                self.assertNotIn("upload_retry", kinds)
                self.assertIn(outcome, kinds)
                self.assertEqual(len(server.records()), 1)
                self.assertEqual([e["reason"] for e in events if e["event"] == "upload_error"],
                                 [reason] if reason else [])
                record = _read_json(record_path) if os.path.exists(record_path) else {}
                self.assertEqual("uploaded_at" in record.get(name, {}), status == 200)

    def test_unreachable_server_is_offline_and_waiting(self):
        self.r2(url="http://127.0.0.1:1/")
        self.capture("20260303T101500Z", "a\n")
        code, events, _ = self.manage("upload", "--json", "--dir", self.caps)
        retry = [e for e in events if e["event"] == "upload_retry"][0]
        self.assertEqual((retry["reason"], retry["waiting"]), ("offline", True))
        self.assertEqual(code, 0)
        self.assertFalse(os.path.exists(os.path.join(self.data, "uploaded.json")))

    def test_size_limit_skips_and_no_config_skips_once(self):
        self.r2()
        name = self.capture("20260304T101500Z", "x" * 300000)
        code, events, _ = self.manage("upload", "--json", "--dir", self.caps, AIRGAUGE_UPLOAD_LIMIT_MB="0.1")
        skipped = [e for e in events if e["event"] == "upload_skipped"][0]
        self.assertEqual((skipped["reason"], skipped["file"], skipped["limit_mb"]), ("exceeds_size_limit", name, 0.1))
        self.assertEqual(self.server.records(), [])

        os.unlink(os.path.join(self.data, "r2.json"))
        os.unlink(os.path.join(self.data, "uploaded.json"))
        code, events, _ = self.manage("upload", "--json", "--dir", self.caps)
        self.assertEqual([e["event"] for e in events], ["upload_skipped", "upload_summary"])
        # The page words the event's reason; the listing reads the record's.
        self.assertEqual(events[0]["reason"], "no_credentials")
        self.assertEqual(_read_json(os.path.join(self.data, "uploaded.json"))[name]["reason"], "no_upload_env")
        self.assertEqual(self.manage("upload", "--json", "--dir", self.caps)[1][0]["count"], 0)

    def test_a_capture_still_being_written_waits_for_the_next_run(self):
        from airgauge.output import CaptureCsv
        self.r2()
        done = self.capture("20260305T101500Z", "done\n")
        live = CaptureCsv(os.path.join(self.caps, "wifi_capture_20260305T111500Z.csv"))
        try:
            code, events, _ = self.manage("upload", "--json", "--dir", self.caps)
            self.assertEqual(events[0], {"event": "upload_start", "total": 1})
            self.assertEqual([r["path"].rsplit("/", 1)[1] for r in self.server.records()], [done + ".gz"])
            # Without a server the running capture is not recorded as skipped either.
            os.unlink(os.path.join(self.data, "r2.json"))
            self.assertEqual(self.manage("upload", "--json", "--dir", self.caps)[1][0]["count"], 0)
        finally:
            live.close()
        self.r2()
        code, events, _ = self.manage("upload", "--json", "--dir", self.caps)
        self.assertEqual(events[0], {"event": "upload_start", "total": 1})
        self.assertEqual(len(self.server.records()), 2)

    def test_insecure_url_and_broken_config_send_nothing_and_hide_the_token(self):
        self.capture("20260305T101500Z", "a\n")
        for text in ('{"upload_url":"http://example.invalid/","upload_token":"SECRET-TOKEN","uploader_id":"u"}',
                     '{"upload_url":"https://x/","upload_token":"SECRET-TOKEN" "uploader_id":"u"}'):
            with self.subTest(text=text):
                os.makedirs(self.data, exist_ok=True)
                with open(os.path.join(self.data, "r2.json"), "w") as f:
                    f.write(text)
                try:
                    os.unlink(os.path.join(self.data, "uploaded.json"))
                except FileNotFoundError:
                    pass
                code, events, err = self.manage("upload", "--json", "--dir", self.caps)
                self.assertEqual(events[0]["reason"], "no_credentials")
                self.assertNotIn("SECRET", json.dumps(events) + err)
        self.assertEqual(self.server.records(), [])


class UploadRunLockTest(ManageTest):
    def popen_upload(self):
        p = subprocess.Popen([sys.executable, "-m", "airgauge.manage", "upload", "--json", "--dir", self.caps],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env())
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        return p

    def test_the_record_is_changed_only_under_the_lock_and_leftovers_go(self):
        names = [self.capture("20260310T1015%02dZ" % i, "a\n") for i in range(3)]
        os.makedirs(self.data)
        leftover = os.path.join(self.data, "uploaded.json.tmp-4242-deadbeef")
        with open(leftover, "w") as f:
            f.write("{")
        import fcntl
        with open(os.path.join(self.data, "uploaded.json.lock"), "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            p = self.popen_upload()

            def waiting():
                with open("/proc/locks") as f:
                    return any("->" in line and line.split()[5] == str(p.pid) for line in f)

            deadline = time.monotonic() + 60
            while not waiting():
                self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
                self.assertLess(time.monotonic(), deadline, "the run never waited for the lock")
                time.sleep(0.05)
            self.assertFalse(os.path.exists(os.path.join(self.data, "uploaded.json")))
            self.assertTrue(os.path.exists(leftover))
        rest = [json.loads(line) for line in p.stdout]
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertEqual(rest[-1], {"event": "upload_summary", "uploaded": 0, "failed": 0, "skipped": 3})
        self.assertEqual(sorted(_read_json(os.path.join(self.data, "uploaded.json"))), names)
        self.assertFalse(os.path.exists(leftover))

    def test_a_sweep_that_finds_another_running_says_so_and_ends_at_once(self):
        import fcntl
        self.r2()
        self.capture("20260310T101500Z", "a\n")
        # The lock a running sweep holds for its whole run, here held by the test; held shared too:
        # sweeps that took it shared would all run at once and upload the same captures.
        for mode in (fcntl.LOCK_EX, fcntl.LOCK_SH):
            with self.subTest(shared=mode == fcntl.LOCK_SH):
                with open(os.path.join(self.data, "upload-sweep.lock"), "a") as held:
                    fcntl.flock(held, mode)
                    code, events, err = self.manage("upload", "--json", "--dir", self.caps)
                self.assertEqual(code, 0, err)
                self.assertEqual([(e["event"], e.get("reason")) for e in events],
                                 [("upload_skipped", "runner already active"), ("upload_summary", None)])
                self.assertIn("another upload sweep is running", err)
                self.assertEqual(self.server.records(), [])
                self.assertFalse(os.path.exists(os.path.join(self.data, "uploaded.json")))
        # Once it is let go, the next sweep uploads.
        code, events, err = self.manage("upload", "--json", "--dir", self.caps)
        self.assertEqual(events[0], {"event": "upload_start", "total": 1})
        self.assertEqual(len(self.server.records()), 1)

    def test_a_running_sweep_rechecks_the_record_and_takes_captures_that_ended_meanwhile(self):
        from unittest import mock
        from airgauge import upload_config, uploads
        self.r2()
        first = self.capture("20260314T101500Z", "a\n")
        recorded = self.capture("20260314T111500Z", "b\n")
        sent = []

        def put(config, key, body, length, content_type, **kw):
            sent.append(key.rsplit("/", 1)[1])
            if len(sent) == 1:
                # While the first capture goes out, a run of another program records the second, and
                # a capture ends.
                uploads.UploadRun(lambda e: None, self.caps).record(recorded, {"uploaded_at": "x"})
                self.capture("20260314T121500Z", "c\n")
            return 200, b""

        events = []
        with mock.patch.dict(os.environ, self.env()), mock.patch.object(upload_config, "put", put):
            self.assertEqual(uploads.UploadRun(events.append, self.caps).run(), 0)
        self.assertEqual(sent, [first + ".gz", "wifi_capture_20260314T121500Z.csv.gz"])
        self.assertEqual([e["total"] for e in events if e["event"] == "upload_start"], [2, 1])
        self.assertEqual(events[-1], {"event": "upload_summary", "uploaded": 2, "failed": 0, "skipped": 0})
        self.assertEqual(sorted(_read_json(os.path.join(self.data, "uploaded.json"))),
                         [first, recorded, "wifi_capture_20260314T121500Z.csv"])

    def test_two_runs_at_once_lose_no_record(self):
        names = [self.capture("20260311T%06dZ" % i, "a\n") for i in range(300)]
        runs = [self.popen_upload() for _ in range(2)]
        for p in runs:
            p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0)
        self.assertEqual(sorted(_read_json(os.path.join(self.data, "uploaded.json"))), names)


class HostileFileTest(ManageTest):
    """Files the tool reads that are no plain files, or that no parser should follow: each is unreadable,
    the run ends, nothing hangs."""

    def test_fifos_and_deep_nesting_are_unreadable(self):
        deep = "[" * 100000 + "]" * 100000
        cases = [("uploaded.json", "fifo", None), ("uploaded.json", deep, None),
                 ("r2.json", "fifo", "r2.json unreadable: not a regular file"),
                 ("r2.json", deep, "r2.json is nested too deeply")]
        for name, content, problem in cases:
            with self.subTest(name=name, content=content[:4]):
                shutil.rmtree(self.data, ignore_errors=True)
                os.makedirs(self.data)
                path = os.path.join(self.data, name)
                if content == "fifo":
                    os.mkfifo(path)
                else:
                    with open(path, "w") as f:
                        f.write(content)
                self.capture("20260312T101500Z", "a\n")
                code, events, err = self.manage("upload", "--json", "--dir", self.caps)
                self.assertEqual(code, 0, err)
                self.assertEqual(events[0]["event"], "upload_skipped")
                if problem:
                    self.assertEqual(events[0]["message"], problem)

    def test_a_fifo_registry_does_not_hold_the_upload(self):
        self.r2()
        name = self.capture("20260313T101500Z", "a\n")
        os.mkfifo(os.path.join(self.caps, "captures.json"))
        code, events, err = self.manage("upload", "--json", "--dir", self.caps)
        self.assertEqual(code, 0, err)
        self.assertIn({"event": "upload_complete", "capture_id": "ag-tbu1t0", "file": name}, events)


class OutboxTest(ManageTest):
    def test_markers_wait_offline_then_go_out_without_labels_when_off(self):
        self.registry([{"file": "wifi_capture_20260306T101500Z.csv", "capture_id": "ag-abc12", "location": "Gate 4",
                        "network_type": "Airport", "privacy": "include", "in_progress": False,
                        "auto_upload": False, "ended_at": "2026-03-06T10:30:00Z"}])
        self.r2(url="http://127.0.0.1:1/")
        code, events, _ = self.manage("markers", "--json", "--auto-upload", "off")
        self.assertEqual(code, 1)
        self.assertEqual(len(os.listdir(os.path.join(self.data, "outbox", "markers"))), 4)
        self.r2()
        code, _, _ = self.manage("markers", "--json")
        self.assertEqual(code, 0)
        paths = sorted(r["path"] for r in self.server.records())
        self.assertEqual(paths, ["/upload/m/ag-abc12/declined.json", "/upload/m/ag-abc12/end.json",
                                 "/upload/m/ag-abc12/start.json", "/upload/u/%s/consent.json" % ("u" * 32)])
        self.assertEqual(os.listdir(os.path.join(self.data, "outbox", "markers")), [])
        # Delivered with no setting given, so the labels were allowed through.
        start = [r for r in self.server.records() if r["path"].endswith("start.json")][0]
        self.assertEqual(json.loads(start["body"])["location"], "Gate 4")

        self.manage("markers", "--json", "--auto-upload", "off")
        self.assertEqual(len(self.server.records()), 5)  # only the consent again

    def test_labels_withheld_when_off_and_omitted_privacy(self):
        self.r2()
        self.registry([{"file": "a.csv", "capture_id": "ag-abc13", "location": "Gate 5", "privacy": "include",
                        "in_progress": True},
                       {"file": "b.csv", "capture_id": "ag-abc14", "location": "Gate 6", "privacy": "omit",
                        "in_progress": True},
                       {"file": "c.csv", "capture_id": "../../etc", "in_progress": True}])
        self.manage("markers", "--json", "--auto-upload", "off")
        bodies = [json.loads(r["body"]) for r in self.server.records() if "/m/" in r["path"]]
        self.assertEqual(sorted(b["capture_id"] for b in bodies), ["ag-abc13", "ag-abc14"])
        self.assertFalse(any("location" in b for b in bodies))

    def test_rating_by_position_and_delivered_through_the_outbox(self):
        self.r2()
        code, events, _ = self.manage("rating", "--json", "--capture-id", "ag-abc12", "--rating-state", "submitted",
                                      "--mos-acr", "-1", "--acceptable", "false", "--link-class", "-wifi-")
        self.assertEqual(code, 0)
        rec = self.server.records()[0]
        self.assertEqual(rec["path"], "/upload/c/ag-abc12/rating.json")
        body = json.loads(rec["body"])
        self.assertEqual((body["mos_acr"], body["acceptable"], body["link_class"]), (-1, False, "-wifi-"))
        self.assertEqual(os.listdir(os.path.join(self.data, "outbox", "ratings")), [])

    def test_rating_delivers_with_stdout_closed(self):
        self.r2()
        p = subprocess.Popen([sys.executable, "-m", "airgauge.manage", "rating", "--json", "--capture-id",
                              "ag-abc15", "--rating-state", "skipped"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=self.env())
        p.stdout.close()
        p.wait(timeout=30)
        self.assertEqual(p.returncode, 0)
        self.assertEqual([r["path"] for r in self.server.records()], ["/upload/c/ag-abc15/rating.json"])


class UsageTest(ManageTest):
    def test_usage_errors_are_64_with_one_json_line(self):
        cases = [(), ("nonsense",), ("upload", "--json"), ("markers", "--auto-upload", "maybe"),
                 ("rating", "--capture-id", "AG-x", "--rating-state", "submitted"),
                 ("rating", "--capture-id", "ag-abc12", "--rating-state", "Submitted"),
                 ("rating", "--capture-id")]
        for args in cases:
            with self.subTest(args=args):
                code, events, _ = self.manage(*args)
                self.assertEqual(code, 64)
                self.assertEqual(len(events), 1)
                self.assertEqual(events[0]["event"], "error")

    def test_browser_without_its_helper_is_one_error_line(self):
        with tempfile.TemporaryDirectory() as pkg:
            os.symlink(os.path.join(ANALYSIS, "airgauge"), os.path.join(pkg, "airgauge_src"))
            target = os.path.join(pkg, "airgauge")
            os.mkdir(target)
            for n in ("__init__.py", "manage.py"):
                os.symlink(os.path.join(ANALYSIS, "airgauge", n), os.path.join(target, n))
            p = subprocess.run([sys.executable, "-m", "airgauge.manage", "browser", "status"], capture_output=True,
                               text=True, env=self.env(PYTHONPATH=pkg), cwd=pkg, timeout=30)
            self.assertEqual(p.returncode, 1)
            lines = [json.loads(l) for l in p.stdout.splitlines()]
            self.assertEqual(len(lines), 1)
            self.assertEqual(lines[0]["event"], "error")


if __name__ == "__main__":
    unittest.main()


class UploadUrlTest(unittest.TestCase):
    def test_plain_http_reaches_only_loopback(self):
        from airgauge.upload_config import url_allowed
        cases = {"https://r2.example/x": True, "https://192.168.1.1/": True, "http://127.0.0.1:8080/": True,
                 "http://127.9.0.1/": True, "http://[::1]:9/": True, "http://localhost/": True,
                 "http://example.com/": False, "http://10.0.0.1/": False, "http://10.255.1.2:8080/": False,
                 "http://172.16.0.1/": False, "http://172.31.255.254/x": False, "http://192.168.1.1/": False,
                 "http://[fd00::1]/": False, "http://169.254.1.1/": False, "ftp://127.0.0.1/": False}
        for url, allowed in cases.items():
            with self.subTest(url=url):
                self.assertEqual(url_allowed(url), allowed)
