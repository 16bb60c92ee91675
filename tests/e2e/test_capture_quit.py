"""A capture run by the real program leaves no capture tool behind, however the program ends."""
import json
import os
import shutil
import signal
import tempfile
import time
import unittest

from harness import Host, HostError

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE_TOOL = os.path.join(SOURCE_DIR, "tests", "fake_tool")


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class CaptureQuitTest(unittest.TestCase):
    def setUp(self):
        self.tool_dir = tempfile.mkdtemp(prefix="airgauge-e2e-tool-")
        os.makedirs(os.path.join(self.tool_dir, "captures"))
        script = {"steps": [{"out": json.dumps({"event": "info", "capture_id": "e2e"})},
                            {"grandchild": True},
                            {"hang": True}]}
        with open(os.path.join(self.tool_dir, "script.json"), "w") as f:
            json.dump(script, f)
        self.env = {
            "AIRGAUGE_PYTHON": shutil.which("python3", path="/usr/bin") or "python3",
            "AIRGAUGE_SITE_PACKAGES": FAKE_TOOL,
            "AIRGAUGE_CAPTURES_DIR": os.path.join(self.tool_dir, "captures"),
            "FAKE_TOOL_DIR": self.tool_dir,
            "PYTHONDONTWRITEBYTECODE": "1",
        }

    def tearDown(self):
        shutil.rmtree(self.tool_dir, ignore_errors=True)

    def start_capture(self, host):
        host.eval("window.__capture_events = []; window.__AIRGAUGE__.listen('capture-event', "
                  "(e) => window.__capture_events.push(e.payload)); "
                  "window.__close_requests = []; window.__AIRGAUGE__.listen('close-requested', "
                  "(e) => window.__close_requests.push(e.payload)); return true")
        self.assertEqual(host.invoke("start_capture", {"config": {"location": "E2E gate"}}), {"ok": None})
        host.wait_until("return window.__capture_events.length > 0")
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.tool_dir, "grandchild_pid"))))
        with open(os.path.join(self.tool_dir, "pid")) as f:
            tool = int(f.read())
        with open(os.path.join(self.tool_dir, "grandchild_pid")) as f:
            grandchild = int(f.read())
        self.assertTrue(alive(tool) and alive(grandchild))
        return tool, grandchild

    def test_confirmed_quit_ends_the_capture_tool(self):
        with Host(env=self.env) as host:
            tool, grandchild = self.start_capture(host)
            host.close()
            host.wait_until("return window.__close_requests.length > 0")
            request = host.eval("return window.__close_requests[0]")
            self.assertTrue(request["capture_running"])
            self.assertTrue(alive(tool), "the close waits for the user's answer")
            try:
                host.invoke("confirm_quit")
            except HostError:
                pass  # the program may be gone before the answer arrives
            self.assertEqual(host.wait(), 0)
        self.assertTrue(wait_for(lambda: not alive(tool)))
        self.assertTrue(wait_for(lambda: not alive(grandchild)))

    def test_sigterm_ends_the_capture_tool(self):
        with Host(env=self.env) as host:
            tool, grandchild = self.start_capture(host)
            host.proc.send_signal(signal.SIGTERM)
            self.assertEqual(host.wait(), 0)
        self.assertTrue(wait_for(lambda: not alive(tool)))
        self.assertTrue(wait_for(lambda: not alive(grandchild)))

    def test_killed_program_leaves_no_capture_tool(self):
        with Host(env=self.env) as host:
            tool, grandchild = self.start_capture(host)
            host.proc.kill()
            host.proc.wait()
        try:
            self.assertTrue(wait_for(lambda: not alive(tool)))
        finally:
            # The tool's own children outlive a program killed outright (only the tool is tied to the
            # program's life then): end the test's one here.
            if alive(grandchild):
                os.kill(grandchild, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
