"""A capture run by the real program leaves no capture tool behind, however the program ends."""
import json
import os
import shutil
import signal
import tempfile
import time
import unittest

import harness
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
    deadline = time.monotonic() + harness.patience(timeout)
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
                            {"tree": True},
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
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.tool_dir, "tree_pids.json"))))
        with open(os.path.join(self.tool_dir, "pid")) as f:
            tool = int(f.read())
        with open(os.path.join(self.tool_dir, "grandchild_pid")) as f:
            grandchild = int(f.read())
        # A child of the tool with a grandchild and a grandchild in a session of its own.
        with open(os.path.join(self.tool_dir, "tree_pids.json")) as f:
            self.tree = list(json.load(f).values())
        self.assertEqual(os.getsid(self.tree[2]), self.tree[2])
        self.assertTrue(alive(tool) and alive(grandchild) and all(alive(p) for p in self.tree))
        return tool, grandchild

    def assert_tree_ends(self):
        try:
            self.assertTrue(wait_for(lambda: not any(alive(p) for p in self.tree), 1.0),
                            [p for p in self.tree if alive(p)])
        finally:
            for p in self.tree:  # a failed test leaves none of them behind
                if alive(p):
                    os.kill(p, signal.SIGKILL)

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
        self.assert_tree_ends()

    def test_sigterm_ends_the_capture_tool(self):
        with Host(env=self.env) as host:
            tool, grandchild = self.start_capture(host)
            host.proc.send_signal(signal.SIGTERM)
            self.assertEqual(host.wait(), 0)
        self.assertTrue(wait_for(lambda: not alive(tool)))
        self.assertTrue(wait_for(lambda: not alive(grandchild)))
        self.assert_tree_ends()

    def test_killed_program_leaves_no_capture_tool(self):
        with Host(env=self.env) as host:
            tool, grandchild = self.start_capture(host)
            host.proc.kill()
            host.proc.wait()
        # The program killed outright: the tool, its children and those in sessions of their own end
        # all the same.
        self.assertTrue(wait_for(lambda: not alive(tool), 1.0))
        self.assertTrue(wait_for(lambda: not alive(grandchild), 1.0))
        self.assert_tree_ends()


if __name__ == "__main__":
    unittest.main()
