"""The pieces a traveller's journey needs, shared by the journey test and its benchmark.

`Journey` sets up, in the calling process's own network namespace: an install folder laid out as the
updater expects (<root>/versions/1.0.21, <root>/current) holding a copy of the test program; loopback
responders (a delayed 204 page, a /whoami naming the network, speed-test download and upload
endpoints, a listening TCP socket) named by a capture-tool targets file; the recording upload server;
the local HTTPS update server with a signing key made for this run; and a tbf qdisc on lo that holds
loopback to a known rate. `journey.host()` starts the program from the install folder on the shared
temporary HOME. `close()` undoes all of it.
"""
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

import harness
from harness import Host
from test_upload import Server as UploadServer
from update_server import Server as UpdateServer, standin_package

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")
PROGRAM_NAME = os.path.basename(harness.PROGRAM)
RUNNING_VERSION = "1.0.21"
OFFERED_VERSION = "1.0.22"
PACKAGE = "airgauge-%s-linux-x86_64.tar.gz" % OFFERED_VERSION
NET_LABEL = "Gate 12 Free Wi-Fi"
# What lo is held to, and the extra time the HTTP probe's page takes to answer.
RATE_MBIT = 40
HTTP_DELAY_S = 0.04


def wait_for(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + harness.patience(timeout)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


class _Responders(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, status, body=b"", content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/generate_204":
            time.sleep(HTTP_DELAY_S)
            self._answer(204)
        elif url.path == "/whoami":
            body = json.dumps({"ip": "127.0.0.1", "net_label": NET_LABEL}).encode()
            self._answer(200, body, "application/json")
        elif url.path == "/__down":
            size = int(urllib.parse.parse_qs(url.query).get("bytes", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            block = os.urandom(65536)
            try:
                while size > 0:
                    n = min(size, len(block))
                    self.wfile.write(block[:n])
                    size -= n
            except OSError:
                pass
        else:
            self._answer(404)

    def do_POST(self):
        left = int(self.headers.get("Content-Length") or 0)
        try:
            while left > 0:
                chunk = self.rfile.read(min(left, 65536))
                if not chunk:
                    break
                left -= len(chunk)
        except OSError:
            return
        self._answer(200)


def _run(*cmd):
    subprocess.run(list(cmd), check=True, capture_output=True)


class Journey:
    def __init__(self):
        self._undo = []
        self.tmp = tempfile.mkdtemp(prefix="airgauge-e2e-journey-")
        self._undo.append(lambda: harness.remove_tree(self.tmp))
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, ".airgauge"), mode=0o700)
        self.captures = os.path.join(self.tmp, "captures")
        os.makedirs(self.captures)
        try:
            self._responders()
            self._upload_server()
            self._update_server()
            self._install()
            self._shape()
        except BaseException:
            self.close()
            raise

    def close(self):
        for pid in self.processes(session=True):
            try:
                os.kill(pid, 15)
            except OSError:
                pass
        while self._undo:
            try:
                self._undo.pop()()
            except Exception:
                pass

    # -- set-up -----------------------------------------------------------------------------
    def _responders(self):
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Responders)
        httpd.daemon_threads = True
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        self._undo.append(httpd.server_close)
        self._undo.append(httpd.shutdown)
        base = "http://127.0.0.1:%d" % httpd.server_port
        self.net_label_url = base + "/whoami"
        tcp = socket.socket()
        tcp.bind(("127.0.0.1", 0))
        tcp.listen(64)
        self._undo.append(tcp.close)
        self.targets = {
            "icmp": {"targets": ["127.0.0.1"], "ping_gateway": False, "timeout_s": 1.0},
            "udp": {"targets": [], "query_name": "example.com", "timeout_s": 1.0},
            "tcp": {"targets": ["127.0.0.1:%d" % tcp.getsockname()[1]], "timeout_s": 1.0},
            "http": {"targets": [base + "/generate_204"], "timeout_s": 2.0},
            "captive_portal": {"url": base + "/generate_204", "expect_status": 204},
            "dns": {"servers": [], "names": [], "timeout_s": 1.0},
            "throughput": {"probe_type": "cf_speed", "download_url": base + "/__down?bytes={bytes}",
                           "upload_url": base + "/__up", "calibration_bytes": 500000, "min_bytes": 500000,
                           "max_download_bytes": 20000000, "max_upload_bytes": 10000000,
                           "test_seconds": 2, "max_seconds": 3, "timeout_s": 4},
            "video": {"probe_type": "youtube_segment", "segment_urls": []},
            "traceroute": {"targets": []},
            # Speed tests only when asked for: an automatic round would overlap the forced outage.
            "profiles": {"normal": {"speed_first_s": 3600, "traceroute_first_s": 3600}},
        }
        self.targets_file = os.path.join(self.tmp, "targets.json")
        self.probe_nothing(False)

    def probe_nothing(self, nothing):
        """Captures started while this is on probe no target at all: they gather no samples."""
        targets = dict(self.targets)
        if nothing:
            for name in ("icmp", "tcp", "http"):
                targets[name] = dict(targets[name], targets=[])
            targets["captive_portal"] = {"url": "", "expect_status": 204}
        with open(self.targets_file, "w") as f:
            json.dump(targets, f)

    def _upload_server(self):
        self.upload = UploadServer()
        self._undo.append(self.upload.close)
        with open(os.path.join(self.home, ".airgauge", "r2.json"), "w") as f:
            json.dump({"upload_url": self.upload.url + "/", "upload_token": "journey-token",
                       "uploader_id": "a" * 32}, f)

    def slow_uploads(self, delay_s):
        with open(self.upload.plan, "w") as f:
            json.dump({"rules": [{"method": "PUT", "prefix": "/upload/c/", "statuses": [200], "delay_s": delay_s}]}, f)

    def _update_server(self):
        self.updates = UpdateServer(os.path.join(self.tmp, "update-server")).__enter__()
        self._undo.append(lambda: self.updates.__exit__(None, None, None))
        keys = os.path.join(self.tmp, "keys")
        os.makedirs(keys)
        self.secret = os.path.join(keys, "release.key")
        public = os.path.join(keys, "release.pub")
        _run("minisign", "-G", "-W", "-p", public, "-s", self.secret)
        with open(public) as f:
            self.pubkey = f.read().splitlines()[1]

    def _install(self):
        self.root = os.path.join(self.tmp, "opt")
        running = os.path.join(self.root, "versions", RUNNING_VERSION, "lib", "airgauge")
        os.makedirs(running)
        shutil.copy2(harness.PROGRAM, running)
        os.symlink("versions/" + RUNNING_VERSION, os.path.join(self.root, "current"))
        self.program = os.path.join(self.root, "current", "lib", "airgauge", PROGRAM_NAME)
        self.standin_marker = os.path.join(self.tmp, "standin-started")

    def _shape(self):
        # lo's MTU is 64 KiB: the bucket must hold a few whole packets.
        _run("tc", "qdisc", "replace", "dev", "lo", "root", "tbf", "rate", "%dmbit" % RATE_MBIT,
             "burst", "256kb", "latency", "200ms")
        self._undo.append(lambda: _run("tc", "qdisc", "del", "dev", "lo", "root"))

    # -- during the journey -------------------------------------------------------------------
    def host(self, **kw):
        env = {
            "AIRGAUGE_TARGETS_FILE": self.targets_file,
            "AIRGAUGE_CAPTURES_DIR": self.captures,
            "AIRGAUGE_UPLOAD_RETRY_DELAY_S": "0.1",
            "AIRGAUGE_TEST_NETLABEL_URL": self.net_label_url,
            "AIRGAUGE_TEST_CA_FILE": self.updates.cert,
            "AIRGAUGE_TEST_UPDATE_ENDPOINT": self.updates.url + "/download/latest.json",
            "AIRGAUGE_TEST_UPDATE_PUBKEY": self.pubkey,
            "AIRGAUGE_TEST_VERSION_MANIFEST_URL": self.updates.url + "/download/windows/version.json",
            "AIRGAUGE_E2E_STANDIN_MARKER": self.standin_marker,
            # A capture tool that crashes says so on its standard error.
            "PYTHONFAULTHANDLER": "1",
        }
        return Host(home=self.home, env=env, program=self.program, timeout=kw.pop("timeout", 30.0), **kw)

    def outage(self, down):
        """Takes loopback away (and gives it back): every probe of the capture tool goes unanswered."""
        _run("ip", "link", "set", "lo", "down" if down else "up")

    def cache_minimum(self, minimum):
        with open(os.path.join(self.home, ".airgauge", "windows-version.json"), "w") as f:
            json.dump({"latest": OFFERED_VERSION, "minimum": minimum,
                       "message": "This version is no longer supported."}, f)

    def publish_update(self):
        """A signed package whose program is a stand-in that only records that it was started."""
        data, signature = standin_package(self.tmp, self.secret, PROGRAM_NAME, PACKAGE, OFFERED_VERSION)
        self.updates.put("/download/" + PACKAGE, data)
        self.updates.put("/download/latest.json", json.dumps({
            "version": OFFERED_VERSION, "notes": "Faster probes", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": self.updates.url + "/download/" + PACKAGE,
                                           "signature": signature}},
        }))

    def log(self):
        try:
            with open(os.path.join(self.home, ".airgauge", "logs", "windows-app.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def processes(self, command=None, session=False):
        """The program's processes and its children's (those with the journey's HOME); see
        harness.processes_of."""
        return harness.processes_of(self.home, command, session)


def _describe(pids):
    out = []
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                out.append("%d %s" % (pid, f.read().replace(b"\0", b" ").decode("utf-8", "replace")[:200]))
        except OSError:
            pass
    return out


Journey.describe = staticmethod(_describe)


def shot(host, name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        host.snapshot(os.path.join(SHOTS, name))


def click(host, selector):
    host.eval("document.querySelector(%s).click(); return true" % json.dumps(selector))
