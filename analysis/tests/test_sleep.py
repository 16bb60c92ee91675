"""What a capture does when the machine wakes from a sleep."""

import io
import json
import os
import shutil
import tempfile
import threading
import time
import unittest
from unittest import mock

from airgauge import capture as capmod
from airgauge.capture import Capture, Options
from airgauge.config import Config
from airgauge.output import Emitter

from .helpers import loopback_config, page_rows


class LockedBytes(io.BytesIO):
    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()

    def events(self):
        with self.lock:
            return [json.loads(l) for l in self.getvalue().decode().splitlines()]


def snapshot(ssid, gateway="192.0.2.1"):
    return {"interface": "wlan0", "gateway": gateway, "ssid": ssid, "rssi": -60, "vpn": False,
            "wifi_interface": "wlan0"}


class SleepTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ag-sleep-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, duration_s=None, privacy_omit=False):
        cfg = Config(loopback_config(icmp=()), "test")
        self.out = LockedBytes()
        self.csv = os.path.join(self.dir, "wifi_capture_20240131T142501Z.csv")
        cap = Capture(Options(self.csv, duration_s=duration_s, privacy_omit=privacy_omit), cfg,
                      Emitter(self.out))
        cap.start()
        self.addCleanup(cap.stop_event.set)
        return cap

    def test_wake_decisions(self):
        cases = [
            # name, ssid after the wake, deadline already passed, decision, capture goes on
            ("same network", "HomeNet", False, "resume", True),
            ("other network", "AirportFree", False, "end_network", False),
            ("deadline passed", "HomeNet", True, "end_deadline", False),
        ]
        for name, after, passed, decision, goes_on in cases:
            with self.subTest(name), \
                    mock.patch.object(capmod.sysinfo, "link_snapshot", return_value=snapshot("HomeNet")):
                cap = self.start(duration_s=3600 if passed else None)
                time.sleep(1.2)
                if passed:
                    cap.deadline_boot = capmod.boottime() - 1
                capmod.sysinfo.link_snapshot.return_value = snapshot(after)
                sleep_start = cap.start_wall + 1.0
                woke = time.time()
                cap.check_sleep(sleep_start, 600.0)
                self.assertEqual(not cap.stop_event.is_set(), goes_on)
                if goes_on:
                    n = len([e for e in self.out.events() if e["event"] == "status"])
                    time.sleep(1.3)
                    self.assertGreater(len([e for e in self.out.events() if e["event"] == "status"]), n)
                cap.request_stop("stop")
                cap.finish()
                events = self.out.events()
                kinds = [e["event"] for e in events]
                self.assertLess(kinds.index("capture_paused"), kinds.index("system_sleep"))
                sleep = events[kinds.index("system_sleep")]
                self.assertEqual(sleep["decision"], decision)
                self.assertEqual(sleep["action"], "resume" if goes_on else "stop")
                self.assertEqual(sleep["gap_sec"], 600.0)
                complete = events[-1]
                self.assertEqual(complete["event"], "complete")
                if decision == "resume":
                    # paused from the onset until measuring resumed
                    self.assertAlmostEqual(sleep["paused_sec"], woke - sleep_start, delta=0.5)
                    self.assertEqual(complete["paused_sec"], sleep["paused_sec"])
                else:
                    self.assertEqual(complete["paused_sec"], 0)
                if decision == "end_deadline":
                    # the capture ended when the machine went to sleep
                    self.assertAlmostEqual(complete["duration_sec"], 1.0, delta=0.05)
                with open(self.csv) as f:
                    rows = page_rows(f.read())
                row = [r for r in rows if r["measurement_type"] == "system_sleep"][0]
                tokens = dict(t.split("=", 1) for t in row["notes"].split())
                self.assertEqual(tokens["decision"], decision)
                self.assertTrue(tokens["sleep_start"].endswith("Z") and tokens["wake"].endswith("Z"))
                self.assertTrue(row["notes"].split()[-1].startswith("ssid_"))  # network names last

    def test_no_probe_result_of_the_sleep_is_recorded(self):
        with mock.patch.object(capmod.sysinfo, "link_snapshot", return_value=snapshot("HomeNet")):
            cap = self.start()
            epoch = cap.epoch
            cap.check_sleep(time.time() - 60, 60.0)
            before = cap.samples
            from airgauge.probes.result import Outcome
            cap.record("udp", "1.1.1.1:53", Outcome.lost("timeout"), time.monotonic(), epoch=epoch)
            self.assertEqual(cap.samples, before)
            cap.request_stop("stop")
            cap.finish()


class FakePinger:
    method = None
    available = False
    reason = "ICMP echo not permitted"

    def ping(self, addr, timeout):  # never called: no probe is scheduled
        raise AssertionError("pinged without a way to ping")


class NoIcmpTest(unittest.TestCase):
    def test_icmp_that_cannot_run_is_reported_and_transports_take_over(self):
        from .helpers import DnsServer, TcpServer
        tmp = tempfile.mkdtemp(prefix="ag-noicmp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dns, tcp = DnsServer(), TcpServer()
        self.addCleanup(dns.close)
        self.addCleanup(tcp.close)
        cfg = Config(loopback_config(dns=dns, tcp=tcp, icmp=("127.0.0.1",)), "test")
        out = LockedBytes()
        csv = os.path.join(tmp, "wifi_capture_20240131T142501Z.csv")
        cap = Capture(Options(csv), cfg, Emitter(out), pinger=FakePinger())
        cap.start()
        time.sleep(2.5)
        cap.request_stop("stop")
        cap.finish()
        events = out.events()
        warnings = [e for e in events if e["event"] == "error"]
        self.assertEqual(len(warnings), 1)
        self.assertFalse(warnings[0]["fatal"])
        self.assertIn("ICMP", warnings[0]["message"])
        self.assertFalse([e for e in events if e["event"] == "probe" and e["type"] == "ping"])
        status = [e for e in events if e["event"] == "status"][-1]
        self.assertIsNone(status["icmp_rtt_ms"])
        self.assertIsNone(status["icmp_loss_pct"])
        self.assertFalse(status["icmp_available"])
        self.assertEqual(status["headline_loss_pct"], 0.0)   # from the UDP and TCP probes
        self.assertIsNotNone(status["e2e_rtt_ms"])            # latency from the TCP handshakes
        self.assertEqual(status["link_state"], "up")
        with open(csv) as f:
            rows = page_rows(f.read())
        self.assertEqual([r["target"] for r in rows if r["measurement_type"] == "probe_unavailable"], ["ping"])
        self.assertFalse([r for r in rows if r["measurement_type"] == "ping"])
