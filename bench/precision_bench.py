#!/usr/bin/env python3
"""The capture tool's measurements beside the system's own tools on the same injected paths.

    python3 bench/precision_bench.py [--runs 3] [--count 30] [--busy 2]     (as root)

Builds three network namespaces joined by veth pairs (analysis/tests/netpath.py): replies
are delayed by a userspace stage (50 and 200 ms), every third ICMP echo reply and every
third DNS reply is dropped, and a tbf qdisc limits the rate (20 and 80 Mbit/s). On each
path the tool's probe code and the reference take turns: iputils ping (ICMP), dig (UDP DNS),
curl (TCP connect, HTTP first byte, download rate) and tracepath (hops).

A recorder on the host's interface stamps every exchange on the wire (echo request to
reply, query to answer, SYN to SYN-ACK, HTTP request to the first response byte, a
traceroute probe to its ICMP error) and files it under the probe, the tool's or the
reference's, that was running when it left. The path's own variation from one exchange to
the next (the far server's answer time, the stage's release) is then taken out: the
difference of a quantity is the median of the tool's readings less its own exchanges on the
wire, minus the same median of the reference's readings, so it compares the two ways of
timing one round trip. The wire row compares the tool with its own exchanges.

What the references time: ping and dig print whole milliseconds (ping from 100 ms on), so
those rows carry no target. curl's TCP figure is time_connect less time_namelookup and its
HTTP figure time_starttransfer less time_pretransfer (the request to the first byte; the
connect before it is a round trip of its own): both read curl's clock in userspace when
its event loop gets round to it. tracepath reads the clock before its send and again when
it wakes to read the error queue. Those rows carry the reference's own wake-up delay and
are shown without a target; the tool's kernel-stamped times are judged against its own
exchanges on the wire.

The tool's process runs --busy threads of pure Python work beside its timed probes (the
interpreter lock is then rarely free when a probe wants it), and ICMP is measured three
times: as root (raw socket), as an ordinary user with unprivileged ICMP sockets
(`net.ipv4.ping_group_range` set) and as one without (the tool falls back to the ping
command and says so: its rows are shown, judged only where ping prints enough digits).

Per quantity it prints the reference's and the tool's medians, the difference and whether
it is inside its target, each the median of --runs runs, and the share of readings whose
own difference from the wire is past 0.1 ms (all runs together), judged against 5 % for
the tool. Nothing leaves the namespaces.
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
from tests.test_netns import NOBODY, python_for  # noqa: E402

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
    import json, os, sys, threading
    sys.path.insert(0, sys.argv[1])
    from airgauge.probes import net, throughput, traceroute
    from airgauge.probes.icmp import IcmpPinger
    far = sys.argv[2]
    def busy():
        try:   # a thread of its own at the ordinary priority: it takes the lock, not the cores
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
        except (OSError, AttributeError):
            return   # never spin at the real-time priority the process runs at
        while True:
            sum(i * i for i in range(2000))
    for _ in range(int(sys.argv[3])):
        threading.Thread(target=busy, daemon=True).start()
    pinger = IcmpPinger()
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
    """The tool's probe code in the host namespace; `user` runs it as an ordinary user."""

    def __init__(self, path, busy, user=False):
        prefix, python = list(RT), sys.executable
        if user:
            prefix += list(NOBODY)
            python = python_for(list(path.exec_prefix()) + prefix)
        self.proc = path.popen(path.host, prefix + [python, "-c", TOOL_PROBES, ANALYSIS, netpath.FAR_IP,
                                                    str(busy)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.method = json.loads(self.proc.stdout.readline())

    def __call__(self, what, arg=""):
        self.proc.stdin.write("%s %s\n" % (what, arg))
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())


# Kernel-stamped exchanges on the host's interface, read as they come (a packet socket
# left unread overflows): [kind, send stamp in ns, round trip in ms] for ICMP echo by
# identifier and sequence, DNS by port and query id, TCP from SYN to SYN-ACK or RST, HTTP
# from the request's first byte to the response's, and a traceroute probe to the ICMP
# error quoting it ("trace" for the far end's port unreachable, "hop" for a router's).
WIRE = textwrap.dedent("""
    import json, socket, struct, sys, threading
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
    s.setsockopt(socket.SOL_SOCKET, 35, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((sys.argv[1], 0))
    s.settimeout(0.2)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), done.set()), daemon=True).start()
    print("ready", flush=True)
    sent, out_, answered = {}, [], set()
    def got(key, stamp, kind):
        if key in sent:
            t0 = sent.pop(key)
            out_.append([kind, t0, (stamp - t0) / 1e6])
    while not done.is_set():
        try:
            data, anc, _, addr = s.recvmsg(4096, 64)
        except socket.timeout:
            continue
        if addr[1] != 0x0800 or len(data) < 28:
            continue
        stamp = None
        for lvl, typ, c in anc:
            if lvl == socket.SOL_SOCKET and typ == 35:
                sec, ns = struct.unpack("@qq", c[:16]); stamp = sec * 10**9 + ns
        ihl = (data[0] & 15) * 4
        out = addr[2] == 4   # PACKET_OUTGOING
        if data[9] == 1:
            typ = data[ihl]
            if typ == 8 and out:
                sent[("icmp", data[ihl + 4:ihl + 8])] = stamp
            elif typ == 0 and not out:
                got(("icmp", data[ihl + 4:ihl + 8]), stamp, "icmp")
            elif typ in (3, 11) and not out and len(data) >= ihl + 8 + 28:
                inner = data[ihl + 8:]
                iihl = (inner[0] & 15) * 4
                if inner[9] == 17 and len(inner) >= iihl + 4:
                    got(("udp", inner[iihl:iihl + 4]), stamp, "trace" if typ == 3 else "hop")
        elif data[9] == 17:
            sport, dport = struct.unpack("!HH", data[ihl:ihl + 4])
            qid = data[ihl + 8:ihl + 10]
            if dport == 53 and out:
                sent[("dns", sport, qid)] = stamp
            elif sport == 53 and not out:
                got(("dns", dport, qid), stamp, "dns")
            elif out:
                sent[("udp", data[ihl:ihl + 4])] = stamp
        elif data[9] == 6:
            sport, dport = struct.unpack("!HH", data[ihl:ihl + 4])
            flags = data[ihl + 13]
            payload = struct.unpack("!H", data[2:4])[0] - ihl - (data[ihl + 12] >> 4) * 4
            local = sport if out else dport
            if out and flags & 0x02 and not flags & 0x10:
                sent[("tcp", local)] = stamp
                answered.discard(local)
            elif not out and flags & 0x14:
                got(("tcp", local), stamp, "tcp")
            if payload > 0 and out and local not in answered:
                sent.setdefault(("http", local), stamp)
            elif payload > 0 and not out and ("http", local) in sent:
                got(("http", local), stamp, "http")
                answered.add(local)
    print(json.dumps(out_), flush=True)
""")


class Wire:
    """Records every exchange while a path is measured; `take` ends it and returns them."""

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
    """Reference and tool probe by turns, so both see the path at the same moments; each
    reading comes with the wall-clock span it ran in, to find its exchanges on the wire."""
    refs, tools = [], []
    for _ in range(count):
        for out, probe in ((refs, ref), (tools, tool_probe)):
            t0 = time.time_ns()
            value = probe()
            out.append((value, t0, time.time_ns()))
            time.sleep(gap)
    return refs, tools


def offsets(readings, exchanges, kind):
    """Per answered reading: its value less the round trip on the wire of the last exchange
    of `kind` that left while it ran (a traceroute's last is its far end)."""
    sends = [(t, rtt) for k, t, rtt in exchanges if k == kind]
    out = []
    for value, t0, t1 in readings:
        mine = [rtt for t, rtt in sends if t0 <= t <= t1]
        if value is not None and mine:
            out.append((value, mine[-1], value - mine[-1]))
    return out


def values(readings):
    return [v for v, _, _ in readings]


def lost(readings):
    return "%d/%d" % (sum(1 for v in values(readings) if v is None), len(readings))


TAIL_MS = 0.1        # a reading this far from its own exchange on the wire is in the tail
TAIL_SHARE = 5.0     # per cent of the tool's readings allowed there


def tail(offs):
    """(readings past TAIL_MS from their exchange on the wire, readings)."""
    return sum(1 for _, _, o in offs if abs(o) > TAIL_MS), len(offs)


def compare(refs, tools, exchanges, kind):
    """(reference, tool, difference, wire, tool less wire, reference's tail, tool's tail) of
    one run: medians of the readings; the difference from each side's own exchanges on the
    wire; the tails as counted by `tail`."""
    ro, to = offsets(refs, exchanges, kind), offsets(tools, exchanges, kind)
    if not ro or not to:
        return None
    r_off, t_off = median([o for _, _, o in ro]), median([o for _, _, o in to])
    return (median(values(refs)), median(values(tools)), t_off - r_off,
            median([w for _, w, _ in to]), t_off, tail(ro), tail(to))


def set_ping_range(path, value):
    netpath.sh(*path.exec_prefix(), "sysctl", "-qw", "net.ipv4.ping_group_range=%s" % value)


def measure(runs, count, busy):
    rows = []   # (quantity, reference name, target, unit, kind, [per run: (ref, tool, diff[, tails])])

    def add(name, ref_name, target, unit, kind, per_run):
        rows.append((name, ref_name, target, unit, kind, per_run))

    # key, wire kind, quantity, reference, target, the reference's probe, the tool that runs
    # it, whether the reference reads a kernel stamp
    probes = (("icmp", "icmp", "ICMP median", "ping", 0.1, ref_ping, "root", True),
              ("icmp_user", "icmp", "ICMP, ordinary user", "ping", 0.1, ref_ping, "user", True),
              ("icmp_noicmp", "icmp", "ICMP, user, no ICMP socket", "ping", 0.1, ref_ping, "noicmp", True),
              ("dns", "dns", "UDP DNS median", "dig", 0.1, ref_dig, "root", True),
              ("tcp", "tcp", "TCP connect median", "curl", 0.1, ref_tcp, "root", False),
              ("http", "http", "HTTP first byte median", "curl", 0.1, ref_http, "root", False),
              ("trace", "trace", "traceroute last hop", "tracepath", 0.1, ref_tracepath, "root", False))
    for delay in (50, 200):
        path = netpath.Path("agb%d" % delay)
        try:
            far = path.popen(path.far, list(RT) + [sys.executable, "-c", FAR_SERVERS, ANALYSIS],
                             stdout=subprocess.PIPE, text=True)
            assert far.stdout.readline().strip() == "ready"
            path.set(delay_ms={"icmp": delay, "udp": delay, "tcp": delay},
                     drop_every={"icmp": 3, "udp": 3}, realtime=True)
            # Each tool finds its way to ping when it starts: root a raw socket, a user
            # without unprivileged ICMP sockets the ping command, and one with them (the range
            # then stays open, as each ping opens a socket of its own) such a socket.
            set_ping_range(path, "1 0")
            tools = {"root": Tool(path, busy), "noicmp": Tool(path, busy, user=True)}
            set_ping_range(path, "0 2147483647")
            tools["user"] = Tool(path, busy, user=True)
            methods = {k: t.method for k, t in tools.items()}
            print("%d ms path: ICMP by %s" % (delay, ", ".join("%s %s" % kv for kv in methods.items())),
                  file=sys.stderr)
            res = {k: [] for k, *_ in probes}
            loss = {"icmp": [], "dns": []}
            for _ in range(runs):
                wire = Wire(path)
                readings = {}
                for key, _kind, _name, _ref, _target, ref, who, _stamped in probes:
                    n = count if key != "trace" else max(5, count // 3)
                    tool = tools[who]
                    readings[key] = turns(n, lambda: ref(path), lambda: tool(key.split("_")[0]))
                exchanges = wire.take()
                for key, kind, *_ in probes:
                    res[key].append(compare(*readings[key], exchanges, kind))
                for key in loss:
                    loss[key].append(tuple(map(lost, readings[key])))
            tag = "%d ms" % delay
            for key, kind, name, ref_name, target, _, who, stamped in probes:
                # A reference that prints whole milliseconds, or reads its clock when it wakes
                # up rather than when the packet came, is shown but not judged: the wire is.
                whole_ms = kind == "dns" or (kind == "icmp" and delay >= 100)
                runs_ok = [r for r in res[key] if r is not None]
                tool_target = target
                label = name
                if who != "root":
                    label = "%s (%s)" % (name, methods[who])
                    if methods[who] == "ping" and delay >= 100:
                        tool_target = None   # the ping command prints whole milliseconds here
                add("%s, %s" % (label, tag),
                    ref_name + (" (whole ms)" if whole_ms else "" if stamped else " (userspace)"),
                    target if stamped and not whole_ms else None, "ms", "abs",
                    [r[:3] + (r[5],) for r in runs_ok])
                add("%s, %s" % (label, tag), "own on the wire", tool_target, "ms", "abs",
                    [(r[3], r[1], r[4], r[6]) for r in runs_ok])
                if key in loss:
                    add("%s lost/sent, %s" % (kind.upper(), tag), ref_name, 0, "", "count", loss[key])
        finally:
            path.close()
    for rate in (20, 80):
        path = netpath.Path("agr%d" % rate, rate_mbit=rate)
        try:
            far = path.popen(path.far, list(RT) + [sys.executable, "-c", FAR_SERVERS, ANALYSIS],
                             stdout=subprocess.PIPE, text=True)
            assert far.stdout.readline().strip() == "ready"
            path.set(delay_ms={"tcp": 20}, realtime=True)
            tool = Tool(path, 0)   # a rate, not a moment: the busy threads are for the timings
            nbytes = rate * 1_000_000 // 8 * 6   # about six seconds of transfer
            per_run = []
            for _ in range(runs):
                ref, mine = ref_download(path, nbytes), tool("download", nbytes)
                per_run.append((ref, mine, 100.0 * (mine - ref) / ref))
            add("download %d Mbit/s" % rate, "curl", 1.0, "Mbit/s", "pct", per_run)
        finally:
            path.close()
    return rows


def report(rows, busy):
    print("Loaded machine: other work shares the cores; the tool's process runs %d busy thread%s"
          " beside the timed probes." % (busy, "" if busy == 1 else "s"))
    print("%-44s %-22s %10s %10s %10s %8s %9s  %s" % ("quantity", "reference", "reference", "tool",
                                                       "difference", "target", "past 0.1", "ok"))
    all_ok = True
    for name, ref_name, target, unit, kind, per_run in rows:
        if kind == "count":
            ref, tool_v = per_run[0]
            ok = all(a == b for a, b in per_run)
            diff = "exact" if ok else "differs: %s" % per_run
            print("%-44s %-22s %10s %10s %10s %8s %9s  %s" % (name, ref_name, ref, tool_v, diff, "exact", "",
                                                             "yes" if ok else "NO"))
            all_ok &= ok
            continue
        per_run = [r for r in per_run if None not in r[:3]]
        if not per_run:
            print("%-44s %-22s no data" % (name, ref_name))
            all_ok = False
            continue
        ref, tool_v, diff = (median([r[i] for r in per_run]) for i in range(3))
        tail_s, tail_ok = "", True
        if len(per_run[0]) > 3:
            late, n = (sum(r[3][i] for r in per_run) for i in range(2))
            share = 100.0 * late / n if n else 0.0
            tail_s = "%.1f%%" % share
            # the tail is judged where the median is: the tool's own rows with a target
            tail_ok = target is None or ref_name != "own on the wire" or share <= TAIL_SHARE
        if kind == "pct":
            diff_s, target_s = "%+.2f%%" % diff, "%.1f%%" % target
        else:
            diff_s = "%+.3f" % diff
            target_s = ("%.1f %s" % (target, unit)) if target is not None else "-"
        ok = (target is None or abs(diff) <= target) and tail_ok
        all_ok &= ok
        print("%-44s %-22s %10.3f %10.3f %10s %8s %9s  %s" % (name, ref_name, ref, tool_v, diff_s, target_s,
                                                             tail_s, "yes" if ok else "NO" if target is not None else ""))
    return all_ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=3, help="runs per quantity (the median is shown)")
    ap.add_argument("--count", type=int, default=30, help="probes per run")
    ap.add_argument("--busy", type=int, default=2, help="busy threads in the tool's process")
    args = ap.parse_args()
    missing = [t for t in ("ping", "dig", "curl", "tracepath", "tc", "chrt", "setpriv") if not shutil.which(t)]
    if not netpath.available() or missing:
        sys.exit("precision_bench: needs root, ip, /dev/net/tun and %s" % (", ".join(missing) or "nothing else"))
    ok = report(measure(args.runs, args.count, args.busy), args.busy)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
