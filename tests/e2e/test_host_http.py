"""The host's HTTP requests in the real program against servers on loopback: the network label through
a tunnelling proxy and across a redirect, uploads the server accepted before their body arrived, and
which certificate authorities each request trusts."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import Host, has_default_route, remove_tree
from test_quit import wait_for
from test_upload import Server
from update_server import make_certificate

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROXY = os.path.join(SOURCE_DIR, "tests", "http_fixture", "connect_proxy.py")
SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")
LABEL = "Skyport Lounge · AS64500 Example Net"
NO_PROXY_ENV = {"no_proxy": "", "NO_PROXY": ""}


def whoami(prefix="/whoami"):
    return {"method": "GET", "prefix": prefix, "statuses": [200], "headers": {"Content-Type": "application/json"},
            "body": json.dumps({"ip": "127.0.0.1", "net_label": LABEL})}


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Proxy:
    """tests/http_fixture/connect_proxy.py: tunnels each CONNECT, or refuses it with `status`."""

    def __init__(self, status=200):
        self.dir = tempfile.mkdtemp(prefix="airgauge-e2e-proxy-")
        self.records_path = os.path.join(self.dir, "connects.txt")
        self.proc = subprocess.Popen([sys.executable, PROXY, self.records_path, str(status)],
                                     stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%d" % int(self.proc.stdout.readline().split()[1])

    def connects(self):
        return read(self.records_path).split()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class HttpCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="airgauge-e2e-http-")
        self.addCleanup(remove_tree, self.tmp)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, ".airgauge"), mode=0o700)

    def authority(self, name):
        """A certificate for 127.0.0.1 made for this test, and its key."""
        folder = os.path.join(self.tmp, name)
        os.makedirs(folder)
        return make_certificate(folder)

    def server(self, rules, tls=None):
        server = Server(rules, tls=tls)
        self.addCleanup(server.close)
        return server

    def proxy(self, status=200):
        proxy = Proxy(status)
        self.addCleanup(proxy.close)
        return proxy

    def log(self):
        return read(os.path.join(self.home, ".airgauge", "logs", "windows-app.log"))

    def point_uploads_at(self, server):
        with open(os.path.join(self.home, ".airgauge", "r2.json"), "w") as f:
            json.dump({"upload_url": server.url + "/", "upload_token": "e2e-token", "uploader_id": "e" * 32}, f)

    def pending_crash_report(self, name):
        folder = os.path.join(self.home, ".airgauge", "pending_diagnostics")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "w") as f:
            json.dump({"kind": "abnormal_exit"}, f)

    def uploaded_crashes(self):
        return read(os.path.join(self.home, ".airgauge", "uploaded_crashes.json"))

    def label_shown(self, host):
        host.wait_until("return currentScreen === 'setup'", timeout=30)
        host.wait_until("return !document.getElementById('setup-net-label').hidden", timeout=20)
        return host.eval("return document.getElementById('setup-net-label').textContent")

    def send_beacon(self, host):
        self.assertEqual(host.invoke("set_upload_consent", {"enabled": True}), {"ok": {"upload_in_flight": False}})
        args = {"captureId": "ag-http1", "reason": "user_quit", "sweepState": "idle"}
        self.assertEqual(host.invoke("write_deferred_beacon", args, timeout=30), {"ok": None})


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one)")
class LabelTest(HttpCase):
    def test_the_label_comes_through_a_tunnelling_proxy_and_a_refusing_one_is_named(self):
        cert, key = self.authority("ca")
        server = self.server([whoami()], tls=(cert, key))
        for status in (200, 403):
            with self.subTest(proxy=status):
                proxy = self.proxy(status)
                env = dict(NO_PROXY_ENV, AIRGAUGE_TEST_CA_FILE=cert, AIRGAUGE_TEST_NETLABEL_URL=server.url + "/whoami",
                           https_proxy=proxy.url, HTTPS_PROXY=proxy.url)
                with Host(home=self.home, env=env) as host:
                    if status == 200:
                        self.assertEqual(self.label_shown(host), LABEL)
                        if SHOTS:
                            os.makedirs(SHOTS, exist_ok=True)
                            host.snapshot(os.path.join(SHOTS, "setup-label-through-proxy.png"))
                    else:
                        expected = ("INFO  [NetLabel] setup read failed: whoami: the proxy refused the tunnel: "
                                    "HTTP 403 Forbidden")
                        self.assertTrue(wait_for(lambda: expected in self.log(), 20), self.log())
                        self.assertTrue(host.eval("return document.getElementById('setup-net-label').hidden"))
                    self.assertEqual(host.errors(), [])
                self.assertIn(server.url[len("https://"):], proxy.connects())

    def test_the_label_follows_a_redirect_and_judges_where_it_lands(self):
        server = self.server([{"method": "GET", "prefix": "/whoami", "statuses": [302],
                               "headers": {"Location": "/where-am-i"}}, whoami("/where-am-i")])
        env = {"AIRGAUGE_TEST_NETLABEL_URL": server.url + "/whoami", "no_proxy": "127.0.0.1"}
        with Host(home=self.home, env=env) as host:
            self.assertEqual(self.label_shown(host), LABEL)
            self.assertEqual(host.errors(), [])
        self.assertEqual([r["path"] for r in server.records()][:2], ["/whoami", "/where-am-i"])


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one)")
class UploadAnswerTest(HttpCase):
    def test_a_crash_report_and_a_beacon_answered_before_their_slow_body_count_as_sent(self):
        # 200 with a body announced and never sent: the answer is the status.
        server = self.server([{"method": "PUT", "prefix": "/upload/", "statuses": [200],
                               "headers": {"Content-Length": "100"}, "body": "ok"}])
        self.point_uploads_at(server)
        self.pending_crash_report("stalled.json")
        with Host(home=self.home) as host:
            self.assertTrue(wait_for(lambda: "stalled.json" in self.uploaded_crashes(), 20), self.log())
            self.send_beacon(host)
            self.assertIn("INFO  [UploadBeacon] upload_deferred beacon sent: ag-http1 (idle)", self.log())
        log = self.log()
        self.assertIn("INFO  [CrashUpload] Uploaded 1 crash report(s)", log)
        self.assertNotIn("Upload stalled.json failed", log)
        self.assertEqual(self.uploaded_crashes(), '["stalled.json"]')


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one)")
class TrustTest(HttpCase):
    def test_a_root_only_in_the_system_store_serves_the_label_and_never_the_uploads(self):
        cert, key = self.authority("local-root")
        server = self.server([whoami()], tls=(cert, key))
        self.point_uploads_at(server)
        self.pending_crash_report("local.json")
        env = dict(NO_PROXY_ENV, AIRGAUGE_TEST_SYSTEM_CA_FILE=cert, AIRGAUGE_TEST_NETLABEL_URL=server.url + "/whoami")
        with Host(home=self.home, env=env) as host:
            self.assertEqual(self.label_shown(host), LABEL)
            self.assertTrue(wait_for(lambda: "WARN  [CrashUpload] Upload local.json failed: " in self.log(), 20))
            self.send_beacon(host)
        log = self.log()
        for line in ("WARN  [CrashUpload] Upload local.json failed: ",
                     "WARN  [UploadBeacon] upload_deferred beacon failed: ag-http1: "):
            self.assertIn(line, log)
            self.assertIn("certificate", log[log.index(line):].split("\n", 1)[0])
        self.assertEqual([r["method"] for r in server.records()], ["GET"])
        self.assertEqual(self.uploaded_crashes(), "")


if __name__ == "__main__":
    unittest.main()
