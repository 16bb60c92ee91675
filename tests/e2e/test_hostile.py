"""Hostile files where the program reads, through the real window: FIFOs, a link to /dev/zero, JSON
nested 100,000 deep and names holding a NUL. The program comes up, every command answers, Local logs
lists the real capture, and nothing outside what was named is touched."""
import csv
import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from harness import Host, has_default_route, loopback_targets, patience, remove_tree

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")
CAPTURE = "wifi_capture_20240131T142501Z.csv"
DEEP = "[" * 100000 + "]" * 100000


class HostileFilesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="airgauge-e2e-hostile-")
        self.addCleanup(remove_tree, self.tmp)
        self.home = os.path.join(self.tmp, "home")
        self.data = os.path.join(self.home, ".airgauge")
        self.captures = os.path.join(self.tmp, "captures")
        os.makedirs(self.data)
        os.makedirs(self.captures)
        with open(os.path.join(self.captures, CAPTURE), "w") as f:
            f.write("timestamp_utc,measurement_type,target,rtt_ms,loss_bool,dns_ms,http_status,throughput_mbps,"
                    "bytes,hop_count,notes\n2024-01-31T14:25:01.000Z,ping,t,12,0,,,,,,\n")

    def host(self):
        return Host(home=self.home, env={"AIRGAUGE_CAPTURES_DIR": self.captures})

    def history_cells(self, host, rows):
        host.eval("document.getElementById('setup-history-btn').click(); return true")
        host.wait_until("return document.querySelectorAll('#history-tbody tr').length === %d" % rows, timeout=30)
        return host.eval("return Array.from(document.querySelectorAll('#history-tbody tr td'))"
                         ".map(td => td.textContent)")

    def test_fifos_and_a_device_link_hold_nothing_up(self):
        for name in ("windows-app.json", "windows-version.json", "r2.json", "uploaded.json"):
            os.mkfifo(os.path.join(self.data, name))
        for name in ("x.csv", "captures.json", ".stats_cache.json"):
            os.mkfifo(os.path.join(self.captures, name))
        os.symlink("/dev/zero", os.path.join(self.captures, "z.csv"))
        with self.host() as host:
            host.wait_until("return currentScreen === 'setup'", timeout=60)
            self.assertEqual(host.invoke("get_uploader_id"), {"ok": None})
            self.assertEqual(host.invoke("read_version_manifest_cache"), {"ok": None})
            # The consent cannot be read, so uploading is off and nothing counts as pending.
            self.assertEqual(host.invoke("pending_upload_count"), {"ok": 0})
            self.assertEqual(host.invoke("list_captures"), {"err": "Failed to read captures.json: not a regular file"})
            self.assertEqual(host.invoke("read_capture", {"file": "x.csv"}),
                             {"err": "Access denied: path outside captures directory"})
            # Without the FIFO registry the listing answers: the real capture with its statistics, the
            # FIFO and the device link by their names alone.
            os.unlink(os.path.join(self.captures, "captures.json"))
            rows = host.invoke("list_captures")["ok"]
            self.assertEqual(sorted((r["file"], r["upload_state"]) for r in rows),
                             [(CAPTURE, "unknown"), ("x.csv", "unknown"), ("z.csv", "unknown")])
            self.assertIn("12ms", self.history_cells(host, 3))
            self.assertEqual(host.invoke("read_capture", {"file": "z.csv"}),
                             {"err": "Access denied: path outside captures directory"})
            if SHOTS:
                host.snapshot(os.path.join(SHOTS, "hostile-history.png"))
        with open(os.path.join(self.data, "logs", "windows-app.log"), encoding="utf-8") as f:
            self.assertIn("windows-app.json: not a regular file — uploading stays off", f.read())

    def test_deeply_nested_records_are_unreadable_not_a_crash(self):
        with open(os.path.join(self.data, "windows-app.json"), "w") as f:
            f.write('{"auto_upload": true, "x": %s}' % DEEP)
        with open(os.path.join(self.data, "uploaded.json"), "w") as f:
            f.write('{"%s": %s}' % (CAPTURE, DEEP))
        with open(os.path.join(self.captures, "captures.json"), "w") as f:
            f.write('[{"file": "%s", "location": "Deep", "x": %s}]' % (CAPTURE, DEEP))
        with self.host() as host:
            host.wait_until("return currentScreen === 'setup'", timeout=60)
            rows = host.invoke("list_captures")["ok"]
            self.assertEqual([(r["file"], r["location"], r["upload_state"]) for r in rows], [(CAPTURE, "", "unknown")])
            self.assertIn("12ms", self.history_cells(host, 1))
            self.assertEqual(host.invoke("upload_consent_state")["ok"]["auto_upload"], False)
            self.assertIsNone(host.proc.poll())

    def test_a_name_holding_a_nul_acts_on_nothing_and_stale_temporaries_go(self):
        companion = CAPTURE[:-4] + "_throughput_raw.csv"
        with open(os.path.join(self.captures, companion), "w") as f:
            f.write("raw\n")
        registry = json.dumps([{"file": CAPTURE, "location": "Kept"}])
        with open(os.path.join(self.captures, "captures.json"), "w") as f:
            f.write(registry)
        stale = os.path.join(self.data, "windows-app.json.tmp")
        # What a kill during a deletion and one during a capture's registry write leave behind.
        stale_registry = [os.path.join(self.captures, n)
                          for n in ("captures.json.tmp-4242", "captures.json.tmp-4243-140213")]
        for path in [stale] + stale_registry:
            with open(path, "w") as f:
                f.write('{"auto_upload": ')
            os.utime(path, (time.time() - 3600, time.time() - 3600))
        with self.host() as host:
            host.wait_until("return currentScreen === 'setup'", timeout=60)
            self.assertFalse(os.path.exists(stale))
            self.assertEqual([p for p in stale_registry if os.path.exists(p)], [])
            name = CAPTURE + "\u0000.txt"
            self.assertEqual(host.invoke("read_capture", {"file": name}),
                             {"err": "Access denied: path outside captures directory"})
            self.assertEqual(host.invoke("delete_capture", {"file": name}), {"err": "Access denied"})
        self.assertEqual(sorted(n for n in os.listdir(self.captures) if n != ".stats_cache.json"),
                         sorted([CAPTURE, companion, "captures.json"]))
        with open(os.path.join(self.captures, "captures.json")) as f:
            self.assertEqual(f.read(), registry)


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one): a stop runs the "
                 "connectivity check, which must not reach this machine's gateway")
class HostileRegistryTest(unittest.TestCase):
    """A registry the capture tool cannot read, and a registry lock that is never let go."""

    def setUp(self):
        loopback_targets(self, "airgauge-e2e-registry-")
        self.env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures}
        self.registry = os.path.join(self.captures, "captures.json")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)

    def capture(self, host, location):
        host.listen_to_capture()
        config = {"location": location, "network": None, "duration": "5m", "privacy": "include",
                  "profile": None, "schedule": None}
        self.assertEqual(host.invoke("start_capture", {"config": config}), {"ok": None})
        host.wait_until("return window.__got.events.some(e => e.event === 'status')", timeout=60)
        self.assertEqual(host.invoke("stop_capture", timeout=30), {"ok": None})
        host.wait_until("return window.__got.ended.length === 1", timeout=30)
        return [e.get("event") for e in host.eval("return window.__got.events")]

    def test_a_registry_nested_too_deep_or_a_fifo_is_set_aside_and_the_capture_recorded(self):
        for kind in ("nested 200,000 deep", "a FIFO"):
            with self.subTest(kind):
                for name in os.listdir(self.captures):
                    os.unlink(os.path.join(self.captures, name))
                if kind == "a FIFO":
                    os.mkfifo(self.registry)
                else:
                    with open(self.registry, "w") as f:
                        f.write("[" * 200000 + "]" * 200000)
                with Host(home=self.home, env=self.env) as host:
                    host.wait_until("return currentScreen === 'setup'", timeout=60)
                    events = self.capture(host, "Registry " + kind)
                    rows = host.invoke("list_captures")["ok"]
                self.assertIn("complete", events)
                self.assertNotIn("error", events)
                names = sorted(os.listdir(self.captures))
                csvs = [n for n in names if n.startswith("wifi_capture_") and "_throughput_raw" not in n]
                self.assertEqual(len(csvs), 1, names)
                self.assertEqual(len([n for n in names if n.startswith("captures.json.unreadable-")]), 1, names)
                with open(self.registry, encoding="utf-8") as f:
                    self.assertEqual([e["file"] for e in json.load(f)], csvs)
                self.assertEqual([(r["file"], r["location"]) for r in rows], [(csvs[0], "Registry " + kind)])

    def test_a_registry_lock_never_let_go_holds_a_deletion_only_for_a_while(self):
        import fcntl
        with open(os.path.join(self.captures, CAPTURE), "w") as f:
            f.write("timestamp_utc,measurement_type\n")
        with open(self.registry, "w") as f:
            json.dump([{"file": CAPTURE, "location": "Gate"}], f)
        with Host(home=self.home, env=self.env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=60)
            # A capture tool stuck while it holds the lock: the deletion answers, and so does the
            # listing queued behind it.
            with open(os.path.join(self.captures, ".captures.json.lock"), "a") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                self.assertEqual(host.invoke("delete_capture", {"file": CAPTURE}, timeout=30), {"ok": None})
                self.assertEqual(host.invoke("list_captures", timeout=30), {"ok": []})
        self.assertFalse(os.path.exists(os.path.join(self.captures, CAPTURE)))
        with open(os.path.join(self.home, ".airgauge", "logs", "windows-app.log"), encoding="utf-8") as f:
            self.assertIn(CAPTURE + " deleted, but its entry stays in captures.json: .captures.json.lock: still held",
                          f.read())

    def test_a_registry_lock_held_at_a_captures_start_holds_up_neither_the_capture_nor_its_entry(self):
        lock = os.path.join(self.captures, ".captures.json.lock")
        # Another process that holds the lock until the test lets it go (or ends).
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys; f = open(sys.argv[1], 'a');"
                                   " fcntl.flock(f, fcntl.LOCK_EX); sys.stdin.read()", lock],
                                  stdin=subprocess.PIPE)
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.kill)
        deadline = time.monotonic() + patience(10)
        with open(lock, "a") as probe:
            while True:
                try:
                    fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.flock(probe, fcntl.LOCK_UN)
                except BlockingIOError:
                    break
                self.assertLess(time.monotonic(), deadline, "the holder never took the lock")
                time.sleep(0.05)

        def entries():
            try:
                with open(self.registry, encoding="utf-8") as f:
                    return json.load(f)
            except FileNotFoundError:
                return []

        with Host(home=self.home, env=self.env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=60)
            host.listen_to_capture()
            config = {"location": "E2E Held Lock", "network": None, "duration": "5m", "privacy": "include",
                      "profile": None, "schedule": None}
            self.assertEqual(host.invoke("start_capture", {"config": config}), {"ok": None})
            # The capture measures while the lock is held.
            host.wait_until("return window.__got.events.filter(e => e.event === 'status').length >= 2"
                            " && window.__got.probes > 0", timeout=30)
            self.assertEqual(entries(), [])
            holder.stdin.close()
            holder.wait(patience(10))
            deadline = time.monotonic() + patience(10)
            while not [e for e in entries() if e.get("in_progress")]:
                self.assertLess(time.monotonic(), deadline, "no registry entry once the lock was free")
                time.sleep(0.1)
            self.assertEqual(host.invoke("stop_capture", timeout=30), {"ok": None})
            host.wait_until("return window.__got.ended.length === 1", timeout=30)
            got = host.eval("return window.__got")
            rows = host.invoke("list_captures")["ok"]
        kinds = [e.get("event") for e in got["events"]]
        self.assertIn("complete", kinds)
        self.assertNotIn("error", kinds)
        self.assertIsNone(got["ended"][0]["error"])
        names = [n for n in os.listdir(self.captures) if n.startswith("wifi_capture_") and "_throughput_raw" not in n]
        self.assertEqual(len(names), 1, os.listdir(self.captures))
        with open(os.path.join(self.captures, names[0]), newline="", encoding="utf-8") as f:
            rows_in_file = [r[1] for r in list(csv.reader(f))[1:]]
        self.assertEqual((rows_in_file[0], rows_in_file[-1]), ("session_start", "session_end"))
        self.assertIn("tcp", rows_in_file)
        self.assertEqual([(e["file"], e["location"], e["in_progress"]) for e in entries()],
                         [(names[0], "E2E Held Lock", False)])
        self.assertEqual([(r["file"], r["location"]) for r in rows], [(names[0], "E2E Held Lock")])


if __name__ == "__main__":
    unittest.main()
