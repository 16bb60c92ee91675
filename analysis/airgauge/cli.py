"""The capture tool: `python -m airgauge.cli --json -o FILE [options]`.

Control lines arrive on standard input (NOTE, SPEEDTEST, TESTYOUTUBE, AUTOUPLOAD, ENDMETA,
STOP; the end of input counts as STOP); events leave on standard output as one JSON
object per line. Exit codes: 0 after a normal end, 1 after a fatal error, 64 for a
command line that cannot be used (never 2, which callers read as "unsupported").
"""

import os
import re
import signal
import sys
import traceback

from .capture import Capture, FatalError, Options
from .config import ConfigError, load_config
from .output import Emitter, iso

EXIT_OK, EXIT_FATAL, EXIT_USAGE = 0, 1, 64
# How long the end waits for a host that has stopped reading; its stop grace is 15 s.
FLUSH_S = 10.0

VALUE_FLAGS = {
    "-o": "output", "--location": "location", "--network": "network", "--duration": "duration",
    "--privacy": "privacy", "--profile": "profile", "--schedule": "schedule", "--client": "client",
    "--auto-upload": "auto_upload", "--metered": "metered",
}
SWITCHES = {"--json": "json"}

USAGE = ("usage: python -m airgauge.cli [--json] -o FILE [--location TEXT] [--network TEXT] "
         "[--duration 5m|1h|SECONDS] [--privacy include|omit] [--profile active|passive] "
         "[--schedule default|intensive] [--client NAME] [--auto-upload on|off] [--metered yes|no]")

_DURATION = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([smhSMH]?)\s*$")
_YES = ("yes", "on", "true", "1")


class UsageError(Exception):
    pass


def _text(arg):
    """An argument as valid Unicode: bytes that are not UTF-8 become U+FFFD."""
    return arg.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def parse_args(argv):
    """The raw values of the command line: every flag takes the next element as its value."""
    argv = [_text(a) for a in argv]
    values = {"json": False}
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in SWITCHES:
            values[SWITCHES[arg]] = True
            i += 1
        elif arg in VALUE_FLAGS:
            if i + 1 >= len(argv):
                raise UsageError("option %s needs a value" % arg)
            values[VALUE_FLAGS[arg]] = argv[i + 1]
            i += 2
        elif arg.startswith("-"):
            raise UsageError("unknown option %s" % arg)
        else:
            raise UsageError("unexpected argument %r" % arg)
    if not values.get("output"):
        raise UsageError("-o FILE is required")
    return values


def parse_duration(text):
    """Seconds of a timed run ("5m", "3h", "90s", or bare seconds); None for a continuous one."""
    if text is None or not text.strip():
        return None
    m = _DURATION.match(text)
    if not m:
        raise UsageError("cannot read duration %r (use for example 5m, 1h or 300)" % text)
    secs = float(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2).lower()]
    return secs if secs > 0 else None


def build_options(values):
    privacy = (values.get("privacy") or "").strip().lower()
    profile = (values.get("profile") or "").strip().lower()
    schedule = (values.get("schedule") or "").strip().lower()
    if profile == "passive":
        kind = "passive"
    elif schedule == "intensive":
        kind = "intensive"
    else:
        kind = "normal"
    return Options(
        csv_path=values["output"],
        location=values.get("location") or "",
        network=values.get("network") or "",
        duration_s=parse_duration(values.get("duration")),
        # Only an explicit "include" (or nothing) lets names into uploads; any other word omits.
        privacy_omit=privacy not in ("", "include"),
        privacy_arg=values.get("privacy"),
        profile=kind,
        profile_arg=values.get("profile"),
        schedule_arg=values.get("schedule"),
        client=values.get("client") or "",
        auto_upload=(values.get("auto_upload") or "").strip().lower() in _YES,
        metered=(values.get("metered") or "").strip().lower() in _YES,
    )


def _fail(emitter, stderr, message, code):
    emitter.emit({"event": "error", "fatal": True, "message": message, "ts": iso()}, final=True)
    emitter.flush(FLUSH_S)
    try:
        stderr.write("airgauge.cli: %s\n" % message.replace("\n", " "))
        stderr.flush()
    except (OSError, ValueError):
        pass
    return code


def main(argv=None, stdin=None, stdout=None, stderr=None, environ=None):
    argv = sys.argv[1:] if argv is None else argv
    stdin = sys.stdin.buffer if stdin is None else stdin
    stdout = sys.stdout.buffer if stdout is None else stdout
    stderr = sys.stderr if stderr is None else stderr
    capture = None

    def output_gone():
        if capture is not None:
            capture.request_stop("output_closed")

    emitter = Emitter(stdout, on_broken=output_gone)
    try:
        opts = build_options(parse_args(argv))
    except UsageError as e:
        return _fail(emitter, stderr, "%s\n%s" % (e, USAGE), EXIT_USAGE)
    try:
        config = load_config(environ)
        capture = Capture(opts, config, emitter, stdin=stdin)
        if environ is None:
            _install_signals(capture)
        capture.start()
        capture.supervise()
        fatal = capture.finish()
    except (ConfigError, FatalError) as e:
        return _fail(emitter, stderr, str(e), EXIT_FATAL)
    except Exception as e:  # the last line of defence: report, never hang
        tb = traceback.extract_tb(e.__traceback__)
        where = "%s:%d" % (os.path.basename(tb[-1].filename), tb[-1].lineno) if tb else "?"
        return _fail(emitter, stderr, "internal error: %s: %s (%s)" % (type(e).__name__, e, where),
                     EXIT_FATAL)
    if fatal:
        return _fail(emitter, stderr, fatal, EXIT_FATAL)
    emitter.flush(FLUSH_S)
    return EXIT_OK


def _install_signals(capture):
    def handler(signum, _frame):
        capture.request_stop("signal")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        try:
            signal.signal(sig, handler)
        except (OSError, ValueError):
            pass


if __name__ == "__main__":
    code = main()
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    # Probe threads may sit in a blocking call; they hold nothing that needs closing.
    os._exit(code)
