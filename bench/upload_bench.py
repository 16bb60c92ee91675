"""Upload path throughput and memory: the management tool's upload run sweeping 20 captures of
10 MB to a local HTTP sink, against `curl -T` of the same files to the same sink in the same run.

    python3 bench/upload_bench.py [--runs 3] [--files 20] [--mb 10]

Prints the medians: the stand-in's MB/s (capture bytes per second of wall time, compression
included), curl's MB/s, their ratio and the stand-in's peak resident memory. Loopback only.
"""
import argparse
import http.server
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def make_capture(path, size):
    rnd = random.Random(path)
    with open(path, "w") as f:
        f.write("timestamp_utc,measurement_type,target,rtt_ms,loss_bool,dns_ms,http_status,throughput_mbps,bytes,"
                "hop_count,notes\n")
        written = 0
        while written < size:
            line = "2026-03-01T10:%02d:%02d.%03dZ,ping,127.0.0.1,%.3f,0,,,,,,seq=%d\n" % (
                rnd.randrange(60), rnd.randrange(60), rnd.randrange(1000), rnd.uniform(1, 400), rnd.randrange(10**6))
            f.write(line)
            written += len(line)


def wait_rss(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss / 1024.0  # MiB


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--files", type=int, default=20)
    ap.add_argument("--mb", type=float, default=10)
    args = ap.parse_args()
    site = os.path.join(os.environ.get("AIRGAUGE_BINARY_DIR", os.path.join(ROOT, "build")), "python-bundle",
                        "site-packages")
    if not os.path.isdir(site):
        site = os.path.join(ROOT, "analysis")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_port

    tmp = tempfile.mkdtemp(prefix="airgauge-upload-bench-")
    try:
        caps = os.path.join(tmp, "caps")
        home = os.path.join(tmp, "home")
        os.makedirs(caps)
        os.makedirs(os.path.join(home, ".airgauge"))
        with open(os.path.join(home, ".airgauge", "r2.json"), "w") as f:
            json.dump({"upload_url": url, "upload_token": "bench", "uploader_id": "b" * 32}, f)
        size = int(args.mb * 1024 * 1024)
        names = []
        for i in range(args.files):
            name = "wifi_capture_202603%02dT%02d0000Z.csv" % (1 + i // 24, i % 24)
            make_capture(os.path.join(caps, name), size)
            names.append(name)
        total_mb = sum(os.path.getsize(os.path.join(caps, n)) for n in names) / (1024.0 * 1024.0)
        env = dict(os.environ, HOME=home, PYTHONPATH=site, PYTHONDONTWRITEBYTECODE="1")
        env.pop("USERPROFILE", None)

        ours, theirs, rss = [], [], []
        for _ in range(args.runs):
            try:
                os.unlink(os.path.join(home, ".airgauge", "uploaded.json"))
            except FileNotFoundError:
                pass
            t0 = time.monotonic()
            p = subprocess.Popen([sys.executable, "-m", "airgauge.manage", "upload", "--json", "--dir", caps],
                                 env=env, stdout=subprocess.DEVNULL)
            rss.append(wait_rss(p))
            ours.append(total_mb / (time.monotonic() - t0))
            if p.returncode != 0:
                sys.exit("upload run failed with %d" % p.returncode)

            t0 = time.monotonic()
            for n in names:
                subprocess.run(["curl", "-s", "-o", "/dev/null", "--noproxy", "*", "-T", os.path.join(caps, n),
                                "%s/upload/c/curl/%s" % (url, n)], check=True)
            theirs.append(total_mb / (time.monotonic() - t0))
    finally:
        server.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)

    ours_mbs, curl_mbs = statistics.median(ours), statistics.median(theirs)
    print("upload sweep: %d captures of %.0f MB, %d runs (medians)" % (args.files, args.mb, args.runs))
    print("  stand-in upload run: %8.1f MB/s" % ours_mbs)
    print("  curl -T:             %8.1f MB/s" % curl_mbs)
    print("  ratio:               %8.2f x curl (target >= 0.5)" % (ours_mbs / curl_mbs))
    print("  stand-in peak RSS:   %8.1f MB (target < 50)" % statistics.median(rss))


if __name__ == "__main__":
    main()
