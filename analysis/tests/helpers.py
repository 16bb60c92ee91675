"""Fixtures of the tests: loopback servers with injected delay and drops, a config writer,
a runner for the capture tool as a child process, and the two CSV readers of its callers."""

import contextlib
import http.server
import json
import os
import queue
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

ANALYSIS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Waits for the tool are bounds on how long it may take, never measures of it: slow or busy machines
# stretch them all (AIRGAUGE_TEST_PATIENCE, default 3).
PATIENCE = float(os.environ.get("AIRGAUGE_TEST_PATIENCE") or 3)


def patience(seconds):
    return seconds * PATIENCE


# --- servers ------------------------------------------------------------------------------

class DnsServer:
    """A UDP resolver on 127.0.0.1 answering every A query with 192.0.2.53.

    `delay_s` delays every answer; `drop` (a callable taking the query's number from 0)
    decides which queries go unanswered; `rcode` sets the response code.
    """

    def __init__(self, delay_s=0.0, drop=None, rcode=0):
        self.delay_s = delay_s
        self.drop = drop or (lambda n: False)
        self.rcode = rcode
        self.count = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.addr = "127.0.0.1:%d" % self.port
        self._stop = False
        self._t = threading.Thread(target=self._loop, daemon=True)
        self._t.start()

    def _loop(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                data, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            n = self.count
            self.count += 1
            if len(data) < 12 or self.drop(n):
                continue
            qid = data[:2]
            question = data[12:]
            answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("192.0.2.53")
            resp = qid + struct.pack("!HHHHH", 0x8180 | self.rcode, 1, 0 if self.rcode else 1, 0, 0) + \
                question + (b"" if self.rcode else answer)
            if self.delay_s:
                threading.Timer(self.delay_s, self._send, (resp, peer)).start()
            else:
                self._send(resp, peer)

    def _send(self, resp, peer):
        with contextlib.suppress(OSError):
            self.sock.sendto(resp, peer)

    def close(self):
        self._stop = True
        self._t.join(1)
        self.sock.close()


class TcpServer:
    """A listener on 127.0.0.1 that accepts and closes; `full=True` never accepts, so once its
    tiny backlog is full new handshakes go unanswered."""

    def __init__(self, full=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0 if full else 64)
        self.port = self.sock.getsockname()[1]
        self.addr = "127.0.0.1:%d" % self.port
        self._stop = False
        self._fillers = []
        if full:
            for _ in range(3):  # occupy the accept queue
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", self.port))
                self._fillers.append(c)
            time.sleep(0.1)
        else:
            threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.close()

    def close(self):
        self._stop = True
        for c in self._fillers:
            c.close()
        self.sock.close()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _rate_sleep(self, nbytes, started):
        rate = self.server.rate_bps
        if rate:
            ahead = nbytes / rate - (time.monotonic() - started)
            if ahead > 0:
                time.sleep(ahead)

    def do_GET(self):
        srv = self.server
        srv.requests.append(self.path)
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        if srv.delay_s:
            time.sleep(srv.delay_s)
        if u.path == "/generate_204":
            if srv.portal:
                self.send_response(302)
                self.send_header("Location", "http://portal.example/login?a=1,b=2")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if u.path in ("/__down", "/segment"):
            n = int(q.get("bytes", [str(srv.segment_bytes)])[0] or srv.segment_bytes)
            if u.path == "/segment":
                n = srv.segment_bytes
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"\0" * 65536
            sent, t0 = 0, time.monotonic()
            try:
                while sent < n:
                    part = chunk[:min(len(chunk), n - sent)]
                    self.wfile.write(part)
                    sent += len(part)
                    self._rate_sleep(sent, t0)
            except OSError:
                pass
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        srv = self.server
        srv.requests.append(self.path)
        n = int(self.headers.get("Content-Length") or 0)
        got, t0 = 0, time.monotonic()
        try:
            while got < n:
                data = self.rfile.read(min(65536, n - got))
                if not data:
                    break
                got += len(data)
                self._rate_sleep(got, t0)
        except OSError:
            return
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


class HttpServer:
    """An HTTP server on 127.0.0.1: /generate_204 (or a portal's redirect), /__down?bytes=N,
    /__up and /segment, optionally delayed per request and limited to `rate_bps` bytes/s."""

    def __init__(self, delay_s=0.0, rate_bps=None, portal=False, segment_bytes=200000):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.delay_s = delay_s
        self.httpd.rate_bps = rate_bps
        self.httpd.portal = portal
        self.httpd.segment_bytes = segment_bytes
        self.httpd.requests = []
        self.port = self.httpd.server_address[1]
        self.base = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def __getattr__(self, name):
        return getattr(self.httpd, name)

    def set(self, **kw):
        for k, v in kw.items():
            setattr(self.httpd, k, v)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# --- configuration ------------------------------------------------------------------------

FAST = {"ping_s": 0.2, "udp_s": 0.2, "tcp_s": 0.3, "http_s": 0.5, "dns_s": 0.5, "observed_s": 0.5,
        "wifi_s": 1, "netcheck_s": 1, "status_s": 1, "calibration_s": 0, "speed_first_s": 0,
        "speed_every_s": 0, "traceroute_first_s": 0, "traceroute_every_s": 0, "reminder_every_s": 0}


def loopback_config(dns=None, tcp=None, http=None, icmp=("127.0.0.1",), speed=False, video=False,
                    traceroute=False, cadence=None, link=None, **sections):
    """A targets file that names only loopback targets, never the gateway."""
    cad = dict(FAST)
    cad.update(cadence or {})
    cfg = {
        "icmp": {"targets": list(icmp), "ping_gateway": False, "timeout_s": 1.0},
        "udp": {"targets": [dns.addr] if dns else [], "query_name": "probe.test", "timeout_s": 0.5},
        "tcp": {"targets": [tcp.addr] if tcp else [], "timeout_s": 0.5},
        "http": {"targets": [http.base + "/generate_204"] if http else [], "timeout_s": 1.0},
        "captive_portal": {"url": http.base + "/generate_204" if http else None, "expect_status": 204},
        "dns": {"servers": [dns.addr] if dns else [], "names": ["a.test", "b.test"], "timeout_s": 0.5},
        "throughput": {}, "video": {}, "traceroute": {"targets": []},
        "link": {"down_after_s": 2, "impaired_loss_pct": 20, "window_s": 5,
                 "auto_stop_no_connectivity_s": 3600},
        "profiles": {"normal": cad, "passive": cad, "intensive": cad},
    }
    if speed and http:
        cfg["throughput"] = {"probe_type": "cf_speed", "download_url": http.base + "/__down?bytes={bytes}",
                             "upload_url": http.base + "/__up", "calibration_bytes": 100000,
                             "min_bytes": 100000, "max_download_bytes": 2000000,
                             "max_upload_bytes": 1000000, "test_seconds": 1, "max_seconds": 2,
                             "timeout_s": 2}
    if video and http:
        cfg["video"] = {"probe_type": "youtube_segment", "segment_urls": [http.base + "/segment"] * 2,
                        "max_seconds": 5, "timeout_s": 2}
    if traceroute:
        cfg["traceroute"] = {"targets": ["127.0.0.1"], "max_hops": 5, "timeout_s": 1}
    if link:
        cfg["link"].update(link)
    cfg.update(sections)
    return cfg


# --- running the tool ---------------------------------------------------------------------

class ToolRun:
    """The capture tool as a child process, its events collected by a reader thread."""

    def __init__(self, args, config, tmp, env=None, prefix=(), python=None):
        self.cfg_path = os.path.join(tmp, "targets-%d.json" % id(self))
        with open(self.cfg_path, "w") as f:
            json.dump(config, f)
        e = {k: v for k, v in os.environ.items() if not k.startswith("AIRGAUGE_")}
        e.update({"PYTHONPATH": ANALYSIS, "PYTHONUNBUFFERED": "1", "PYTHONUTF8": "1",
                  "AG_INSTALL_CHANNEL": "direct", "HOME": tmp, "AIRGAUGE_TARGETS_FILE": self.cfg_path})
        e.update(env or {})
        self.started = time.monotonic()
        self.proc = subprocess.Popen(list(prefix) + [python or sys.executable, "-m", "airgauge.cli"] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=e)
        self.events = []
        self.lines = []
        self._q = queue.Queue()
        self._cv = threading.Condition()
        self.stderr = b""
        self.out_done = threading.Event()
        self.err_done = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        try:
            self._read_lines()
        except (OSError, ValueError):
            pass
        self.out_done.set()
        with self._cv:
            self._cv.notify_all()

    def _read_lines(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8")
            with self._cv:
                self.lines.append(line)
                try:
                    self.events.append((time.monotonic() - self.started, json.loads(line)))
                except ValueError:
                    pass
                self._cv.notify_all()

    def _read_err(self):
        with contextlib.suppress(OSError, ValueError):
            self.stderr = self.proc.stderr.read()
        self.err_done.set()

    def wait_for(self, pred, timeout=10.0):
        """The first event object matching pred, waiting up to timeout seconds (stretched)."""
        if isinstance(pred, str):
            kind = pred
            pred = lambda e: e.get("event") == kind
        end = time.monotonic() + patience(timeout)
        with self._cv:
            while True:
                for _, e in self.events:
                    if isinstance(e, dict) and pred(e):
                        return e
                left = end - time.monotonic()
                if left <= 0 or self.out_done.is_set():
                    return None
                self._cv.wait(left)

    def wait_count(self, kind, n, timeout=10.0):
        """Wait until n events of a kind have arrived; whether they did."""
        end = time.monotonic() + patience(timeout)
        with self._cv:
            while len([1 for _, e in self.events if isinstance(e, dict) and e.get("event") == kind]) < n:
                left = end - time.monotonic()
                if left <= 0 or self.out_done.is_set():
                    return False
                self._cv.wait(left)
        return True

    def of(self, kind):
        with self._cv:
            return [e for _, e in self.events if isinstance(e, dict) and e.get("event") == kind]

    def probes(self, kind=None):
        return [e for e in self.of("probe") if kind is None or e.get("type") == kind]

    def send(self, line):
        self.proc.stdin.write(line.encode("utf-8"))
        self.proc.stdin.flush()

    def close_stdin(self):
        with contextlib.suppress(OSError):
            self.proc.stdin.close()

    def finish(self, timeout=10.0):
        """Wait for the exit; returns the exit code (None when it did not exit in time)."""
        try:
            code = self.proc.wait(patience(timeout))
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        self.out_done.wait(2)
        self.err_done.wait(2)
        return code

    def kill(self):
        with contextlib.suppress(OSError):
            self.proc.kill()
        self.proc.wait(5)
        self.out_done.wait(2)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            with contextlib.suppress(OSError):
                pipe.close()


class ToolTestCase(unittest.TestCase):
    """A temporary HOME and captures folder per test, and a runner bound to it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ag-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.captures = os.path.join(self.tmp, "captures")
        os.makedirs(self.captures)
        self.csv = os.path.join(self.captures, "wifi_capture_20240131T142501Z.csv")

    def server(self, obj):
        self.addCleanup(obj.close)
        return obj

    def run_tool(self, config, extra_args=(), csv=None, **kw):
        args = ["--json", "-o", csv or self.csv] + list(extra_args)
        run = ToolRun(args, config, self.tmp, **kw)
        self.addCleanup(run.kill)
        return run


# --- the two readers of the capture file ----------------------------------------------------

def host_fields(line):
    """The host's reading: split at every comma, quotes not honoured."""
    return line.rstrip("\r").split(",")


def page_fields(line):
    """The page's reading: a quote flips quoting and is dropped; fields are trimmed."""
    fields, cur, quoted = [], [], False
    for ch in line:
        if ch == '"':
            quoted = not quoted
        elif ch == "," and not quoted:
            fields.append("".join(cur).strip())
            cur = []
        else:
            cur.append(ch)
    fields.append("".join(cur).strip())
    return fields


def page_rows(text):
    lines = text.split("\n")
    header = [h.strip() for h in lines[0].split(",")]
    cols = {name: i for i, name in enumerate(header)}
    rows = []
    for line in lines[1:]:
        line = line.strip()
        if not line:
            continue
        f = page_fields(line)
        rows.append({name: (f[i] if i < len(f) else None) for name, i in cols.items()})
    return rows


# --- network namespaces -----------------------------------------------------------------------

def netns_available():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    name = "agprobe%d" % os.getpid()
    ok = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if ok:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return ok
