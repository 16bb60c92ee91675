"""A capture from the page beside UDP targets that never answer: one whose port is closed (the host
answers with an ICMP port unreachable) and one that drops every query. The link stays up, and the
page names the dropped one as blocked."""
import json
import os
import socket
import unittest

from harness import Host, has_default_route, loopback_targets

SHOTS = os.environ.get("AIRGAUGE_SCREENSHOT_DIR")


def udp_port(sock=None):
    s = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    if sock is None:
        s.close()
    return port


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one): a stop runs the "
                 "connectivity check, which must not reach this machine's gateway")
class SilentUdpTargetTest(unittest.TestCase):
    def setUp(self):
        loopback_targets(self, "airgauge-e2e-silent-")
        self.dropping = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)   # bound, never read
        self.addCleanup(self.dropping.close)
        self.closed = "127.0.0.1:%d" % udp_port()
        self.dropped = "127.0.0.1:%d" % udp_port(self.dropping)
        with open(self.targets_file) as f:
            targets = json.load(f)
        targets["udp"].update(targets=[self.closed, self.dropped], timeout_s=0.5)
        with open(self.targets_file, "w") as f:
            json.dump(targets, f)

    def test_the_link_stays_up_and_the_dropping_target_is_named_blocked(self):
        env = {"AIRGAUGE_TARGETS_FILE": self.targets_file, "AIRGAUGE_CAPTURES_DIR": self.captures}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            host.eval("window.__states = []; window.__udp = [];"
                      " await window.__AIRGAUGE__.listen('capture-event', e => { const p = e.payload || {};"
                      "   if (p.event === 'status') window.__states.push([p.link_state, p.recent_loss_pct]); });"
                      " await window.__AIRGAUGE__.listen('probe-batch', e => { for (const r of [].concat(e.payload))"
                      "   if (r && r.type === 'udp') window.__udp.push(r); });"
                      " return true")
            host.eval("const i = document.getElementById('input-location'); i.value = 'E2E Silent';"
                      " i.dispatchEvent(new Event('input', {bubbles: true}));"
                      " document.getElementById('start-btn').click(); return true")
            host.wait_until("return currentScreen === 'running'", timeout=15)
            want = "Blocked: udp:" + self.dropped
            host.wait_until("const b = document.getElementById('blocked-indicator');"
                            " return !b.hidden && b.textContent.trim() === %s" % json.dumps(want), timeout=60)
            if SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                host.snapshot(os.path.join(SHOTS, "silent-udp-target.png"))
            headline = host.eval("return document.getElementById('link-state-headline').textContent")
            states = host.eval("return window.__states")
            udp = host.eval("return window.__udp")
            host.eval("document.getElementById('stop-btn').click(); return true")
            host.wait_until("return !['running', 'finishing'].includes(currentScreen)", timeout=40)
            self.assertEqual(host.errors(), [])
        self.assertNotEqual(headline, "Heavy loss")
        judged = [s for s in states if s[0] != "unknown"]
        self.assertGreaterEqual(len(judged), 5, states)
        self.assertEqual({s[0] for s in judged}, {"up"}, states)
        self.assertEqual({s[1] for s in judged} - {None}, {0}, states)
        closed = [r for r in udp if r["target"] == self.closed]
        self.assertTrue(closed and all(r["loss"] is False and r.get("refused") for r in closed), closed)
        self.assertTrue(all(r["loss"] for r in udp if r["target"] == self.dropped))


if __name__ == "__main__":
    unittest.main()
