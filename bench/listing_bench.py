"""Capture listing and reopening figures over a generated folder of 1,000 realistic captures (mixed
sizes, one of 100 MB, a registry entry for half of them): cold and warm list_captures in the host
(bench/listing_bench.cpp), then the 100 MB capture reopened in the real window, with the longest time
the page's main thread went without running a timer while it happened and the longest wait for
the window's own thread.

    cmake --build build --target listing_bench
    unshare --net sh -c 'ip link set lo up && exec python3 scripts/with_display.py python3 bench/listing_bench.py'
"""
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import BUILD_DIR, Host  # noqa: E402

HEADER = ("timestamp_utc,measurement_type,target,rtt_ms,loss_bool,dns_ms,http_status,throughput_mbps,bytes,"
          "hop_count,notes\n")
CAPTURES = 1000
BIG_BYTES = 100 * 1024 * 1024
RUNS = 5
REOPEN_RUNS = 3


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def write_capture(path, start, target_bytes, rng):
    """Rows in the capture tool's shape until the file reaches about target_bytes."""
    hops = json.dumps([{"hop": i, "ip": "10.0.%d.1" % i, "rtt_ms": round(rng.uniform(1, 30), 3)} for i in range(1, 6)])
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(HEADER)
        f.write("%s,session_start,,,,,,,,,capture_id=ag-%s gateway=192.168.1.1 interface=wlan0\n"
                % (iso(start), format(int(start), "x")))
        size, t, n = f.tell(), start, 0
        lines = []
        while size < target_bytes:
            t += 0.2
            n += 1
            kind = ("ping", "udp", "tcp", "http", "dns")[n % 5]
            lost = rng.random() < 0.02
            rtt = "" if lost else "%.3f" % rng.uniform(8, 120)
            if kind == "dns":
                line = "%s,dns,example.com,,%s,%s,,,,,server=1.1.1.1\n" % (iso(t), "1" if lost else "0", rtt)
            else:
                line = "%s,%s,1.1.1.1,%s,%s,,,,,,\n" % (iso(t), kind, rtt, "1" if lost else "0")
            if n % 500 == 0:
                line += "%s,wifi,,%d,,,,,,,ssid_name=Airport\n" % (iso(t), rng.randint(-80, -40))
            if n % 3000 == 0:
                line += "%s,throughput_down,,,,,,%.3f,,,test_num=%d source=main\n" % (iso(t), rng.uniform(1, 90), n // 3000)
                line += "%s,throughput_up,,,,,,%.3f,,,test_num=%d source=main\n" % (iso(t), rng.uniform(1, 30), n // 3000)
            if n % 5000 == 0:
                line += '%s,traceroute,1.1.1.1,,,,,,,5,"%s"\n' % (iso(t), hops.replace('"', '""'))
            lines.append(line)
            size += len(line)
            if len(lines) >= 5000:
                f.write("".join(lines))
                lines = []
        f.write("".join(lines))
        f.write("%s,session_end,,,,,,,,,rounds=%d duration=%ds\n" % (iso(t), n, int(t - start)))
    return int(t - start)


def generate(folder):
    rng = random.Random(7)
    os.makedirs(folder)
    registry = []
    big = None
    start = 1700000000
    for i in range(CAPTURES):
        stamp = start + i * 3 * 3600
        name = time.strftime("wifi_capture_%Y%m%dT%H%M%SZ.csv", time.gmtime(stamp))
        if i == CAPTURES // 2:
            target, big = BIG_BYTES, name
        else:
            target = rng.choice((20_000, 60_000, 150_000, 400_000, 1_500_000))
        duration = write_capture(os.path.join(folder, name), stamp, target, rng)
        open(os.path.join(folder, name[:-4] + "_throughput_raw.csv"), "w").write("timestamp_utc,test_num\n")
        if i % 2 == 0:
            entry = {"file": name, "location": "Gate %d" % i, "network_type": "Airport Wi-Fi",
                     "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(stamp)), "capture_id": "ag-x%d" % i}
            if i % 4 == 0:  # complete: the CSV is never opened
                entry.update({"duration_min": duration / 60.0, "dl_sustained_mbps": 40.0,
                              "stats": {"rtt_p50": 30.0, "loss_pct": 1.0, "dl_p50": 35.0, "ul_p50": 9.0}})
            registry.append(entry)
    with open(os.path.join(folder, "captures.json"), "w") as f:
        json.dump(registry, f, indent=2, sort_keys=True)
    return big


class WindowThreadProbe:
    """Asks the window's thread a trivial question every 10 ms over a connection of its own and keeps
    the longest wait for an answer: how long the window could not react."""

    def __init__(self, socket_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path)
        self.worst = 0.0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        buf, rid = b"", 0
        while self.running:
            rid += 1
            t0 = time.monotonic()
            self.sock.sendall((json.dumps({"op": "window", "id": rid}) + "\n").encode())
            while b"\n" not in buf:
                buf += self.sock.recv(65536)
            buf = buf[buf.index(b"\n") + 1:]
            self.worst = max(self.worst, time.monotonic() - t0)
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()
        return self.worst * 1000


def reopen_in_page(folder, big):
    figures = []
    with Host(env={"AIRGAUGE_CAPTURES_DIR": folder}, timeout=60) as host:
        host.wait_until("return currentScreen === 'setup'", timeout=60)
        host.eval("showScreen('history'); return true")
        host.wait_until("return historyData.length === %d" % CAPTURES, timeout=60)
        for _ in range(REOPEN_RUNS):
            probe = WindowThreadProbe(host.socket_path)
            r = host.eval(
                "let last = performance.now(), worst = 0;"
                " const id = setInterval(() => { const now = performance.now(); worst = Math.max(worst, now - last);"
                " last = now; }, 10);"
                " const t0 = performance.now();"
                " await loadCaptureFromHistory(%s);"
                " const total = performance.now() - t0;"
                " await new Promise(r => setTimeout(r, 50)); clearInterval(id);"
                " worst = Math.max(worst, performance.now() - last);"
                " return {total, worst, screen: currentScreen, samples: capture.captureComplete.samples}" % json.dumps(big),
                timeout=300)
            r["window_worst"] = probe.stop()
            if r["screen"] != "results":
                raise SystemExit("reopen did not reach the results: %r" % r)
            figures.append(r)
            host.eval("showScreen('history'); return true")
            host.wait_until("return historyData.length === %d" % CAPTURES, timeout=60)
    return figures


def main():
    tmp = tempfile.mkdtemp(prefix="airgauge-listing-bench-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    try:
        folder = os.path.join(tmp, "captures")
        t0 = time.monotonic()
        big = generate(folder)
        total = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
        print("generated %d captures (%.0f MB, the largest %s of %.0f MB) in %.0f s"
              % (CAPTURES, total / 2**20, big, os.path.getsize(os.path.join(folder, big)) / 2**20, time.monotonic() - t0))
        env = dict(os.environ, HOME=home)
        env.pop("USERPROFILE", None)
        subprocess.run([os.path.join(BUILD_DIR, "bench", "listing_bench"), folder, str(RUNS)], env=env, check=True)
        figures = reopen_in_page(folder, big)
        print("reopen of the 100 MB capture in the page (%d runs, %d samples): median %.0f ms end to end;"
              " longest main-thread stall median %.0f ms, worst %.0f ms (target < 2000 ms)"
              % (len(figures), figures[0]["samples"], statistics.median(f["total"] for f in figures),
                 statistics.median(f["worst"] for f in figures), max(f["worst"] for f in figures)))
        print("  longest wait of the window's own thread while it happened: median %.0f ms, worst %.0f ms"
              % (statistics.median(f["window_worst"] for f in figures), max(f["window_worst"] for f in figures)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
