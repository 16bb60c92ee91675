"""The display every window test, run.sh and the benchmarks run on (scripts/with_display.py): a number
no other server holds, and nothing left behind however the command ends."""
import os
import random
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.join(HERE, "..", "..", "scripts", "with_display.py")
sys.path.insert(0, os.path.dirname(WRAPPER))
import with_display  # noqa: E402
from harness import command_lines_naming, patience  # noqa: E402


def accepts_clients(number):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("/tmp/.X11-unix/X%d" % number)
        return True
    except OSError:
        return False
    finally:
        s.close()


def processes_naming(text, settle=5.0):
    """The command lines that name `text`, once none is left or `settle` seconds have passed (a killed
    daemon takes a moment to go)."""
    deadline = time.monotonic() + patience(settle)
    while True:
        found = command_lines_naming(text)
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


class DisplayTest(unittest.TestCase):
    def test_a_number_another_server_holds_is_skipped(self):
        # A server in another network namespace: its socket there is invisible from here, only its
        # lock file says that the number is taken.
        other = subprocess.Popen(
            ["unshare", "--net", sys.executable, "-c",
             "import sys; sys.path.insert(0, %r); import with_display, time\n"
             "x = with_display.Xvfb(); print(x.number, flush=True)\n"
             "sys.stdin.read(); x.stop()" % os.path.dirname(WRAPPER)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(other.wait, 30)
        self.addCleanup(other.stdin.close)
        held = int(other.stdout.readline())
        near = with_display.Xvfb()
        self.addCleanup(near.stop)
        for what, number in [("in another namespace", held), ("in this one", near.number)]:
            with self.subTest(what), mock.patch.object(random, "randrange", return_value=number):
                x = with_display.Xvfb()
                self.addCleanup(x.stop)
                self.assertNotIn(x.number, (held, near.number))
                self.assertTrue(accepts_clients(x.number))
                self.assertTrue(accepts_clients(number), "the holder lost its display")

    def test_the_server_the_bus_and_what_the_command_left_end_with_it(self):
        cases = [
            ("the command succeeds", "exit 0", 0),
            ("the command fails", "exit 7", 7),
            ("the command is killed", "kill -TERM $$", 128 + 15),
        ]
        for what, tail, status in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                seen = os.path.join(tmp, "seen")
                # A detached process that keeps writing, as a web view's helper does for a moment after
                # its program has gone (for a minute at most, so that a wrapper that leaves it running
                # fails this test instead of hanging it).
                left = os.path.join(tmp, "left")
                script = ('echo "${DISPLAY#:} $XAUTHORITY $DBUS_SESSION_BUS_ADDRESS" > "$0"; '
                          'setsid sh -c \'for i in $(seq 1200); do touch "$0"; sleep 0.05; done\' "$1" '
                          '</dev/null >/dev/null 2>&1 & ' + tail)
                env = dict(os.environ)
                env.pop("DBUS_SESSION_BUS_ADDRESS", None)
                code = subprocess.call([sys.executable, WRAPPER, "sh", "-c", script, seen, left], env=env, timeout=120)
                self.assertEqual(code, status)
                with open(seen) as f:
                    number, authority, bus = f.read().split()
                folder = os.path.dirname(authority)
                self.assertEqual(processes_naming(left), [])
                self.assertTrue(bus.startswith("unix:path=" + folder + "/"), bus)
                self.assertFalse(os.path.exists(folder))
                self.assertFalse(os.path.exists("/tmp/.X%s-lock" % number))
                self.assertFalse(os.path.exists("/tmp/.X11-unix/X%s" % number))
                self.assertEqual(processes_naming(folder), [])


if __name__ == "__main__":
    unittest.main()
