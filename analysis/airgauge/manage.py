"""The management tool: `python -m airgauge.manage upload|markers|rating|browser ...`.

upload  --json --dir FOLDER          upload every pending capture of FOLDER (JSON lines out)
markers --json [--auto-upload on|off] queue missing markers, re-assert the consent, send the outbox
rating  --json --capture-id ID --rating-state STATE [--mos-acr N] [--acceptable true|false]
        [--link-class TEXT] [--modeled-mos TEXT] [--rated-at TEXT]
browser ...                           the test-browser helper

Exit codes: 0 done, 1 failed, 64 a command line that cannot be used (never 2).
"""

import json
import os
import sys

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 64

RATING_FLAGS = {"--capture-id": "capture_id", "--rating-state": "rating_state", "--mos-acr": "mos_acr",
                "--acceptable": "acceptable", "--link-class": "link_class", "--modeled-mos": "modeled_mos",
                "--rated-at": "rated_at"}
RATING_STATES = ("partial", "skipped", "submitted", "not_shown")


class UsageError(Exception):
    pass


class Out:
    """One JSON object per line. A reader that has gone away is not an error: the work goes on."""

    def __init__(self, stream):
        self.stream, self.broken = stream, False

    def __call__(self, obj):
        if self.broken:
            return
        try:
            self.stream.write(json.dumps(obj, sort_keys=True) + "\n")
            self.stream.flush()
        except (OSError, ValueError):
            self.broken = True


def _pairs(args, flags, switches=("--json",)):
    """Flags and their values by position: a value may itself start with "-"."""
    values, i = {}, 0
    while i < len(args):
        a = args[i]
        if a in switches:
            values[a] = True
            i += 1
        elif a in flags:
            if i + 1 >= len(args):
                raise UsageError("%s needs a value" % a)
            values[flags[a]] = args[i + 1]
            i += 2
        else:
            raise UsageError("unknown argument: %s" % a)
    return values


def cmd_upload(args, out):
    from . import uploads
    values = _pairs(args, {"--dir": "dir"})
    if not values.get("dir"):
        raise UsageError("upload needs --dir FOLDER")
    try:
        return uploads.UploadRun(out, values["dir"]).run()
    except OSError as e:
        out({"event": "upload_error", "message": str(e), "retryable": True, "reason": "local"})
        out({"event": "upload_summary", "uploaded": 0, "failed": 0, "skipped": 0})
        return EXIT_FAILED


def cmd_markers(args, out):
    from . import outbox
    values = _pairs(args, {"--auto-upload": "auto_upload"})
    setting = values.get("auto_upload")
    if setting not in (None, "on", "off"):
        raise UsageError("--auto-upload takes on or off")
    try:
        return outbox.drain_markers(None if setting is None else setting == "on", out)
    except OSError as e:
        out({"event": "markers_error", "message": str(e)})
        return EXIT_FAILED


def cmd_rating(args, out):
    from . import outbox
    from .upload_config import is_capture_id
    values = _pairs(args, RATING_FLAGS)
    if not is_capture_id(values.get("capture_id")):
        raise UsageError("invalid capture_id: %s" % values.get("capture_id"))
    if values.get("rating_state") not in RATING_STATES:
        raise UsageError("invalid rating_state: %s" % values.get("rating_state"))
    fields = {"capture_id": values["capture_id"], "rating_state": values["rating_state"]}
    if "mos_acr" in values:
        try:
            fields["mos_acr"] = int(values["mos_acr"])
        except ValueError:
            raise UsageError("--mos-acr takes an integer")
    if "acceptable" in values:
        if values["acceptable"] not in ("true", "false"):
            raise UsageError("--acceptable takes true or false")
        fields["acceptable"] = values["acceptable"] == "true"
    for k in ("link_class", "modeled_mos", "rated_at"):
        if values.get(k):
            fields[k] = values[k]
    try:
        return outbox.submit_rating(fields, out)
    except OSError as e:
        out({"event": "rating_error", "message": str(e)})
        return EXIT_FAILED


def cmd_browser(args, out):
    try:
        from . import browser_helper
    except Exception as e:  # noqa: BLE001 - any import failure is reported the same way
        out({"event": "error", "message": "browser helper unavailable: %s" % e})
        return EXIT_FAILED
    return browser_helper.main(args)


COMMANDS = {"upload": cmd_upload, "markers": cmd_markers, "rating": cmd_rating, "browser": cmd_browser}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    out = Out(sys.stdout)
    if not argv or argv[0] not in COMMANDS:
        out({"event": "error", "message": "usage: python -m airgauge.manage upload|markers|rating|browser ..."})
        return EXIT_USAGE
    try:
        code = COMMANDS[argv[0]](argv[1:], out)
    except UsageError as e:
        out({"event": "error", "message": str(e)})
        try:
            sys.stderr.write("airgauge.manage: %s\n" % e)
        except OSError:
            pass
        return EXIT_USAGE
    return EXIT_OK if code is None else code


if __name__ == "__main__":
    code = main()
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    # A closed stdout would make the interpreter's own final flush fail with status 120.
    os._exit(code if isinstance(code, int) else EXIT_OK)
