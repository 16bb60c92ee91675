"""The test-browser helper: `python -m airgauge.manage browser --json status|set-pref VALUE|ensure ...`.

status      one JSON line: the preference and whether a test browser is there.
set-pref    stores "automatic" or "never" in browser.json in the data folder (the helper's own file).
ensure      JSON lines: browser_progress while it downloads, then one browser_complete.
            Flags: --dl-mbps N --rtt-ms N --rtt-source TEXT --icmp-proxied --metered yes|no|unknown --now

The test browser is the system's Chromium when it is installed. Otherwise it can be downloaded only
from a configured source: `browser_source.json` beside this module (a packaging setting), or the
file named by AIRGAUGE_BROWSER_SOURCE_FILE, holding {"url", "sha256", "executable"}; the archive
(.tar.gz, .tar.xz, .tar.bz2 or .zip) must match the pinned SHA-256 before anything is unpacked.

Exit codes: 0 once the answer is printed (also for a refusal or a failure), 64 for a command line
that cannot be used. Never 2, which the host reads as "this package has no browser management".
"""

import hashlib
import json
import os
import shutil
import stat
import sys
import tarfile
import tempfile
import time
import urllib.error
import urllib.request
import zipfile

from . import upload_config as uc

EXIT_OK, EXIT_USAGE = 0, 64
PREFS = ("automatic", "never")
ENV_SOURCE_FILE = "AIRGAUGE_BROWSER_SOURCE_FILE"
ENV_DISABLED = "AIRGAUGE_BROWSER_DISABLED"
SHIPPED_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_source.json")
PROGRESS_EVERY_S = 0.2
READ_CHUNK = 64 * 1024
HTTP_TIMEOUT_S = 30
# An automatic fetch waits for a link that can carry ~250 MB without hurting.
AUTO_MIN_DL_MBPS = 10.0
AUTO_MAX_RTT_MS = 500.0

NO_SOURCE_MESSAGE = ("No download source is configured for the test browser. Install your distribution's "
                     "Chromium package (for example: sudo apt install chromium), then restart Airgauge.")


class UsageError(Exception):
    pass


class FetchFailed(Exception):
    def __init__(self, reason, error, message, detail=None):
        super().__init__(message)
        self.reason, self.error, self.message, self.detail = reason, error, message, detail


# -- files -------------------------------------------------------------------------------------------

def data_dir(environ=None):
    environ = os.environ if environ is None else environ
    home = environ.get("USERPROFILE") or environ.get("HOME") or ""
    return os.path.join(home, ".airgauge") if home else None


def _prefs_path(environ=None):
    folder = data_dir(environ)
    return os.path.join(folder, "browser.json") if folder else None


def read_state(environ=None):
    path = _prefs_path(environ)
    try:
        data = uc.parse_json(uc.read_text(path))
        return data if isinstance(data, dict) else {}
    except (OSError, TypeError, ValueError):
        return {}


def write_state(data, environ=None):
    path = _prefs_path(environ)
    if not path:
        raise OSError("no home folder")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".browser.", suffix=".json.tmp", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=2, sort_keys=True)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def preference(environ=None):
    pref = read_state(environ).get("pref")
    return pref if pref in PREFS else "automatic"


def fetched_executable(environ=None):
    """The executable of a browser this helper downloaded, when it is still there."""
    fetched = read_state(environ).get("fetched")
    exe = fetched.get("executable") if isinstance(fetched, dict) else None
    if isinstance(exe, str) and os.path.isfile(exe) and os.access(exe, os.X_OK):
        return exe
    return None


def load_source(environ=None):
    """The configured download source, or None when there is none."""
    environ = os.environ if environ is None else environ
    path = environ.get(ENV_SOURCE_FILE) or SHIPPED_SOURCE
    try:
        data = uc.parse_json(uc.read_text(path))
    except (OSError, ValueError):
        return None
    if not isinstance(data, dict):
        return None
    url, digest, exe = data.get("url"), data.get("sha256"), data.get("executable")
    if not (isinstance(url, str) and url.strip()):
        return None
    if not (url.startswith("https://") or url.startswith("http://")):
        return None
    if not (isinstance(digest, str) and len(digest) == 64 and all(c in "0123456789abcdefABCDEF" for c in digest)):
        return None
    if not (isinstance(exe, str) and _inside_relative(exe)):
        return None
    return {"url": url.strip(), "sha256": digest.lower(), "executable": exe}


def _inside_relative(name):
    """A relative path that stays inside the folder it is joined to."""
    if not name or name.startswith("/") or "\\" in name or "\0" in name:
        return False
    parts = [p for p in name.split("/") if p not in ("", ".")]
    return bool(parts) and ".." not in parts


# -- output --------------------------------------------------------------------------------------

def _say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def _complete(ok, state, reason, error=None, message=None, detail=None):
    _say({"event": "browser_complete", "ok": ok, "state": state, "reason": reason, "error": error,
          "message": message, "detail": detail})


# -- sub-commands --------------------------------------------------------------------------------

def cmd_status(environ):
    from .probes import _youtube
    exe = _youtube.find_chromium(environ)
    _say({"event": "browser_status", "pref": preference(environ), "state": "installed" if exe else "missing",
          "executable": exe, "source_configured": load_source(environ) is not None})
    return EXIT_OK


def cmd_set_pref(args, environ):
    if len(args) != 1:
        raise UsageError("set-pref takes one value: automatic or never")
    value = args[0]
    if value not in PREFS:
        _say({"ok": False, "error": "unknown_pref", "message": "unknown preference: %s" % value})
        return EXIT_USAGE
    data = read_state(environ)
    data["pref"] = value
    try:
        write_state(data, environ)
    except OSError as e:
        _say({"ok": False, "error": "write_failed", "message": "Could not save the preference: %s" % (e.strerror or e)})
        return EXIT_OK
    _say({"ok": True, "pref": value})
    return EXIT_OK


def parse_ensure(args):
    opts = {"dl_mbps": None, "rtt_ms": None, "rtt_source": None, "icmp_proxied": False, "metered": "unknown",
            "now": False}
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("--dl-mbps", "--rtt-ms", "--rtt-source", "--metered"):
            if i + 1 >= len(args):
                raise UsageError("option %s needs a value" % a)
            v = args[i + 1]
            if a == "--rtt-source":
                opts["rtt_source"] = v
            elif a == "--metered":
                if v not in ("yes", "no", "unknown"):
                    raise UsageError("--metered takes yes, no or unknown")
                opts["metered"] = v
            else:
                try:
                    opts[a[2:].replace("-", "_")] = float(v)
                except ValueError:
                    raise UsageError("option %s needs a number" % a)
            i += 2
        elif a == "--icmp-proxied":
            opts["icmp_proxied"] = True
            i += 1
        elif a == "--now":
            opts["now"] = True
            i += 1
        else:
            raise UsageError("unknown option %s" % a)
    return opts


def busy_reason(environ):
    """capture_active or upload_active when this user's capture or upload sweep is running."""
    mine = data_dir(environ)
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        kind = None
        for j in range(len(argv) - 1):
            if argv[j] == b"-m" and argv[j + 1] == b"airgauge.cli":
                kind = "capture_active"
            elif argv[j] == b"-m" and argv[j + 1] == b"airgauge.manage" and b"upload" in argv[j + 2:j + 3]:
                kind = "upload_active"
        if not kind:
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = dict(e.decode("utf-8", "replace").partition("=")[::2] for e in f.read().split(b"\0") if e)
        except OSError:
            continue
        if data_dir(env) == mine:
            return kind
    return None


def auto_refusal(opts, environ):
    """Why an automatic fetch should not start now, or None."""
    if environ.get("AG_BROWSER_EXTERNAL_FETCHER") == "bootstrap":
        return "external_fetcher"   # the program offers the download to the user instead
    if opts["metered"] == "yes":
        return "metered"
    if opts["dl_mbps"] is None or opts["dl_mbps"] < AUTO_MIN_DL_MBPS:
        return "slow_link"
    if opts["rtt_ms"] is not None and opts["rtt_ms"] > AUTO_MAX_RTT_MS:
        return "high_latency"
    return None


def cmd_ensure(args, environ):
    try:
        opts = parse_ensure(args)
    except UsageError as e:
        _complete(False, "failed", "usage", "usage", str(e))
        return EXIT_USAGE
    from .probes import _youtube
    if environ.get(ENV_DISABLED):
        _complete(False, "off", "disabled_env")
        return EXIT_OK
    busy = busy_reason(environ)
    if busy:
        _complete(False, "waiting", busy)
        return EXIT_OK
    exe = _youtube.find_chromium(environ)
    if exe:
        if _youtube.verify_chromium_launch(exe):
            _complete(True, "installed", "already_installed", detail=exe)
        else:
            _complete(False, "failed", "launch_failed", "launch_failed",
                      "The test browser is installed but does not start (%s)." % exe, exe)
        return EXIT_OK
    if not opts["now"]:
        if preference(environ) == "never":
            _complete(False, "off", "pref_never")
            return EXIT_OK
        refusal = auto_refusal(opts, environ)
        if refusal:
            _complete(False, "waiting", refusal)
            return EXIT_OK
    source = load_source(environ)
    if source is None:
        if opts["now"]:
            _complete(False, "failed", "no_source", "no_source", NO_SOURCE_MESSAGE)
        else:
            _complete(False, "waiting", "no_source")
        return EXIT_OK
    try:
        exe = fetch(source, environ)
    except FetchFailed as f:
        _complete(False, "failed", f.reason, f.error, f.message, f.detail)
        return EXIT_OK
    if not _youtube.verify_chromium_launch(exe):
        _complete(False, "failed", "launch_failed", "launch_failed",
                  "The downloaded test browser does not start on this machine.", exe)
        return EXIT_OK
    _complete(True, "installed", "downloaded", message="Video testing is ready.", detail=exe)
    return EXIT_OK


# -- the download ---------------------------------------------------------------------------------

def fetch(source, environ):
    """Downloads, checks and unpacks the source; the executable's path."""
    if not data_dir(environ):
        raise FetchFailed("failed", "no_home", "Could not determine home directory")
    root = os.path.join(data_dir(environ), "browser")
    os.makedirs(root, exist_ok=True)
    for leftover in os.listdir(root):
        if leftover.startswith(".part-") or leftover.startswith(".unpack-"):
            path = os.path.join(root, leftover)
            shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else _unlink(path)
    fd, part = tempfile.mkstemp(prefix=".part-", dir=root)
    try:
        with os.fdopen(fd, "wb") as out:
            digest = _download(source["url"], out)
        if digest != source["sha256"]:
            raise FetchFailed("checksum_mismatch", "checksum_mismatch",
                              "The downloaded test browser did not match its expected checksum; nothing was installed.",
                              "expected %s, got %s" % (source["sha256"], digest))
        final = os.path.join(root, source["sha256"][:16])
        staging = tempfile.mkdtemp(prefix=".unpack-", dir=root)
        try:
            unpack(part, staging)
            exe = os.path.join(staging, *source["executable"].split("/"))
            if not (os.path.isfile(exe) and not os.path.islink(exe)):
                raise FetchFailed("unpack_failed", "executable_missing",
                                  "The downloaded archive does not hold the test browser.", source["executable"])
            os.chmod(exe, os.stat(exe).st_mode | stat.S_IXUSR)
            shutil.rmtree(final, ignore_errors=True)
            os.replace(staging, final)
        except BaseException:
            shutil.rmtree(staging, ignore_errors=True)
            raise
    finally:
        _unlink(part)
    exe = os.path.join(final, *source["executable"].split("/"))
    data = read_state(environ)
    data["fetched"] = {"executable": exe, "sha256": source["sha256"], "url": source["url"]}
    write_state(data, environ)
    return exe


def _unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _download(url, out):
    """Streams the URL into `out` with progress lines; its SHA-256."""
    digest = hashlib.sha256()
    done = 0
    try:
        # A handler list without proxies: the download goes where the source says, nowhere else.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(urllib.request.Request(url, headers={"User-Agent": "airgauge-browser-helper"}),
                         timeout=HTTP_TIMEOUT_S) as resp:
            length = resp.headers.get("Content-Length")
            total = int(length) if length and length.isdigit() else None
            _say({"event": "browser_progress", "target": "chromium", "bytes_done": 0, "bytes_total": total})
            last = time.monotonic()
            while True:
                chunk = resp.read(READ_CHUNK)
                if not chunk:
                    break
                out.write(chunk)
                digest.update(chunk)
                done += len(chunk)
                now = time.monotonic()
                if now - last >= PROGRESS_EVERY_S:
                    last = now
                    _say({"event": "browser_progress", "target": "chromium", "bytes_done": done, "bytes_total": total})
            if total is not None and done != total:
                raise FetchFailed("download_failed", "truncated",
                                  "The test browser download was cut short; try again.", "%d of %d bytes" % (done, total))
            _say({"event": "browser_progress", "target": "chromium", "bytes_done": done, "bytes_total": total})
    except urllib.error.HTTPError as e:
        raise FetchFailed("download_failed", "http_%d" % e.code,
                          "The test browser could not be downloaded: HTTP %d." % e.code, url)
    except (urllib.error.URLError, OSError) as e:
        reason = getattr(e, "reason", None) or getattr(e, "strerror", None) or e
        raise FetchFailed("download_failed", "network", "The test browser could not be downloaded: %s." % reason, url)
    return digest.hexdigest()


def unpack(archive, dest):
    """Unpacks a tar or zip archive into dest, refusing any member that would land outside it."""
    if zipfile.is_zipfile(archive):
        _unpack_zip(archive, dest)
        return
    try:
        tar = tarfile.open(archive)
    except (tarfile.TarError, OSError) as e:
        raise FetchFailed("unpack_failed", "bad_archive", "The downloaded test browser archive cannot be read.", str(e))
    with tar:
        for m in tar.getmembers():
            _check_member(m.name)
            if m.issym():
                target = os.path.normpath(os.path.join(os.path.dirname(m.name), m.linkname))
                if os.path.isabs(m.linkname) or not _inside_relative(target.replace(os.sep, "/")):
                    raise _unsafe(m.name)
            elif m.islnk():
                _check_member(m.linkname)
            elif not (m.isfile() or m.isdir()):
                raise _unsafe(m.name)
        for m in tar.getmembers():
            path = os.path.join(dest, *[p for p in m.name.split("/") if p not in ("", ".")])
            if m.isdir():
                os.makedirs(path, exist_ok=True)
            elif m.issym():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.symlink(m.linkname, path)
            elif m.islnk():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.link(os.path.join(dest, *[p for p in m.linkname.split("/") if p not in ("", ".")]), path)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                src = tar.extractfile(m)
                with src, open(path, "wb") as out:
                    shutil.copyfileobj(src, out)
                os.chmod(path, (m.mode & 0o755) | stat.S_IRUSR | stat.S_IWUSR)


def _unpack_zip(archive, dest):
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            _check_member(info.filename)
        for info in z.infolist():
            path = os.path.join(dest, *[p for p in info.filename.split("/") if p not in ("", ".")])
            if info.is_dir():
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with z.open(info) as src, open(path, "wb") as out:
                shutil.copyfileobj(src, out)
            mode = (info.external_attr >> 16) & 0o755
            os.chmod(path, (mode or 0o644) | stat.S_IRUSR | stat.S_IWUSR)


def _check_member(name):
    if not _inside_relative(name.rstrip("/")):
        raise _unsafe(name)


def _unsafe(name):
    return FetchFailed("unpack_failed", "unsafe_archive",
                       "The downloaded test browser archive holds a file outside its folder; nothing was installed.",
                       name)


# -- entry ---------------------------------------------------------------------------------------

USAGE = ("usage: python -m airgauge.manage browser --json status | set-pref automatic|never | ensure "
         "[--dl-mbps N] [--rtt-ms N] [--rtt-source TEXT] [--icmp-proxied] [--metered yes|no|unknown] [--now]")


def main(argv=None, environ=None):
    """The arguments after `browser`; the exit code."""
    argv = list(sys.argv[1:] if argv is None else argv)
    environ = os.environ if environ is None else environ
    if argv and argv[0] == "browser":
        argv = argv[1:]
    while argv and argv[0] == "--json":
        argv = argv[1:]
    try:
        if not argv:
            raise UsageError("a sub-command is needed")
        sub, rest = argv[0], argv[1:]
        if sub == "status":
            if rest:
                raise UsageError("status takes no arguments")
            return cmd_status(environ)
        if sub == "set-pref":
            return cmd_set_pref(rest, environ)
        if sub == "ensure":
            return cmd_ensure(rest, environ)
        raise UsageError("unknown sub-command %s" % sub)
    except UsageError as e:
        sys.stderr.write("%s\n%s\n" % (e, USAGE))
        return EXIT_USAGE


if __name__ == "__main__":
    sys.exit(main())
