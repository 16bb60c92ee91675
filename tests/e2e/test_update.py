"""The version gate and the self-update in the real window.

The program runs from an install folder laid out as the updater expects (<root>/versions/1.0.21 with
<root>/current linked to it); the offered 1.0.22 is a package made here whose program is a tiny
stand-in that only records that it was started. A local HTTPS server with a certificate made for this
run serves the update manifest and the package; HTTPS_PROXY points at a dead port.
"""
import gzip
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import Host, HostError
from test_upload import Server as RecordingServer
from update_server import Server, standin_package

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")
PROGRAM_NAME = os.path.basename(harness.PROGRAM)
PACKAGE = "airgauge-1.0.22-linux-x86_64.tar.gz"


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + harness.patience(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def snapshot_tree(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "link " + os.readlink(path)
            elif os.path.isdir(path):
                out[rel] = "folder"
            else:
                out[rel] = os.path.getsize(path)
    return out


def rss_bytes(pid):
    """The process's resident memory, or 0 once it has ended."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class MemoryWatch:
    """Samples a process's resident memory on a thread of its own until closed, and kills the process
    once it has grown by more than `limit` bytes, so that a host without bounds never takes the
    machine's memory."""

    def __init__(self, pid, limit):
        self.pid, self.base = pid, rss_bytes(pid)
        self.limit, self.peak, self.killed = limit, self.base, False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.01):
            self.peak = max(self.peak, rss_bytes(self.pid))
            if self.peak - self.base > self.limit and not self.killed:
                self.killed = True
                os.kill(self.pid, signal.SIGKILL)

    def close(self):
        self.done.set()
        self.thread.join()
        return self.peak - self.base


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="airgauge-e2e-update-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, ".airgauge"))
        self.server = Server(os.path.join(self.tmp, "server")).__enter__()
        keys = os.path.join(self.tmp, "keys")
        os.makedirs(keys)
        self.secret = os.path.join(keys, "release.key")
        public = os.path.join(keys, "release.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", self.secret], check=True, capture_output=True)
        with open(public) as f:
            self.pubkey = f.read().splitlines()[1]
        # The running version, installed as the updater lays versions out.
        self.root = os.path.join(self.tmp, "opt")
        running = os.path.join(self.root, "versions", "1.0.21", "lib", "airgauge")
        os.makedirs(running)
        shutil.copy2(harness.PROGRAM, running)
        os.symlink("versions/1.0.21", os.path.join(self.root, "current"))
        self.marker = os.path.join(self.tmp, "standin-started")

    def tearDown(self):
        self.server.__exit__(None, None, None)
        harness.remove_tree(self.tmp)

    def publish(self, tamper=False, offered="1.0.22", release="1.0.22"):
        """Offers `offered`; the package served is the genuine, signed release `release`."""
        package = "airgauge-%s-linux-x86_64.tar.gz" % release
        data, signature = standin_package(self.tmp, self.secret, PROGRAM_NAME, package, release)
        self.server.put("/download/" + package, data + (b"x" if tamper else b""))
        self.server.put("/download/latest.json", json.dumps({
            "version": offered, "notes": "Faster probes", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": self.server.url + "/download/" + package, "signature": signature}},
        }))

    def host(self):
        env = {
            "AIRGAUGE_TEST_CA_FILE": self.server.cert,
            "AIRGAUGE_TEST_UPDATE_ENDPOINT": self.server.url + "/download/latest.json",
            "AIRGAUGE_TEST_UPDATE_PUBKEY": self.pubkey,
            "AIRGAUGE_TEST_VERSION_MANIFEST_URL": self.server.url + "/download/windows/version.json",
            "AIRGAUGE_E2E_STANDIN_MARKER": self.marker,
            "HTTPS_PROXY": "http://127.0.0.1:9",
            "https_proxy": "http://127.0.0.1:9",
        }
        program = os.path.join(self.root, "current", "lib", "airgauge", PROGRAM_NAME)
        return Host(home=self.home, env=env, program=program)

    def cache_minimum(self, minimum):
        with open(os.path.join(self.home, ".airgauge", "windows-version.json"), "w") as f:
            json.dump({"latest": "1.0.22", "minimum": minimum, "message": "This version is no longer supported."}, f)

    def log(self):
        with open(os.path.join(self.home, ".airgauge", "logs", "windows-app.log"), encoding="utf-8") as f:
            return f.read()

    def test_offline_the_cached_minimum_shows_the_gate_with_the_running_version(self):
        self.cache_minimum("1.0.22")
        # Nothing published: the refresh and the update check both fail, so the cache decides.
        with self.host() as host:
            host.wait_until("return !document.getElementById('update-required').hidden", timeout=60)
            state = host.eval("""
                const $ = (id) => document.getElementById(id);
                return {current: $('update-required-current').textContent,
                        message: $('update-required-message').textContent,
                        install: !$('update-required-install-btn').hidden,
                        banner: !$('important-update-banner').hidden};""")
            self.assertEqual(state, {"current": "1.0.21", "message": "This version is no longer supported.",
                                     "install": False, "banner": True})
            if SHOTS:
                host.snapshot(os.path.join(SHOTS, "update-gate.png"))
            host.eval("document.getElementById('update-required-continue-btn').click(); return true")
            host.wait_until("return document.getElementById('update-required').hidden")
            self.assertEqual(host.eval("return !document.getElementById('important-update-banner').hidden"), True)
        with open(os.path.join(self.home, ".airgauge", "windows-version.json")) as f:
            self.assertEqual(json.load(f)["minimum"], "1.0.22")

    def test_an_offered_update_installs_from_the_gate_and_the_new_version_starts(self):
        self.cache_minimum("1.0.22")
        self.publish()
        with self.host() as host:
            # The markup's button is not hidden before the page has wired it: wait for the offer itself.
            host.wait_until("return pendingUpdate !== null && !document.getElementById('update-required').hidden"
                            " && !document.getElementById('update-required-install-btn').hidden", timeout=60)
            host.eval("document.getElementById('update-required-install-btn').click(); return true")
            try:
                code = host.wait(120)
            except Exception:
                self.fail("the program did not end: log:\n%s\nstderr:\n%s" % (self.log(), host.stderr_text()))
            self.assertEqual(code, 0)
        self.assertTrue(wait_for(lambda: os.path.exists(self.marker), 60), "the new version did not start")
        with open(self.marker) as f:
            self.assertEqual(f.read(), "started %s\n" % os.path.join(self.root, "versions", "1.0.22", "lib", "airgauge",
                                                                    PROGRAM_NAME))
        self.assertEqual(os.readlink(os.path.join(self.root, "current")), "versions/1.0.22")
        self.assertTrue(os.path.isfile(os.path.join(self.root, "versions", "1.0.21", "lib", "airgauge", PROGRAM_NAME)))
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "versions"))), ["1.0.21", "1.0.22"])
        log = self.log()
        cleared = log.find("INFO  [App] Cleared session sentinel for update restart")
        self.assertGreater(cleared, 0, log)
        self.assertGreater(log.find("INFO  [App] Clean shutdown", cleared), cleared, log)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".airgauge", "windows_abnormal_exit")))
        self.assertIn("/download/" + PACKAGE, [r["path"] for r in self.server.requests()])

    def install_from_the_banner_fails(self, version, error, while_running=lambda host: None):
        """Offers `version` in the banner, installs it from there and sees the banner name the error;
        nothing in the install folder changes and the new program never starts."""
        before = snapshot_tree(self.root)
        with self.host() as host:
            host.wait_until("return !document.getElementById('update-banner').hidden", timeout=60)
            self.assertEqual(host.eval("return document.getElementById('update-version').textContent"), "v" + version)
            # An offer found while the results are shown is announced there too, its version named once.
            banner = host.eval("showScreen('results'); await checkForUpdates();"
                               " const b = document.getElementById('results-update-banner');"
                               " return b.hidden ? null : b.querySelector('span').textContent")
            self.assertEqual(banner, "Nice work! Version %s is ready — restart to update" % version)
            host.eval("showScreen('setup'); return true")
            host.eval("document.getElementById('update-install-btn').click(); return true")
            host.wait_until("return document.querySelector('#update-banner .update-text').textContent"
                            ".startsWith('Update failed')", timeout=120)
            text = host.eval("return document.querySelector('#update-banner .update-text').textContent")
            self.assertEqual(text, "Update failed: " + error)
            if SHOTS:
                host.snapshot(os.path.join(SHOTS, "update-failed-%s.png" % version))
            while_running(host)
            self.assertIsNone(host.proc.poll())
        self.assertEqual(snapshot_tree(self.root), before)
        self.assertFalse(os.path.exists(self.marker))
        self.assertIn("WARN  [Update] update install failed: " + error, self.log())

    def test_a_tampered_package_changes_nothing_and_the_banner_says_why(self):
        self.publish(tamper=True)
        self.install_from_the_banner_fails(
            "1.0.22", "Signature verification failed: the package's signature does not verify")

    def test_an_old_release_served_as_a_newer_version_is_refused_and_reported(self):
        reports = RecordingServer()
        self.addCleanup(reports.close)
        with open(os.path.join(self.home, ".airgauge", "r2.json"), "w") as f:
            json.dump({"upload_url": reports.url + "/", "upload_token": "e2e-token", "uploader_id": "e" * 32}, f)
        self.publish(offered="1.0.99", release="1.0.20")

        def sent():
            return [r for r in reports.records() if r["path"].startswith("/upload/diagnostics/")]

        error = "Signature verification failed: the signature's trusted comment does not name version 1.0.99"
        self.install_from_the_banner_fails(
            "1.0.99", error, lambda host: self.assertTrue(wait_for(lambda: sent(), 60), "no event report"))
        self.assertEqual(len(sent()), 1)
        self.assertTrue(sent()[0]["path"].endswith("_event_update_failed.json.gz"), sent()[0]["path"])
        report = json.loads(gzip.decompress(sent()[0]["body"]))
        self.assertEqual((report["stage"], report["target_version"], report["error"]), ("install", "1.0.99", error))

    def test_endless_manifest_bodies_are_cut_at_a_manifest_size_and_the_host_stays_small(self):
        with self.host() as host:
            # Nothing is published yet: the page's own fetches at start fail at once, so the memory
            # sampled next is the host's own.
            self.assertTrue(wait_for(lambda: "INFO  [VersionGate] fetch: HTTP 404" in self.log()
                                     and "Update check failed: " in host.stderr_text(), 60), self.log())
            # Both manifests would be usable if read whole: only their size ends them.
            self.server.put("/download/windows/version.json",
                            json.dumps({"latest": "1.0.22", "minimum": "1.0.0", "message": "m"}), endless=True)
            self.server.put("/download/latest.json", json.dumps({"version": "1.0.22", "platforms": {}}), endless=True)
            watch = MemoryWatch(host.proc.pid, 300 << 20)
            try:
                # The update check's time limit is 30 s; the refresh's is 10 s.
                answers = host.eval("""
                    const invoke = window.__AIRGAUGE__.invoke;
                    const [manifest, update] = await Promise.all([invoke('refresh_version_manifest'),
                                                                  invoke('check_for_update')]);
                    return {manifest, update};""", timeout=40)
            except HostError as e:
                answers = str(e)
            finally:
                grown = watch.close()
            sys.stderr.write("host memory on endless manifests: %d MB at start, grew by %.1f MB\n"
                             % (watch.base >> 20, grown / 1048576))
            self.assertFalse(watch.killed, "the host grew by more than 300 MB on endless manifests")
            self.assertEqual(answers, {"manifest": None, "update": None})
            self.assertIn("WARN  [VersionGate] fetch: body larger than 1048576 bytes", self.log())
            self.assertIn("Update check failed: Could not fetch the update manifest: it is larger than 1048576 bytes",
                          host.stderr_text())
            self.assertIsNone(host.proc.poll())


if __name__ == "__main__":
    unittest.main()
