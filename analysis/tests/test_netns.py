"""Measurements inside network namespaces made by the test: ICMP with injected delay and
drops, a gateway of our own, an outage, a route of two hops, and the tool run as an ordinary
user."""

import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from .helpers import ANALYSIS, ToolRun, loopback_config, netns_available

# Answers echo requests itself (the kernel's replies are switched off in the namespace),
# after a delay, leaving out every request whose number is a multiple of `drop_every`.
RESPONDER = textwrap.dedent("""
    import socket, struct, sys, threading, time
    delay, drop_every = float(sys.argv[1]), int(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    def csum(b):
        if len(b) % 2: b += b"\\0"
        t = sum(struct.unpack("!%dH" % (len(b) // 2), b)); t = (t >> 16) + (t & 0xFFFF); t += t >> 16
        return ~t & 0xFFFF
    def reply(pkt, dst):
        time.sleep(delay)
        s.sendto(pkt, (dst, 0))
    n = 0
    print("ready", flush=True)
    while True:
        data, (src, _) = s.recvfrom(2048)
        icmp = data[(data[0] & 0x0F) * 4:]
        if icmp[0] != 8:
            continue
        n += 1
        if drop_every and n % drop_every == 0:
            continue
        body = b"\\0\\0\\0\\0" + icmp[4:]
        pkt = bytes([0, 0]) + struct.pack("!H", csum(body)) + icmp[4:]
        threading.Thread(target=reply, args=(pkt, src), daemon=True).start()
""")

PINGS = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    from airgauge.probes.icmp import IcmpPinger
    p = IcmpPinger(ping_binary="")
    out = [p.method]
    for _ in range(9):
        r = p.ping("127.0.0.1", 0.4)
        out.append([r.status, r.rtt_ms])
    print(json.dumps(out))
""")


def sh(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


@unittest.skipUnless(netns_available(), "network namespaces cannot be made here")
class Namespaces(unittest.TestCase):
    """Namespaces, links and responders made for one test, removed after it."""

    def setUp(self):
        # Namespace and link names are the machine's, shared with every other run at the same time.
        self.token = secrets.token_hex(4)
        self.tag = "ag" + self.token
        self.made = []
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="ag-ns-")
        self.addCleanup(self.cleanup)

    def cleanup(self):
        for p in self.procs:
            p.kill()
            p.wait(5)
            p.stdout.close()
        for ns in self.made:
            sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.tmp, True)

    def ns(self, suffix):
        name = self.tag + suffix
        sh("ip", "netns", "add", name)
        self.made.append(name)
        sh("ip", "-n", name, "link", "set", "lo", "up")
        return name

    def link(self, a, addr_a, b, addr_b):
        va, vb = "v%s%s" % (self.token, a[-1]), "v%s%s%s" % (self.token, b[-1], a[-1])
        sh("ip", "link", "add", va, "type", "veth", "peer", "name", vb)
        sh("ip", "link", "set", va, "netns", a)
        sh("ip", "link", "set", vb, "netns", b)
        sh("ip", "-n", a, "addr", "add", addr_a, "dev", va)
        sh("ip", "-n", b, "addr", "add", addr_b, "dev", vb)
        sh("ip", "-n", a, "link", "set", va, "up")
        sh("ip", "-n", b, "link", "set", vb, "up")

    def responder(self, ns, delay, drop_every):
        sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1")
        p = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", RESPONDER, str(delay),
                              str(drop_every)], stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        self.assertEqual(p.stdout.readline().strip(), "ready")


class NamespaceTest(Namespaces):
    def test_icmp_follows_injected_delay_and_drops_on_both_socket_kinds(self):
        for method, group_range in (("dgram", "0 2147483647"), ("raw", "1 0")):
            with self.subTest(method=method):
                ns = self.ns(method[0])
                sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.ping_group_range=%s" % group_range)
                self.responder(ns, 0.08, 3)
                res = json.loads(sh("ip", "netns", "exec", ns, sys.executable, "-c", PINGS, ANALYSIS).stdout)
                self.assertEqual(res[0], method)
                outcomes = res[1:]
                lost = [i for i, (status, _) in enumerate(outcomes) if status == "lost"]
                self.assertEqual(lost, [2, 5, 8])  # every third request dropped
                for status, rtt in outcomes:
                    if status == "ok":
                        self.assertGreaterEqual(rtt, 80)
                        self.assertLess(rtt, 300)
                    else:
                        self.assertIsNone(rtt)

    def test_gateway_answers_while_the_internet_is_gone(self):
        host, gw = self.ns("h"), self.ns("g")
        self.link(host, "198.18.0.2/24", gw, "198.18.0.1/24")
        sh("ip", "-n", host, "route", "add", "default", "via", "198.18.0.1")
        cfg = loopback_config(icmp=("198.18.1.1",), link={"down_after_s": 1.5},
                              udp={"targets": ["198.18.1.1:53"], "query_name": "x.test", "timeout_s": 0.4})
        cfg["icmp"].update(ping_gateway=True, timeout_s=0.4)
        csv = os.path.join(self.tmp, "wifi_capture_20240131T142501Z.csv")
        run = ToolRun(["--json", "-o", csv], cfg, self.tmp, prefix=("ip", "netns", "exec", host))
        self.addCleanup(run.kill)
        info = run.wait_for("info", 10)
        down = run.wait_for(lambda e: e.get("event") == "status" and e.get("link_state") == "down", 10)
        run.send("STOP\n")
        self.assertEqual(run.finish(10), 0)
        self.assertEqual(info["gateway"], "198.18.0.1")
        self.assertIsNotNone(down, [e for e in run.of("status")])
        self.assertTrue(down["no_internet"])
        self.assertIsNotNone(down["gateway_rtt_ms"])
        gw_rows = [p for p in run.probes("ping") if p.get("gateway")]
        net_rows = [p for p in run.probes("ping") if not p.get("gateway")]
        self.assertTrue(gw_rows and all(not p["loss"] and p["target"] == "198.18.0.1" for p in gw_rows))
        self.assertTrue(net_rows and all(p["loss"] and p["rtt_ms"] is None for p in net_rows))
        self.assertEqual(down["icmp_loss_pct"], 100.0)  # the gateway's answers do not hide the outage
        with open(csv) as f:
            self.assertIn("gateway=198.18.0.1", f.read().split("\n")[1])

    def test_traceroute_through_a_router(self):
        host, router, far = self.ns("h"), self.ns("r"), self.ns("f")
        self.link(host, "198.18.0.2/24", router, "198.18.0.1/24")
        self.link(far, "198.18.2.2/24", router, "198.18.2.1/24")
        sh("ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        sh("ip", "-n", host, "route", "add", "default", "via", "198.18.0.1")
        sh("ip", "-n", far, "route", "add", "default", "via", "198.18.2.1")
        code = ("import json,sys; sys.path.insert(0, sys.argv[1]);"
                "from airgauge.probes.traceroute import traceroute;"
                "print(json.dumps(traceroute('198.18.2.2', 6, 2.0)))")
        time.sleep(0.2)
        hop_count, reached, hops = json.loads(
            sh("ip", "netns", "exec", host, sys.executable, "-c", code, ANALYSIS).stdout)
        self.assertEqual((hop_count, reached), (2, True))
        self.assertEqual([h["ip"] for h in hops], ["198.18.0.1", "198.18.2.2"])


# An ordinary user, as a desktop runs the tool.
NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")


def python_for(prefix):
    """An interpreter the prefixed user may run (this one may live in root's home), or None."""
    for cand in (sys.executable, os.path.realpath(sys.executable), "/usr/bin/python3"):
        if cand and sh(*prefix, cand, "-c", "import socket", check=False).returncode == 0:
            return cand
    return None


class OrdinaryUserTest(Namespaces):
    """The tool as a desktop runs it: not as root."""
    def test_icmp_as_an_ordinary_user_with_and_without_unprivileged_sockets(self):
        if not (shutil.which("setpriv") and shutil.which("ping")):
            self.skipTest("needs setpriv and ping")
        os.chown(self.tmp, 65534, 65534)
        # The package as the ordinary user can read it, wherever this tree lives (a clone in /root is not).
        package = os.path.join(self.tmp, "package")
        shutil.copytree(os.path.join(ANALYSIS, "airgauge"), os.path.join(package, "airgauge"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        # A ping that may not send: a copy without the capability the installed one has.
        nocap = os.path.join(self.tmp, "nocap")
        os.mkdir(nocap)
        shutil.copy(shutil.which("ping"), os.path.join(nocap, "ping"))
        cases = [("0 2147483647", None, "dgram"), ("1 0", None, "ping"), ("1 0", nocap, None)]
        for group_range, path_dir, method in cases:
            with self.subTest(group_range=group_range, method=method):
                ns = self.ns((method or "none")[0])
                sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.ping_group_range=%s" % group_range)
                prefix = ("ip", "netns", "exec", ns) + NOBODY
                python = python_for(prefix)
                if python is None:
                    self.skipTest("no interpreter an ordinary user may run")
                env = {"PATH": os.pathsep.join(filter(None, (path_dir, os.environ.get("PATH")))),
                       "PYTHONPATH": package, "PYTHONDONTWRITEBYTECODE": "1"}
                csv = os.path.join(self.tmp, "captures", "wifi_capture_20240131T142501Z.csv")
                run = ToolRun(["--json", "-o", csv], loopback_config(), self.tmp, env=env, prefix=prefix,
                              python=python)
                self.addCleanup(run.kill)
                info = run.wait_for("info", 20)
                self.assertIsNotNone(info, run.stderr)
                if method:
                    self.assertTrue(run.wait_count("probe", 5, 20))
                else:
                    run.wait_for(lambda e: e.get("event") == "error" and e.get("probe") == "ping", 20)
                run.send("STOP\n")
                self.assertEqual(run.finish(10), 0, run.stderr)
                self.assertEqual(info["icmp_method"], method)
                pings = run.probes("ping")
                if method == "dgram":
                    # the kernel's own stamps at both ends, as with a raw socket
                    self.assertIsNone(info["icmp_fallback"])
                    self.assertTrue(pings and all(not p["loss"] for p in pings), pings)
                    self.assertTrue(all(p["rtt_ms"] == round(p["rtt_ms"], 2) for p in pings))
                elif method == "ping":
                    self.assertIn("ping_group_range", info["icmp_fallback"])
                    self.assertTrue(pings and all(not p["loss"] for p in pings), pings)
                else:
                    self.assertIn("may not send", info["icmp_fallback"])
                    self.assertEqual(pings, [])
                    self.assertTrue([e for e in run.of("error") if e.get("probe") == "ping"])
