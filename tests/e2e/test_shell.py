"""The real program in a real window: bridge, events, window rules, exit, storage and bad input."""
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness import PROGRAM, Host, end_session_bus, start_session_bus


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = cls.enterClassContext(Host())

    def test_commands_answer_through_the_bridge(self):
        self.assertEqual(self.host.invoke("get_app_version"), {"ok": "1.0.21"})
        self.assertEqual(self.host.invoke("nope"), {"err": "Command nope not found"})
        self.assertEqual(self.host.invoke("Get_app_version"), {"err": "Command Get_app_version not found"})

    def test_event_from_the_host_reaches_a_listener(self):
        self.host.eval("window.__seen = []; await window.__AIRGAUGE__.listen('capture-event',"
                       " e => { if (e.payload && e.payload.e2e) window.__seen.push(e.payload); }); return true")
        payloads = [{"event": "e2e_probe", "e2e": True, "n": i, "text": "<b>\u00e9</b>"} for i in range(50)]
        for p in payloads:
            self.host.emit("capture-event", p)
        self.host.wait_until("return window.__seen.length === 50")
        self.assertEqual(self.host.eval("return window.__seen"), payloads)

    def test_window_is_titled_sized_and_has_a_minimum(self):
        w = self.host.window()
        self.assertEqual((w["title"], w["width"], w["height"]), ("velquor", 760, 820))
        self.assertTrue(w["uri"].startswith("airgauge://localhost/"))
        self.host.resize(300, 200)
        time.sleep(0.3)
        w = self.host.window()
        self.assertGreaterEqual(w["width"], 600)
        self.assertGreaterEqual(w["height"], 500)
        self.host.resize(760, 820)

    def test_url_opener_admits_only_its_scope(self):
        js = ("const r = []; for (const u of %s) { try { await window.__AIRGAUGE__.openUrl(u); r.push('ok'); }"
              " catch (e) { r.push(typeof e === 'string' ? 'refused' : 'bad error'); } } return r")
        urls = ["https://example.com/a", "http://example.com/", "mailto:a@b.c", "tel:+100", "file:///etc/passwd",
                "ms-settings:network-wifi", "javascript:alert(1)"]
        self.assertEqual(self.host.eval(js % json.dumps(urls)), ["ok"] * 4 + ["refused"] * 3)
        self.assertEqual(self.host.opened()[-4:], urls[:4])

    def test_navigation_away_is_refused(self):
        self.host.eval("location.href = 'https://example.com/elsewhere'; return true")
        time.sleep(0.5)
        self.assertTrue(self.host.window()["uri"].startswith("airgauge://localhost/"))
        # A link that would open a window, or a Ctrl-click, goes to the user's browser instead.
        before = len(self.host.opened())
        self.host.eval("const a = document.createElement('a'); a.href = 'https://example.com/blank';"
                       " a.target = '_blank'; document.body.appendChild(a); a.click();"
                       " const b = document.createElement('a'); b.href = 'https://example.com/ctrl';"
                       " document.body.appendChild(b);"
                       " b.dispatchEvent(new MouseEvent('click', {ctrlKey: true, bubbles: true, cancelable: true}));"
                       " a.remove(); b.remove(); return true")
        deadline = time.monotonic() + harness.patience(5)
        while len(self.host.opened()) < before + 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.host.opened()[before:], ["https://example.com/blank", "https://example.com/ctrl"])
        self.assertTrue(self.host.window()["uri"].startswith("airgauge://localhost/"))

    def test_asset_paths_never_escape_the_table(self):
        js = ("const out = []; for (const p of %s) { const r = await fetch(p); const t = await r.text();"
              " out.push([r.status, r.headers.get('content-type'), t.includes('<html') || t.includes('<!DOCTYPE')]); }"
              " return out")
        paths = ["/..%2f..%2fetc%2fpasswd", "/%2e%2e/%2e%2e/etc/passwd", "/data/no_such.json", "/%00", "/%zz",
                 "/" + "a" * 5000, "/index.html/"]
        for status, ctype, is_page in self.host.eval(js % json.dumps(paths)):
            self.assertEqual((status, ctype, is_page), (200, "text/html", True))
        self.assertEqual(self.host.eval("const r = await fetch('/js/vendor/plotly.min.js');"
                                        " return [r.headers.get('content-type'), (await r.text()).length > 1000000]"),
                         ["text/javascript", True])

    def test_malformed_bridge_messages_are_refused(self):
        raw = ['{"kind":"invoke","cmd":1}', '{"kind":"open","url":{}}', '{"kind":7}', 'not json', '[]',
               '{"kind":"invoke","cmd":"get_app_version","args":' + '[' * 100000 + ']' * 100000 + '}',
               # A raw NUL does not end the message: what follows it makes it malformed.
               '{"kind":"open","url":"https://example.org/nul"}\u0000 trailing',
               '{"kind":"invoke","cmd":"get_app_version","args":{}}\u0000']
        opened = len(self.host.opened())
        answers = self.host.eval(
            "const h = window.webkit.messageHandlers.airgauge; const out = [];"
            " for (const m of %s) { try { await h.postMessage(m); out.push('answered'); }"
            " catch (e) { out.push(e.message); } } return out" % json.dumps(raw),
            timeout=60)
        self.assertEqual(answers, ["Malformed bridge message"] * len(raw))
        self.assertEqual(self.host.opened()[opened:], [])
        self.assertEqual(self.host.invoke("get_app_version"), {"ok": "1.0.21"})

    def test_the_window_carries_the_programs_icon(self):
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=30).stdout
        ids = [line.split()[0] for line in tree.splitlines() if '"velquor"' in line]
        icons = []
        for wid in ids:
            props = subprocess.run(["xprop", "-id", wid, "-len", "16000000", "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_PID",
                                    "_NET_WM_ICON"], capture_output=True, text=True, timeout=30).stdout
            if "_NET_WM_PID = %d\n" % self.host.proc.pid in props:
                icons.append(props.split("_NET_WM_ICON = ", 1)[-1])
        self.assertEqual(len(icons), 1, tree)
        # Images one after the other: width, height, then width x height ARGB pixels.
        values = [int(v) for v in icons[0].replace(",", " ").split() if v.isdigit()]
        sizes, drawn, i = [], True, 0
        while i + 2 <= len(values):
            w, h = values[i], values[i + 1]
            pixels = values[i + 2:i + 2 + w * h]
            sizes.append((w, h))
            drawn = drawn and len(pixels) == w * h and any(p >> 24 for p in pixels)
            i += 2 + w * h
        self.assertTrue(sizes, "the window has no icon")
        self.assertEqual(max(sizes), (256, 256))
        self.assertIn((32, 32), sizes)  # what window lists and task bars show
        self.assertIn((16, 16), sizes)
        self.assertTrue(drawn, "an image without a visible pixel")

    def test_bad_calls_leave_the_host_healthy(self):
        rng = random.Random(11)
        # start_capture is left out: a valid config would start a real capture in this shared host.
        names = ["get_app_version", "read_capture", "set_upload_consent", "submit_rating", "send_note",
                 "nope", "", "x" * 40, "confirm_quit\u0000", "\u00e9\u00e9\u00e9"]
        values = [None, True, 1, 4.5, 2 ** 31, "s", [], {}, [1, None], {"a": {"b": []}}]
        js_calls = []
        for _ in range(200):
            name = rng.choice(names)
            args = rng.choice([None, rng.choice(values), {k: rng.choice(values) for k in
                                                          ("file", "enabled", "captureId", "config", "text")}])
            if name.startswith("confirm_quit"):
                name = "nope"
            js_calls.append([name, args])
        result = self.host.eval(
            "let answered = 0; for (const [n, a] of %s) { try { await window.__AIRGAUGE__.invoke(n, a); } catch (e) {"
            " if (typeof e !== 'string') throw new Error('not a string: ' + e); } answered++; } return answered"
            % json.dumps(js_calls), timeout=60)
        self.assertEqual(result, 200)
        self.assertEqual(self.host.invoke("get_app_version"), {"ok": "1.0.21"})
        self.assertEqual(self.host.errors(), [])


class LongAnswerTest(unittest.TestCase):
    PIECE = 4 << 20  # the host's largest piece of one answer, bytes

    def test_a_capture_longer_than_one_piece_reaches_the_page_whole(self):
        folder = tempfile.mkdtemp(prefix="airgauge-e2e-long-")
        try:
            # Characters of two and four bytes across both piece boundaries, a NUL, then a tail.
            text = ("a" * (self.PIECE - 1) + "\u00e9" + "b" * (self.PIECE - 3) + "\U0001f4f6" + "\u0000"
                    + "2025-01-15T08:00:00.000Z,ping,1.1.1.1,23.5,0,,,,,,\u20ac\n" * 1000)
            with open(os.path.join(folder, "long.csv"), "w", encoding="utf-8", newline="") as f:
                f.write(text)
            # A short text goes whole in one reply, NUL and all.
            short = "\u00e9\u0000" + text[-500:]
            with open(os.path.join(folder, "short.csv"), "w", encoding="utf-8", newline="") as f:
                f.write(short)
            with Host(env={"AIRGAUGE_CAPTURES_DIR": folder}, timeout=60) as host:
                for _ in range(2):
                    got = host.invoke("read_capture", {"file": "long.csv"}, timeout=120)
                    self.assertEqual(len(got.get("ok", "")), len(text))
                    self.assertTrue(got["ok"] == text)
                self.assertEqual(host.invoke("read_capture", {"file": "short.csv"}), {"ok": short})
                # A piece of an answer that does not exist is refused with a text, as every failure.
                refused = host.eval("try { await window.webkit.messageHandlers.airgauge.postMessage("
                                    "JSON.stringify({kind: 'part', id: 999999, index: 0})); return 'answered'; }"
                                    " catch (e) { return String(e && e.message ? e.message : e); }")
                self.assertIn("no longer available", refused)
                self.assertEqual(host.errors(), [])
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class LifecycleTest(unittest.TestCase):
    def test_close_exits_cleanly_and_removes_the_sentinel(self):
        with Host() as host:
            sentinel = os.path.join(host.home, ".airgauge", "windows_abnormal_exit")
            text = read(sentinel)
            self.assertRegex(text, r"^started: \S+\+00:00\nboot_epoch: -?\d+\npid: %d$" % host.proc.pid)
            self.assertEqual(os.stat(sentinel).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(os.path.join(host.home, ".airgauge")).st_mode & 0o777, 0o700)
            host.close()
            self.assertEqual(host.wait(), 0)
            self.assertFalse(os.path.exists(sentinel))
            log = read(os.path.join(host.home, ".airgauge", "logs", "windows-app.log"))
            self.assertIn("INFO  [App] Airgauge 1.0.21 starting\n", log)
            self.assertTrue(log.endswith("INFO  [App] Clean shutdown\n"), log)

    def test_sigterm_is_a_clean_quit(self):
        with Host() as host:
            os.kill(host.proc.pid, signal.SIGTERM)
            self.assertEqual(host.wait(), 0)
            self.assertFalse(os.path.exists(os.path.join(host.home, ".airgauge", "windows_abnormal_exit")))

    def test_quit_signal_during_start_up_is_a_clean_quit(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                home = tempfile.mkdtemp(prefix="airgauge-e2e-home-")
                sentinel = os.path.join(home, ".airgauge", "windows_abnormal_exit")
                env = harness.home_env(home)
                bus = start_session_bus(env, home)
                proc = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + harness.patience(20)
                    while not os.path.exists(sentinel) and proc.poll() is None and time.monotonic() < deadline:
                        time.sleep(0.001)
                    self.assertTrue(os.path.exists(sentinel))
                    # Before the window's loop runs: the signal waits for it instead of ending the program.
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(20), 0)
                    self.assertFalse(os.path.exists(sentinel))
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    end_session_bus(bus)
                    harness.end_processes_of(home)
                    shutil.rmtree(home, ignore_errors=True)

    def test_killed_run_is_reported_at_next_start_and_storage_survives(self):
        home = tempfile.mkdtemp(prefix="airgauge-e2e-home-")
        self.addCleanup(shutil.rmtree, home, True)
        self.addCleanup(harness.end_processes_of, home)
        with Host(home=home) as host:
            host.eval("localStorage.setItem('e2eKept', 'Gate 12'); return true")
            host.close()
            self.assertEqual(host.wait(), 0)
        with Host(home=home) as host:
            self.assertEqual(host.eval("return localStorage.getItem('e2eKept')"), "Gate 12")
            host.proc.kill()
            host.wait()
        with Host(home=home) as host:
            pending = os.path.join(home, ".airgauge", "pending_diagnostics")
            reports = os.listdir(pending)
            self.assertEqual(len(reports), 1)
            self.assertTrue(reports[0].endswith("_error_windows.json"))
            report = json.loads(read(os.path.join(pending, reports[0])))
            self.assertEqual(report["platform"], "windows")
            self.assertIn("pid: ", report["sentinel"])
            self.assertNotIn(home, report["log_tail"])
            self.assertIn("Previous session exited abnormally", report["log_tail"])
            host.close()
            self.assertEqual(host.wait(), 0)


if __name__ == "__main__":
    unittest.main()
