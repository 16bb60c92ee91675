"""Host memory under a flooding capture tool: the real program in a real window runs a capture whose
tool (the scripted fake tool) writes 1.3 million lines in 5 s, probe rows with a "status" object every
10,000th line, while the page shows the running screen. Prints medians of several runs:
- the host process's resident memory before the capture, its peak during the flood (sampled every
  20 ms, and the kernel's high-water mark), and the growth,
- the probe rows the page received and the rows the host reports dropped,
- whether every "status" object reached the page, in order.
Run inside a network namespace, under a display:
  unshare --net sh -c 'ip link set lo up && exec python3 scripts/with_display.py python3 bench/flood_bench.py [runs] [--program PATH]'"""
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from harness import Host, HostError  # noqa: E402

RATE = 260_000
SECONDS = 5
EVERY = 10_000

START_JS = """
window.__flood = {rows: 0, statuses: [], ended: false};
await window.__AIRGAUGE__.listen('probe-batch', e => { window.__flood.rows += e.payload.length; });
await window.__AIRGAUGE__.listen('capture-event', e => {
  if (e.payload && e.payload.event === 'status') window.__flood.statuses.push(e.payload.elapsed_sec); });
await window.__AIRGAUGE__.listen('capture-ended', () => { window.__flood.ended = true; });
const i = document.getElementById('input-location'); i.value = 'Flood Gate';
i.dispatchEvent(new Event('input', {bubbles: true}));
document.getElementById('start-btn').click(); return true
"""


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def one_run(program):
    tool_dir = tempfile.mkdtemp(prefix="airgauge-flood-bench-")
    captures = os.path.join(tool_dir, "captures")
    os.makedirs(captures)
    script = {"steps": [{"out": json.dumps({"event": "info", "capture_id": "ag-flood"})},
                        {"paced": {"rate": RATE, "seconds": SECONDS, "every": EVERY}},
                        {"complete": True}]}
    with open(os.path.join(tool_dir, "script.json"), "w") as f:
        json.dump(script, f)
    env = {"AIRGAUGE_PYTHON": shutil.which("python3", path="/usr/bin") or "python3",
           "AIRGAUGE_SITE_PACKAGES": os.path.join(SOURCE_DIR, "tests", "fake_tool"),
           "AIRGAUGE_CAPTURES_DIR": captures, "FAKE_TOOL_DIR": tool_dir, "PYTHONDONTWRITEBYTECODE": "1"}
    try:
        with Host(env=env, program=program) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=30)
            pid = host.proc.pid
            time.sleep(1.0)
            before = status_kb(pid, "VmRSS")
            host.eval(START_JS)
            peak = before
            started = time.monotonic()
            ended_after = None
            while time.monotonic() < started + 180:
                peak = max(peak, status_kb(pid, "VmRSS"))
                try:
                    # A swamped page answers late: the memory is sampled all the same.
                    if host.eval("return window.__flood.ended", timeout=1):
                        ended_after = time.monotonic() - started
                        break
                except (HostError, TimeoutError):
                    pass
                time.sleep(0.02)
            hwm = status_kb(pid, "VmHWM")
            got = host.eval("return window.__flood", timeout=120)
            log = ""
            log_path = os.path.join(host.home, ".airgauge", "logs", "windows-app.log")
            if os.path.exists(log_path):
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    log = f.read()
    finally:
        shutil.rmtree(tool_dir, ignore_errors=True)
    m = re.search(r"(\d+) probe rows were dropped", log)
    statuses = got["statuses"]
    expected = [s for s in range(RATE * SECONDS) if s % EVERY == EVERY - 1]
    return {"ended_after": ended_after if ended_after is not None else float("nan"), "before": before / 1024, "peak": peak / 1024, "hwm": hwm / 1024, "rows": got["rows"],
            "dropped": int(m.group(1)) if m else 0, "statuses_ok": statuses == expected,
            "statuses": len(statuses), "expected_statuses": len(expected)}


def main():
    args = sys.argv[1:]
    program = None
    if "--program" in args:
        k = args.index("--program")
        program = args[k + 1]
        del args[k:k + 2]
    runs = int(args[0]) if args else 3
    results = [one_run(program) for _ in range(runs)]
    med = lambda key: statistics.median(r[key] for r in results)  # noqa: E731
    print("flood benchmark: %d lines in %d s (a status every %d), median of %d runs%s"
          % (RATE * SECONDS, SECONDS, EVERY, runs, " [%s]" % program if program else ""))
    print("  host resident memory before the capture: %.0f MB" % med("before"))
    print("  host resident memory at peak: %.0f MB sampled, %.0f MB high-water mark (growth %.0f MB)"
          % (med("peak"), med("hwm"), med("hwm") - med("before")))
    print("  the page had the end of the capture %.1f s after its start" % med("ended_after"))
    print("  probe rows the page received: %.0f; dropped by the host: %.0f" % (med("rows"), med("dropped")))
    print("  status objects delivered whole and in order: %d of %d runs (%d of %d each)"
          % (sum(r["statuses_ok"] for r in results), runs, min(r["statuses"] for r in results),
             results[0]["expected_statuses"]))


if __name__ == "__main__":
    main()
