"""The user's close in the real window, answered by the real page: the drain form while captures wait
for upload, the warn form during a real capture, and in both cases a quit with exit code 0."""
import json
import os
import shutil
import tempfile
import time
import unittest

import harness
from harness import Host, HostError, has_default_route, loopback_targets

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
    deadline = time.monotonic() + harness.patience(timeout)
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
    deadline = time.monotonic() + harness.patience(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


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
        loopback_targets(self, "airgauge-e2e-quit-capture-")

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
