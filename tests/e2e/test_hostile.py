"""Hostile files where the program reads, through the real window: FIFOs, a link to /dev/zero, JSON
nested 100,000 deep and names holding a NUL. The program comes up, every command answers, Local logs
lists the real capture, and nothing outside what was named is touched."""
import json
import os
import shutil
import tempfile
import time
import unittest

from harness import Host

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")
CAPTURE = "wifi_capture_20240131T142501Z.csv"
DEEP = "[" * 100000 + "]" * 100000


class HostileFilesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="airgauge-e2e-hostile-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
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
        with open(stale, "w") as f:
            f.write('{"auto_upload": ')
        os.utime(stale, (time.time() - 3600, time.time() - 3600))
        with self.host() as host:
            host.wait_until("return currentScreen === 'setup'", timeout=60)
            self.assertFalse(os.path.exists(stale))
            name = CAPTURE + "\u0000.txt"
            self.assertEqual(host.invoke("read_capture", {"file": name}),
                             {"err": "Access denied: path outside captures directory"})
            self.assertEqual(host.invoke("delete_capture", {"file": name}), {"err": "Access denied"})
        self.assertEqual(sorted(n for n in os.listdir(self.captures) if n != ".stats_cache.json"),
                         sorted([CAPTURE, companion, "captures.json"]))
        with open(os.path.join(self.captures, "captures.json")) as f:
            self.assertEqual(f.read(), registry)


if __name__ == "__main__":
    unittest.main()
