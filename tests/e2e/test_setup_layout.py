"""The setup screen at the window's own size with the machine's default fonts."""
import time
import unittest

from harness import Host


class SetupLayoutTest(unittest.TestCase):
    def test_the_six_duration_pills_fit_in_one_row(self):
        with Host() as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            self.assertEqual(host.window()["width"], 760)
            tops = host.eval("return [...document.querySelectorAll('#duration-pills .pill')].map(p => p.offsetTop)")
            self.assertEqual(len(tops), 6)
            self.assertEqual(len(set(tops)), 1, tops)
            fits = host.eval("const row = document.getElementById('duration-pills');"
                             " return [...row.querySelectorAll('.pill')].every(p => p.scrollWidth <= p.clientWidth)"
                             " && row.scrollWidth <= row.clientWidth")
            self.assertTrue(fits, "no label is cut off")

    def test_the_charting_library_loads_with_the_first_results_chart_only(self):
        with Host() as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            loaded = "return typeof Plotly !== 'undefined'"
            self.assertFalse(host.eval(loaded))
            host.eval("showScreen('running'); return true")
            host.wait_until("return !!document.querySelector('#chart svg.live-plot')", timeout=20)
            time.sleep(0.5)
            self.assertFalse(host.eval(loaded), "the live chart draws without the library")
            host.eval("plotDraw('newPlot', 'results-latency', [{y: [1, 2]}], {}); return true")
            host.wait_until(loaded + " && !!document.querySelector('#results-latency .main-svg')", timeout=20)
            self.assertEqual(host.errors(), [])


if __name__ == "__main__":
    unittest.main()
