"""Start-up, memory and bridge figures of the program beside a bare WebKitGTK shell (bench/bare_shell.c),
which paints without compositing where the program does (no GPU render node), medians over several runs
of each, started alternately. Start-up and memory have two floors: the bare shell with its tiny page,
and the bare shell with the program's own page (staged from ui/ as the build stages it, every command
answered at once with what the program answered, events never sent): the program against the second
is the host's share, the second against the first the page's:
- exec to the first answered get_app_version (called by a probe injected at document start),
- exec to first paint, to the setup screen's final frame (the video card aside: its verdict waits on a
  real headless browser start, which a bare shell does not make), and to the start sequence's last frame,
- private memory (USS) of the UI process and its web and network processes, idle: for the program, once
  the launch sweep is due and no child of its own runs; again 10 s later; and, for the program, once
  the charting library is loaded as the first chart loads it (beside the bare shell's later reading),
- get_app_version round trips per second, one awaited call after another and all in flight together,
  with both shells settled side by side: each pair of loops runs one loop in each, the order alternating
  from pair to pair, after one unrecorded warm-up loop of each kind; the sequential pairs come before
  the ones all in flight, and every sequential loop starts after a short pause, so that no loop runs in
  the wake of its own shell's last one; the ratio is the median of the pairs' ratios, so that a slow
  spell of the machine weighs on both sides of a pair alike. The pairs come from as many fresh starts of
  both shells as there are runs, since where the scheduler places a start's processes moves all of that
  start's loops together, and which shell is started first alternates from start to start, so that the
  order of starting weighs on neither; besides, the sequential loop of the bare shell with one promise
  reaction a call, as the program's bridge adds one to turn a failure into a text, and the CPU time a
  sequential call takes on each shell's window thread and its web process's main thread,
- the time to serve the largest asset,
- start_capture to the capture's first event on the page, with the real capture tool and
  PYTHONDONTWRITEBYTECODE set (as on many machines), and with --against BUILD_DIR the same for another
  build's test host, started alternately.
Run inside a network namespace (the program's update check would reach for the vendor's host), under a
display:
  unshare --net sh -c 'ip link set lo up && exec python3 scripts/with_display.py python3 bench/shell_bench.py [runs] [--against DIR]'"""
import argparse
import contextlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import BUILD_DIR, Host, end_session_bus, start_session_bus  # noqa: E402

PROBE = os.path.join(HERE, "start_probe.js")
BARE = os.path.join(BUILD_DIR, "bench", "bare_shell")
QUIET_MS = 1500
LAUNCH_SWEEP_MS = 5000  # the page asks for its launch upload sweep this long after setup is shown
CALLS = 5000
# All in flight, 5,000 calls are over in a fraction of a second and their rate swings from half to twice
# the median between loops of one program; longer loops swing far less.
PIPELINED_CALLS = 50000
PAIRS = 4  # per start of both shells
LATER_S = 10  # memory is read again this long after the first reading
# Every sequential loop starts after this long a pause, so that none runs on in the wake of the one before.
LOOP_PAUSE_S = 0.5

READ_BENCH = "return window.__BENCH__ || null"
LOAD_CHARTS = ("requestChartLibrary(); const t = Date.now();"
               " while (typeof Plotly === 'undefined' && Date.now() - t < 20000) await new Promise(r => setTimeout(r, 50));"
               " return typeof Plotly !== 'undefined'")
SEQUENTIAL = ("const t = performance.now(); for (let i = 0; i < %d; i++) await CALL();"
              " return %d / ((performance.now() - t) / 1000)" % (CALLS, CALLS))
PIPELINED = ("const t = performance.now(); const all = []; for (let i = 0; i < %d; i++) all.push(CALL());"
             " await Promise.all(all); return %d / ((performance.now() - t) / 1000)" % (PIPELINED_CALLS, PIPELINED_CALLS))
AG_CALL = "const CALL = () => window.__AIRGAUGE__.invoke('get_app_version'); "
BARE_CALL = "const CALL = () => window.webkit.messageHandlers.bare.postMessage('get_app_version'); "
BARE_REACTION_CALL = ("const settle = r => r; const CALL = () =>"
                      " window.webkit.messageHandlers.bare.postMessage('get_app_version').then(settle); ")
# The commands the page calls at start whose answers the program's page in the bare shell gets, as the
# program answered them; any other gets null, which the page takes as "nothing there".
START_COMMANDS = ("get_app_version", "upload_consent_state", "list_captures", "pending_upload_count",
                  "pending_upload_compressed_bytes", "read_version_manifest_cache", "browser_status",
                  "get_uploader_id")
# The page bridge in the bare shell: every call a round trip through its one handler, answered from the
# table filled in here.
BARE_BRIDGE = """(function () {
  var answers = %s;
  var handler = window.webkit.messageHandlers.bare;
  var answer = function (cmd) { var a = answers[cmd]; return a === undefined ? null : JSON.parse(JSON.stringify(a)); };
  Object.defineProperty(window, '__AIRGAUGE__', { enumerable: true, value: Object.freeze({
    invoke: function (cmd, args) {
      var text = JSON.stringify({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
      return handler.postMessage(text).then(function () { return answer(cmd); });
    },
    listen: function () { return Promise.resolve(); },
    openUrl: function () { return Promise.resolve(); }
  }) });
})();"""
FIRST_EVENT_TIMEOUT_S = 30
SERVE = ("const times = []; for (let i = 0; i < 5; i++) { const t = performance.now();"
         " const r = await fetch('/js/vendor/plotly.min.js?' + i); await r.arrayBuffer();"
         " times.push(performance.now() - t); } times.sort((a, b) => a - b); return times[2]")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def uss_mb(pid):
    """Private memory of a process and everything below it, by process name."""
    per = {}
    for p in descendants(pid):
        try:
            with open("/proc/%d/comm" % p) as f:
                name = f.read().strip()
            kb = 0
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        kb += int(line.split()[1])
        except OSError:
            continue
        per[name] = per.get(name, 0) + kb / 1024.0
    return per


def stage_page(folder):
    """The program's page as the build stages it, with the build settings' defaults: the files of ui/ but
    its tests, ui/js/app/*.js joined in name order into js/app.js, the files ui/vendor.txt names."""
    ui = os.path.join(ROOT, "ui")
    for dirpath, dirnames, filenames in os.walk(ui):
        rel = os.path.relpath(dirpath, ui)
        dirnames[:] = [d for d in dirnames if not d.startswith(".") and os.path.join(rel, d) not in ("./tests", "./js/app")]
        for name in filenames:
            if name.startswith(".") or (rel == "." and name == "vendor.txt"):
                continue
            os.makedirs(os.path.join(folder, rel), exist_ok=True)
            shutil.copyfile(os.path.join(dirpath, name), os.path.join(folder, rel, name))
    parts = sorted(f for f in os.listdir(os.path.join(ui, "js", "app")) if f.endswith(".js"))
    with open(os.path.join(folder, "js", "app.js"), "w") as out:
        for part in parts:
            with open(os.path.join(ui, "js", "app", part)) as f:
                text = f.read()
            out.write(text if text.endswith("\n") else text + "\n")
    with open(os.path.join(ui, "vendor.txt")) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 2 and not line.startswith("#"):
                target = os.path.join(folder, fields[0].lstrip("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(os.path.join(ROOT, fields[1]), target)


class AppPage:
    """The staged page and the bridge script that answers its calls, in a folder of their own."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="bare-app-page-")
        self.page = os.path.join(self.folder, "page")
        stage_page(self.page)
        self.bridge = os.path.join(self.folder, "bridge.js")
        self.answer({})

    def answer(self, answers):
        with open(self.bridge, "w") as f:
            f.write(BARE_BRIDGE % json.dumps(answers))

    def record(self, host):
        """Takes the program's answers to the start commands."""
        answers = {}
        for cmd in START_COMMANDS:
            try:
                answers[cmd] = host.invoke(cmd)
            except Exception:  # a command this build does not have stays null
                pass
        self.answer(answers)

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class Bare:
    """The bare shell, driven through its standard input like the program through its control socket;
    with `page` (an AppPage), the program's page in it."""

    def __init__(self, page=None):
        env = dict(os.environ, AIRGAUGE_BENCH_PROBE=PROBE, HOME=tempfile.mkdtemp(prefix="bare-home-"))
        if page:
            env.update(AIRGAUGE_BARE_PAGE=page.page, AIRGAUGE_BARE_BRIDGE=page.bridge)
        self.home = env["HOME"]
        self.bus = start_session_bus(env, self.home)  # as the program gets from the harness
        self.proc = subprocess.Popen([BARE], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def eval(self, js, timeout=None):
        self.proc.stdin.write(js.replace("\n", " ") + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["value"]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        end_session_bus(self.bus)
        shutil.rmtree(self.home, ignore_errors=True)


def settle(evaluate, t0):
    """Waits for the start sequence to go quiet; the probe's times relative to exec, in ms."""
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            b = evaluate(READ_BENCH)
        except Exception:  # the page may not exist yet
            b = None
        if b and b["firstAnswer"] and b["finalFrame"] and time.time() * 1000 - b["lastMutation"] > QUIET_MS:
            return {k: b[k] - t0 for k in ("firstAnswer", "firstPaint", "setupFrame", "finalFrame")}
        time.sleep(0.05)
    raise RuntimeError("start sequence never went quiet")


def wait_without_children(pid, since_ms, after_ms=LAUNCH_SWEEP_MS + 1500, limit=30):
    """Waits until the page's launch upload sweep is due and no child of the host runs but the web
    view's own processes, so that the loops measure the bridge alone."""
    deadline = time.time() + limit
    while time.time() < deadline:
        busy = []
        for p in descendants(pid)[1:]:
            try:
                with open("/proc/%d/comm" % p) as f:
                    name = f.read().strip()
            except OSError:
                continue
            if not name.startswith("WebKit"):
                busy.append(name)
        if not busy and time.time() * 1000 >= since_ms + after_ms:
            return
        time.sleep(0.05)


def run_airgauge(app_page=None):
    t0 = time.time() * 1000
    with Host(env={"AIRGAUGE_BENCH_PROBE": PROBE}, wait_for_page=False, timeout=30) as host:
        times = settle(host.eval, t0)
        if app_page:
            app_page.record(host)
        time.sleep(2.0)
        # Settled means no child either: the browser check and the launch sweep have ended.
        wait_without_children(host.proc.pid, t0 + times["setupFrame"])
        mem = uss_mb(host.proc.pid)
        time.sleep(LATER_S)
        later = sum(uss_mb(host.proc.pid).values())
        serve = host.eval(SERVE)
        if not host.eval(LOAD_CHARTS, timeout=30):
            raise RuntimeError("the charting library did not load")
        time.sleep(2.0)
        charts = sum(uss_mb(host.proc.pid).values())
    return times, mem, serve, later, charts


def run_bare(page=None):
    t0 = time.time() * 1000
    bare = Bare(page)
    try:
        times = settle(bare.eval, t0)
        time.sleep(2.0)
        mem = uss_mb(bare.proc.pid)
        time.sleep(LATER_S)
        later = sum(uss_mb(bare.proc.pid).values())
    finally:
        bare.close()
    return times, mem, None, later, later


def main_thread_cpu_ns(pid):
    """CPU time of a process's main thread so far, in ns."""
    with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
        return int(f.read().split()[0])


def web_process(pid):
    for p in descendants(pid)[1:]:
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().startswith("WebKitWebProces"):
                    return p
        except OSError:
            continue
    raise RuntimeError("no web process below %d" % pid)


def timed_loop(evaluate, pid, loop, calls):
    """The loop's rate, and the CPU time a call took on the window thread and on the web process's main
    thread, in microseconds."""
    web = web_process(pid)
    before = main_thread_cpu_ns(pid), main_thread_cpu_ns(web)
    rate = evaluate(loop)
    after = main_thread_cpu_ns(pid), main_thread_cpu_ns(web)
    return rate, (after[0] - before[0]) / calls / 1000.0, (after[1] - before[1]) / calls / 1000.0


def interleaved_round_trips(pairs, airgauge_first):
    """Both shells started, the program first or second, and settled at once. Sequential: per pair,
    (airgauge, bare, bare with one reaction) as (rate, window-thread µs, web-thread µs); all in flight:
    per pair, (airgauge, bare) rates."""
    with contextlib.ExitStack() as stack:
        def start_bare():
            t = time.time() * 1000
            shell = Bare()
            stack.callback(shell.close)
            settle(shell.eval, t)
            return shell

        def start_host():
            t = time.time() * 1000
            shell = stack.enter_context(Host(env={"AIRGAUGE_BENCH_PROBE": PROBE}, wait_for_page=False, timeout=30))
            return shell, t + settle(shell.eval, t)["setupFrame"]

        if airgauge_first:
            host, setup_at = start_host()
            bare = start_bare()
        else:
            bare = start_bare()
            host, setup_at = start_host()
        wait_without_children(host.proc.pid, setup_at)
        ag_eval = lambda js: host.eval(js, timeout=120)
        sequential = (lambda: timed_loop(ag_eval, host.proc.pid, AG_CALL + SEQUENTIAL, CALLS),
                      lambda: timed_loop(bare.eval, bare.proc.pid, BARE_CALL + SEQUENTIAL, CALLS),
                      lambda: timed_loop(bare.eval, bare.proc.pid, BARE_REACTION_CALL + SEQUENTIAL, CALLS))
        pipelined = (lambda: ag_eval(AG_CALL + PIPELINED), lambda: bare.eval(BARE_CALL + PIPELINED))

        def paused(loop):
            time.sleep(LOOP_PAUSE_S)
            return loop()

        # Each kind in a block of its own: a shell's sequential loop runs faster right after a loop all in
        # flight of its own, so none follows one.
        for loop in sequential:  # one unrecorded warm-up of each
            paused(loop)
        seq = []
        for i in range(pairs):
            # The order turns from pair to pair, so that no shell always runs first.
            order = [(i + k) % 3 for k in range(3)]
            got = {k: paused(sequential[k]) for k in order}
            seq.append(tuple(got[k] for k in range(3)))
        # Loops all in flight run back to back: each one after a pause swung from a third to twice the median.
        for loop in pipelined:
            loop()
        pipe = []
        for i in range(pairs):
            if i % 2 == 0:
                ag = pipelined[0]()
                other = pipelined[1]()
            else:
                other = pipelined[1]()
                ag = pipelined[0]()
            pipe.append((ag, other))
    return seq, pipe


def summarise(results):
    """Per figure, the values of every run: times by key, memory by process name, total memory, the
    serving time, the total memory read later and with the charting library loaded."""
    times = {k: [r[0][k] for r in results] for k in results[0][0]}
    names = sorted({n for r in results for n in r[1]})
    mem = {n: [r[1].get(n, 0.0) for r in results] for n in names}
    total = [sum(r[1].values()) for r in results]
    serve = [r[2] for r in results if r[2] is not None]
    return times, mem, total, serve, [r[3] for r in results], [r[4] for r in results]


def spread(a, b, fmt):
    return "(spread %s-%s / %s-%s)" % (fmt % min(a), fmt % max(a), fmt % min(b), fmt % max(b))


def first_event_ms(program):
    """start_capture (the Start button) to the first capture event or probe batch on the page, in ms,
    with the real capture tool compiling what it finds no bytecode for at every start."""
    env = {"PYTHONDONTWRITEBYTECODE": "1", "AIRGAUGE_CAPTURES_DIR": tempfile.mkdtemp(prefix="bench-captures-")}
    try:
        with Host(env=env, timeout=30, program=program) as host:
            host.wait_until("return currentScreen === 'setup'", timeout=60)
            time.sleep(1.0)
            host.eval("window.__FIRST_EVENT__ = 0; const seen = () => { if (!window.__FIRST_EVENT__)"
                      " window.__FIRST_EVENT__ = performance.now(); };"
                      " await window.__AIRGAUGE__.listen('capture-event', seen);"
                      " await window.__AIRGAUGE__.listen('probe-batch', seen); return true")
            started = host.eval("const i = document.getElementById('input-location'); i.value = 'Bench Gate';"
                                " i.dispatchEvent(new Event('input', {bubbles: true}));"
                                " const t = performance.now(); document.getElementById('start-btn').click(); return t")
            host.wait_until("return window.__FIRST_EVENT__ > 0", timeout=FIRST_EVENT_TIMEOUT_S)
            got = host.eval("return window.__FIRST_EVENT__")
            host.eval("document.getElementById('stop-btn').click(); return true")
            time.sleep(1.0)
            return got - started
    finally:
        shutil.rmtree(env["AIRGAUGE_CAPTURES_DIR"], ignore_errors=True)


def bundle_bytecode(build_dir):
    """How many of a build's bundled package modules carry bytecode, of how many."""
    root = os.path.join(build_dir, "python-bundle", "site-packages", "airgauge")
    sources = [os.path.join(d, f) for d, _, fs in os.walk(root) if "__pycache__" not in d for f in fs if f.endswith(".py")]
    tag = re.compile(r"\.cpython-\d+\.pyc$")
    have = 0
    for src in sources:
        cache = os.path.join(os.path.dirname(src), "__pycache__")
        stem = os.path.basename(src)[:-3] + "."
        if os.path.isdir(cache) and any(n.startswith(stem) and tag.search(n) for n in os.listdir(cache)):
            have += 1
    return have, len(sources)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", nargs="?", type=int, default=7)
    parser.add_argument("--against", metavar="BUILD_DIR", help="another build whose start_capture to first event "
                        "is measured beside this one's")
    args = parser.parse_args()
    runs = args.runs
    med = statistics.median

    programs = [("this build", os.path.join(BUILD_DIR, "airgauge-test-host"), BUILD_DIR)]
    if args.against:
        programs.append(("--against", os.path.join(args.against, "airgauge-test-host"), args.against))
    firsts = {label: [] for label, _, _ in programs}
    for i in range(runs):
        for label, program, _ in programs[i % len(programs):] + programs[:i % len(programs)]:
            firsts[label].append(first_event_ms(program))
    print("start_capture to the first event on the page, real capture tool, PYTHONDONTWRITEBYTECODE=1, "
          "medians of %d alternate starts" % runs)
    for label, _, build in programs:
        have, total = bundle_bytecode(build)
        x = firsts[label]
        print("  %-44s %7.0f ms (spread %.0f-%.0f; bundled modules with bytecode: %d of %d)"
              % ("%s (%s)" % (label, build), med(x), min(x), max(x), have, total))

    app_page = AppPage()
    try:
        with Host(env={"AIRGAUGE_BENCH_PROBE": PROBE}, timeout=30) as host:
            host.wait_until("return typeof currentScreen !== 'undefined' && currentScreen === 'setup'", timeout=60)
            app_page.record(host)
        ag, bare, paged = [], [], []
        for _ in range(runs):
            bare.append(run_bare())
            paged.append(run_bare(app_page))
            ag.append(run_airgauge())
    finally:
        app_page.close()
    a, b, p = summarise(ag), summarise(bare), summarise(paged)
    print("start-up and memory, medians of %d interleaved runs each: airgauge / the bare shell with the program's "
          "page / the bare shell; airgauge against the bare shell (target), against the bare shell with the "
          "page (the host's share), the bare shell with the page against the bare shell (the page's share); "
          "spread of each" % runs)

    def row(label, unit, fmt, x, y, z, target=""):
        print("  %-44s %s / %s / %s = %.2fx %-7s host %.2fx, page %.2fx  (spread %s-%s / %s-%s / %s-%s)"
              % (label, (fmt + " " + unit) % med(x), (fmt + " " + unit) % med(z), (fmt + " " + unit) % med(y),
                 med(x) / med(y), target, med(x) / med(z), med(z) / med(y),
                 fmt % min(x), fmt % max(x), fmt % min(z), fmt % max(z), fmt % min(y), fmt % max(y)))

    rows = [("exec to first answered get_app_version", "firstAnswer", "<= 1.15"),
            ("exec to first paint", "firstPaint", ""),
            ("exec to the setup screen's final frame", "setupFrame", "<= 1.3"),
            ("exec to the last frame (the video card's verdict)", "finalFrame", "")]
    for label, key, target in rows:
        row(label, "ms", "%7.0f", a[0][key], b[0][key], p[0][key], target)
    row("private memory (USS), all processes", "MB", "%7.1f", a[2], b[2], p[2], "<= 1.2")
    for name in sorted(set(a[1]) | set(b[1]) | set(p[1])):
        print("    %-42s %7.1f MB / %7.1f MB / %7.1f MB" % (name, med(a[1].get(name, [0.0])),
                                                         med(p[1].get(name, [0.0])), med(b[1].get(name, [0.0]))))
    row("the same, %d s later" % LATER_S, "MB", "%7.1f", a[4], b[4], p[4])
    print("  %-44s %7.1f MB / %7.1f MB = %.2fx   (the charting library loaded; spread %.1f-%.1f / %.1f-%.1f)"
          % ("airgauge / the bare shell", med(a[5]), med(b[5]), med(a[5]) / med(b[5]), min(a[5]), max(a[5]),
             min(b[5]), max(b[5])))
    starts = [interleaved_round_trips(PAIRS, i % 2 == 1) for i in range(runs)]
    print("round trips, airgauge / the bare shell with its tiny page (ratio; target; ...)")
    def rate_pairs(start, kind, other):
        """(airgauge, other) rates of a start's pairs; a sequential pair also holds CPU times."""
        if kind == 1:
            return start[1]
        return [(p[0][0], p[other][0]) for p in start[0]]

    for label, kind, other, target in (("round trips, one after another", 0, 1, ">= 0.95"),
                                       ("  against the bare shell with one reaction", 0, 2, ""),
                                       ("round trips, all in flight", 1, 1, ">= 0.9")):
        pairs = [p for start in starts for p in rate_pairs(start, kind, other)]
        x, y = [p[0] for p in pairs], [p[1] for p in pairs]
        ratios = [p[0] / p[1] for p in pairs]
        per_start = [med([p[0] / p[1] for p in rate_pairs(start, kind, other)]) for start in starts]
        by_order = [[p[0] / p[1] for i, start in enumerate(starts) if i % 2 == first
                     for p in rate_pairs(start, kind, other)] for first in (1, 0)]
        by_order = [med(r) if r else float("nan") for r in by_order]  # one run starts the bare shell first only
        print("  %-44s %7.0f /s / %7.0f /s = %.2fx %-7s (%d pairs from %d starts; ratio spread %.2f-%.2f, "
              "of the starts' medians %.2f-%.2f; the program started first %.2fx, second %.2fx; %s)"
              % (label, med(x), med(y), med(ratios), target, len(pairs), len(starts), min(ratios), max(ratios),
                 min(per_start), max(per_start), by_order[0], by_order[1], spread(x, y, "%.0f")[1:-1]))
    loops = [p for start in starts for p in start[0]]
    cpu = lambda shell, thread: med([p[shell][thread] for p in loops])
    print("  %-44s window thread %.1f / %.1f us, web process's main thread %.1f / %.1f us (bare with one reaction"
          " %.1f / %.1f us)" % ("CPU time a sequential call takes", cpu(0, 1), cpu(1, 1), cpu(0, 2), cpu(1, 2),
                                cpu(2, 1), cpu(2, 2)))
    if a[3]:
        print("  %-44s %7.1f ms" % ("serving plotly.min.js (3.6 MB)", med(a[3])))


if __name__ == "__main__":
    main()
