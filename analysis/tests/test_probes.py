"""Measurements against servers of the test's own on loopback."""

import socket
import subprocess
import sys
import threading
import time
import unittest
from unittest import mock

from airgauge.probes import icmp, net, sysinfo, throughput, traceroute
from airgauge.probes.result import Outcome

from .helpers import DnsServer, HttpServer, TcpServer, patience


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class DnsProbeTest(unittest.TestCase):
    def test_round_trip_follows_the_injected_delay_and_drops_are_losses(self):
        srv = DnsServer(delay_s=0.15, drop=lambda n: n == 1)
        self.addCleanup(srv.close)
        first = net.dns_query(srv.addr, "probe.test", 1.0)
        self.assertTrue(first.answered, first)
        self.assertGreaterEqual(first.rtt_ms, 150)
        self.assertLess(first.rtt_ms, 900)
        self.assertEqual(first.extra["rcode"], "noerror")
        dropped = net.dns_query(srv.addr, "probe.test", 0.3)
        self.assertEqual((dropped.status, dropped.reason), (Outcome.LOST, "timeout"))
        self.assertIsNone(dropped.rtt_ms)

    def test_a_closed_port_is_an_answer_and_a_resolution_moves_on(self):
        # The host answers with an ICMP port unreachable: the path is up, as with a refused
        # TCP connect, and the time is that answer's kernel stamp.
        closed = "127.0.0.1:%d" % closed_port()
        res = net.dns_query(closed, "probe.test", 0.5)
        self.assertTrue(res.answered, res)
        self.assertTrue(res.extra["refused"])
        self.assertEqual(res.rtt_ms, round(res.rtt_ms, 2))
        self.assertLess(res.rtt_ms, 500)
        # a resolver that refuses has not resolved anything
        bad = net.dns_resolve([closed], "a.test", 0.5)
        self.assertEqual((bad.status, bad.reason), (Outcome.LOST, "refused"))
        good = DnsServer()
        self.addCleanup(good.close)
        res = net.dns_resolve([closed, good.addr], "a.test", 1.0)
        self.assertEqual((res.answered, res.extra["server"]), (True, good.addr))

    def test_resolution_moves_on_to_the_next_resolver(self):
        dead = DnsServer(drop=lambda n: True)
        good = DnsServer(delay_s=0.05)
        failing = DnsServer(rcode=2)
        for s in (dead, good, failing):
            self.addCleanup(s.close)
        res = net.dns_resolve([dead.addr, good.addr], "a.test", 1.0)
        self.assertTrue(res.answered)
        self.assertEqual(res.extra["server"], good.addr)
        self.assertGreaterEqual(res.rtt_ms, 50)  # includes the wait on the dead resolver
        bad = net.dns_resolve([failing.addr], "a.test", 0.5)
        self.assertEqual((bad.status, bad.reason), (Outcome.LOST, "servfail"))

    def test_query_packet_round_trips_through_the_header_parser(self):
        pkt = net.dns_query_packet("www.example.com", 0x1234)
        self.assertIn(b"\x03www\x07example\x03com\x00", pkt)
        self.assertIsNone(net.dns_response_header(pkt))  # a query is not a response
        resp = bytearray(pkt)
        resp[2] |= 0x80
        resp[3] |= 0x03
        self.assertEqual(net.dns_response_header(bytes(resp)), (0x1234, 3, 0))


class TcpAndHttpProbeTest(unittest.TestCase):
    def test_tcp_connect(self):
        srv = TcpServer()
        full = TcpServer(full=True)
        self.addCleanup(srv.close)
        self.addCleanup(full.close)
        ok = net.tcp_connect(srv.addr, 1.0)
        self.assertTrue(ok.answered)
        self.assertLess(ok.rtt_ms, 500)
        refused = net.tcp_connect("127.0.0.1:%d" % closed_port(), 1.0)
        self.assertTrue(refused.answered)
        self.assertTrue(refused.extra.get("refused"))
        t0 = time.monotonic()
        dropped = net.tcp_connect(full.addr, 0.4)
        self.assertEqual((dropped.status, dropped.reason), (Outcome.LOST, "timeout"))
        self.assertLess(time.monotonic() - t0, patience(1.5))

    def test_http_first_byte_and_captive_portal(self):
        srv = HttpServer(delay_s=0.12)
        self.addCleanup(srv.close)
        res = net.http_probe(srv.base + "/generate_204", 2.0)
        self.assertTrue(res.answered, res)
        self.assertEqual(res.extra["status"], 204)
        self.assertGreaterEqual(res.rtt_ms, 120)
        self.assertFalse(net.captive_verdict(res))
        srv.set(portal=True, delay_s=0)
        portal = net.http_probe(srv.base + "/generate_204", 2.0)
        self.assertEqual(portal.extra["status"], 302)
        self.assertTrue(net.captive_verdict(portal))
        self.assertIsNone(net.captive_verdict(Outcome.lost("timeout")))

    def test_http_to_nothing(self):
        res = net.http_probe("http://127.0.0.1:%d/generate_204" % closed_port(), 1.0)
        self.assertEqual(res.status, Outcome.LOST)
        self.assertEqual(net.http_probe("ftp://x/", 1.0).status, Outcome.UNAVAILABLE)

    def test_split_host_port(self):
        cases = [("1.1.1.1:53", ("1.1.1.1", 53)), ("[2606:4700::1111]:443", ("2606:4700::1111", 443)),
                 ("host", ("host", 80)), ("2606:4700::1111", ("2606:4700::1111", 80))]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(net.split_host_port(text, 80), want)


class ThroughputTest(unittest.TestCase):
    RATE = 4_000_000  # bytes per second

    def setUp(self):
        self.srv = HttpServer(rate_bps=self.RATE)
        self.addCleanup(self.srv.close)

    def test_download_and_upload_rates_follow_the_server(self):
        samples = []
        dl = throughput.download(self.srv.base + "/__down?bytes={bytes}", 2_000_000, 5.0,
                                 on_sample=lambda t, b: samples.append((t, b)))
        self.assertIsNone(dl.error)
        self.assertEqual(dl.bytes, 2_000_000)
        self.assertAlmostEqual(dl.mbps, self.RATE * 8 / 1e6, delta=self.RATE * 8 / 1e6 * 0.35)
        self.assertGreaterEqual(len(samples), 2)
        self.assertEqual(samples[-1][1], 2_000_000)
        ul = throughput.upload(self.srv.base + "/__up", 1_500_000, 5.0)
        self.assertIsNone(ul.error)
        self.assertAlmostEqual(ul.mbps, self.RATE * 8 / 1e6, delta=self.RATE * 8 / 1e6 * 0.35)

    def test_time_bound_ends_a_transfer_with_a_rate(self):
        dl = throughput.download(self.srv.base + "/__down?bytes={bytes}", 50_000_000, 0.6)
        self.assertIsNone(dl.error)
        self.assertLess(dl.bytes, 50_000_000)
        self.assertLess(dl.seconds, 1.2)

    def test_stop_aborts_both_directions_quickly(self):
        for fn, url in ((throughput.download, "/__down?bytes={bytes}"), (throughput.upload, "/__up")):
            with self.subTest(fn=fn.__name__):
                stop = threading.Event()
                threading.Timer(0.3, stop.set).start()
                t0 = time.monotonic()
                res = fn(self.srv.base + url, 500_000_000, 30.0, stop=stop)
                self.assertEqual(res.error, "aborted")
                self.assertIsNone(res.mbps)
                self.assertLess(time.monotonic() - t0, patience(1.0))  # not the 30 s limit
                # what moved before the abort is kept: about 0.3 s at the server's rate
                self.assertGreater(res.bytes, self.RATE * 0.1)
                self.assertGreater(res.seconds, 0.2)
                self.assertEqual(res.url, self.srv.base + url.replace("{bytes}", "500000000"))

    def test_failures_carry_an_error_and_no_rate(self):
        res = throughput.download("http://127.0.0.1:%d/x" % closed_port(), 1000, 1.0, timeout=0.5)
        self.assertTrue(res.error)
        self.assertIsNone(res.mbps)
        res = throughput.download(self.srv.base + "/missing", 1000, 1.0)
        self.assertEqual(res.error, "http_404")


class TracerouteAndIcmpTest(unittest.TestCase):
    def test_traceroute_to_loopback_is_one_hop(self):
        hop_count, reached, hops = traceroute.traceroute("127.0.0.1", max_hops=4, timeout=1.0)
        self.assertEqual((hop_count, reached), (1, True))
        self.assertEqual(hops[0]["ip"], "127.0.0.1")
        self.assertIsNotNone(hops[0]["rtt_ms"])

    def test_icmp_echo_to_loopback(self):
        p = icmp.IcmpPinger()
        if not p.available:
            self.skipTest(p.reason)
        res = p.ping("127.0.0.1", 1.0)
        self.assertTrue(res.answered, res)
        self.assertLess(res.rtt_ms, 500)

    def test_system_ping_command_as_fallback(self):
        p = icmp.IcmpPinger()
        if not p._ping:
            self.skipTest("no ping command installed")
        p.method = "ping"
        res = p.ping("127.0.0.1", 1.0)
        self.assertTrue(res.answered, res)
        self.assertLess(res.rtt_ms, 500)

    def test_no_way_to_ping_is_reported_not_measured(self):
        p = icmp.IcmpPinger(ping_binary="")
        p.method, p.reason = None, "not permitted"
        res = p.ping("127.0.0.1", 1.0)
        self.assertEqual(res.status, Outcome.UNAVAILABLE)
        self.assertIsNone(res.rtt_ms)

    def test_echo_packet_checksum(self):
        pkt = icmp._echo_packet(socket.AF_INET, 0x1234, 7, b"abcd")
        self.assertEqual(icmp._checksum(pkt), 0)  # a valid packet sums to zero


SPLIT_GAP_S = 0.3
# An HTTP server of its own process (its own interpreter lock) answering in two segments.
SPLIT_ANSWER = """
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
c.recv(4096)
time.sleep(0.05)
c.sendall(b"HTTP/1.1 204 No Content\\r\\n")
time.sleep(%r)
c.sendall(b"Content-Length: 0\\r\\n\\r\\n")
c.close()
""" % SPLIT_GAP_S


def kernel_wait(tid):
    """Where the kernel holds a thread of this process: "0" while it runs, "futex..." while it
    waits for a lock, "" when that cannot be read."""
    try:
        with open("/proc/self/task/%d/wchan" % tid) as f:
            return f.read()
    except OSError:
        return ""


class KernelTimestampTest(unittest.TestCase):
    """A reply is timed when the kernel received it, not when a busy probe thread reads it."""

    LATE_S = 0.2

    def late(self, module, names, after=False):
        for name in names.split():
            self._late(module, name, after)

    def _late(self, module, name, after):
        original = getattr(module, name)
        prober = threading.current_thread()

        def slow(*a, **kw):
            # only the prober is late: a server thread held up after its own send can hold
            # up that send's delivery on a loaded machine
            late = threading.current_thread() is prober
            if late and not after:
                time.sleep(self.LATE_S)
            out = original(*a, **kw)
            if late and after:
                time.sleep(self.LATE_S)
            return out
        patcher = mock.patch.object(module, name, slow)
        patcher.start()
        self.addCleanup(patcher.stop)

    def servers(self):
        dns, tcp, http = DnsServer(), TcpServer(), HttpServer()
        for srv in (dns, tcp, http):
            self.addCleanup(srv.close)
        return dns, tcp, http

    def check(self, cases, after):
        for name, module, fn, probe in cases:
            with self.subTest(name):
                self.late(module, fn, after=after)
                res = probe()
                mock.patch.stopall()
                self.assertTrue(res.answered, res)
                self.assertLess(res.rtt_ms, self.LATE_S * 1000 / 4)
                # digits as fine as a kernel stamp resolves, and no finer
                self.assertEqual(res.rtt_ms, round(res.rtt_ms, 2))

    def test_a_late_reader_does_not_lengthen_the_round_trip(self):
        dns, tcp, http = self.servers()
        pinger = icmp.IcmpPinger(ping_binary="")
        cases = [("udp", net, "wait_readable", lambda: net.dns_query(dns.addr, "probe.test", 2.0)),
                 ("dns", net, "wait_readable", lambda: net.dns_resolve([dns.addr], "a.test", 2.0)),
                 # the handshake completes in the kernel while the prober still sleeps
                 ("tcp", net.select, "select", lambda: net.tcp_connect(tcp.addr, 2.0)),
                 ("traceroute", traceroute, "_hop_from_errqueue",
                  lambda: Outcome.ok(traceroute.traceroute("127.0.0.1", 3, 2.0)[2][0]["rtt_ms"]))]
        if pinger.available:
            cases.append(("ping", icmp, "wait_readable", lambda: pinger.ping("127.0.0.1", 2.0)))
        self.check(cases, after=False)
        # the answer comes while the prober is still busy after sending the request
        self.check([("http", socket.socket, "send sendall",
                     lambda: net.http_probe(http.base + "/generate_204", 2.0))], after=True)

    def test_a_late_sender_does_not_lengthen_the_round_trip(self):
        # The thread is held up between reading the clock and the send call (a poll before
        # it, another thread holding the interpreter lock): the send is timed by the kernel.
        dns, _tcp, http = self.servers()
        pinger = icmp.IcmpPinger(ping_binary="")
        closed = "127.0.0.1:%d" % closed_port()
        cases = [("udp", socket.socket, "send", lambda: net.dns_query(dns.addr, "probe.test", 2.0)),
                 ("udp refused", socket.socket, "send", lambda: net.dns_query(closed, "probe.test", 2.0)),
                 ("dns", socket.socket, "send", lambda: net.dns_resolve([dns.addr], "a.test", 2.0)),
                 ("http", socket.socket, "send sendall",
                  lambda: net.http_probe(http.base + "/generate_204", 2.0)),
                 ("traceroute", socket.socket, "sendto",
                  lambda: Outcome.ok(traceroute.traceroute("127.0.0.1", 3, 2.0)[2][0]["rtt_ms"]))]
        if pinger.available:
            cases.append(("ping", socket.socket, "sendto", lambda: pinger.ping("127.0.0.1", 2.0)))
        self.check(cases, after=False)
        for name, _module, _fn, probe in cases:
            res = probe()
            if name != "traceroute":
                with self.subTest(name):
                    self.assertEqual(res.extra["send_stamp"], "kernel")

    def test_a_first_byte_is_timed_by_its_own_segment_while_another_thread_holds_the_lock(self):
        # The server answers in two segments, the second well after the first; right after
        # the request leaves, another thread of the process holds the interpreter lock past
        # both. The first byte is still the first segment's time, not the merged second's.
        server = subprocess.Popen([sys.executable, "-c", SPLIT_ANSWER], stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.wait, 5)
        self.addCleanup(server.kill)
        self.addCleanup(server.stdout.close)
        port = int(server.stdout.readline())
        hold = threading.Event()
        unit = time.monotonic()
        sum(range(10 ** 6))
        unit = max(1e-4, time.monotonic() - unit)
        n = int(10 ** 6 * SPLIT_GAP_S * 2.5 / unit)   # a call holding the lock past the second segment
        prober = threading.get_native_id()

        def hog():
            hold.wait(5)
            # once the prober waits for the answer in the kernel (not running, not on a lock)
            end = time.monotonic() + 5
            while time.monotonic() < end:
                where = kernel_wait(prober)
                if not where or (where != "0" and "futex" not in where):
                    break
                time.sleep(0.001)
            sum(range(n))
        hogger = threading.Thread(target=hog, daemon=True)
        hogger.start()

        def then_hold(original):
            def send(sock, data, *a):
                out = original(sock, data, *a)
                hold.set()
                return out
            return send
        with mock.patch.object(socket.socket, "sendall", then_hold(socket.socket.sendall)), \
                mock.patch.object(socket.socket, "send", then_hold(socket.socket.send)):
            res = net.http_probe("http://127.0.0.1:%d/" % port, 5.0)
        hogger.join(10)
        self.assertTrue(res.answered, res)
        self.assertEqual(res.extra["status"], 204)
        self.assertLess(res.rtt_ms, SPLIT_GAP_S * 1000 / 2)

    def test_a_resolution_is_timed_from_the_first_query_sent(self):
        dead = DnsServer(drop=lambda n: True)
        good = DnsServer()
        for s in (dead, good):
            self.addCleanup(s.close)
        original = net.resolve

        def slow(*a, **kw):
            time.sleep(0.15)   # setting a query up is not the resolver's time
            return original(*a, **kw)
        with mock.patch.object(net, "resolve", slow):
            res = net.dns_resolve([dead.addr, good.addr], "a.test", 1.0)
        self.assertTrue(res.answered)
        self.assertGreaterEqual(res.rtt_ms, 500)      # the wait on the dead resolver counts
        # from the first query's send: one setup (the second's) inside, not both
        self.assertLess(res.rtt_ms, 500 + 150 + 75)


ROUTES = """Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT
wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0
eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0
wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0
"""
VPN_ROUTES = ROUTES + ("tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"
                       "tun0\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n")


class SysinfoParsersTest(unittest.TestCase):
    def test_default_route(self):
        self.assertEqual(sysinfo.default_route(ROUTES), ("eth0", "10.0.0.1"))
        self.assertEqual(sysinfo.default_route(VPN_ROUTES), ("tun0", None))
        self.assertEqual(sysinfo.physical_default(VPN_ROUTES), ("eth0", "10.0.0.1"))
        self.assertEqual(sysinfo.default_route(ROUTES.splitlines()[0]), (None, None))
        self.assertEqual(sysinfo.default_route(""), (None, None))

    def test_counters_and_signal(self):
        dev = ("Inter-|   Receive\n face |bytes packets errs drop fifo frame compressed multicast|bytes\n"
               "  wlan0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n")
        self.assertEqual(sysinfo.interface_counters("wlan0", dev), (1000, 2000))
        self.assertIsNone(sysinfo.interface_counters("eth9", dev))
        wireless = ("Inter-| sta-|   Quality        |   Discarded packets\n face | tus | link level noise\n"
                    "wlan0: 0000   54.  -56.  -256        0      0      0      0     12        0\n")
        self.assertEqual(sysinfo.wireless_signal_dbm("wlan0", wireless), -56)
        self.assertEqual(sysinfo.wireless_signal_dbm("wlan0", wireless.replace("-56.", "200.")), -56)
        self.assertIsNone(sysinfo.wireless_signal_dbm("eth0", wireless))
