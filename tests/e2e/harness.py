"""Drives the real program in a real window through its test control socket.

    with Host() as host:               # temporary HOME, program started, page loaded
        host.invoke("get_app_version")  # through the page's bridge: {"ok": value} or {"err": text}
        host.eval("return document.title")
        host.emit("capture-event", {...})
        host.window()                   # title, width, height
        host.close()                    # the user's close; host.wait() gives the exit code

Needs a display (run under scripts/with_display.py). AIRGAUGE_BINARY_DIR names the build folder.
"""
import contextlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from with_display import end_session_bus, start_session_bus  # noqa: E402,F401  (the benchmarks take them from here)

# Every wait of the harness is a bound on how long the page or program may take, never a measure of
# them: a slow or busy machine stretches them all by this factor (AIRGAUGE_E2E_PATIENCE, default 3).
PATIENCE = float(os.environ.get("AIRGAUGE_E2E_PATIENCE") or 3)


def patience(seconds):
    """A wait's bound in seconds, stretched for slow machines."""
    return seconds * PATIENCE


BUILD_DIR = os.environ.get("AIRGAUGE_BINARY_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
PROGRAM = os.path.join(BUILD_DIR, "airgauge-test-host")


def home_env(home):
    """The environment of a program run with `home` as its home folder, for everything it writes there."""
    env = dict(os.environ, HOME=home)
    env.pop("USERPROFILE", None)
    # Mesa finds its shader cache through the password database rather than HOME, so without these the
    # web view's processes would write into the real home.
    for name, sub in (("XDG_CACHE_HOME", ".cache"), ("XDG_CONFIG_HOME", ".config"),
                      ("XDG_DATA_HOME", ".local/share"), ("XDG_STATE_HOME", ".local/state")):
        env[name] = os.path.join(home, sub)
    # What the program's children leave in the temporary folder (a browser profile, when the program
    # ends during the browser check) goes with the home, and with whatever still runs with it.
    env["TMPDIR"] = os.path.join(home, ".tmp")
    os.makedirs(env["TMPDIR"], exist_ok=True)
    return env


class HostError(Exception):
    pass


class Host:
    def __init__(self, home=None, env=None, wait_for_page=True, timeout=20.0, program=None):
        self.program = program or PROGRAM
        self._own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="airgauge-e2e-home-")
        self.socket_path = os.path.join(tempfile.mkdtemp(prefix="airgauge-ctl-"), "ctl.sock")
        self.extra_env = env or {}
        self.wait_for_page = wait_for_page
        self.timeout = timeout
        self.proc = None
        self.sock = None
        self._buffer = b""
        self._next_id = 0
        self.started_at = None
        self._bus_pid = None

    # -- life -----------------------------------------------------------------------------
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.__exit__()  # the program and its bus end, and its folders go, even when it never came up
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        if self._own_home:
            # A child that outlives the program (an upload run finishing) would write into the home
            # after it was removed.
            end_processes_of(self.home)
            shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.socket_path), ignore_errors=True)

    def start(self):
        env = home_env(self.home)
        env["AIRGAUGE_TEST_CONTROL"] = self.socket_path
        env.update(self.extra_env)
        os.makedirs(env["TMPDIR"], exist_ok=True)
        if "DBUS_SESSION_BUS_ADDRESS" not in self.extra_env:
            self._bus_pid = start_session_bus(env, os.path.dirname(self.socket_path))
        self.started_at = time.monotonic()
        self.stderr_path = os.path.join(os.path.dirname(self.socket_path), "stderr.txt")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([self.program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr)
        deadline = time.monotonic() + patience(self.timeout)
        while True:
            if self.proc.poll() is not None:
                raise HostError("program exited with %s: %s" % (self.proc.returncode, self.stderr_text()))
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.socket_path)
                self.sock = s
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise HostError("no control socket")
                time.sleep(0.01)
        if self.wait_for_page:
            self.wait_until("return document.readyState === 'complete' && !!window.__AIRGAUGE__")

    def stop(self):
        if self.sock:
            self.sock.close()
            self.sock = None
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            # The web view's processes end a moment after the program; one still writing its storage
            # when a test removes the home would make the folders again.
            end_processes_of(self.home, grace=5.0, command=WEB_VIEW_PROCESSES, wait_first=True)
        if getattr(self, "_stderr", None):
            self._stderr.close()
        end_session_bus(self._bus_pid)
        self._bus_pid = None

    def wait(self, timeout=15.0):
        return self.proc.wait(patience(timeout))

    def stderr_text(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    # -- requests -------------------------------------------------------------------------
    def request(self, op, timeout=None, **fields):
        self._next_id += 1
        rid = self._next_id
        msg = dict(fields, op=op, id=rid)
        self.sock.sendall((json.dumps(msg) + "\n").encode())
        deadline = time.monotonic() + patience(timeout or self.timeout)
        while True:
            nl = self._buffer.find(b"\n")
            if nl >= 0:
                line, self._buffer = self._buffer[:nl], self._buffer[nl + 1:]
                reply = json.loads(line)
                if reply.get("id") != rid:
                    continue
                if "error" in reply:
                    raise HostError(reply["error"])
                return reply.get("value")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise HostError("no answer to %s" % op)
            self.sock.settimeout(remaining)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise HostError("control socket closed")
            self._buffer += chunk

    def eval(self, js, timeout=None):
        """Runs an async function body in the page and returns its JSON result."""
        return self.request("eval", js=js, timeout=timeout)

    def invoke(self, command, args=None, timeout=None):
        js = ("try { return {ok: await window.__AIRGAUGE__.invoke(%s, %s)}; } catch (e) { return {err: e}; }"
              % (json.dumps(command), json.dumps(args) if args is not None else "undefined"))
        return self.eval(js, timeout=timeout)

    def emit(self, channel, payload):
        return self.request("emit", channel=channel, payload=payload)

    def window(self):
        return self.request("window")

    def resize(self, width, height):
        return self.request("resize", width=width, height=height)

    def resize_page(self, width, height):
        """Resizes the window and returns once the page has that size and has drawn two frames at it."""
        self.resize(width, height)
        self.wait_until("return window.innerWidth === %d && window.innerHeight === %d" % (width, height), timeout=15)
        self.eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true")

    def listen_to_capture(self):
        """Collects the capture's events in window.__got: events, the count of probe rows, and ended."""
        self.eval("window.__got = {events: [], probes: 0, ended: []};"
                  " await window.__AIRGAUGE__.listen('capture-event', e => window.__got.events.push(e.payload));"
                  " await window.__AIRGAUGE__.listen('probe-batch', e => window.__got.probes +="
                  " (Array.isArray(e.payload) ? e.payload.length : 1));"
                  " await window.__AIRGAUGE__.listen('capture-ended', e => window.__got.ended.push(e.payload));"
                  " return true")

    def close(self):
        return self.request("close")

    def snapshot(self, path):
        return self.request("snapshot", path=path, timeout=30)

    def stats(self):
        return self.request("stats")

    def errors(self):
        return self.eval("return window.__AG_TEST_ERRORS__ || []")

    def wait_until(self, js, timeout=None):
        deadline = time.monotonic() + patience(timeout or self.timeout)
        while True:
            try:
                if self.eval(js):
                    return
            except HostError:
                pass
            if time.monotonic() > deadline:
                raise HostError("timed out waiting for: " + js)
            time.sleep(0.05)

    def opened(self):
        """URLs the program handed to the system's URL opener (recorded, never launched)."""
        return self.request("opened")


# The bus and accessibility services GTK starts when it finds no session (they outlive every GTK
# program by design).
# What a web view's processes' command lines hold.
WEB_VIEW_PROCESSES = "webkit2gtk-4.1/WebKit"
SESSION_SERVICES = {"dbus-launch", "dbus-daemon", "at-spi-bus-launcher", "at-spi2-registryd"}


def _live_processes():
    """(pid, environment entries, command line) of every live process but this one, zombies aside."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if stat[stat.rindex(")") + 2] != "Z":
            yield int(pid), env, cmdline


def _works_in(pid, inside):
    """Whether the process's working folder or one of its open files lies under the path `inside`."""
    try:
        links = [os.readlink("/proc/%d/cwd" % pid)]
        for fd in os.listdir("/proc/%d/fd" % pid):
            with contextlib.suppress(OSError):
                links.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
    except OSError:
        return False
    return any(link.startswith(inside) for link in links)


def processes_of(home, command=None, session=False):
    """Live processes other than this one that run with HOME `home` (a program and its children), or
    only those whose command line holds `command`; the session services are left out unless `session`
    asks for just those. A browser overwrites its environment with its processes' titles, so a
    process that names the home on its command line or keeps files open there counts too."""
    mark = ("HOME=" + home).encode()
    inside = home.rstrip("/") + "/"
    return [pid for pid, env, cmdline in _live_processes()
            if (command is None or command in cmdline)
            and (mark in env or inside in cmdline or _works_in(pid, inside))
            and (os.path.basename(cmdline.split(" ", 1)[0]) in SESSION_SERVICES) == session]


def command_lines_naming(text):
    """The command lines of live processes that hold `text`."""
    return [cmdline for _, _, cmdline in _live_processes() if text in cmdline]


def end_processes_of(home, grace=2.0, command=None, wait_first=False):
    """Ends whatever still runs with HOME `home` (only what `command` names, if given; the session
    services too if not): asked first, killed after `grace` seconds; given `grace` seconds to end by
    itself before that if `wait_first`."""
    def left():
        if command is not None:
            return processes_of(home, command)
        return processes_of(home) + processes_of(home, session=True)
    deadline = time.monotonic() + patience(grace)
    while wait_first and left() and time.monotonic() < deadline:
        time.sleep(0.05)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = left()
        if not pids:
            return
        for pid in pids:
            with contextlib.suppress(OSError):
                os.kill(pid, sig)
        deadline = time.monotonic() + patience(grace)
        while left() and time.monotonic() < deadline:
            time.sleep(0.05)


def remove_tree(folder):
    """Removes a test's folder once nothing runs in it any more: a child that outlived its program (an
    upload run, a browser check) would otherwise make parts of it again while it is being removed."""
    end_processes_of(folder)
    shutil.rmtree(folder, ignore_errors=True)


def has_default_route():
    with open("/proc/net/route") as f:
        return any(line.split()[1] == "00000000" for line in f.readlines()[1:] if line.split())


class _NoContent(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def loopback_targets(test, prefix):
    """Gives a test a temporary folder (test.tmp) with a capture-tool targets file (test.targets_file)
    naming only its own loopback responders, an HTTP server answering 204 and a listening TCP socket,
    and an empty captures folder (test.captures); all are closed and removed with the test."""
    test.tmp = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(remove_tree, test.tmp)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _NoContent)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    tcp = socket.socket()
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(64)
    test.addCleanup(tcp.close)
    http_url = "http://127.0.0.1:%d/generate_204" % server.server_port
    targets = {
        "icmp": {"targets": ["127.0.0.1"], "ping_gateway": False, "timeout_s": 1.0},
        "udp": {"targets": [], "query_name": "example.com", "timeout_s": 1.0},
        "tcp": {"targets": ["127.0.0.1:%d" % tcp.getsockname()[1]], "timeout_s": 1.0},
        "http": {"targets": [http_url], "timeout_s": 2.0},
        "captive_portal": {"url": http_url, "expect_status": 204},
        "dns": {"servers": [], "names": [], "timeout_s": 1.0},
        "throughput": {"probe_type": "cf_speed", "download_url": "", "upload_url": ""},
        "video": {"probe_type": "youtube_segment", "segment_urls": []},
        "traceroute": {"targets": []},
    }
    test.targets_file = os.path.join(test.tmp, "targets.json")
    with open(test.targets_file, "w") as f:
        json.dump(targets, f)
    test.captures = os.path.join(test.tmp, "captures")
    os.makedirs(test.captures)

