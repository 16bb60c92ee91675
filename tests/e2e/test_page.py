"""The real page in the real window: the start sequence and the runtime check, with screenshots."""
import os
import unittest

from harness import Host

# Screenshots of the screens, for a person to look at: AIRGAUGE_SCREENSHOT_DIR=/some/dir.
SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")


def visible(host, element_id):
    return host.eval("const e = document.getElementById(%r); return !!e && !e.closest('[hidden]')" % element_id)


class StartSequenceTest(unittest.TestCase):
    def test_runtime_check_passes_and_setup_is_shown(self):
        with Host() as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            self.assertTrue(visible(host, "screen-setup"))
            self.assertFalse(visible(host, "screen-bootstrapping"))
            self.assertEqual(host.errors(), [])
            if SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                host.snapshot(os.path.join(SHOTS, "setup.png"))

    def test_failed_runtime_check_shows_error_details_and_retry(self):
        env = {"AIRGAUGE_PYTHON": "/nonexistent/python3", "AIRGAUGE_SITE_PACKAGES": "/nonexistent/site-packages"}
        with Host(env=env) as host:
            host.wait_until("return !document.getElementById('bootstrap-error').hidden", timeout=30)
            self.assertEqual(host.eval("return currentScreen"), "bootstrapping")
            self.assertEqual(host.eval("return document.getElementById('bootstrap-error-text').textContent"),
                             "Setup failed: Failed to launch bundled Python: No such file or directory (os error 2)")
            host.eval("document.getElementById('bootstrap-details-btn').click(); return true")
            self.assertTrue(visible(host, "bootstrap-details"))
            # The details say what was tried.
            details = host.eval("return document.getElementById('bootstrap-details-text').textContent")
            self.assertIn("Interpreter: /nonexistent/python3", details)
            self.assertIn("Named by AIRGAUGE_PYTHON", details)
            if SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                host.snapshot(os.path.join(SHOTS, "bootstrap-error.png"))
            host.eval("document.getElementById('bootstrap-retry-btn').click(); return true")
            host.wait_until("return !document.getElementById('bootstrap-error').hidden", timeout=30)
            self.assertEqual(host.eval("return currentScreen"), "bootstrapping")
            self.assertEqual(host.errors(), [])


if __name__ == "__main__":
    unittest.main()
