"""Local logs in the real window: a short real capture with the real tool on loopback targets shows
up with its statistics, reopens into the results, and is deleted with its companion file and its
registry entry. The setup screen's last-test row reads the same listing."""
import json
import os
import unittest

from harness import Host, has_default_route, loopback_targets

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")
LOCATION = "E2E History Gate"


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one)")
class HistoryTest(unittest.TestCase):
    def setUp(self):
        loopback_targets(self, "airgauge-e2e-history-")

    def shot(self, host, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            host.snapshot(os.path.join(SHOTS, name))

    def click(self, host, selector):
        host.eval("document.querySelector(%s).click(); return true" % json.dumps(selector))

    def test_capture_listed_reopened_and_deleted(self):
        env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            self.assertTrue(host.eval("return document.getElementById('last-test-row').hidden"))
            host.eval("const i = document.getElementById('input-location'); i.value = %s;"
                      " i.dispatchEvent(new Event('input', {bubbles: true}));"
                      " document.getElementById('start-btn').click(); return true" % json.dumps(LOCATION))
            host.wait_until("return currentScreen === 'running'", timeout=15)
            host.wait_until("return document.getElementById('stat-latency').textContent.trim() !== '---'", timeout=30)
            host.eval("await new Promise(r => setTimeout(r, 3000)); return true", timeout=10)
            self.click(host, "#stop-btn")
            host.wait_until("return !['running', 'finishing'].includes(currentScreen)", timeout=40)

            files = sorted(f for f in os.listdir(self.captures) if f.endswith(".csv") and "_throughput_raw" not in f)
            self.assertEqual(len(files), 1, os.listdir(self.captures))
            name = files[0]
            stem = name[:-len(".csv")]
            self.assertTrue(os.path.exists(os.path.join(self.captures, stem + "_throughput_raw.csv")))
            with open(os.path.join(self.captures, "captures.json"), encoding="utf-8") as f:
                self.assertIn(name, f.read())
            self.assertEqual(host.invoke("get_captures_dir"), {"ok": self.captures})

            # Local logs from the results screen's button.
            host.wait_until("return currentScreen === 'results' || currentScreen === 'celebration'", timeout=30)
            host.eval("showScreen('results'); return true")
            self.click(host, "#results-history-btn")
            host.wait_until("return currentScreen === 'history' &&"
                            " document.querySelectorAll('#history-tbody tr').length === 1", timeout=15)
            row = host.eval("return Array.from(document.querySelectorAll('#history-tbody tr td')).map(td => td.textContent)")
            self.assertEqual(row[2], LOCATION)
            self.assertEqual(row[1], "<1m", "a capture of seconds is under a minute, not 0m")
            self.assertRegex(row[4], r"^\d+ms$", "latency from the real pings")
            self.assertRegex(row[5], r"^\d+\.\d%$", "loss from the real pings")
            self.assertEqual(host.eval("return document.getElementById('history-count').textContent"), "1 capture")
            self.shot(host, "history.png")

            # The setup screen's last-test row reads the same listing.
            self.click(host, "#history-close-btn")
            host.wait_until("return currentScreen === 'setup' && !document.getElementById('last-test-row').hidden",
                            timeout=15)
            self.assertRegex(host.eval("return document.getElementById('last-test-text').textContent"), r" ms$")

            # Reopen it into the results.
            self.click(host, "#last-test-row")
            host.wait_until("return document.querySelectorAll('#history-tbody tr').length === 1", timeout=15)
            self.click(host, "#history-tbody tr")
            self.click(host, "#history-load-btn")
            host.wait_until("return currentScreen === 'results'", timeout=30)
            reopened = host.eval("return {pings: capture.probeData.ping ? capture.probeData.ping.rtts.length : 0,"
                                 " info: capture.captureInfo, done: capture.captureComplete, location: capture.resultsLocation}")
            self.assertGreater(reopened["pings"], 0)
            self.assertRegex(reopened["info"]["capture_id"], r"^ag-[a-z0-9]+$")
            self.assertEqual(reopened["done"]["csv_file"], os.path.join(self.captures, name))
            self.assertGreater(reopened["done"]["samples"], 0)
            self.assertEqual(reopened["location"], LOCATION)
            self.shot(host, "reopened.png")

            # Delete it through the modal.
            self.click(host, "#results-history-btn")
            host.wait_until("return document.querySelectorAll('#history-tbody tr').length === 1", timeout=15)
            host.eval("document.querySelector('#history-tbody tr').dispatchEvent("
                      "new MouseEvent('contextmenu', {bubbles: true, cancelable: true})); return true")
            self.assertFalse(host.eval("return document.getElementById('delete-modal').hidden"))
            self.click(host, "#delete-modal-confirm")
            host.wait_until("return document.querySelectorAll('#history-tbody tr').length === 0 &&"
                            " !document.getElementById('history-empty').hidden", timeout=15)
            self.assertEqual(host.invoke("list_captures"), {"ok": []})

            # The folder opener gets the folder's own address.
            self.assertEqual(host.invoke("open_captures_dir"), {"ok": None})
            self.assertIn("file://" + self.captures, host.opened())
            self.assertEqual(host.errors(), [])

        self.assertFalse(os.path.exists(os.path.join(self.captures, name)))
        self.assertFalse(os.path.exists(os.path.join(self.captures, stem + "_throughput_raw.csv")))
        with open(os.path.join(self.captures, "captures.json"), encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn(name, text)
        self.assertEqual(json.loads(text), [])


if __name__ == "__main__":
    unittest.main()
