"""What the page's bridge delivers, read inside the page: answers and events keep the members in the order
the host wrote them (or the tool printed them), and an oversized message is refused at once. The control
socket re-encodes objects with sorted keys, so every order here is taken with Object.keys in the page."""
import json
import os
import shutil
import tempfile
import unittest

from harness import Host, has_default_route, patience

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE_TOOL = os.path.join(SOURCE_DIR, "tests", "fake_tool")
CSV = "wifi_capture_20260110T091500Z.csv"
# As the tool prints it: not in sorted order.
TOOL_INFO = {"event": "info", "zeta": 1, "capture_id": "ag-order", "alpha": {"y": 1, "b": 2}}

KEYS = """
const keysOf = (v) => (v && typeof v === 'object' && !Array.isArray(v)) ? Object.keys(v) : v;
"""


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one): the "
                 "connectivity check reaches for the network")
class BridgeOrderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="airgauge-e2e-order-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.captures = os.path.join(self.dir, "captures")
        os.makedirs(self.captures)
        with open(os.path.join(self.captures, CSV), "w") as f:
            f.write("timestamp,type,target,rtt_ms,lost\n")
        registry = [{"file": CSV, "location": "Gate 7", "network_type": "Airport", "date": "2026-01-10",
                     "duration_min": 5.0, "stats": {"rtt_p50": 21.0, "loss_pct": 0.5, "dl_p50": 30.0, "ul_p50": 4.0},
                     "dl_sustained_mbps": 28.0}]
        with open(os.path.join(self.captures, "captures.json"), "w") as f:
            json.dump(registry, f)
        script = {"steps": [{"out": json.dumps(TOOL_INFO)}, {"err": "tool said goodbye"}, {"complete": True}]}
        with open(os.path.join(self.dir, "script.json"), "w") as f:
            json.dump(script, f)
        self.env = {"AIRGAUGE_PYTHON": shutil.which("python3", path="/usr/bin") or "python3",
                    "AIRGAUGE_SITE_PACKAGES": FAKE_TOOL, "AIRGAUGE_CAPTURES_DIR": self.captures,
                    "FAKE_TOOL_DIR": self.dir, "PYTHONDONTWRITEBYTECODE": "1"}

    def test_answers_and_events_reach_the_page_in_the_order_written(self):
        with Host(env=self.env, timeout=60) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=60)
            answers = host.eval(KEYS + """
                const inv = (c, a) => window.__AIRGAUGE__.invoke(c, a);
                const rows = await inv('list_captures');
                return {row: keysOf(rows[0]), connectivity: keysOf(await inv('run_connectivity_check')),
                        consent: keysOf(await inv('upload_consent_state'))};""", timeout=60)
            self.assertEqual(answers["row"], ["file", "path", "location", "network", "date", "duration_min",
                                              "size_bytes", "rtt_p50", "loss_pct", "dl_p50", "ul_p50",
                                              "dl_sustained_mbps", "upload_state", "saved_at_ms"])
            self.assertEqual(answers["connectivity"], ["gateway", "gateway_reachable", "internet_reachable",
                                                       "captive_portal"])
            self.assertEqual(answers["consent"], ["auto_upload", "unanswered"])

            host.eval(KEYS + """
                window.__order = {events: [], ended: [], progress: []};
                await window.__AIRGAUGE__.listen('capture-event', e => window.__order.events.push(
                    [keysOf(e.payload), keysOf(e.payload.alpha)]));
                await window.__AIRGAUGE__.listen('capture-ended', e => window.__order.ended.push(keysOf(e.payload)));
                await window.__AIRGAUGE__.listen('bootstrap-progress',
                    e => window.__order.progress.push(keysOf(e.payload)));
                return true""")
            self.assertEqual(host.invoke("run_bootstrap", timeout=60), {"ok": None})
            self.assertEqual(host.invoke("start_capture", {"config": {"location": "Gate 7"}}), {"ok": None})
            host.wait_until("return window.__order.ended.length > 0", timeout=60)
            got = host.eval("return window.__order")
        self.assertEqual(got["events"][0], [["event", "zeta", "capture_id", "alpha"], ["y", "b"]])
        self.assertEqual(got["ended"], [["error", "stderr"]])
        self.assertTrue(got["progress"])
        for keys in got["progress"]:
            self.assertEqual(keys, ["phase", "message"])

    def test_an_answer_never_overtakes_the_events_emitted_before_it(self):
        # The page holds its thread on the check's first progress event until the check has surely
        # ended; "Ready" then waits for that delivery, and the answer must wait behind it.
        with Host(env=self.env, timeout=60) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=60)
            got = host.eval("""
                const seen = [];
                await window.__AIRGAUGE__.listen('bootstrap-progress', (e) => {
                    seen.push(e.payload.message);
                    if (seen.length === 1) { const until = Date.now() + %d; while (Date.now() < until) {} }
                });
                await window.__AIRGAUGE__.invoke('run_bootstrap');
                return seen.slice();""" % (patience(1.0) * 1000), timeout=60)
            self.assertEqual(got, ["Verifying bundled runtime...", "Ready"])


class OversizedMessageTest(unittest.TestCase):
    LIMIT = 256 * 1024  # UTF-16 units of one bridge message

    def test_an_oversized_message_is_refused_at_once_and_a_long_name_is_cut(self):
        with Host() as host:
            got = host.eval("""
                const big = 'x'.repeat(10 * 1024 * 1024);
                const h = window.webkit.messageHandlers.airgauge;
                const refusal = async (p) => { try { await p; return 'answered'; } catch (e) { return e; } };
                const viaBridge = await refusal(window.__AIRGAUGE__.invoke('send_note', {text: big}));
                let posted = 'answered';
                try { await h.postMessage(JSON.stringify({kind: 'invoke', cmd: big, args: {}})); }
                catch (e) { posted = e.message; }
                const longName = await refusal(window.__AIRGAUGE__.invoke('y'.repeat(100000)));
                const fits = await refusal(window.__AIRGAUGE__.invoke('read_capture',
                    {file: 'z'.repeat(%d - 100)}));
                return {viaBridge, posted, longName, fits};""" % self.LIMIT, timeout=60)
            too_large = "Bridge message too large (more than %d characters)" % self.LIMIT
            self.assertEqual(got["viaBridge"], too_large)
            self.assertEqual(got["posted"], too_large)
            self.assertEqual(got["longName"], "Command %s… not found" % ("y" * 64))
            # Just under the limit the call is decoded and reaches its command.
            self.assertTrue(got["fits"].startswith("File not found: "), got["fits"])
            self.assertEqual(host.invoke("get_app_version"), {"ok": "1.0.21"})
            self.assertEqual(host.errors(), [])


if __name__ == "__main__":
    unittest.main()
