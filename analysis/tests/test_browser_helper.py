"""The test-browser helper as the host runs it: `python -m airgauge.manage browser --json ...`."""

import hashlib
import http.server
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest

from . import video_fixture as vf
from .helpers import ANALYSIS

NO_BROWSER = "/nonexistent/chromium"


class Helper:
    """Runs the helper with a temporary home; AIRGAUGE_CHROMIUM names the only browser it may find."""

    def __init__(self, home, chromium=NO_BROWSER, **env):
        self.home = home
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("AIRGAUGE_", "AG_"))}
        self.env.update({"HOME": home, "PYTHONPATH": ANALYSIS, "PYTHONUTF8": "1", "PYTHONDONTWRITEBYTECODE": "1"})
        if chromium:
            self.env["AIRGAUGE_CHROMIUM"] = chromium
        self.env.update(env)

    def run(self, *args, timeout=120):
        p = subprocess.run([sys.executable, "-m", "airgauge.manage", "browser", "--json"] + list(args),
                           env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
        return p.returncode, [json.loads(line) for line in p.stdout.splitlines() if line.strip()], p.stderr

    def state(self):
        try:
            with open(os.path.join(self.home, ".airgauge", "browser.json")) as f:
                return json.load(f)
        except OSError:
            return None


class HelperCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ag-helper-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def helper(self, **kw):
        return Helper(self.home, **kw)


class CommandLineTest(HelperCase):
    def test_status_and_preference_round_trip(self):
        h = self.helper()
        code, lines, _ = h.run("status")
        self.assertEqual(code, 0)
        self.assertEqual(len(lines), 1)
        self.assertEqual((lines[0]["pref"], lines[0]["state"], lines[0]["executable"]), ("automatic", "missing", None))
        self.assertEqual(h.run("set-pref", "never")[:2], (0, [{"ok": True, "pref": "never"}]))
        self.assertEqual(h.state(), {"pref": "never"})
        self.assertEqual(h.run("status")[1][0]["pref"], "never")
        self.assertEqual(h.run("set-pref", "automatic")[1][0]["pref"], "automatic")
        self.assertEqual(h.state()["pref"], "automatic")

    def test_an_unusable_command_line_exits_64_never_2(self):
        h = self.helper()
        for args in ([], ["bogus"], ["status", "extra"], ["set-pref"], ["set-pref", "Never"],
                     ["ensure", "--metered", "maybe"], ["ensure", "--dl-mbps"], ["ensure", "--dl-mbps", "fast"],
                     ["ensure", "--unknown"]):
            with self.subTest(args=args):
                code, lines, _ = h.run(*args)
                self.assertEqual(code, 64)
        self.assertIsNone(h.state(), "a refused value is not stored")

    def test_a_damaged_preference_file_reads_as_automatic(self):
        os.makedirs(os.path.join(self.home, ".airgauge"))
        with open(os.path.join(self.home, ".airgauge", "browser.json"), "w") as f:
            f.write("{not json")
        self.assertEqual(self.helper().run("status")[1][0]["pref"], "automatic")


class EnsureDecisionTest(HelperCase):
    """Without a browser and without a download source: each ensure answers with one completion."""

    def test_refusals_and_failures(self):
        bootstrap = {"AG_BROWSER_EXTERNAL_FETCHER": "bootstrap"}
        fast = ["--dl-mbps", "80", "--rtt-ms", "20", "--metered", "no"]
        cases = [
            ("bootstrap fetcher, automatic", bootstrap, [], fast, ("waiting", "external_fetcher")),
            ("preference never, automatic", bootstrap, ["never"], fast, ("off", "pref_never")),
            ("metered link", {}, [], ["--dl-mbps", "80", "--metered", "yes"], ("waiting", "metered")),
            ("slow link", {}, [], ["--dl-mbps", "2", "--metered", "no"], ("waiting", "slow_link")),
            ("no link facts", {}, [], ["--metered", "unknown"], ("waiting", "slow_link")),
            ("fast link, nowhere to fetch from", {}, [], fast, ("waiting", "no_source")),
            ("manual, nowhere to fetch from", bootstrap, ["never"], fast + ["--now"], ("failed", "no_source")),
            ("disabled on this machine", {"AIRGAUGE_BROWSER_DISABLED": "1"}, [], fast + ["--now"],
             ("off", "disabled_env")),
        ]
        for name, env, pref, args, (state, reason) in cases:
            with self.subTest(name):
                h = self.helper(**env)
                h.run("set-pref", pref[0] if pref else "automatic")
                code, lines, _ = h.run("ensure", *args)
                self.assertEqual(code, 0)
                self.assertEqual(len(lines), 1, lines)
                done = lines[0]
                self.assertEqual(done["event"], "browser_complete")
                self.assertEqual((done["ok"], done["state"], done["reason"]), (False, state, reason))
                for member in ("error", "message", "detail"):
                    self.assertIn(member, done)
        # The honest answer to a click: what to install instead.
        self.assertIn("Chromium package", self.helper().run("ensure", "--now")[1][0]["message"])

    def test_a_running_capture_of_this_home_holds_the_fetch_back(self):
        other_home = tempfile.mkdtemp(prefix="ag-helper-other-")
        self.addCleanup(shutil.rmtree, other_home, True)
        for home, expected in ((other_home, "no_source"), (self.home, "capture_active")):
            with self.subTest(home=home):
                # A process whose command line reads like the capture tool's, in that home.
                fake = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", "-m", "airgauge.cli"],
                                        env=dict(os.environ, HOME=home))
                self.addCleanup(fake.kill)
                try:
                    lines = self.helper().run("ensure", "--now")[1]
                finally:
                    fake.kill()
                    fake.wait()
                self.assertEqual(lines[-1]["reason"], expected)


def make_archive(folder, members):
    """A .tar.gz of (name, bytes, mode) or (name, None, "symlink:target"); its path and SHA-256."""
    path = os.path.join(folder, "browser.tar.gz")
    with tarfile.open(path, "w:gz") as tar:
        for name, data, mode in members:
            info = tarfile.TarInfo(name)
            if isinstance(mode, str) and mode.startswith("symlink:"):
                info.type = tarfile.SYMTYPE
                info.linkname = mode.split(":", 1)[1]
                tar.addfile(info)
            else:
                info.size = len(data)
                info.mode = mode
                tar.addfile(info, io.BytesIO(data))
    with open(path, "rb") as f:
        return path, hashlib.sha256(f.read()).hexdigest()


class FileServer:
    """Serves one file on 127.0.0.1 at /browser.tar.gz, in small throttled pieces."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != "/browser.tar.gz":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                for i in range(0, len(data), 4096):
                    self.wfile.write(data[i:i + 4096])
                    self.wfile.flush()
                    threading.Event().wait(0.01)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/browser.tar.gz" % self.httpd.server_port
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# Stands in for a downloaded browser: the real one, started through the unpacked file.
LAUNCHER = b"#!/bin/sh\nexec %s \"$@\"\n"


class DownloadCase(HelperCase):
    def source(self, members, url_path=None, sha=None, executable="chrome-linux/chrome"):
        folder = tempfile.mkdtemp(prefix="ag-source-")
        self.addCleanup(shutil.rmtree, folder, True)
        archive, digest = make_archive(folder, members)
        server = FileServer(archive)
        self.addCleanup(server.close)
        source_file = os.path.join(folder, "source.json")
        with open(source_file, "w") as f:
            json.dump({"url": server.url if url_path is None else server.url.replace("/browser.tar.gz", url_path),
                       "sha256": sha or digest, "executable": executable}, f)
        self.size = os.path.getsize(archive)
        return {"AIRGAUGE_BROWSER_SOURCE_FILE": source_file}

    def browser_dir(self):
        root = os.path.join(self.home, ".airgauge", "browser")
        return sorted(os.listdir(root)) if os.path.isdir(root) else []


class DownloadRefusedTest(DownloadCase):
    """Downloads that must install nothing; no browser is started."""

    def test_bad_downloads_install_nothing(self):
        script = LAUNCHER % b"/bin/true"
        good = [("chrome-linux/chrome", script, 0o755)]
        # An absolute name that no other run shares, so that a stray file of another run is not taken for ours.
        outside = tempfile.mkdtemp(prefix="ag-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        absolute = os.path.join(outside, "absolute")
        cases = [
            ("checksum differs", dict(members=good, sha="0" * 64), "checksum_mismatch"),
            ("not found", dict(members=good, url_path="/missing.tar.gz"), "download_failed"),
            ("member escapes", dict(members=good + [("../escaped", b"x", 0o644)]), "unpack_failed"),
            ("absolute member", dict(members=good + [(absolute, b"x", 0o644)]), "unpack_failed"),
            ("link out of the folder", dict(members=good + [("chrome-linux/lib", None, "symlink:../../../etc")]),
             "unpack_failed"),
            ("executable missing", dict(members=good, executable="chrome-linux/other"), "unpack_failed"),
        ]
        for name, src, reason in cases:
            with self.subTest(name):
                h = self.helper(**self.source(**src))
                os.makedirs(os.path.join(self.home, ".airgauge", "browser"), exist_ok=True)
                open(os.path.join(self.home, ".airgauge", "browser", ".part-leftover"), "w").close()
                code, lines, _ = h.run("ensure", "--now")
                self.assertEqual(code, 0)
                done = lines[-1]
                self.assertEqual((done["event"], done["ok"], done["state"], done["reason"]),
                                 ("browser_complete", False, "failed", reason), done)
                self.assertTrue(done["message"])
                self.assertEqual(self.browser_dir(), [], "nothing unpacked, no partial file left")
                self.assertNotIn("fetched", h.state() or {})
        self.assertFalse(os.path.exists(os.path.join(self.home, ".airgauge", "escaped")))
        self.assertFalse(os.path.exists(absolute))


@unittest.skipUnless(vf.only_loopback() and vf.browser_available(), "needs Chromium inside a namespace of loopback only")
class DownloadTest(DownloadCase):
    def test_a_manual_fetch_streams_real_counts_checks_and_unpacks(self):
        system = _system_chromium()
        env = self.source([("chrome-linux/chrome", LAUNCHER % system.encode(), 0o755),
                           ("chrome-linux/padding.bin", os.urandom(200_000), 0o644)])
        h = self.helper(**env)
        code, lines, _ = h.run("ensure", "--now", "--metered", "yes")
        self.assertEqual(code, 0)
        progress = [e for e in lines if e["event"] == "browser_progress"]
        done = lines[-1]
        self.assertEqual((done["ok"], done["state"], done["reason"]), (True, "installed", "downloaded"), done)
        self.assertGreater(len(progress), 2)
        self.assertEqual([e["target"] for e in progress], ["chromium"] * len(progress))
        counts = [e["bytes_done"] for e in progress]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual((counts[0], counts[-1]), (0, self.size))
        self.assertEqual({e["bytes_total"] for e in progress}, {self.size})
        exe = h.state()["fetched"]["executable"]
        self.assertTrue(exe.startswith(os.path.join(self.home, ".airgauge", "browser")))
        self.assertEqual(done["detail"], exe)
        # Found from now on, before the system's browser; a second ensure has nothing to do.
        status = Helper(self.home, chromium=None).run("status")[1][0]
        self.assertEqual((status["state"], status["executable"]), ("installed", exe))
        again = Helper(self.home, chromium=None).run("ensure", "--now")[1]
        self.assertEqual([(e["ok"], e["reason"]) for e in again], [(True, "already_installed")])


def _system_chromium():
    sys.path.insert(0, ANALYSIS)
    from airgauge.probes import _youtube
    return _youtube.find_chromium({})


@unittest.skipIf(vf.only_loopback() or not vf.can_make_namespace() or not vf.browser_available(),
                 "already isolated, cannot isolate, or no Chromium")
class InNamespaceTest(unittest.TestCase):
    def test_download_cases_pass_inside_a_network_namespace_of_their_own(self):
        res = vf.run_in_namespace(["tests.test_browser_helper.DownloadTest"], ANALYSIS)
        self.assertEqual(res.returncode, 0, res.stderr[-4000:])
        self.assertNotIn("skipped", res.stderr.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
