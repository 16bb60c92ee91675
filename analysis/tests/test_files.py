"""The capture CSV, its companion and the registry, read back as the host and the page read them."""

import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

from airgauge import output, upload_config

from .helpers import (ANALYSIS, DnsServer, HttpServer, TcpServer, ToolRun, ToolTestCase, host_fields,
                      loopback_config, page_rows, patience)

HOST_POSITIONS = {1: "measurement_type", 3: "rtt_ms", 4: "loss_bool", 7: "throughput_mbps", 10: "notes"}
PAGE_NAMES = ("timestamp_utc", "measurement_type", "target", "rtt_ms", "loss_bool", "throughput_mbps",
              "dns_ms", "notes", "hop_count")


def host_number(field):
    try:
        return float(field)
    except ValueError:
        return None


def host_duration(detail):
    """The host's reading of duration= in a session_end detail."""
    i = 0
    while True:
        i = detail.find("duration=", i)
        if i < 0:
            return None
        if i == 0 or detail[i - 1] == " ":
            value = detail[i + 9:].split(" ")[0].rstrip("s")
            return host_number(value)
        i += 1


class CaptureFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One real capture, read by every test of this class.
        cls.dir = tempfile.mkdtemp(prefix="ag-files-")
        cls.servers = (DnsServer(), TcpServer(), HttpServer(rate_bps=3_000_000))
        dns, tcp, http = cls.servers
        cls.csv_path = os.path.join(cls.dir, "wifi_capture_20240131T142501Z.csv")
        cfg = loopback_config(dns=dns, tcp=tcp, http=http, speed=True, traceroute=True,
                              cadence={"speed_first_s": 0.5, "speed_every_s": 60, "traceroute_first_s": 0.3})
        cls.tool = ToolRun(["--json", "-o", cls.csv_path, "--location", 'Gate 4, "North"',
                            "--network", "Hotel, 5G"], cfg, cls.dir)
        cls.tool.wait_for("round_summary", 15)
        cls.tool.send('NOTE slow, very "slow" here\n')
        cls.tool.wait_for("note", 5)
        cls.tool.send("STOP\n")
        cls.code = cls.tool.finish(10)
        with open(cls.csv_path, encoding="utf-8") as f:
            cls.text = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tool.kill()
        for s in cls.servers:
            s.close()
        shutil.rmtree(cls.dir, True)

    def test_header_sits_where_both_readers_look(self):
        self.assertEqual(self.code, 0)
        header = self.text.split("\n")[0].split(",")
        for pos, name in HOST_POSITIONS.items():
            self.assertEqual(header[pos], name)
        for name in PAGE_NAMES:
            self.assertIn(name, header)

    def test_host_reads_the_rows_it_uses_by_position(self):
        lines = [l for l in self.text.split("\n")[1:] if l]
        kinds = {}
        for line in lines:
            f = host_fields(line)
            kinds.setdefault(f[1], []).append(f)
        pings = kinds["ping"]
        self.assertTrue(pings)
        for f in pings:
            self.assertEqual(len(f), 11)
            self.assertEqual(f[4], "0")
            self.assertIsNotNone(host_number(f[3]))
        downs = [f for f in kinds["throughput_down"]
                 if not (f[10].startswith("error") or "source=calibration" in f[10])]
        self.assertEqual(len(downs), 1)
        self.assertGreater(host_number(downs[0][7]), 0.1)
        self.assertTrue(any("source=calibration" in f[10] for f in kinds["throughput_down"]))
        self.assertGreater(host_number(kinds["throughput_up"][0][7]), 0.1)
        end = kinds["session_end"]
        self.assertEqual(len(end), 1)
        self.assertEqual(lines[-1].split(",")[1], "session_end")
        self.assertIsNotNone(host_duration(end[0][10].lstrip('"')))
        self.assertEqual(lines[0].split(",")[1], "session_start")

    def test_page_reads_every_row_by_name(self):
        rows = page_rows(self.text)
        for r in rows:
            self.assertTrue(r["timestamp_utc"].endswith("Z"))
            self.assertTrue(r["measurement_type"])
        note = [r for r in rows if r["measurement_type"] == "note"][0]
        self.assertEqual(note["notes"], "slow, very slow here")  # one field; the page drops quotes
        trace = [r for r in rows if r["measurement_type"] == "traceroute"][0]
        self.assertEqual(trace["hop_count"], "1")
        self.assertEqual(trace["target"], "127.0.0.1")
        dns = [r for r in rows if r["measurement_type"] == "dns"]
        self.assertTrue(dns and all(float(r["dns_ms"]) >= 0 for r in dns))
        down = [r for r in rows if r["measurement_type"] == "throughput_down" and
                "source=calibration" not in r["notes"]][0]
        self.assertRegex(down["notes"], r"(^| )test_num=1( |$)")
        start = [r for r in rows if r["measurement_type"] == "session_start"][0]
        self.assertRegex(start["notes"], r"capture_id=ag-s84qpp")
        self.assertIn("location=Gate%204%2C%20%22North%22", start["notes"])
        observed = [r for r in rows if r["measurement_type"] == "throughput_observed"]
        self.assertTrue(observed)
        self.assertRegex(observed[0]["notes"], r"dl=[\d.]+ ul=[\d.]+")

    def test_fields_before_notes_never_hold_commas_or_quotes(self):
        for line in self.text.split("\n")[1:]:
            if not line:
                continue
            head = line.split(",", 10)
            self.assertEqual(len(head), 11, line)
            self.assertNotIn('"', ",".join(head[:10]))

    def test_companion_and_registry(self):
        raw = output.companion_path(self.csv_path)
        with open(raw) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0].split(","), list(output.RAW_COLUMNS))
        self.assertGreater(len(lines), 2)
        with open(os.path.join(self.dir, "captures.json")) as f:
            entries = json.load(f)
        self.assertEqual(len(entries), 1)
        e = entries[0]
        self.assertEqual(e["file"], os.path.basename(self.csv_path))
        self.assertEqual(e["location"], 'Gate 4, "North"')
        self.assertEqual(e["network_type"], "Hotel, 5G")
        self.assertIsInstance(e["date"], str)
        self.assertIsInstance(e["duration_min"], float)
        self.assertEqual(set(e["stats"]), {"rtt_p50", "loss_pct", "dl_p50", "ul_p50"})
        self.assertTrue(all(isinstance(v, float) for v in e["stats"].values()), e["stats"])
        self.assertFalse(e["in_progress"])


class CompanionNameTest(unittest.TestCase):
    def test_names(self):
        cases = [("/c/wifi_capture_20240131T142501Z.csv", "/c/wifi_capture_20240131T142501Z_throughput_raw.csv"),
                 ("/c/x.csv.csv", "/c/x_throughput_raw.csv"), ("/c/plain", "/c/plain_throughput_raw.csv")]
        for path, want in cases:
            self.assertEqual(output.companion_path(path), want)


class FullDiskTest(unittest.TestCase):
    def test_a_capture_file_whose_header_cannot_be_written_is_not_left_behind(self):
        folder = tempfile.mkdtemp(prefix="ag-full-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "wifi_capture_20240131T142501Z.csv")
        real_open = open

        def full_disk_open(*args, **kwargs):
            f = real_open(*args, **kwargs)
            f.flush = mock.Mock(side_effect=OSError(28, "No space left on device"))
            return f

        for cls in (output.CaptureCsv, output.RawCsv):
            with self.subTest(cls=cls.__name__):
                with mock.patch("builtins.open", full_disk_open):
                    with self.assertRaises(OSError):
                        cls(path)
                self.assertEqual(os.listdir(folder), [])


class RegistryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ag-reg-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "captures.json")

    def read(self):
        with open(self.path, encoding="utf-8") as f:
            return f.read()

    def test_update_replaces_its_entry_and_keeps_the_rest(self):
        with open(self.path, "w") as f:
            json.dump([{"file": "other.csv", "extra": {"kept": True}}, "junk",
                       {"file": "mine.csv", "old": 1}], f)
        output.update_registry(self.dir, {"file": "mine.csv", "location": "Café", "network_type": ""})
        text = self.read()
        entries = json.loads(text)
        self.assertEqual(entries[0], {"file": "other.csv", "extra": {"kept": True}})
        self.assertEqual(entries[1], "junk")
        self.assertEqual(entries[2], {"file": "mine.csv", "location": "Café", "network_type": ""})
        self.assertIn('[\n  {\n    "extra": {\n      "kept"', text)  # two-space indent, sorted keys
        self.assertLess(text.index('"file": "mine.csv"'), text.index('"location"'))  # sorted keys
        self.assertEqual([n for n in os.listdir(self.dir) if ".tmp" in n], [])

    def test_a_failed_write_leaves_the_old_registry_whole(self):
        output.update_registry(self.dir, {"file": "a.csv"})
        before = self.read()
        with mock.patch("airgauge.output.os.replace", side_effect=OSError(28, "No space left on device")):
            with self.assertRaises(OSError):
                output.update_registry(self.dir, {"file": "b.csv"})
        self.assertEqual(self.read(), before)
        self.assertEqual([n for n in os.listdir(self.dir) if ".tmp" in n], [])

    def test_an_unreadable_registry_is_kept_aside(self):
        with open(self.path, "w") as f:
            f.write('[{"file": "a.csv"},')  # cut off mid-write
        output.update_registry(self.dir, {"file": "b.csv"})
        self.assertEqual(json.loads(self.read()), [{"file": "b.csv"}])
        aside = [n for n in os.listdir(self.dir) if n.startswith("captures.json.unreadable-")]
        self.assertEqual(len(aside), 1)
        with open(os.path.join(self.dir, aside[0])) as f:
            self.assertEqual(f.read(), '[{"file": "a.csv"},')

    def test_a_registry_of_any_unreadable_kind_is_kept_aside_and_never_waited_on(self):
        def write(data):
            with open(self.path, "wb") as f:
                f.write(data)

        cases = [
            ("nested too deep", lambda: write(b"[" * 200000 + b"]" * 200000)),
            ("a FIFO", lambda: os.mkfifo(self.path)),
            ("a folder", lambda: os.mkdir(self.path)),
            ("not UTF-8", lambda: write(b'[{"file": "\xff.csv"}]')),
            ("an object", lambda: write(b'{"file": "a.csv"}')),
            ("larger than a record may be", lambda: write(b"[" + b" " * 64 + b"]")),
        ]
        for kind, make in cases:
            with self.subTest(kind), mock.patch.object(upload_config, "MAX_RECORD_BYTES", 64):
                make()
                writer = threading.Thread(target=output.update_registry, args=(self.dir, {"file": "b.csv"}))
                writer.start()
                writer.join(patience(20))
                if writer.is_alive():
                    with open(self.path, "w"):  # lets a writer stuck opening the FIFO go on
                        pass
                    writer.join()
                    self.fail("the registry update waited on the file")
                self.assertEqual(json.loads(self.read()), [{"file": "b.csv"}])
                aside = [n for n in os.listdir(self.dir) if n.startswith("captures.json.unreadable-")]
                self.assertEqual(len(aside), 1)
                for name in os.listdir(self.dir):
                    path = os.path.join(self.dir, name)
                    shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)

    def test_concurrent_writers_lose_nothing_and_readers_never_see_half_a_file(self):
        code = ("import sys; from airgauge import output\n"
                "for i in range(20): output.update_registry(sys.argv[1], {'file': '%s-%d.csv' % (sys.argv[2], i)})\n")
        env = dict(os.environ, PYTHONPATH=ANALYSIS)
        bad = []
        done = threading.Event()

        def reader():
            while not done.is_set():
                try:
                    text = self.read()
                except FileNotFoundError:
                    continue
                try:
                    json.loads(text)
                except ValueError:
                    bad.append(text)
        t = threading.Thread(target=reader)
        t.start()
        procs = [subprocess.Popen([sys.executable, "-c", code, self.dir, "w%d" % n], env=env)
                 for n in range(4)]
        for p in procs:
            self.assertEqual(p.wait(60), 0)
        done.set()
        t.join()
        self.assertEqual(bad, [])
        files = sorted(e["file"] for e in json.loads(self.read()))
        self.assertEqual(len(files), 80)
        self.assertEqual(len(set(files)), 80)


class HeldRegistryLockTest(ToolTestCase):
    """Another process holds the registry's lock while a capture starts (one stopped while it held it):
    the capture measures on, and its entry goes in once the lock is free or its end says why not."""

    def test_a_held_lock_never_empties_a_capture(self):
        tcp = self.server(TcpServer())
        registry = os.path.join(self.captures, "captures.json")
        first = "wifi_capture_20240131T142501Z.csv"

        def files():
            try:
                with open(registry, encoding="utf-8") as f:
                    return [(e["file"], e["in_progress"]) for e in json.load(f)]
            except FileNotFoundError:
                return []

        # (let go while measuring, the capture file, the errors the capture reports)
        cases = [(True, first, []),
                 (False, "wifi_capture_20240131T152501Z.csv",
                  ["Could not update the captures registry: .captures.json.lock: still held by another "
                   "process after 5000 ms"])]
        for let_go, name, errors in cases:
            with self.subTest(let_go=let_go):
                csv = os.path.join(self.captures, name)
                with open(os.path.join(self.captures, ".captures.json.lock"), "a") as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    run = self.run_tool(loopback_config(tcp=tcp), ["--location", "Gate 9"], csv=csv)
                    self.assertTrue(run.wait_count("status", 2, 10), "the capture waited on the lock")
                    self.assertNotIn(name, [f for f, _ in files()])
                    if let_go:
                        fcntl.flock(held, fcntl.LOCK_UN)
                        deadline = time.monotonic() + patience(10)
                        while (name, True) not in files():
                            self.assertLess(time.monotonic(), deadline, "no entry once the lock was free")
                            time.sleep(0.05)
                    run.send("STOP\n")
                    self.assertEqual(run.finish(20), 0)
                self.assertTrue(run.of("complete"))
                self.assertEqual([e["message"] for e in run.of("error")], errors)
                with open(csv, encoding="utf-8") as f:
                    kinds = [r["measurement_type"] for r in page_rows(f.read())]
                self.assertEqual((kinds[0], kinds[-1]), ("session_start", "session_end"))
                self.assertIn("tcp", kinds)
                # A lock never let go leaves the registry as it was: only the first capture's entry.
                self.assertEqual(files(), [(first, False)])
