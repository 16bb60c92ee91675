"""Drives the real program in a real window through its test control socket.

    with Host() as host:               # temporary HOME, program started, page loaded
        host.invoke("get_app_version")  # through the page's bridge: {"ok": value} or {"err": text}
        host.eval("return document.title")
        host.emit("capture-event", {...})
        host.window()                   # title, width, height
        host.close()                    # the user's close; host.wait() gives the exit code

Needs a display (run under xvfb-run). AIRGAUGE_BINARY_DIR names the build folder.
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get("AIRGAUGE_BINARY_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
PROGRAM = os.path.join(BUILD_DIR, "airgauge-test-host")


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

    # -- life -----------------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.socket_path), ignore_errors=True)

    def start(self):
        env = dict(os.environ)
        env.pop("USERPROFILE", None)
        env.update({"HOME": self.home, "AIRGAUGE_TEST_CONTROL": self.socket_path})
        env.update(self.extra_env)
        self.started_at = time.monotonic()
        self.stderr_path = os.path.join(os.path.dirname(self.socket_path), "stderr.txt")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([self.program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._stderr)
        deadline = time.monotonic() + self.timeout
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
        if getattr(self, "_stderr", None):
            self._stderr.close()

    def wait(self, timeout=15.0):
        return self.proc.wait(timeout)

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
        deadline = time.monotonic() + (timeout or self.timeout)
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

    def close(self):
        return self.request("close")

    def snapshot(self, path):
        return self.request("snapshot", path=path, timeout=30)

    def stats(self):
        return self.request("stats")

    def errors(self):
        return self.eval("return window.__AG_TEST_ERRORS__ || []")

    def wait_until(self, js, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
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
