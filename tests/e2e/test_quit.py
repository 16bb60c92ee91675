"""The user's close in the real window, answered by the real page: the drain form while captures wait
for upload, the warn form during a real capture, and in both cases a quit with exit code 0."""
import json
import os
import shutil
import socket
import tempfile
import threading
import time
import unittest
import http.server

from harness import Host, HostError

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")

# Resolves once the quit modal is shown, with what it shows; `then_click` presses one of its buttons
# 100 ms later (well before the drain's first poll could end it by itself).
MODAL_SHOWN_JS = """
const m = document.getElementById('quit-modal');
const read = () => ({message: document.getElementById('quit-modal-message').textContent,
                     confirm: document.getElementById('quit-modal-confirm').textContent,
                     mode: quitMode});
const state = m.hidden ? await new Promise((resolve) => {
  const obs = new MutationObserver(() => { if (!m.hidden) { obs.disconnect(); resolve(read()); } });
  obs.observe(m, {attributes: true});
}) : read();
const click = %s;
if (click) setTimeout(() => document.getElementById(click).click(), 100);
return state;
"""


def send(host, op, **fields):
    host._next_id += 1
    rid = host._next_id
    host.sock.sendall((json.dumps(dict(fields, op=op, id=rid)) + "\n").encode())
    return rid


def reply(host, rid, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        nl = host._buffer.find(b"\n")
        if nl >= 0:
            line, host._buffer = host._buffer[:nl], host._buffer[nl + 1:]
            msg = json.loads(line)
            if msg.get("id") != rid:
                continue
            if "error" in msg:
                raise HostError(msg["error"])
            return msg.get("value")
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise HostError("no reply")
        host.sock.settimeout(remaining)
        chunk = host.sock.recv(65536)
        if not chunk:
            raise HostError("control socket closed")
        host._buffer += chunk


def close_and_read_modal(host, then_click=None):
    """The user's close while the page waits for its modal; returns what the modal showed."""
    watch = send(host, "eval", js=MODAL_SHOWN_JS % json.dumps(then_click))
    reply(host, send(host, "close"))
    return reply(host, watch)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    found, frontier = set(), {root}
    while frontier:
        frontier = {p for p, pp in parents.items() if pp in frontier and p not in found}
        found |= frontier
    return found


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def has_default_route():
    with open("/proc/net/route") as f:
        return any(line.split()[1] == "00000000" for line in f.readlines()[1:] if line.split())


class _NoContent(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


class DrainQuitTest(unittest.TestCase):
    def test_a_waiting_capture_shows_the_drain_form_and_quit_now_ends_the_program(self):
        from test_upload import stalled_upload_home
        home = stalled_upload_home(self)
        captures = tempfile.mkdtemp(prefix="airgauge-e2e-quit-")
        try:
            # A finished capture not yet uploaded, with the consent never answered (uploading on).
            with open(os.path.join(captures, "wifi_capture_20250101T120000Z.csv"), "w") as f:
                f.write("timestamp_utc,type,target,rtt_ms,lost\n")
            with Host(home=home, env={"AIRGAUGE_CAPTURES_DIR": captures}) as host:
                host.wait_until("return currentScreen === 'setup'", timeout=30)
                shown = close_and_read_modal(host, then_click="quit-modal-confirm")
                self.assertEqual(shown, {"message": "May we have a moment to complete uploading results?",
                                         "confirm": "Quit now", "mode": "drain"})
                self.assertEqual(host.wait(), 0)
        finally:
            shutil.rmtree(captures, ignore_errors=True)


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one)")
class CaptureQuitAnywayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="airgauge-e2e-quit-capture-")
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _NoContent)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(64)
        http_url = "http://127.0.0.1:%d/generate_204" % self.http.server_port
        targets = {
            "icmp": {"targets": ["127.0.0.1"], "ping_gateway": False, "timeout_s": 1.0},
            "udp": {"targets": [], "query_name": "example.com", "timeout_s": 1.0},
            "tcp": {"targets": ["127.0.0.1:%d" % self.tcp.getsockname()[1]], "timeout_s": 1.0},
            "http": {"targets": [http_url], "timeout_s": 2.0},
            "captive_portal": {"url": http_url, "expect_status": 204},
            "dns": {"servers": [], "names": [], "timeout_s": 1.0},
            "throughput": {"probe_type": "cf_speed", "download_url": "", "upload_url": ""},
            "video": {"probe_type": "youtube_segment", "segment_urls": []},
            "traceroute": {"targets": []},
        }
        self.targets_file = os.path.join(self.tmp, "targets.json")
        with open(self.targets_file, "w") as f:
            json.dump(targets, f)
        self.captures = os.path.join(self.tmp, "captures")
        os.makedirs(self.captures)

    def tearDown(self):
        self.http.shutdown()
        self.tcp.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_quit_anyway_during_a_capture_ends_the_program_and_the_tool(self):
        env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            host.eval("const i = document.getElementById('input-location'); i.value = 'E2E Quit Gate';"
                      " i.dispatchEvent(new Event('input', {bubbles: true}));"
                      " document.getElementById('start-btn').click(); return true")
            host.wait_until("return currentScreen === 'running'", timeout=15)
            host.wait_until("return document.getElementById('stat-latency').textContent.trim() !== '---'", timeout=30)
            tools = {p for p in descendants(host.proc.pid) if "airgauge.cli" in cmdline(p)}
            self.assertTrue(tools, "the capture tool runs")
            shown = close_and_read_modal(host)
            self.assertEqual(shown, {"message": "Stopping now will end the current capture. Results collected so "
                                                "far will be saved.", "confirm": "Quit Anyway", "mode": "warn"})
            if SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                host.snapshot(os.path.join(SHOTS, "quit-warn.png"))
            # The warn form waits for the user: the capture goes on meanwhile.
            time.sleep(1.0)
            self.assertTrue(all(alive(p) for p in tools))
            self.assertTrue(host.eval("return currentScreen === 'running' && quitModalVisible"))
            try:
                host.eval("document.getElementById('quit-modal-confirm').click(); return true")
            except HostError:
                pass  # the program may be gone before the answer arrives
            self.assertEqual(host.wait(), 0)
        self.assertTrue(wait_for(lambda: not any(alive(p) for p in tools)), "no capture tool remains")


if __name__ == "__main__":
    unittest.main()
