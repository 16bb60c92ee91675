"""A capture whose tool fails within its first samples leads the real page to the diagnostics screen,
whose rows come from the host's real connectivity check. The test's network namespace has loopback
only: no gateway, no internet, so the verdict is known."""
import json
import os
import shutil
import tempfile
import unittest

from harness import Host
from test_quit import close_and_read_modal, has_default_route

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE_TOOL = os.path.join(SOURCE_DIR, "tests", "fake_tool")
SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")

ROWS_JS = """
return ['diag-check-gateway', 'diag-check-gw-ping', 'diag-check-internet', 'diag-check-portal'].map((id) => {
  const row = document.getElementById(id);
  return row.hidden ? null : row.querySelector('.diag-dot').textContent + ' ' + row.querySelector('.diag-detail').textContent;
});
"""

START_JS = """
const i = document.getElementById('input-location'); i.value = 'E2E Diag Gate';
i.dispatchEvent(new Event('input', {bubbles: true}));
document.getElementById('start-btn').click(); return true
"""


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one): the connectivity "
                 "check must not reach this machine's gateway")
class DiagnosticsTest(unittest.TestCase):
    def setUp(self):
        self.tool_dir = tempfile.mkdtemp(prefix="airgauge-e2e-diag-")
        self.captures = os.path.join(self.tool_dir, "captures")
        os.makedirs(self.captures)
        # A few samples, then the tool dies with a traceback on its standard error.
        script = {"steps": [{"out": json.dumps({"event": "info", "capture_id": "ag-diag1"})},
                            {"probes": 3},
                            {"sleep": 5},
                            {"err": "Traceback (most recent call last):"},
                            {"err": "RuntimeError: probe engine stopped"},
                            {"exit": 1}]}
        with open(os.path.join(self.tool_dir, "script.json"), "w") as f:
            json.dump(script, f)
        # An earlier capture still waiting for upload.
        with open(os.path.join(self.captures, "wifi_capture_20250101T120000Z.csv"), "w") as f:
            f.write("timestamp_utc,type,target,rtt_ms,lost\n")
        self.env = {
            "AIRGAUGE_PYTHON": shutil.which("python3", path="/usr/bin") or "python3",
            "AIRGAUGE_SITE_PACKAGES": FAKE_TOOL,
            "AIRGAUGE_CAPTURES_DIR": self.captures,
            "FAKE_TOOL_DIR": self.tool_dir,
            "PYTHONDONTWRITEBYTECODE": "1",
        }

    def tearDown(self):
        shutil.rmtree(self.tool_dir, ignore_errors=True)

    def run_failing_capture(self, host):
        host.eval(START_JS)
        host.wait_until("return currentScreen === 'diagnostics'", timeout=30)
        host.wait_until("return !document.getElementById('diag-result').hidden", timeout=30)

    def test_an_early_failure_shows_the_check_and_try_again_runs_it_again(self):
        from test_upload import stalled_upload_home
        with Host(home=stalled_upload_home(self), env=self.env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            self.run_failing_capture(host)
            self.assertEqual(host.eval(ROWS_JS), ["❌ not found", "❌ no", "❌ no", None])
            self.assertEqual(host.eval("return document.getElementById('diag-result-title').textContent"),
                             "No network connection detected")
            self.assertEqual(host.eval("return [...document.querySelectorAll('#diag-result-actions button')]"
                                       ".map(b => b.textContent)"), ["Open WiFi Settings", "Try Again"])
            self.assertTrue(host.eval("return !document.getElementById('diag-partial-btn').hidden"),
                            "the failed capture collected samples")
            if SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                host.snapshot(os.path.join(SHOTS, "diagnostics.png"))

            host.eval("[...document.querySelectorAll('#diag-result-actions button')]"
                      ".find(b => b.textContent === 'Try Again').click(); return true")
            host.wait_until("return currentScreen === 'setup'")
            self.assertEqual(host.eval(ROWS_JS), ["○ ", "○ ", "○ ", None])
            # Trying again runs the capture and, when it fails again, the check again.
            self.run_failing_capture(host)
            self.assertEqual(host.eval(ROWS_JS), ["❌ not found", "❌ no", "❌ no", None])
            host.eval("document.getElementById('diag-partial-btn').click(); return true")
            host.wait_until("return currentScreen === 'results'")
            self.assertEqual(host.errors(), [])

            # The earlier capture still waits for upload: the close asks for a moment, then quits.
            shown = close_and_read_modal(host, then_click="quit-modal-confirm")
            self.assertEqual(shown["mode"], "drain")
            self.assertEqual(shown["message"], "May we have a moment to complete uploading results?")
            self.assertEqual(host.wait(), 0)


if __name__ == "__main__":
    unittest.main()
