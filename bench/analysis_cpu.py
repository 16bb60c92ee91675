#!/usr/bin/env python3
"""CPU use and probe rows per second of the capture tool, per profile.

Each profile runs the tool with the shipped cadences against loopback servers started
here (three ICMP targets on 127.0.0.x, two UDP resolvers, two TCP listeners, two HTTP
checks and a 50 Mbit/s throughput endpoint), never against an outside address. Figures
are medians of several runs:

- probing: CPU % of one core and probe rows/s with automatic speed tests off
  (--metered yes), measured after the start-up;
- speed test: CPU % of one core while a manual speed test runs at 50 Mbit/s;
- capture: probing plus the speed tests amortised over the profile's test interval.

Usage: python3 bench/analysis_cpu.py [--seconds 30] [--runs 3]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "analysis"))

from airgauge.config import load_config  # noqa: E402
from tests.helpers import DnsServer, HttpServer, TcpServer, ToolRun  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
RATE_BPS = 50_000_000 // 8


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def bench_config(servers):
    dns1, dns2, tcp1, tcp2, http = servers
    shipped = load_config({}).data
    cfg = {k: shipped[k] for k in ("profiles", "link")}
    cfg.update({
        "icmp": {"targets": ["127.0.0.2", "127.0.0.3", "127.0.0.4"], "ping_gateway": False, "timeout_s": 2.0},
        "udp": {"targets": [dns1.addr, dns2.addr], "query_name": "example.com", "timeout_s": 2.0},
        "tcp": {"targets": [tcp1.addr, tcp2.addr], "timeout_s": 3.0},
        "http": {"targets": [http.base + "/generate_204", http.base + "/generate_204?b"], "timeout_s": 5.0},
        "captive_portal": {"url": http.base + "/generate_204", "expect_status": 204},
        "dns": {"servers": [dns1.addr], "names": ["example.com", "wikipedia.org"], "timeout_s": 3.0},
        "throughput": dict(shipped["throughput"], download_url=http.base + "/__down?bytes={bytes}",
                           upload_url=http.base + "/__up"),
        "video": {}, "traceroute": {"targets": ["127.0.0.2"], "max_hops": 30, "timeout_s": 3},
    })
    return cfg


def probing_run(profile, cfg, seconds, tmp, n):
    args = ["--json", "-o", os.path.join(tmp, "wifi_capture_2024010%dT00000%dZ.csv" % (n, len(profile))),
            "--metered", "yes"]
    if profile == "passive":
        args += ["--profile", "passive"]
    elif profile == "intensive":
        args += ["--schedule", "intensive"]
    return ToolRun(args, cfg, tmp)


def measure_probing(runs, seconds, warmup=3.0):
    """(cpu %, rows/s) per run, over the window after the warm-up."""
    time.sleep(warmup)
    marks = {id(r): (time.monotonic(), cpu_seconds(r.proc.pid), len(r.probes())) for r in runs}
    time.sleep(seconds - warmup)
    out = []
    for r in runs:
        info = r.wait_for("info", 1) or {}
        method = info.get("icmp_method")
        t0, c0, n0 = marks[id(r)]
        dt = time.monotonic() - t0
        c1, n1 = cpu_seconds(r.proc.pid), len(r.probes())
        out.append((100.0 * (c1 - c0) / dt, (n1 - n0) / dt, method))
    for r in runs:
        r.send("STOP\n")
    for r in runs:
        r.finish(15)
        r.kill()
    return out


def measure_speedtest(cfg, tmp, n):
    """CPU % of one core while one manual speed test runs, and its CPU seconds."""
    run = ToolRun(["--json", "-o", os.path.join(tmp, "wifi_capture_2024020%dT000000Z.csv" % n),
                   "--metered", "yes"], cfg, tmp)
    run.wait_for("status", 10)
    time.sleep(1)
    run.send("SPEEDTEST\n")
    run.wait_for(lambda e: e.get("event") == "throughput_status" and e.get("phase") == "testing", 10)
    t0, c0 = time.monotonic(), cpu_seconds(run.proc.pid)
    run.wait_for(lambda e: e.get("event") == "throughput_status" and e.get("phase") == "idle", 60)
    dt, dc = time.monotonic() - t0, cpu_seconds(run.proc.pid) - c0
    rates = [e["mbps"] for e in run.of("throughput_result") if e.get("mbps")]
    run.send("STOP\n")
    run.finish(15)
    run.kill()
    return 100.0 * dc / dt, dc, rates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    servers = (DnsServer(), DnsServer(), TcpServer(), TcpServer(), HttpServer(rate_bps=RATE_BPS))
    cfg = bench_config(servers)
    profiles = ("passive", "normal", "intensive")
    probing = {p: [] for p in profiles}
    speed = []
    with tempfile.TemporaryDirectory(prefix="ag-bench-") as tmp:
        for n in range(a.runs):
            runs = [probing_run(p, cfg, a.seconds, tmp, n) for p in profiles]
            for p, res in zip(profiles, measure_probing(runs, a.seconds)):
                probing[p].append(res)
            speed.append(measure_speedtest(cfg, tmp, n))
    for s in servers:
        s.close()

    method = probing["normal"][0][2] or "unavailable"
    cadence = cfg["profiles"]
    st_cpu = statistics.median(s[0] for s in speed)
    st_secs = statistics.median(s[1] for s in speed)
    rates = [r for s in speed for r in s[2]]
    print("capture tool CPU benchmark (loopback targets, shipped cadences, medians of %d runs of %.0f s, "
          "ICMP by %s)" % (a.runs, a.seconds, method))
    print("%-10s %12s %10s %14s" % ("profile", "probing CPU", "rows/s", "capture CPU*"))
    for p in profiles:
        cpu = statistics.median(x[0] for x in probing[p])
        rows = statistics.median(x[1] for x in probing[p])
        every = float(cadence[p].get("speed_every_s") or 0)
        amortised = cpu + (100.0 * st_secs / every if every else 0.0)
        print("%-10s %11.2f%% %10.2f %13.2f%%" % (p, cpu, rows, amortised))
    print("speed test at 50 Mbit/s: %.2f%% of one core while it runs (%.2f CPU s per test; measured %s Mbit/s)"
          % (st_cpu, st_secs, "/".join("%.0f" % r for r in rates[:2])))
    print("* probing plus one speed test per profile interval (normal 600 s, intensive 300 s, passive 7200 s)")


if __name__ == "__main__":
    main()
