#!/usr/bin/env python3
"""The capture tool's measurements beside the system's own tools on the same injected paths.

    sudo python3 bench/precision_bench.py [--runs 3] [--count 30]

Builds three network namespaces joined by veth pairs (analysis/tests/netpath.py): replies
are delayed by a userspace stage (50 and 200 ms), every third ICMP echo reply and every
third DNS reply is dropped, and a tbf qdisc limits the rate (20 and 80 Mbit/s). On each
path the tool's probe code and the reference take turns: iputils ping (ICMP), dig (UDP DNS;
it prints whole milliseconds, so the bench also times dig's own packets on the wire from
kernel stamps of a packet socket), curl (TCP connect, HTTP first byte, download rate) and
tracepath (hops). ping prints whole milliseconds above 100 ms, so ICMP and TCP are also
timed on the wire. Per quantity it prints the reference, the tool's value and the
difference, each the median of --runs runs, and whether the difference is inside its target.
Nothing leaves the namespaces.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANALYSIS = os.path.join(ROOT, "analysis")
sys.path.insert(0, ANALYSIS)

from tests import netpath  # noqa: E402

# What runs in the far namespace: a resolver answering at once and an HTTP server.
FAR_SERVERS = textwrap.dedent("""
    import http.server, socket, struct, sys, threading
    sys.path.insert(0, sys.argv[1])
    from tests.helpers import _Handler
    def dns():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 53))
        while True:
            d, p = s.recvfrom(2048)
            q = d[12:]
            end = q.index(b"\\0") + 5
            ans = b"\\xc0\\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("192.0.2.53")
            s.sendto(d[:2] + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + q[:end] + ans, p)
    threading.Thread(target=dns, daemon=True).start()
    httpd = http.server.ThreadingHTTPServer(("0.0.0.0", 80), _Handler)
    httpd.daemon_threads = True
    httpd.delay_s, httpd.rate_bps, httpd.portal, httpd.segment_bytes, httpd.requests = 0, None, False, 0, []
    print("ready", flush=True)
    httpd.serve_forever()
""")

# The tool's own probe code as a server in the host namespace: one probe per line asked,
# one JSON answer per line, so the tool and the reference can take turns probe by probe.
TOOL_PROBES = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    from airgauge.probes import net, throughput, traceroute
    from airgauge.probes.icmp import IcmpPinger
    far = sys.argv[2]
    pinger = IcmpPinger(ping_binary="")
    def one(what, arg):
        if what == "icmp":
            return pinger.ping(far, 1.0)
        if what == "dns":
            return net.dns_query(far + ":53", "a.test", 1.0)
        if what == "tcp":
            return net.tcp_connect(far + ":80", 2.0)
        if what == "http":
            return net.http_probe("http://%s/generate_204" % far, 3.0)
    print(json.dumps(pinger.method), flush=True)
    for line in sys.stdin:
        what, _, arg = line.strip().partition(" ")
        if what == "trace":
            n, reached, hops = traceroute.traceroute(far, 8, 2.0)
            out = hops[-1]["rtt_ms"] if reached else None
        elif what == "download":
            r = throughput.download("http://%s/__down?bytes=%s" % (far, arg), int(arg), 60.0, timeout=10)
            out = r.mbps
        else:
            r = one(what, arg)
            out = r.rtt_ms if r.answered else None
        print(json.dumps(out), flush=True)
""")


class Tool:
    def __init__(self, path):
        self.proc = path.popen(path.host, list(RT) + [sys.executable, "-c", TOOL_PROBES, ANALYSIS,
                                                      netpath.FAR_IP],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.method = json.loads(self.proc.stdout.readline())

    def __call__(self, what, arg=""):
        self.proc.stdin.write("%s %s\n" % (what, arg))
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())


# Kernel-stamped times on the host's interface, request to answer: ICMP echo by identifier
# and sequence, DNS by port and query id, TCP by port from SYN to SYN-ACK or RST.
WIRE = textwrap.dedent("""
    import json, socket, struct, sys, time
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
    s.setsockopt(socket.SOL_SOCKET, 35, 1)
    s.bind((sys.argv[1], 0))
    s.settimeout(0.2)
    print("ready", flush=True)
    sent, rtts = {}, {"icmp": [], "dns": [], "tcp": []}
    for line in sys.stdin:
        break
    s.setblocking(False)
    while True:
        try:
            data, anc, _, addr = s.recvmsg(2048, 64)
        except BlockingIOError:
            break
        if addr[1] != 0x0800 or len(data) < 28:
            continue
        stamp = None
        for lvl, typ, c in anc:
            if lvl == socket.SOL_SOCKET and typ == 35:
                sec, ns = struct.unpack("@qq", c[:16]); stamp = sec * 1e9 + ns
        ihl = (data[0] & 15) * 4
        out = addr[2] == 4   # PACKET_OUTGOING
        if data[9] == 1:
            typ = data[ihl]
            key = ("icmp", data[ihl + 4:ihl + 8])
            if typ == 8 and out:
                sent[key] = stamp
            elif typ == 0 and not out and key in sent:
                rtts["icmp"].append((stamp - sent.pop(key)) / 1e6)
        elif data[9] == 17:
            sport, dport = struct.unpack("!HH", data[ihl:ihl + 4])
            qid = data[ihl + 8:ihl + 10]
            if dport == 53 and out:
                sent[("dns", sport, qid)] = stamp
            elif sport == 53 and not out and ("dns", dport, qid) in sent:
                rtts["dns"].append((stamp - sent.pop(("dns", dport, qid))) / 1e6)
        elif data[9] == 6:
            sport, dport = struct.unpack("!HH", data[ihl:ihl + 4])
            flags = data[ihl + 13]
            if out and flags & 0x02 and not flags & 0x10:
                sent[("tcp", sport)] = stamp
            elif not out and ("tcp", dport) in sent and flags & 0x14:
                rtts["tcp"].append((stamp - sent.pop(("tcp", dport))) / 1e6)
    print(json.dumps(rtts), flush=True)
""")


class Wire:
    """Records while one kind of probe runs; `take` returns the wire times seen meanwhile."""

    def __init__(self, path):
        self.proc = path.popen(path.host, [sys.executable, "-c", WIRE, "eth0"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def take(self):
        self.proc.stdin.write("done\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# Every measuring process, the tool's and the references', runs at one real-time priority:
# on a busy machine a process that waits for a core would otherwise time its own delay.
RT = ("chrt", "-f", "5")


def host_run(path, args, timeout=300):
    return subprocess.run(list(path.exec_prefix()) + list(RT) + list(args), capture_output=True,
                          text=True, timeout=timeout)


def ref_ping(path):
    p = host_run(path, ["ping", "-n", "-c", "1", "-W", "1", netpath.FAR_IP])
    m = re.search(r"time=([0-9.]+) ms", p.stdout)
    return float(m.group(1)) if m else None


def ref_dig(path):
    p = host_run(path, ["dig", "@" + netpath.FAR_IP, "a.test", "+tries=1", "+time=1", "+noedns"])
    m = re.search(r"Query time: (\d+) msec", p.stdout)
    return float(m.group(1)) if m else None


CURL_FMT = "%{time_namelookup} %{time_connect} %{time_pretransfer} %{time_starttransfer} %{size_download} %{time_total}\\n"


def ref_curl(path, url):
    p = host_run(path, ["curl", "-s", "-o", "/dev/null", "--noproxy", "*", "-w", CURL_FMT, url])
    return [float(x) for x in p.stdout.split()]


def ref_tcp(path):
    look, conn = ref_curl(path, "http://%s/generate_204" % netpath.FAR_IP)[:2]
    return (conn - look) * 1000


def ref_http(path):
    pre, first = ref_curl(path, "http://%s/generate_204" % netpath.FAR_IP)[2:4]
    return (first - pre) * 1000


def ref_tracepath(path):
    p = host_run(path, ["tracepath", "-n", "-m", "8", netpath.FAR_IP])
    m = re.findall(r"%s\s+([0-9.]+)ms reached" % re.escape(netpath.FAR_IP), p.stdout)
    return float(m[-1]) if m else None


def ref_download(path, nbytes):
    _, _, _, first, size, total = ref_curl(path, "http://%s/__down?bytes=%d" % (netpath.FAR_IP, nbytes))
    # The same definition as the tool's: bytes over the time from the first byte to the last.
    return size * 8 / (total - first) / 1e6


def turns(count, ref, tool_probe, gap=0.1):
    """Reference and tool probe by turns, so both see the path at the same moments."""
    refs, tools = [], []
    for _ in range(count):
        refs.append(ref())
        time.sleep(gap)
        tools.append(tool_probe())
        time.sleep(gap)
    return refs, tools


def lost(values):
    return "%d/%d" % (sum(1 for v in values if v is None), len(values))


def measure(runs, count):
    rows = []   # (quantity, reference name, target, unit, kind, [(ref, tool)] per run)

    def add(name, ref_name, target, unit, kind, pairs):
        rows.append((name, ref_name, target, unit, kind, pairs))

    for delay in (50, 200):
        path = netpath.Path("agb%d" % delay)
        try:
            far = path.popen(path.far, [sys.executable, "-c", FAR_SERVERS, ANALYSIS],
                             stdout=subprocess.PIPE, text=True)
            assert far.stdout.readline().strip() == "ready"
            path.set(delay_ms={"icmp": delay, "udp": delay, "tcp": delay},
                     drop_every={"icmp": 3, "udp": 3}, realtime=True)
            tool = Tool(path)
            res = {k: [] for k in ("icmp", "icmp_wire", "icmp_loss", "dns", "dns_wire", "dns_loss", "tcp",
                                   "tcp_wire", "http", "trace")}
            for _ in range(runs):
                wire = Wire(path)
                r, t = turns(count, lambda: ref_ping(path), lambda: tool("icmp"))
                res["icmp"].append((median(r), median(t)))
                res["icmp_wire"].append((median(wire.take()["icmp"]), median(t)))
                res["icmp_loss"].append((lost(r), lost(t)))
                wire = Wire(path)
                r, t = turns(count, lambda: ref_dig(path), lambda: tool("dns"))
                res["dns"].append((median(r), median(t)))
                res["dns_wire"].append((median(wire.take()["dns"]), median(t)))
                res["dns_loss"].append((lost(r), lost(t)))
                wire = Wire(path)
                r, t = turns(count, lambda: ref_tcp(path), lambda: tool("tcp"))
                res["tcp"].append((median(r), median(t)))
                res["tcp_wire"].append((median(wire.take()["tcp"]), median(t)))
                res["http"].append(tuple(map(median, turns(count, lambda: ref_http(path), lambda: tool("http")))))
                res["trace"].append(tuple(map(median, turns(5, lambda: ref_tracepath(path),
                                                             lambda: tool("trace")))))
            tag = "%d ms" % delay
            add("ICMP median, " + tag, "ping", 0.1 if delay < 100 else None, "ms", "abs", res["icmp"])
            add("ICMP median, " + tag, "ping on the wire", 0.1, "ms", "abs", res["icmp_wire"])
            add("ICMP lost/sent, " + tag, "ping", 0, "", "count", res["icmp_loss"])
            add("UDP DNS median, " + tag, "dig (whole ms)", None, "ms", "abs", res["dns"])
            add("UDP DNS median, " + tag, "dig on the wire", 0.1, "ms", "abs", res["dns_wire"])
            add("DNS lost/sent, " + tag, "dig", 0, "", "count", res["dns_loss"])
            add("TCP connect median, " + tag, "curl", 0.5, "ms", "abs", res["tcp"])
            add("TCP connect median, " + tag, "curl on the wire", 0.5, "ms", "abs", res["tcp_wire"])
            add("HTTP first byte median, " + tag, "curl", 0.5, "ms", "abs", res["http"])
            add("traceroute last hop, " + tag, "tracepath", 0.5, "ms", "abs", res["trace"])
        finally:
            path.close()
    for rate in (20, 80):
        path = netpath.Path("agr%d" % rate, rate_mbit=rate)
        try:
            far = path.popen(path.far, [sys.executable, "-c", FAR_SERVERS, ANALYSIS],
                             stdout=subprocess.PIPE, text=True)
            assert far.stdout.readline().strip() == "ready"
            path.set(delay_ms={"tcp": 20})
            tool = Tool(path)
            nbytes = rate * 1_000_000 // 8 * 6   # about six seconds of transfer
            pairs = [(ref_download(path, nbytes), tool("download", nbytes)) for _ in range(runs)]
            add("download %d Mbit/s" % rate, "curl", 1.0, "Mbit/s", "pct", pairs)
        finally:
            path.close()
    return rows


def report(rows):
    print("%-34s %-16s %12s %12s %10s %8s  %s" % ("quantity", "reference", "reference", "tool",
                                                   "difference", "target", "ok"))
    all_ok = True
    for name, ref_name, target, unit, kind, pairs in rows:
        if kind == "count":
            ref = pairs[0][0]
            tool_v = pairs[0][1]
            same = all(a == b for a, b in pairs)
            ok = same
            diff = "exact" if same else "differs: %s" % pairs
            print("%-34s %-16s %12s %12s %10s %8s  %s" % (name, ref_name, ref, tool_v, diff, "exact",
                                                         "yes" if ok else "NO"))
            all_ok &= ok
            continue
        refs = [a for a, b in pairs if a is not None and b is not None]
        tools = [b for a, b in pairs if a is not None and b is not None]
        if not refs:
            print("%-34s %-16s no data" % (name, ref_name))
            all_ok = False
            continue
        ref, tool_v = median(refs), median(tools)
        if kind == "pct":
            diff = 100.0 * (tool_v - ref) / ref
            diff_s, target_s = "%+.2f%%" % diff, "%.1f%%" % target
        else:
            diff = tool_v - ref
            diff_s = "%+.3f" % diff
            target_s = ("%.1f %s" % (target, unit)) if target is not None else "-"
        ok = target is None or abs(diff) <= target
        all_ok &= ok
        print("%-34s %-16s %12.3f %12.3f %10s %8s  %s" % (name, ref_name, ref, tool_v, diff_s, target_s,
                                                         "yes" if ok else "NO" if target is not None else ""))
    return all_ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=3, help="runs per quantity (the median is shown)")
    ap.add_argument("--count", type=int, default=30, help="probes per run")
    args = ap.parse_args()
    missing = [t for t in ("ping", "dig", "curl", "tracepath", "tc", "chrt") if not shutil.which(t)]
    if not netpath.available() or missing:
        sys.exit("precision_bench: needs root, ip, /dev/net/tun and %s" % (", ".join(missing) or "nothing else"))
    ok = report(measure(args.runs, args.count))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
