#!/usr/bin/env python3
"""Runs a command on an Xvfb display of its own, then ends the server and removes what it made.

    python3 scripts/with_display.py command [args...]

The display number is claimed through the X server's own lock file (/tmp/.X<n>-lock, made with an
atomic link), so two runs at once, a desktop or another xvfb-run never end up on one number; a taken
number is skipped. Xvfb's -displayfd would pick a number without that lock, and in a network
namespace of its own it cannot see the other namespaces' servers at all.

The server never resets (-noreset): by default it resets when its last client disconnects, and a
program that connects during the reset is refused ("cannot open the display"), which is what a test
file that starts the program several times, one after the other, runs into on a busy machine.

The command gets DISPLAY, XAUTHORITY (a random cookie only this run knows) and, unless it has one, a
session bus of its own; the bus and the server end with the command, whatever way it ends, and so do
the processes the command leaves behind (this process adopts them as a subreaper). The exit status is
the command's.
"""
import contextlib
import ctypes
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SCREEN = "1280x1024x24"
# A server that cannot start in this long (a swapping machine) is reported, not waited on for ever.
START_BOUND_S = 60 * max(1.0, float(os.environ.get("AIRGAUGE_E2E_PATIENCE") or 1))
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
# How long what the command left behind has to end on SIGTERM before it is killed.
LEFTOVER_GRACE_S = 5


class DisplayError(Exception):
    pass


def _die_with_parent():
    # The server ends with the process that started it, even when that one is killed outright.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _xvfb_child():
    _die_with_parent()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
    # An X server that inherits SIGUSR1 ignored tells its parent with SIGUSR1 once it accepts clients.
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)


def _write_cookie(path):
    """An authority file whose one entry (any address, any display number) holds a fresh cookie."""
    def field(data):
        return len(data).to_bytes(2, "big") + data
    entry = (0xFFFF).to_bytes(2, "big") + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1") + field(os.urandom(16))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(entry)


class Xvfb:
    """An X server on a free display; stop() ends it."""

    def __init__(self, screen=SCREEN):
        self.folder = tempfile.mkdtemp(prefix="airgauge-display-")
        self.authority = os.path.join(self.folder, "Xauthority")
        self.proc = None
        self.number = None
        try:
            _write_cookie(self.authority)
            self._start(screen)
        except BaseException:
            self.stop()
            raise

    @property
    def env(self):
        return {"DISPLAY": ":%d" % self.number, "XAUTHORITY": self.authority}

    def _start(self, screen):
        # Runs that start at once begin at different numbers, so they seldom try the same one.
        first = random.randrange(100, 1000)
        log_path = os.path.join(self.folder, "xvfb.log")
        for number in range(first, first + 200):
            with open(log_path, "wb") as log:
                outcome = self._try(number, screen, log)
            if outcome == "ready":
                return
            with open(log_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            # A number another server holds (its lock file, or its socket in this namespace): the next.
            if any(t in text for t in ("already active", "server lock file", "listening sockets")):
                continue
            raise DisplayError("Xvfb failed to start on :%d: %s" % (number, text.strip() or outcome))
        raise DisplayError("Xvfb found no free display from :%d to :%d" % (first, first + 199))

    def _try(self, number, screen, log):
        self.number = number
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                 "-auth", self.authority],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=_xvfb_child)
            deadline = time.monotonic() + START_BOUND_S
            while time.monotonic() < deadline:
                if signal.sigtimedwait({signal.SIGUSR1}, 0.05) is not None:
                    return "ready"
                if self.proc.poll() is not None:
                    self.proc = None
                    return "exited"
            self._end_server()
            return "no answer within %d s" % START_BOUND_S
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})

    def _end_server(self):
        if self.proc is None:
            return
        self.proc.terminate()  # Xvfb removes its lock file and socket on SIGTERM
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            for path in ("/tmp/.X%d-lock" % self.number, "/tmp/.X11-unix/X%d" % self.number):
                with contextlib.suppress(OSError):  # what SIGTERM would have removed
                    os.unlink(path)
        self.proc = None

    def stop(self):
        self._end_server()
        shutil.rmtree(self.folder, ignore_errors=True)


def start_session_bus(env, folder):
    """Gives a program to be started with `env` a session bus of its own, listening in `folder`; its
    daemon's pid. The bus's socket is in that folder, so it goes with the folder even when the daemon
    is killed."""
    out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                          "--address=unix:dir=" + folder],
                         env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10,
                         check=True).stdout.split()
    env["DBUS_SESSION_BUS_ADDRESS"] = out[0]
    return int(out[1])


def end_session_bus(pid):
    """Ends a bus from start_session_bus; the accessibility bus's launcher and registry are its clients
    and end with it."""
    if pid:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)  # a bus daemon does not end on SIGTERM


def _processes():
    """(pid, state, parent pid) of every process, read from /proc."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read(4096)
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces and parentheses of its own.
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 1:
            yield int(entry), fields[0].decode(), int(fields[1])


def _descendants(root, spared):
    """The live processes below `root`, leaving out `spared` and everything below it."""
    children = {}
    for pid, state, parent in _processes():
        if state != "Z":
            children.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        for pid in children.get(todo.pop(), []):
            if pid != spared:
                found.append(pid)
                todo.append(pid)
    return found


def _reap_orphans(keep):
    """Collects the exit status of the adopted children that have ended, so none stays a zombie; the
    processes in `keep` are left to whoever waits for them."""
    me = os.getpid()
    for pid, state, parent in list(_processes()):
        if state == "Z" and parent == me and pid not in keep:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, os.WNOHANG)


def end_leftovers(spared=None):
    """Ends the processes the command left behind: asked first, killed when they outstay the grace."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = _descendants(os.getpid(), spared)
        if not pids:
            return
        for pid in pids:
            with contextlib.suppress(OSError):
                os.kill(pid, sig)
        deadline = time.monotonic() + LEFTOVER_GRACE_S
        while time.monotonic() < deadline:
            time.sleep(0.05)
            if not _descendants(os.getpid(), spared):
                return


def run(command, screen=SCREEN):
    """Runs `command` on a display and, unless the environment names one, a session bus of its own;
    its exit status."""
    # Orphans of the command (a web view's helper processes, a daemonised bus) become this process's
    # children instead of init's, so that they can be found and ended with the command.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1)
    server = Xvfb(screen)
    bus = None
    child = None
    forwarded = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

    def forward(signum, _frame):
        if child is not None and child.poll() is None:
            child.send_signal(signum)

    try:
        env = dict(os.environ, **server.env)
        env.pop("WAYLAND_DISPLAY", None)
        if not env.get("DBUS_SESSION_BUS_ADDRESS"):
            bus = start_session_bus(env, server.folder)
        for s in forwarded:
            signal.signal(s, forward)
        child = subprocess.Popen(command, env=env)
        keep = {child.pid, server.proc.pid if server.proc else None}
        while True:
            try:
                return child.wait(1)
            except subprocess.TimeoutExpired:
                _reap_orphans(keep)
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
        end_session_bus(bus)
        spared = server.proc.pid if server.proc else None
        end_leftovers(spared)
        _reap_orphans({spared})
        server.stop()


def main(args):
    if not args:
        print("usage: python3 scripts/with_display.py command [args...]", file=sys.stderr)
        return 2
    try:
        status = run(args)
    except DisplayError as e:
        print("with_display: %s" % e, file=sys.stderr)
        return 1
    except FileNotFoundError as e:
        print("with_display: %s: %s" % (e.filename, e.strerror), file=sys.stderr)
        return 127
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
