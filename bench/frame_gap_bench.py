"""Longest frame gaps of the real page in the real window, the page's animation frames counted by a
probe injected at document start (bench/frame_probe.js):
- on the setup screen: from its being shown until SETUP_WATCH_S later (the start sequence, and the
  idle time after it in which a preload would run);
- in the first 3 s after Start: the capture tool is the scripted stand-in of tests/fake_tool, and the
  benchmark sends a probe batch of every protocol each 500 ms, as a capture does, so that the live
  chart draws data from its first batch.
Also what drew the live chart, and each run's timeline after Start: every gap over LONG_MS, as when it
began after Start and how long it was. Prints each run and the medians. --program runs another
build's test host; --against BUILD_DIR measures an earlier commit's build in the same series, run for run.
Run inside a network namespace (the program's update check would reach for the vendor's host), under a
display:
  unshare --net sh -c 'ip link set lo up && exec python3 scripts/with_display.py python3 bench/frame_gap_bench.py [runs] [--program PATH] [--against DIR]'"""
import argparse
import datetime
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Host  # noqa: E402

PROBE = os.path.join(HERE, "frame_probe.js")
SETUP_WATCH_S = 8.0
AFTER_START_S = 3.0
BATCH_S = 0.5
PROTOCOLS = ("ping", "udp", "tcp", "http", "dns", "quic")
ROWS_PER_PROTOCOL = 4
LONG_MS = 34  # two frames' time at 60 Hz


def batch(seq):
    now = datetime.datetime.now(datetime.timezone.utc)
    rows = []
    for i, proto in enumerate(PROTOCOLS):
        for k in range(ROWS_PER_PROTOCOL):
            ts = (now - datetime.timedelta(milliseconds=20 * k)).isoformat().replace("+00:00", "Z")
            rows.append({"type": proto, "target": "192.0.2.%d:443" % (k + 1), "ts": ts,
                         "rtt_ms": 20 + (seq * 7 + i * 3 + k) % 40, "loss": False})
    return rows


def run_once(program):
    tool_dir = tempfile.mkdtemp(prefix="frame-gap-tool-")
    with open(os.path.join(tool_dir, "script.json"), "w") as f:
        json.dump({"read_stdin": True, "steps": [{"wait_stop": 600}]}, f)
    env = {"AIRGAUGE_BENCH_PROBE": PROBE, "AIRGAUGE_PYTHON": sys.executable,
           "AIRGAUGE_SITE_PACKAGES": os.path.join(ROOT, "tests", "fake_tool"), "FAKE_TOOL_DIR": tool_dir,
           "AIRGAUGE_CAPTURES_DIR": os.path.join(tool_dir, "captures")}
    with Host(env=env, timeout=30, program=program) as host:
        host.wait_until("return currentScreen === 'setup'", timeout=60)
        shown = host.eval("return Date.now()")
        time.sleep(SETUP_WATCH_S)
        setup = host.eval("return window.__FRAME_GAP__(%f, %f)" % (shown, shown + SETUP_WATCH_S * 1000))
        started = host.eval("const i = document.getElementById('input-location'); i.value = 'Bench Gate';"
                            " i.dispatchEvent(new Event('input', {bubbles: true}));"
                            " document.getElementById('start-btn').click(); return Date.now()")
        host.wait_until("return currentScreen === 'running'", timeout=15)
        seq = 0
        while time.time() * 1000 < started + AFTER_START_S * 1000 + 500:
            host.emit("probe-batch", batch(seq))
            seq += 1
            time.sleep(BATCH_S)
        after = host.eval("return window.__FRAME_GAP__(%f, %f, %d)" % (started, started + AFTER_START_S * 1000,
                                                                        LONG_MS))
        kind = host.eval("return document.querySelector('#chart svg.live-plot') ? 'the page\\'s SVG'"
                         " : typeof Plotly !== 'undefined' ? 'the library' : 'nothing'")
        host.eval("document.getElementById('stop-btn').click(); return true")
    return setup["gap"], after["gap"], kind, after["long"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--program", help="the test host to run (default: this build's)")
    parser.add_argument("--against", metavar="BUILD_DIR",
                        help="another build (an earlier commit's) measured in the same series, its runs "
                             "taking turns with this build's so that both see the same load")
    args = parser.parse_args()
    sides = [("this build" if args.against else None, args.program)]
    if args.against:
        sides.append((args.against, os.path.join(args.against, "airgauge-test-host")))
    figures = {label: ([], []) for label, _ in sides}
    for i in range(args.runs):
        for label, program in sides:
            s, a, kind, long = run_once(program)
            figures[label][0].append(s)
            figures[label][1].append(a)
            print("run %d%s: longest frame gap on the setup screen %6.0f ms, first %.0f s after Start %6.0f ms "
                  "(live chart drawn by %s)" % (i + 1, " of " + label if label else "", s, AFTER_START_S, a, kind))
            print("       gaps over %d ms after Start (at ms: length): %s"
                  % (LONG_MS, ", ".join("%d: %d" % (at, gap) for at, gap in long) or "none"))
    for label, (setup, after) in figures.items():
        print("medians of %d runs%s: setup screen %.0f ms (spread %.0f-%.0f), after Start %.0f ms (spread %.0f-%.0f); "
              "targets <= 50 ms on a quiet machine, <= 100 ms on a busy one" % (args.runs, " of " + label if label else "", statistics.median(setup), min(setup),
                                    max(setup), statistics.median(after), min(after), max(after)))


if __name__ == "__main__":
    main()
