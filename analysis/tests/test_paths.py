"""The capture tool on paths of the test's own making (see netpath): an ICMP proxy found
and withdrawn, a path that gets faster, a target that never answers, a paced traceroute."""

import json
import os
import shutil
import sys
import tempfile
import unittest

from . import netpath
from .helpers import ANALYSIS, ToolRun, loopback_config

DEAD_IP = "198.18.2.77"   # on the far link, but nobody there


@unittest.skipUnless(netpath.available(), "network namespaces and tun devices cannot be made here")
class PathTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ag-path-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.path = netpath.Path("ag%d%s" % (os.getpid() % 10000, self._testMethodName[-3:]))
        self.addCleanup(self.path.close)

    def tool(self, icmp=(netpath.FAR_IP,), tcp=True, cadence=None):
        cfg = loopback_config(icmp=icmp, cadence=cadence,
                              link={"proxy_persist_s": 3, "proxy_min_samples": 5})
        cfg["icmp"]["timeout_s"] = 1.0
        if tcp:  # nothing listens: the far end's refusal times the handshake
            cfg["tcp"] = {"targets": [netpath.FAR_IP + ":9"], "timeout_s": 1.0}
        csv = os.path.join(self.tmp, "wifi_capture_20240131T142501Z.csv")
        run = ToolRun(["--json", "-o", csv], cfg, self.tmp, prefix=self.path.exec_prefix())
        self.addCleanup(run.kill)
        self.assertIsNotNone(run.wait_for("info", 10))
        return run

    def statuses_after(self, run, kind):
        seen = False
        out = []
        for _, e in list(run.events):
            seen = seen or e.get("event") == kind
            if seen and e.get("event") == "status":
                out.append(e)
        return out

    def test_a_gateway_answering_pings_at_once_is_found_and_withdrawn_when_it_stops(self):
        self.path.set(delay_ms={"tcp": 50})
        run = self.tool()
        found = run.wait_for("icmp_proxy_detected", 20)
        self.assertIsNotNone(found, [e for e in run.of("status")][-1:])
        self.assertTrue(run.wait_for(lambda e: e.get("event") == "status" and e["icmp_proxied"], 5))
        self.path.set(delay_ms={"tcp": 50, "icmp": 50})   # pings now take the real path too
        gone = run.wait_for("icmp_proxy_withdrawn", 20)
        self.assertTrue(run.wait_count("status", len(run.of("status")) + 2, 5))
        run.send("STOP\n")
        self.assertEqual(run.finish(10), 0)
        self.assertIsNotNone(gone)
        self.assertGreaterEqual(found["e2e_rtt_p50"], 50)
        self.assertLess(found["icmp_rtt_p50"], 10)
        self.assertGreaterEqual(gone["icmp_rtt_p50"], 50)
        after = self.statuses_after(run, "icmp_proxy_withdrawn")
        self.assertTrue(after and not any(s["icmp_proxied"] for s in after))
        with open(os.path.join(self.tmp, "wifi_capture_20240131T142501Z.csv")) as f:
            kinds = [line.split(",")[1] for line in f.read().splitlines()[1:]]
        self.assertEqual([k for k in kinds if k.startswith("icmp_proxy")],
                         ["icmp_proxy_detected", "icmp_proxy_withdrawn"])

    def test_a_path_that_gets_much_faster_raises_no_alarm(self):
        self.path.set(delay_ms={"icmp": 200, "tcp": 200})
        # Handshakes far sparser than pings, as in a real capture: a comparison of the last
        # n of each would set seconds of fast pings against handshakes from before the change.
        run = self.tool(cadence={"tcp_s": 1.0})
        self.assertTrue(run.wait_count("status", 7, 15))
        self.path.set(delay_ms={})
        self.assertTrue(run.wait_count("status", 16, 15))
        run.send("STOP\n")
        self.assertEqual(run.finish(10), 0)
        self.assertEqual(run.of("icmp_proxy_detected"), [])
        self.assertFalse(any(s["icmp_proxied"] for s in run.of("status")))
        fast = [p["rtt_ms"] for p in run.probes("ping") if not p["loss"]][-5:]
        self.assertTrue(fast and max(fast) < 50, fast)   # the change really happened

    def test_a_target_that_never_answers_is_left_out_of_loss_and_link_state(self):
        run = self.tool(icmp=(netpath.FAR_IP, DEAD_IP), tcp=False)
        self.assertTrue(run.wait_count("status", 8, 15))
        run.send("STOP\n")
        self.assertEqual(run.finish(10), 0)
        self.assertTrue(any(p["loss"] and p["target"] == DEAD_IP for p in run.probes("ping")))
        late = run.of("status")[-3:]
        for s in late:
            self.assertEqual((s["link_state"], s["icmp_loss_pct"], s["recent_loss_pct"]), ("up", 0.0, 0.0))

    def test_traceroute_is_paced_and_reaches_the_far_end_every_time(self):
        self.path.set(delay_ms={"icmp": 20})
        code = ("import json,sys; sys.path.insert(0, sys.argv[1]);"
                "from airgauge.probes.traceroute import traceroute;"
                "print(json.dumps([traceroute(sys.argv[2], 10, 2.0) for _ in range(5)]))")
        self.path.counters()
        self.path.set(delay_ms={"icmp": 20}, reset=True)
        runs = json.loads(netpath.sh(*self.path.exec_prefix(), sys.executable, "-c", code, ANALYSIS,
                                     netpath.FAR_IP).stdout)
        for hop_count, reached, hops in runs:
            self.assertEqual((hop_count, reached), (2, True))
            self.assertEqual([h["ip"] for h in hops], [netpath.ROUTER_HOST_IP, netpath.FAR_IP])
            self.assertGreaterEqual(hops[1]["rtt_ms"], 20)
        # One probe per run reached the far end: nothing was sent past the destination.
        self.assertEqual(self.path.counters().get("trace_probes_to_far"), 5)
