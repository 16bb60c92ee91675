"""One capture on screen, through the real window: a live capture with the real tool on loopback targets
auto-stops and then fails; reopening an earlier capture from Local logs shows neither its stop reason
nor its error; a second live start shows nothing of the first until its own figures arrive."""
import json
import os
import time
import unittest

from harness import Host, has_default_route, loopback_targets
from rich_capture import write_capture

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")
SIZES = [(760, 820), (600, 500)]
EARLIER = "wifi_capture_20261215T100000Z.csv"
STOP_REASON = "Auto-stopped — no connectivity for over an hour"
CRASH = "capture tool crashed"

# The running screen's tiles, badges and lines, read in one turn of the page.
RUNNING_SCREEN = """
return {
  status: document.getElementById('status-text').textContent,
  values: [...document.querySelectorAll('#screen-running .stat-value')]
    .map(el => [el.id, el.textContent, el.style.color]),
  hiddenCards: ['card-netflix', 'card-youtube', 'card-shorts', 'card-dl-observed', 'card-ul-observed']
    .filter(id => document.getElementById(id).hidden),
  badges: ['ago-dl', 'ago-ul', 'ago-dns'].map(id => document.getElementById(id).textContent),
  activity: document.querySelector('#activity-line .activity-text').textContent,
  warnings: document.getElementById('warnings').textContent,
  notes: document.getElementById('note-chips-log').textContent,
  litChips: document.querySelectorAll('#note-chips .note-chip-lit').length,
  linkHidden: document.getElementById('link-state').hidden,
  honeycombLabel: document.getElementById('honeycomb-label').textContent,
};
"""



@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one)")
class CaptureOnScreenTest(unittest.TestCase):
    def setUp(self):
        loopback_targets(self, "airgauge-e2e-on-screen-")
        write_capture(self.captures, EARLIER, time.time() - 2 * 86400, 120, 1, "Earlier Gate")

    def shots(self, host, name):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        for width, height in SIZES:
            host.resize_page(width, height)
            host.snapshot(os.path.join(SHOTS, "%s-%dx%d.png" % (name, width, height)))

    def start_live(self, host, location):
        """Clicks Start and reads the running screen as the start leaves it, before any event of the new
        capture can reach the page: in a microtask of the task that shows the screen."""
        return host.eval(
            "window.__seen = null; const show = showScreen;"
            " showScreen = (name) => {"
            "   show(name);"
            "   if (name === 'running') queueMicrotask(() => { window.__seen = (() => {%s})(); });"
            " };"
            " try {"
            "   const i = document.getElementById('input-location'); i.value = %s;"
            "   i.dispatchEvent(new Event('input', {bubbles: true}));"
            "   document.getElementById('start-btn').click();"
            "   for (let n = 0; n < 4000 && window.__seen === null; n++) await new Promise(r => setTimeout(r, 5));"
            " } finally { showScreen = show; }"
            " return window.__seen" % (RUNNING_SCREEN, json.dumps(location)), timeout=40)

    def stop_live(self, host):
        host.eval("window.__ended = false;"
                  " await window.__AIRGAUGE__.listen('capture-ended', () => { window.__ended = true; }); return true")
        self.assertEqual(host.invoke("stop_capture"), {"ok": None})
        host.wait_until("return window.__ended", timeout=40)

    def assert_running_screen_empty(self, seen, context):
        self.assertEqual(seen["status"], "Starting capture...", context)
        self.assertGreaterEqual(len(seen["values"]), 11, context)
        for element, text, color in seen["values"]:
            self.assertEqual((element, text, color), (element, "---", ""), context)
        self.assertEqual(len(seen["hiddenCards"]), 5, (context, seen["hiddenCards"]))
        self.assertEqual(seen["badges"], ["", "", ""], context)
        self.assertEqual(seen["activity"], "", context)
        self.assertEqual(seen["warnings"], "", context)
        self.assertEqual(seen["notes"], "", context)
        self.assertEqual(seen["litChips"], 0, context)
        self.assertTrue(seen["linkHidden"], context)
        self.assertEqual(seen["honeycombLabel"], "", context)

    def test_live_capture_with_auto_stop_and_error_then_a_reopen_then_a_second_start(self):
        env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)

            # A live capture fills the running screen, then the tool gives up and fails.
            self.assert_running_screen_empty(self.start_live(host, "Live Gate"), "first start")
            host.wait_until("return document.getElementById('stat-latency').textContent.trim() !== '---'"
                            " && document.querySelector('#activity-line .activity-text').textContent !== ''", timeout=30)
            # A place and a note, tapped as a user would.
            host.eval("document.querySelector('#note-chips-venue button').click();"
                      " document.querySelector('#note-chips-buttons button').click(); return true")
            host.wait_until("return document.querySelectorAll('#note-chips .note-chip-lit').length > 0"
                            " && document.getElementById('note-chips-log').textContent !== ''", timeout=15)
            host.emit("capture-event", {"event": "error", "fatal": False, "message": "probe hiccup"})
            host.wait_until("return document.getElementById('warnings').textContent.includes('probe hiccup')", timeout=10)
            self.shots(host, "on-screen-first-running")
            host.emit("capture-event", {"event": "capture_auto_stop", "reason": "no_connectivity", "elapsed_sec": 3700})
            host.emit("capture-event", {"event": "error", "fatal": True, "message": CRASH})
            host.wait_until("return currentScreen === 'results'", timeout=15)
            shown = host.eval("return {stop: document.getElementById('results-stop-reason').textContent,"
                              " error: document.getElementById('results-error').textContent,"
                              " errorHidden: document.getElementById('results-error').hidden}")
            self.assertEqual(shown, {"stop": STOP_REASON, "error": CRASH, "errorHidden": False})
            self.shots(host, "on-screen-live-results")
            self.stop_live(host)

            # The earlier capture from Local logs: its own results, nothing of the live one.
            host.eval("document.getElementById('results-history-btn').click(); return true")
            host.wait_until("return currentScreen === 'history'"
                            " && !!document.querySelector('#history-tbody tr[data-file=%s]')" % json.dumps(EARLIER),
                            timeout=15)
            host.eval("document.querySelector('#history-tbody tr[data-file=%s]').click(); return true" % json.dumps(EARLIER))
            # A long read has no other sign: the button says so at once and takes no second click.
            pressed = host.eval("const b = document.getElementById('history-load-btn'); b.click();"
                                " const seen = {disabled: b.disabled, text: b.textContent}; b.click(); return seen")
            self.assertEqual(pressed, {"disabled": True, "text": "Loading results…"})
            host.wait_until("return currentScreen === 'results'", timeout=30)
            reopened = host.eval(
                "return {stopHidden: document.getElementById('results-stop-reason').hidden,"
                " errorHidden: document.getElementById('results-error').hidden,"
                " error: document.getElementById('results-error').textContent,"
                " title: document.getElementById('screen-results').innerText.includes('Earlier Gate'),"
                " upload: document.getElementById('upload-status').textContent,"
                " loadButton: document.getElementById('history-load-btn').textContent}")
            self.assertEqual(reopened["stopHidden"], True, reopened)
            self.assertEqual(reopened["errorHidden"], True, reopened)
            self.assertEqual(reopened["error"], "", reopened)
            self.assertTrue(reopened["title"], reopened)
            self.assertNotRegex(reopened["upload"], r"tests? uploaded")
            self.assertEqual(reopened["loadButton"], "Load Results")
            self.shots(host, "on-screen-reopened")

            # A second live start: nothing of the first until the new capture's own events.
            host.eval("showScreen('setup'); return true")
            host.resize_page(*SIZES[0])
            self.assert_running_screen_empty(self.start_live(host, "Second Gate"), "second start")
            self.shots(host, "on-screen-second-start")
            host.wait_until("return document.getElementById('stat-latency').textContent.trim() !== '---'", timeout=30)
            self.stop_live(host)
            self.assertEqual(host.errors(), [])


if __name__ == "__main__":
    unittest.main()
