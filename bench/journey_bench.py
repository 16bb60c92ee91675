"""The whole journey of tests/e2e/test_journey.py (first start, a minute's shaped capture, rating,
upload, Local logs, a crashing capture, a quit during a slow upload, a required update installed):
its wall time and, over it, the peak memory (RSS and USS) and CPU time of the host, the page's web
process and the capture tool, sampled from /proc every 0.2 s.

    python3 bench/journey_bench.py [--runs N]

Runs itself inside a network namespace of its own on a display of its own (scripts/with_display.py; needs root, unshare, ip and tc),
after `bash scripts/build.sh`. Medians of N runs (default 3). A figure of a group is its largest sum
over the group's processes at one instant (the capture tool runs once per capture; only one runs
at a time)."""
import os
import statistics
import subprocess
import sys
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("AIRGAUGE_BINARY_DIR", os.path.join(ROOT, "build"))

import harness  # noqa: E402
import test_journey  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
GROUPS = ("host", "web process", "capture tool")


def group_of(cmdline):
    first = os.path.basename(cmdline.split(" ", 1)[0])
    if first == os.path.basename(harness.PROGRAM):
        return "host"
    if first == "WebKitWebProcess":
        return "web process"
    if " -m airgauge.cli " in " " + cmdline + " ":
        return "capture tool"
    return None


def sample(pid):
    """(rss bytes, uss bytes, cpu seconds) of one process, or None once it is gone."""
    try:
        with open("/proc/%d/statm" % pid) as f:
            rss = int(f.read().split()[1]) * PAGE
        uss = 0
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    uss += int(line.split()[1]) * 1024
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return rss, uss, (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, ValueError, IndexError):
        return None


class Sampler(threading.Thread):
    def __init__(self, journey):
        super().__init__(daemon=True)
        self.journey = journey
        self.peak_rss = dict.fromkeys(GROUPS, 0)
        self.peak_uss = dict.fromkeys(GROUPS, 0)
        self.cpu = {}  # pid -> (group, last cpu seconds seen)
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            rss = dict.fromkeys(GROUPS, 0)
            uss = dict.fromkeys(GROUPS, 0)
            for pid in self.journey.processes():
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
                except OSError:
                    continue
                group = group_of(cmdline)
                figures = sample(pid) if group else None
                if not figures:
                    continue
                rss[group] += figures[0]
                uss[group] += figures[1]
                self.cpu[pid] = (group, figures[2])
            for g in GROUPS:
                self.peak_rss[g] = max(self.peak_rss[g], rss[g])
                self.peak_uss[g] = max(self.peak_uss[g], uss[g])
            self.done.wait(0.2)

    def cpu_by_group(self):
        out = dict.fromkeys(GROUPS, 0.0)
        for group, seconds in self.cpu.values():
            out[group] += seconds
        return out


class MeasuredJourney(test_journey.JourneyTest):
    figures = []

    def setUp(self):
        super().setUp()
        self.sampler = Sampler(self.j)
        self.sampler.start()
        self.started = time.monotonic()

        def finish():
            self.sampler.done.set()
            self.sampler.join()
            MeasuredJourney.figures.append({"wall": time.monotonic() - self.started, "rss": self.sampler.peak_rss,
                                            "uss": self.sampler.peak_uss, "cpu": self.sampler.cpu_by_group()})
        self.addCleanup(finish)


def main():
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 3
    if harness.has_default_route() or os.environ.get("DISPLAY") is None:
        script = 'ip link set lo up && exec "$0" "$@"'
        sys.exit(subprocess.call(["unshare", "--net", "sh", "-c", script, sys.executable,
                                  os.path.join(ROOT, "scripts", "with_display.py"), sys.executable] + sys.argv))
    failed = 0
    for i in range(runs):
        suite = unittest.TestSuite([MeasuredJourney("test_a_travellers_journey")])
        result = unittest.TextTestRunner(stream=open(os.devnull, "w"), verbosity=0).run(suite)
        if not result.wasSuccessful():
            failed += 1
            for _, text in result.failures + result.errors:
                print("run %d failed:\n%s" % (i + 1, text), file=sys.stderr)
            MeasuredJourney.figures.pop()
    figures = MeasuredJourney.figures
    if not figures:
        sys.exit("no run of the journey passed")
    mib = 1024 * 1024
    print("journey, median of %d run(s)%s" % (len(figures), " (%d failed)" % failed if failed else ""))
    print("  wall time            %7.1f s" % statistics.median(f["wall"] for f in figures))
    print("  %-20s %12s %12s %10s" % ("", "peak RSS", "peak USS", "CPU"))
    for g in GROUPS:
        print("  %-20s %8.1f MiB %8.1f MiB %8.1f s" % (
            g, statistics.median(f["rss"][g] for f in figures) / mib,
            statistics.median(f["uss"][g] for f in figures) / mib,
            statistics.median(f["cpu"][g] for f in figures)))


if __name__ == "__main__":
    main()
