"""Video-test figures: time from TESTYOUTUBE to the first video result and the capture tool's CPU
while Chromium plays (a throttled clip from loopback), and the host's CPU while the test-browser
helper streams progress to the page.

    python3 bench/video_bench.py [--runs N]

Runs itself inside a network namespace of its own (and on a display of its own, scripts/with_display.py, for the host's figure).
Medians of N runs (default 3)."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "analysis", "tests"))
sys.path.insert(0, os.path.join(ROOT, "analysis"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import video_fixture as vf  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    total = 0.0
    for p in [pid]:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / TICK
        except (OSError, IndexError, ValueError):
            pass
    return total


def tool_run(clip_server, tmp):
    from helpers import loopback_config  # noqa: E402
    cfg = loopback_config()
    cfg["video"] = {"player_url": clip_server.url, "max_seconds": 25}
    path = os.path.join(tmp, "targets.json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith("AIRGAUGE_")}
    env.update({"PYTHONPATH": os.path.join(ROOT, "analysis"), "HOME": tmp, "AIRGAUGE_TARGETS_FILE": path,
                "PYTHONUNBUFFERED": "1"})
    proc = subprocess.Popen([sys.executable, "-m", "airgauge.cli", "--json", "-o",
                             os.path.join(tmp, "wifi_capture_20240131T142501Z.csv"), "--profile", "passive"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    for line in proc.stdout:
        if json.loads(line).get("event") == "status":
            break
    cpu0 = cpu_seconds(proc.pid)
    t0 = time.monotonic()
    proc.stdin.write(b"TESTYOUTUBE\n")
    proc.stdin.flush()
    first = None
    for line in proc.stdout:
        ev = json.loads(line)
        if ev.get("event") == "youtube_abr_result":
            first = time.monotonic() - t0
            break
    cpu = cpu_seconds(proc.pid) - cpu0
    wall = time.monotonic() - t0
    proc.stdin.write(b"STOP\n")
    proc.stdin.close()
    proc.wait(20)
    return first, 100.0 * cpu / wall


def host_progress(rate, seconds):
    from harness import Host  # noqa: E402
    folder = tempfile.mkdtemp(prefix="bench-helper-")
    try:
        with open(os.path.join(folder, "script.json"), "w") as f:
            json.dump({"steps": [{"progress": {"rate": rate, "seconds": seconds}},
                                 {"out": json.dumps({"event": "browser_complete", "ok": True, "state": "installed"})}]}, f)
        with open(os.path.join(folder, "check.json"), "w") as f:
            json.dump({"stdout": "1"}, f)
        env = {"AIRGAUGE_PYTHON": sys.executable, "FAKE_HELPER_DIR": folder, "PYTHONDONTWRITEBYTECODE": "1",
               "AIRGAUGE_SITE_PACKAGES": os.path.join(ROOT, "tests", "fake_tool", "helper")}
        with Host(env=env) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            time.sleep(1.0)
            pid = host.proc.pid
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            got = host.invoke("browser_ensure", {"link": None, "manual": True}, timeout=seconds + 30)
            wall = time.monotonic() - t0
            cpu = cpu_seconds(pid) - cpu0
            assert got == {"ok": None}, got
        return 100.0 * cpu / wall
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 3
    if not vf.only_loopback():
        if not vf.can_make_namespace():
            sys.exit("needs root, unshare and ip to make a network namespace of its own")
        script = 'ip link set lo up && exec "$0" "$@"'
        sys.exit(subprocess.call(["unshare", "--net", "sh", "-c", script, sys.executable,
                                  os.path.join(ROOT, "scripts", "with_display.py"), sys.executable] + sys.argv))
    clip = vf.Clip(seconds=8)
    firsts, cpus = [], []
    try:
        for _ in range(runs):
            server = clip.throttled_server()
            tmp = tempfile.mkdtemp(prefix="bench-video-")
            try:
                first, cpu = tool_run(server, tmp)
            finally:
                server.close()
                shutil.rmtree(tmp, ignore_errors=True)
            firsts.append(first)
            cpus.append(cpu)
    finally:
        clip.remove()
    print("TESTYOUTUBE to first video result (8 s throttled clip): median %.1f s  (runs: %s)"
          % (statistics.median(firsts), ", ".join("%.1f" % f for f in firsts)))
    print("capture tool CPU while Chromium plays: median %.1f%% of one core" % statistics.median(cpus))
    for rate in (20, 500):
        host = [host_progress(rate, 5) for _ in range(runs)]
        print("host CPU while the helper streams %d progress lines/s: median %.1f%% of one core"
              % (rate, statistics.median(host)))


if __name__ == "__main__":
    main()
