"""The end of a real short capture in the real window: the celebration, one rating from a face and
"No", then the results screen with its tiles and the latency chart drawn by the charting library.
Targets are servers of the test's own on loopback."""
import os
import unittest

from harness import Host, has_default_route, loopback_targets

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")


def shot(host, name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        host.snapshot(os.path.join(SHOTS, name))


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one): a stop runs the "
                 "connectivity check, which must not reach this machine's gateway")
class ResultsTest(unittest.TestCase):
    def setUp(self):
        loopback_targets(self, "airgauge-e2e-results-")

    def test_capture_ends_in_the_celebration_one_rating_and_the_results(self):
        env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            # The bridge is frozen: a rating is seen in the page's console warnings when the host refuses it,
            # else in the host's log.
            host.eval("window.__warns = []; const warn = console.warn.bind(console);"
                      " console.warn = (...a) => { window.__warns.push(a.map(String).join(' ')); warn(...a); };"
                      " return true")
            host.eval("const i = document.getElementById('input-location'); i.value = 'E2E Gate 7';"
                      " i.dispatchEvent(new Event('input', {bubbles: true}));"
                      " document.getElementById('start-btn').click(); return true")
            host.wait_until("return currentScreen === 'running'", timeout=15)
            host.wait_until("return document.getElementById('stat-latency').textContent.trim() !== '---'", timeout=30)
            host.wait_until("return Object.values(capture.probeData).reduce((n, s) => n + (s.rtts || []).length, 0) >= 8",
                            timeout=30)
            host.eval("document.getElementById('stop-btn').click(); return true")
            host.wait_until("return currentScreen === 'celebration'", timeout=40)
            capture_id = host.eval("return capture.captureInfo && capture.captureInfo.capture_id")
            self.assertTrue(capture_id)

            # The rating cards take the final beat of a capture with an id.
            host.wait_until("return !document.getElementById('celeb-rating').hidden"
                            " && document.getElementById('celeb-rating').style.opacity === '1'", timeout=10)
            rows = host.eval("return Array.from(document.querySelectorAll('#celeb-stats .celeb-stat-label'))"
                             ".map(e => e.textContent)")
            self.assertEqual(rows[:4], ["Download", "Upload", "Latency", "Loss"])
            self.assertNotEqual(host.eval("return document.querySelector('#celeb-stats .celeb-stat-row:nth-child(3)"
                                          " .celeb-stat-value').textContent"), "---")
            shot(host, "celebration-rating.png")
            host.eval("document.querySelector('.celeb-rating-face[data-rating=\"4\"]').click(); return true")
            host.wait_until("return !document.getElementById('celeb-rating-card2').hidden", timeout=5)
            shot(host, "celebration-card2.png")
            # "No", then the thank-you: the closing line, and nothing else whether or not the host took it.
            seen = host.eval(
                "document.getElementById('celeb-rating-no').click();"
                " await new Promise(r => setTimeout(r, 300));"
                " return {screen: currentScreen, text: document.getElementById('screen-celebration').innerText,"
                "   message: document.getElementById('celeb-message').textContent,"
                "   messageOpacity: document.getElementById('celeb-message').style.opacity}")
            self.assertEqual(seen["screen"], "celebration")
            self.assertTrue(seen["message"])
            self.assertEqual(seen["messageOpacity"], "1")
            self.assertNotIn("could not be sent", seen["text"])
            shot(host, "celebration-thanks.png")

            host.wait_until("return currentScreen === 'results'", timeout=5)
            warns = host.eval("return window.__warns")
            self.assertFalse([w for w in warns if "queued" in w], warns)
            refused = [w for w in warns if w.startswith("submit_rating failed")]
            if refused:
                # Until the host delivers ratings the call is refused; only the console says so.
                self.assertEqual(len(refused), 1, warns)
                self.assertTrue(refused[0].startswith("submit_rating failed (rating not sent): "), refused)
            else:
                with open(os.path.join(host.home, ".airgauge", "logs", "windows-app.log"), encoding="utf-8") as f:
                    delivered = [line for line in f if "delivering rating for" in line]
                self.assertEqual(len(delivered), 1, delivered)
                self.assertIn("delivering rating for %s (state=submitted)" % capture_id, delivered[0])

            # The results screen: verdict, five tiles, meta line, and the latency chart drawn.
            host.wait_until("return !!document.querySelector('#results-latency .main-svg')", timeout=15)
            page = host.eval(
                "return {subtitle: document.getElementById('results-subtitle').textContent,"
                " meta: document.getElementById('results-meta').textContent,"
                " quality: document.getElementById('results-quality').textContent,"
                " tiles: Array.from(document.querySelectorAll('#results-stats .stat-card')).map(c =>"
                "   [c.querySelector('.stat-label').textContent, c.querySelector('.stat-value').textContent]),"
                " latencyShown: !document.getElementById('section-latency').hidden,"
                " points: document.querySelectorAll('#results-latency .scatterlayer .point').length,"
                " percentiles: document.getElementById('results-percentiles').textContent}")
            self.assertEqual(page["subtitle"], "E2E Gate 7")
            self.assertTrue(page["meta"].endswith(" samples · " + capture_id), page["meta"])
            self.assertTrue(page["quality"].startswith("Quality: "), page["quality"])
            self.assertEqual([t[0] for t in page["tiles"]], ["Download", "Upload", "RTT (P50)", "Packet Loss", "Signal"])
            self.assertRegex(dict(page["tiles"])["RTT (P50)"], r"^\d+ ms$")
            self.assertTrue(page["latencyShown"])
            self.assertGreater(page["points"], 0)
            self.assertRegex(page["percentiles"], r"^P50: \d+ms \| P95: \d+ms \| P99: \d+ms$")
            shot(host, "results.png")
            self.assertEqual(host.errors(), [])


if __name__ == "__main__":
    unittest.main()
