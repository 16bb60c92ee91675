"""A capture whose tool fails within its first samples leads the real page to the diagnostics screen,
whose rows come from the host's real connectivity check. The test's network namespace has loopback
only: no gateway, no internet, so the verdict is known, and its "Open WiFi Settings" starts the
desktop's network settings program (a fake one on PATH here)."""
import json
import os
import shutil
import tempfile
import time
import unittest

import harness
from harness import BUILD_DIR, Host
from test_quit import close_and_read_modal, has_default_route

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE_TOOL = os.path.join(SOURCE_DIR, "tests", "fake_tool")
SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")
SETTINGS_PROGRAMS = ("gnome-control-center", "systemsettings", "systemsettings5", "nm-connection-editor")
NO_SETTINGS_PROGRAM = ("No network settings program is installed (looked for gnome-control-center, systemsettings, "
                       "systemsettings5, nm-connection-editor)")

OPEN_JS = """
try { await window.__AIRGAUGE__.openUrl(%s); return {ok: true}; } catch (e) { return {err: e}; }
"""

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


SIZES = [(760, 820), (600, 500)]

# The results screen's title, its check mark, the error box, the verdict and the meta line.
RESULTS_JS = """
const error = document.getElementById('results-error');
return {title: document.querySelector('#screen-results .results-title').textContent,
        check: !document.querySelector('#screen-results .results-check').hidden,
        error: error.hidden ? null : error.textContent,
        quality: document.getElementById('results-quality').textContent,
        meta: document.getElementById('results-meta').textContent};
"""


def shoot(host, name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        host.snapshot(os.path.join(SHOTS, name))


def zombie_children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            out.append(int(entry))
    return out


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
        # A stand-in for the desktop's network settings: records its parent and arguments, then ends.
        self.settings_bin = os.path.join(self.tool_dir, "bin")
        os.makedirs(self.settings_bin)
        self.settings_record = os.path.join(self.tool_dir, "settings-opened")
        program = os.path.join(self.settings_bin, "gnome-control-center")
        with open(program, "w") as f:
            f.write('#!/bin/sh\necho "$PPID $*" > "%s.tmp" && mv "%s.tmp" "%s"\n'
                    % ((self.settings_record,) * 3))
        os.chmod(program, 0o755)
        self.env = {
            "PATH": self.settings_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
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

            # The settings address goes to the desktop's settings program, never to the URL handler.
            host.eval("[...document.querySelectorAll('#diag-result-actions button')]"
                      ".find(b => b.textContent === 'Open WiFi Settings').click(); return true")
            deadline = time.monotonic() + harness.patience(10)
            while not os.path.exists(self.settings_record) and time.monotonic() < deadline:
                time.sleep(0.05)
            with open(self.settings_record) as f:
                parent, args = f.read().strip().split(" ", 1)
            self.assertEqual(args, "wifi")
            self.assertEqual(int(parent), host.proc.pid, "started by the program itself, not through a shell")
            self.assertEqual(host.opened(), [])
            deadline = time.monotonic() + harness.patience(10)
            while zombie_children(host.proc.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(zombie_children(host.proc.pid), [])
            self.assertEqual(host.eval("return currentScreen"), "diagnostics")

            host.eval("[...document.querySelectorAll('#diag-result-actions button')]"
                      ".find(b => b.textContent === 'Try Again').click(); return true")
            host.wait_until("return currentScreen === 'setup'")
            self.assertEqual(host.eval(ROWS_JS), ["○ ", "○ ", "○ ", None])
            # Trying again runs the capture and, when it fails again, the check again.
            self.run_failing_capture(host)
            self.assertEqual(host.eval(ROWS_JS), ["❌ not found", "❌ no", "❌ no", None])
            host.eval("document.getElementById('diag-partial-btn').click(); return true")
            host.wait_until("return currentScreen === 'results'")
            # The partial results of three samples: a failure's title and its error, and no grade.
            seen = host.eval(RESULTS_JS)
            self.assertEqual(seen["title"], "Test Failed", seen)
            self.assertFalse(seen["check"], seen)
            self.assertTrue(seen["error"], seen)
            self.assertEqual(seen["quality"], "Quality: Not enough data to rate", seen)
            for width, height in SIZES:
                host.resize_page(width, height)
                shoot(host, "results-partial-%dx%d.png" % (width, height))
            host.resize_page(*SIZES[0])
            self.assertEqual(host.errors(), [])

            # The earlier capture still waits for upload: the close asks for a moment, then quits.
            shown = close_and_read_modal(host, then_click="quit-modal-confirm")
            self.assertEqual(shown["mode"], "drain")
            self.assertEqual(shown["message"], "May we have a moment to complete uploading results?")
            self.assertEqual(host.wait(), 0)

    def test_a_fatal_error_after_many_samples_reads_as_a_failure_of_its_real_length(self):
        def status(elapsed):
            return {"out": json.dumps({"event": "status", "elapsed_sec": elapsed, "icmp_rtt_ms": 12.5})}
        script = {"steps": [{"out": json.dumps({"event": "info", "capture_id": "ag-fatal1"})},
                            status(1), {"probes": 60}, {"sleep": 1}, status(14), {"probes": 50}, {"sleep": 1},
                            {"out": json.dumps({"event": "error", "fatal": True,
                                                "message": "Test failed: RuntimeError: probe engine stopped"})},
                            {"err": "RuntimeError: probe engine stopped"},
                            {"exit": 1}]}
        with open(os.path.join(self.tool_dir, "script.json"), "w") as f:
            json.dump(script, f)
        with Host(env=self.env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            host.eval(START_JS)
            host.wait_until("return currentScreen === 'results'", timeout=30)
            host.wait_until("return !document.getElementById('results-error').hidden", timeout=10)
            seen = host.eval(RESULTS_JS)
            self.assertIn("14s · ", seen["meta"])
            self.assertEqual(seen["title"], "Test Failed", seen)
            self.assertFalse(seen["check"], seen)
            self.assertTrue(seen["error"], seen)
            # Once the capture has ended, every probe row it sent is counted.
            host.wait_until("return lastFinishedCaptureId === 'ag-fatal1'", timeout=30)
            seen = host.eval(RESULTS_JS)
            self.assertIn("14s · 110 samples", seen["meta"])
            self.assertEqual(seen["title"], "Test Failed", seen)
            for width, height in SIZES:
                host.resize_page(width, height)
                shoot(host, "results-failed-%dx%d.png" % (width, height))
            self.assertEqual(host.errors(), [])

    def test_without_a_settings_program_the_opener_refuses_and_the_page_stays(self):
        if any(shutil.which(p) for p in SETTINGS_PROGRAMS):
            self.skipTest("a network settings program is installed here")
        env = dict(self.env)
        del env["PATH"]
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            self.assertEqual(host.eval(OPEN_JS % json.dumps("ms-settings:network-wifi")), {"err": NO_SETTINGS_PROGRAM})
            # Only the Wi-Fi page of the settings is known; the scope still refuses the rest.
            self.assertEqual(host.eval(OPEN_JS % json.dumps("ms-settings:network-ethernet")),
                             {"err": "Not allowed to open url ms-settings:network-ethernet"})
            # The button: the refusal is the host's affair, the page shows nothing and stays.
            host.eval("showScreen('diagnostics'); showDiagVerdict('none', null, false);"
                      " [...document.querySelectorAll('#diag-result-actions button')]"
                      ".find(b => b.textContent === 'Open WiFi Settings').click(); return true")
            time.sleep(0.5)
            self.assertEqual(host.eval("return currentScreen"), "diagnostics")
            self.assertEqual(host.errors(), [])
            self.assertEqual(host.opened(), [])
            with open(os.path.join(host.home, ".airgauge", "logs", "windows-app.log"), encoding="utf-8") as f:
                log = f.read()
            self.assertIn("WARN  [App] Wi-Fi settings: " + NO_SETTINGS_PROGRAM, log)

    def test_the_browser_buttons_open_the_site_and_portal_page_of_the_build(self):
        site = build_setting("AIRGAUGE_SITE_URL")
        portal = build_setting("AIRGAUGE_CAPTIVE_PAGE_URL")
        with Host(env=self.env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            for verdict, label, url in [("internet", "Get Latest Version", site + "/download"),
                                        ("captive", "Open Browser", portal),
                                        ("gateway", "Open Browser", portal)]:
                before = len(host.opened())
                host.eval("showScreen('diagnostics'); showDiagVerdict(%s, 'boom', false);"
                          " [...document.querySelectorAll('#diag-result-actions button')]"
                          ".find(b => b.textContent === %s).click(); return true"
                          % (json.dumps(verdict), json.dumps(label)))
                deadline = time.monotonic() + harness.patience(10)
                while len(host.opened()) == before and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(host.opened()[before:], [url], verdict)
            self.assertEqual(host.errors(), [])


def build_setting(name):
    """A setting of the build under test, from its CMake cache."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    raise AssertionError(name + " is not in the build's cache")


if __name__ == "__main__":
    unittest.main()
