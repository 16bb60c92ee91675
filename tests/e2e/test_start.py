"""The start sequence through the real page: the runtime check begun when the program starts answers the
page's first check, a retry checks afresh, and the import gets the inherited environment with the
three Python variables only."""
import os
import shutil
import stat
import tempfile
import unittest

from harness import Host

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FAKE_TOOL = os.path.join(SOURCE_DIR, "tests", "fake_tool")
PYTHON = shutil.which("python3", path="/usr/bin") or "python3"

# An interpreter that records each import check (its pid and environment) and fails the first one.
WRAPPER = """#!/bin/sh
if [ "$1" = "-c" ] && [ "$2" = "import airgauge" ]; then
  n=$(ls "$CHECKS" | wc -l)
  env -0 > "$CHECKS/$n.env"
  if [ "$n" = 0 ]; then echo "first check broken" >&2; exit 1; fi
fi
exec %s "$@"
"""


def environment(path):
    with open(path, "rb") as f:
        entries = [e.decode() for e in f.read().split(b"\0") if e]
    return dict(e.split("=", 1) for e in entries)


class RuntimeCheckTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="airgauge-e2e-start-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.checks = os.path.join(self.dir, "checks")
        os.makedirs(self.checks)
        self.python = os.path.join(self.dir, "python3")
        with open(self.python, "w") as f:
            f.write(WRAPPER % PYTHON)
        os.chmod(self.python, stat.S_IRWXU)

    def test_first_check_is_answered_from_the_one_begun_at_start_and_a_retry_checks_again(self):
        env = {"AIRGAUGE_PYTHON": self.python, "AIRGAUGE_SITE_PACKAGES": FAKE_TOOL, "CHECKS": self.checks,
               "PYTHONDONTWRITEBYTECODE": "1", "PATH": "/usr/bin:/bin"}
        with Host(env=env, wait_for_page=False, timeout=30) as host:
            host.wait_until("return !document.getElementById('bootstrap-error').hidden", timeout=30)
            self.assertEqual(host.eval("return document.getElementById('bootstrap-error-text').textContent"),
                             "Setup failed: first check broken")
            self.assertEqual(sorted(os.listdir(self.checks)), ["0.env"], "the page's first check started none")
            host.eval("document.getElementById('bootstrap-retry-btn').click(); return true")
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            self.assertEqual(sorted(os.listdir(self.checks)), ["0.env", "1.env"])
            self.assertEqual(host.errors(), [])
            home = host.home
        for name in ("0.env", "1.env"):
            env_seen = environment(os.path.join(self.checks, name))
            self.assertEqual(env_seen.get("PATH"), "/usr/bin:/bin", "no %s/.local/bin in front" % home)
            self.assertNotIn("AG_INSTALL_CHANNEL", env_seen)
            self.assertEqual(env_seen.get("PYTHONPATH"), FAKE_TOOL)
            self.assertEqual(env_seen.get("PYTHONUNBUFFERED"), "1")
            self.assertEqual(env_seen.get("PYTHONUTF8"), "1")


if __name__ == "__main__":
    unittest.main()
