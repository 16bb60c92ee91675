"""Shell figures, medians over several runs: exec to the first answered page call, idle resident
memory of the host, get_app_version round trips per second through the real bridge, and the time to
serve the largest asset. Run under a display: xvfb-run -a python3 bench/shell_bench.py"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import Host  # noqa: E402

RUNS = 5


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def main():
    first, rss, rate, serve = [], [], [], []
    for _ in range(RUNS):
        t0 = time.monotonic_ns()
        with Host() as host:
            host.wait_until("return true")
            deadline = time.monotonic() + 10
            stats = host.stats()
            while not stats["first_answer_ns"] and time.monotonic() < deadline:
                host.invoke("get_app_version")
                stats = host.stats()
            first.append((stats["first_answer_ns"] - t0) / 1e6)
            time.sleep(2.0)
            rss.append(rss_mb(host.proc.pid))
            n = 5000
            ms = host.eval("const n = %d; const t = performance.now();"
                           " for (let i = 0; i < n; i++) await window.__AIRGAUGE__.invoke('get_app_version');"
                           " return performance.now() - t" % n, timeout=120)
            rate.append(n / (ms / 1000.0))
            serve.append(host.eval("const times = []; for (let i = 0; i < 5; i++) { const t = performance.now();"
                                   " const r = await fetch('/js/vendor/plotly.min.js?' + i); await r.arrayBuffer();"
                                   " times.push(performance.now() - t); } times.sort((a, b) => a - b);"
                                   " return times[2]"))
    print("exec to first answered command: %.0f ms (median of %d; target < 800 ms)" % (statistics.median(first), RUNS))
    print("host resident memory when idle: %.1f MB (median; target < 80 MB)" % statistics.median(rss))
    print("get_app_version round trips: %.0f /s (median; target >= 5000 /s)" % statistics.median(rate))
    print("serving the largest asset (plotly.min.js, 3.6 MB): %.1f ms (median)" % statistics.median(serve))


if __name__ == "__main__":
    main()
