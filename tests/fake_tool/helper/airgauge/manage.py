"""Scripted stand-in for `python -m airgauge.manage browser ...`: see ../../README.md."""
import json
import os
import subprocess
import sys
import time


def _record(folder, name, data):
    tmp = os.path.join(folder, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(data)
    os.replace(tmp, os.path.join(folder, name))


def main():
    folder = os.environ["FAKE_HELPER_DIR"]
    with open(os.path.join(folder, "script.json"), encoding="utf-8") as f:
        script = json.load(f)
    _record(folder, "argv.json", json.dumps(sys.argv[1:]))
    _record(folder, "env.json", json.dumps(dict(os.environ)))
    _record(folder, "stdin", os.readlink("/proc/self/fd/0"))
    _record(folder, "pid", str(os.getpid()))
    out, err = sys.stdout.buffer, sys.stderr.buffer
    for step in script.get("steps", []):
        if "out" in step:
            out.write(step["out"].encode() + b"\n")
            out.flush()
        elif "out_hex" in step:
            out.write(bytes.fromhex(step["out_hex"]) + b"\n")
            out.flush()
        elif "err" in step:
            err.write(step["err"].encode() + b"\n")
            err.flush()
        elif "progress" in step:
            # browser_progress lines at a steady rate, as a download reports them.
            rate, seconds = step["progress"]["rate"], step["progress"]["seconds"]
            t0, n = time.monotonic(), 0
            while time.monotonic() - t0 < seconds:
                n += 1
                out.write(json.dumps({"event": "browser_progress", "target": "chromium", "bytes_done": n * 65536,
                                      "bytes_total": None}).encode() + b"\n")
                out.flush()
                ahead = n / rate - (time.monotonic() - t0)
                if ahead > 0:
                    time.sleep(ahead)
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "setsid_sleep" in step:
            # A descendant that leaves the helper's process group and session, as a browser does.
            p = subprocess.Popen(["setsid", "sleep", "1000"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            for _ in range(200):
                kids = _children_of(p.pid) if _comm(p.pid) != "sleep" else [p.pid]
                if kids:
                    _record(folder, "grandchild_pid", str(kids[0]))
                    break
                time.sleep(0.01)
        elif "close_stdout" in step:
            sys.stdout.flush()
            os.close(1)
        elif "exit" in step:
            sys.stdout.flush()
            os._exit(step["exit"])
    return script.get("exit_code", 0)


def _comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def _children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


if __name__ == "__main__":
    sys.exit(main())
