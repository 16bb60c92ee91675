"""A network path of three namespaces made for one test or benchmark run:

    host 198.18.0.2 --veth-- router 198.18.0.1 | 198.18.2.1 --veth-- far 198.18.2.2

Everything the router forwards passes once through a tun device read by a small userspace
stage (`forward` below), which delays the replies heading to the host by a time per
protocol and drops every n-th ICMP echo reply or DNS reply; a tbf qdisc on the router's
host side can limit the rate. The stage is steered with JSON lines on its standard input
and answers each with one JSON line of its counters. Nothing is routed out of the three
namespaces.

Run as a script it is the stage itself: `python3 netpath.py forward TUN HOST_PREFIX`.
"""

import collections
import fcntl
import heapq
import itertools
import json
import os
import select
import shutil
import struct
import subprocess
import sys
import threading
import time

HOST_IP, ROUTER_HOST_IP, ROUTER_FAR_IP, FAR_IP = "198.18.0.2", "198.18.0.1", "198.18.2.1", "198.18.2.2"
HOST_NET = "198.18.0."

_TUNSETIFF = 0x400454CA
_IFF_TUN, _IFF_NO_PI = 0x0001, 0x1000


def sh(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


def available():
    return os.geteuid() == 0 and bool(shutil.which("ip")) and os.path.exists("/dev/net/tun")


class Path:
    """The three namespaces, their links and the forwarding stage; `close` removes them all."""

    def __init__(self, tag, rate_mbit=None):
        self.tag = tag
        self.host, self.router, self.far = tag + "h", tag + "r", tag + "f"
        self.made = []
        self.procs = []
        try:
            self._build(rate_mbit)
        except BaseException:
            self.close()
            raise

    def _ns(self, name):
        sh("ip", "netns", "add", name)
        self.made.append(name)
        sh("ip", "-n", name, "link", "set", "lo", "up")

    def _veth(self, a, dev_a, addr_a, b, dev_b, addr_b):
        sh("ip", "link", "add", dev_a, "netns", a, "type", "veth", "peer", "name", dev_b, "netns", b)
        sh("ip", "-n", a, "addr", "add", addr_a, "dev", dev_a)
        sh("ip", "-n", b, "addr", "add", addr_b, "dev", dev_b)
        sh("ip", "-n", a, "link", "set", dev_a, "up")
        sh("ip", "-n", b, "link", "set", dev_b, "up")

    def _build(self, rate_mbit):
        for ns in (self.host, self.router, self.far):
            self._ns(ns)
        self._veth(self.host, "eth0", HOST_IP + "/24", self.router, "rh0", ROUTER_HOST_IP + "/24")
        self._veth(self.far, "eth0", FAR_IP + "/24", self.router, "rf0", ROUTER_FAR_IP + "/24")
        sh("ip", "-n", self.host, "route", "add", "default", "via", ROUTER_HOST_IP)
        sh("ip", "-n", self.far, "route", "add", "default", "via", ROUTER_FAR_IP)
        r = ("ip", "netns", "exec", self.router)
        sh(*r, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        for key in ("all", "default", "rh0", "rf0"):
            sh(*r, "sysctl", "-qw", "net.ipv4.conf.%s.rp_filter=0" % key)
        # Forwarded packets go to the tun; what the stage writes back is routed normally.
        sh("ip", "-n", self.router, "tuntap", "add", "dev", "agtun", "mode", "tun")
        sh("ip", "-n", self.router, "link", "set", "agtun", "txqueuelen", "20000", "up")
        sh(*r, "sysctl", "-qw", "net.ipv4.conf.agtun.rp_filter=0")
        sh("ip", "-n", self.router, "route", "add", "default", "dev", "agtun", "table", "100")
        for dev in ("rh0", "rf0"):
            sh("ip", "-n", self.router, "rule", "add", "iif", dev, "lookup", "100")
        if rate_mbit:
            sh("ip", "netns", "exec", self.router, "tc", "qdisc", "add", "dev", "rh0", "root", "tbf",
               "rate", "%smbit" % rate_mbit, "burst", "64kb", "latency", "400ms")
        p = subprocess.Popen(list(r) + [sys.executable, os.path.abspath(__file__), "forward", "agtun",
                                        HOST_NET],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        self.stage = p
        self._stage_lock = threading.Lock()
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("the forwarding stage did not start")

    def set(self, delay_ms=None, drop_every=None, reset=False, realtime=False):
        """Change the stage: delay_ms and drop_every are dicts by protocol ("icmp", "udp",
        "tcp"); `reset` restarts the drop and probe counters; `realtime` gives the stage a
        real-time priority, so a busy machine does not add to its delays. Returns the counters."""
        cmd = {"reset": reset, "realtime": realtime}
        if delay_ms is not None:
            cmd["delay_ms"] = delay_ms
        if drop_every is not None:
            cmd["drop_every"] = drop_every
        with self._stage_lock:
            self.stage.stdin.write(json.dumps(cmd) + "\n")
            self.stage.stdin.flush()
            return json.loads(self.stage.stdout.readline())

    def counters(self):
        return self.set()

    def exec_prefix(self, ns=None):
        return ("ip", "netns", "exec", ns or self.host)

    def popen(self, ns, args, **kw):
        p = subprocess.Popen(list(self.exec_prefix(ns)) + list(args), **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(5)
            for pipe in (p.stdin, p.stdout, p.stderr):
                if pipe is not None:
                    try:
                        pipe.close()
                    except OSError:
                        pass
        self.procs = []
        for ns in self.made:
            sh("ip", "netns", "del", ns, check=False)
        self.made = []


# --- the forwarding stage -------------------------------------------------------------------

def _ip_checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def _restore_ttl(pkt):
    """The router forwards each packet twice (into the tun and out of it): give back the hop."""
    ihl = (pkt[0] & 0x0F) * 4
    pkt[8] = min(255, pkt[8] + 1)
    pkt[10:12] = b"\0\0"
    pkt[10:12] = struct.pack("!H", _ip_checksum(bytes(pkt[:ihl])))


def forward(tun_name, host_prefix):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, _TUNSETIFF, struct.pack("16sH", tun_name.encode(), _IFF_TUN | _IFF_NO_PI))
    os.set_blocking(fd, False)
    state = {"delay_ms": {}, "drop_every": {}}
    counts = collections.Counter()
    lock = threading.Lock()
    queue = []                    # heap of (due, arrival number, packet) towards the host
    arrivals = itertools.count()
    wake_r, wake_w = os.pipe()
    host_net = host_prefix.encode()
    main_tid = threading.get_native_id()   # the forwarding loop's thread

    def control():
        for line in sys.stdin:
            cmd = json.loads(line)
            if cmd.get("realtime"):
                try:
                    os.sched_setscheduler(main_tid, os.SCHED_FIFO, os.sched_param(10))
                except (OSError, AttributeError):
                    pass
            with lock:
                if "delay_ms" in cmd:
                    state["delay_ms"] = dict(cmd["delay_ms"])
                if "drop_every" in cmd:
                    state["drop_every"] = dict(cmd["drop_every"])
                snapshot = dict(counts)
                if cmd.get("reset"):
                    counts.clear()
            sys.stdout.write(json.dumps(snapshot) + "\n")
            sys.stdout.flush()
            os.write(wake_w, b"x")
        os._exit(0)

    threading.Thread(target=control, daemon=True).start()
    print("ready", flush=True)
    while True:
        timeout = None
        if queue:
            # Sleep to a millisecond before the next release and spin the rest: a sleep's
            # wake-up delay would otherwise add to every injected delay.
            left = queue[0][0] - time.monotonic()
            timeout = left - 0.001 if left > 0.001 else 0.0
        readable, _, _ = select.select([fd, wake_r], [], [], timeout)
        if wake_r in readable:
            os.read(wake_r, 4096)
        if fd in readable:
            while True:
                try:
                    pkt = bytearray(os.read(fd, 65536))
                except BlockingIOError:
                    break
                if len(pkt) < 20 or pkt[0] >> 4 != 4:
                    continue
                _restore_ttl(pkt)
                proto = {1: "icmp", 6: "tcp", 17: "udp"}.get(pkt[9], "other")
                dst = "%d.%d.%d.%d" % tuple(pkt[16:20])
                ihl = (pkt[0] & 0x0F) * 4
                if not dst.encode().startswith(host_net):
                    if proto == "udp" and len(pkt) >= ihl + 4:
                        port = struct.unpack("!H", pkt[ihl + 2:ihl + 4])[0]
                        if 33434 <= port < 33434 + 256:
                            with lock:
                                counts["trace_probes_to_far"] += 1
                    os.write(fd, pkt)
                    continue
                with lock:
                    kind = None
                    if proto == "icmp" and len(pkt) > ihl and pkt[ihl] == 0:
                        kind = "icmp"
                    elif proto == "udp" and len(pkt) >= ihl + 2 and \
                            struct.unpack("!H", pkt[ihl:ihl + 2])[0] == 53:
                        kind = "udp"
                    if kind:
                        counts[kind + "_replies"] += 1
                        every = state["drop_every"].get(kind) or 0
                        if every and counts[kind + "_replies"] % every == 0:
                            counts[kind + "_dropped"] += 1
                            continue
                    delay = float(state["delay_ms"].get(proto, 0) or 0) / 1000.0
                if delay <= 0:
                    os.write(fd, pkt)
                else:
                    heapq.heappush(queue, (time.monotonic() + delay, next(arrivals), pkt))
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            os.write(fd, heapq.heappop(queue)[2])


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "forward":
        forward(sys.argv[2], sys.argv[3])
