"""The tool's outputs: JSON lines on standard output, the capture CSV, its raw companion
and the captures registry."""

import collections
import contextlib
import datetime
import fcntl
import json
import math
import os
import threading
import time

from . import upload_config

CSV_COLUMNS = ("timestamp_utc", "measurement_type", "target", "rtt_ms", "loss_bool", "dns_ms",
               "http_status", "throughput_mbps", "bytes", "hop_count", "notes")
RAW_COLUMNS = ("timestamp_utc", "test_num", "direction", "probe_type", "source", "elapsed_ms",
               "bytes", "interval_mbps", "endpoint")
REGISTRY = "captures.json"


def iso(ts=None):
    """ISO 8601 UTC with milliseconds, e.g. 2024-01-31T14:25:01.123Z."""
    if ts is None:
        ts = time.time()
    d = datetime.datetime.fromtimestamp(ts, datetime.timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (d.microsecond // 1000)


def iso_seconds(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def num(x, digits=3):
    """A finite number rounded for output, else None."""
    if x is None or isinstance(x, bool):
        return None
    try:
        x = float(x)
    except (TypeError, ValueError):
        return None
    if not math.isfinite(x):
        return None
    return round(x, digits)


def _finite(obj):
    if isinstance(obj, float):
        return obj if math.isfinite(obj) else None
    if isinstance(obj, dict):
        return {k: _finite(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_finite(v) for v in obj]
    return obj


class Emitter:
    """The one writer of standard output: one compact JSON object per line, flushed at once.

    `emit` only queues the line; a writer thread of its own does the blocking write, so a
    host that stops reading stalls that thread alone, never a probe or the status line.
    The queue holds at most `limit` lines. While it is full, ordinary lines are dropped and
    counted (the capture file still gets every row), and once there is room again one
    "output_dropped" object, in the place of the gap, says how many went missing. Lines emitted with `final` (the
    closing objects) wait for room instead. When the reader has gone away (a broken pipe)
    writing stops and `on_broken` runs once.
    """

    LIMIT = 4096

    def __init__(self, stream, on_broken=None, limit=LIMIT):
        self._stream = stream
        self._cond = threading.Condition()
        self._lines = collections.deque()
        self._limit = max(1, int(limit))
        self._busy = False
        self.broken = False
        self.on_broken = on_broken
        self.counts = {}
        self.dropped = 0
        self._unreported = 0
        self._thread = threading.Thread(target=self._write_loop, name="stdout", daemon=True)
        self._thread.start()

    @staticmethod
    def _encode(obj):
        try:
            line = json.dumps(obj, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
        except ValueError:
            line = json.dumps(_finite(obj), separators=(",", ":"), ensure_ascii=False)
        return (line + "\n").encode("utf-8", "replace")

    def emit(self, obj, final=False, timeout=10.0):
        """Queue one object; False when it was dropped or the reader is gone."""
        data = self._encode(obj)
        kind = obj.get("event") if isinstance(obj, dict) else None
        with self._cond:
            if final:
                end = time.monotonic() + timeout
                while len(self._lines) >= self._limit and not self.broken:
                    left = end - time.monotonic()
                    if left <= 0:
                        break
                    self._cond.wait(left)
            if self.broken:
                return False
            if len(self._lines) >= self._limit:
                self.dropped += 1
                self._unreported += 1
                return False
            if self._unreported:
                # The report sits where the gap is, before the first line after it.
                self._lines.append(self._encode({"event": "output_dropped", "dropped": self._unreported,
                                                 "total_dropped": self.dropped, "ts": iso()}))
                self._unreported = 0
            self.counts[kind] = self.counts.get(kind, 0) + 1
            self._lines.append(data)
            self._cond.notify_all()
        return True

    def _write_loop(self):
        while True:
            with self._cond:
                while not self._lines:
                    self._busy = False
                    self._cond.notify_all()
                    self._cond.wait()
                self._busy = True
                batch = list(self._lines)
                self._lines.clear()
                self._cond.notify_all()
            try:
                for data in batch:
                    self._stream.write(data)
                self._stream.flush()
            except (OSError, ValueError):
                with self._cond:
                    self.broken = True
                    self._lines.clear()
                    self._busy = False
                    self._cond.notify_all()
                if self.on_broken:
                    self.on_broken()
                return

    def flush(self, timeout=10.0):
        """Wait until every queued line is written (or the reader is gone); whether it was."""
        end = time.monotonic() + timeout
        with self._cond:
            while (self._lines or self._busy) and not self.broken:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return not self.broken


def _plain(value):
    """A field before `notes`: never a comma, quote or line break."""
    if value is None:
        return ""
    s = str(value)
    if any(c in s for c in ',"\r\n'):
        s = s.replace("%", "%25").replace(",", "%2C").replace('"', "%22").replace("\r", " ").replace("\n", " ")
    return s


def _notes(value):
    """The last field: quoted, with doubled quotes, only when it holds a comma or a quote."""
    s = "" if value is None else str(value)
    s = s.replace("\r\n", " ").replace("\n", " ").replace("\r", " ")
    if "," in s or '"' in s:
        s = '"' + s.replace('"', '""') + '"'
    return s


def _fmt(x, digits=3):
    x = num(x, digits)
    if x is None:
        return ""
    return ("%.*f" % (digits, x)).rstrip("0").rstrip(".") if digits else str(int(x))


def token(value):
    """A value inside a space-separated key=value note: no blanks, commas or quotes."""
    s = "" if value is None else str(value)
    out = []
    for ch in s:
        if ch in ' ,"%=' or ord(ch) < 32 or ch == "\x7f":
            out.append("%%%02X" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


class CsvFile:
    """An append-only CSV with a fixed header, written line by line and flushed at once."""

    def __init__(self, path, columns, on_error=None):
        self.path = path
        self.columns = columns
        self._lock = threading.Lock()
        self._f = open(path, "w", encoding="utf-8", errors="replace", newline="")
        try:
            # Held until close: an upload run leaves a file that is still being written alone.
            fcntl.flock(self._f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            pass
        try:
            self._f.write(",".join(columns) + "\n")
            self._f.flush()
        except BaseException:
            # A file without its header (a full disk) is no capture: it must not show as one.
            try:
                self._f.close()
            except OSError:
                pass
            try:
                os.unlink(path)
            except OSError:
                pass
            raise
        self.rows = 0
        self.on_error = on_error
        self.error = None

    def _write(self, fields):
        line = ",".join(fields) + "\n"
        callback = None
        with self._lock:
            if self._f is None:
                return
            try:
                self._f.write(line)
                self._f.flush()
                self.rows += 1
            except OSError as e:
                self.error = e
                callback = self.on_error
                try:
                    self._f.close()
                except OSError:
                    pass
                self._f = None
        if callback:
            callback(e)

    def close(self):
        with self._lock:
            if self._f is not None:
                try:
                    self._f.flush()
                    os.fsync(self._f.fileno())
                except OSError:
                    pass
                self._f.close()
                self._f = None


class CaptureCsv(CsvFile):
    def __init__(self, path, on_error=None):
        super().__init__(path, CSV_COLUMNS, on_error)

    def row(self, ts, kind, target="", rtt_ms=None, loss=None, dns_ms=None, http_status=None,
            mbps=None, nbytes=None, hop_count=None, notes=""):
        self._write([
            _plain(ts), _plain(kind), _plain(target), _fmt(rtt_ms),
            "" if loss is None else ("1" if loss else "0"),
            _fmt(dns_ms), _plain(http_status), _fmt(mbps),
            "" if nbytes is None else str(int(nbytes)),
            "" if hop_count is None else str(int(hop_count)),
            _notes(notes),
        ])


class RawCsv(CsvFile):
    def __init__(self, path, on_error=None):
        super().__init__(path, RAW_COLUMNS, on_error)

    def sample(self, ts, test_num, direction, probe_type, source, elapsed_s, nbytes, interval_mbps,
               endpoint):
        self._write([_plain(ts), str(test_num), _plain(direction), _plain(probe_type), _plain(source),
                     _fmt(elapsed_s * 1000.0, 1), str(int(nbytes)), _fmt(interval_mbps),
                     _plain(endpoint)])


def companion_path(csv_path):
    """<stem>_throughput_raw.csv beside the capture file (every trailing .csv removed)."""
    folder, name = os.path.split(csv_path)
    stem = name
    while stem.endswith(".csv"):
        stem = stem[:-4]
    return os.path.join(folder, stem + "_throughput_raw.csv")


REGISTRY_LOCK = ".captures.json.lock"
# The host waits as long for this lock: a holder that never lets go (a process stopped while it held
# it) must not hold a capture up.
REGISTRY_LOCK_WAIT_S = 5.0


class RegistryBusy(OSError):
    """The registry's lock stayed held by another process for the whole wait."""


@contextlib.contextmanager
def _locked(folder, wait_s=REGISTRY_LOCK_WAIT_S, cancel=None):
    """Holds the registry's lock and yields True; yields False, unlocked, when `cancel` is set
    before it is free; RegistryBusy when it is not free within wait_s seconds. A lock file that
    cannot be opened is no reason to lose the entry: the write then goes ahead without it."""
    try:
        fd = os.open(os.path.join(folder, REGISTRY_LOCK), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError:
        fd = None
    deadline = time.monotonic() + wait_s
    pause = 0.001
    while fd is not None:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            pass
        except OSError:
            os.close(fd)
            fd = None
            break
        if cancel is not None and cancel.is_set():
            os.close(fd)
            yield False
            return
        left = deadline - time.monotonic()
        if left <= 0:
            os.close(fd)
            raise RegistryBusy(0, "%s: still held by another process after %d ms"
                               % (REGISTRY_LOCK, int(round(wait_s * 1000))))
        if cancel is not None:
            cancel.wait(min(pause, left))
        else:
            time.sleep(min(pause, left))
        pause = min(pause * 2, 0.05)
    try:
        yield True
    finally:
        if fd is not None:
            os.close(fd)  # closing releases the lock


def read_registry(folder):
    """The entries of a folder's captures.json and whether it could be read: ([], True) when it is
    missing or blank, ([], False) when it is anything but a JSON array (not a regular file, larger
    than a record may be, not UTF-8, malformed or nested too deep). Never waits on a FIFO or device."""
    path = os.path.join(folder, REGISTRY)
    try:
        text = upload_config.read_text(path, upload_config.MAX_RECORD_BYTES)
    except FileNotFoundError:
        return [], True
    except (OSError, ValueError):
        return [], False
    if not text.strip():
        return [], True
    try:
        parsed = upload_config.parse_json(text)
    except ValueError:
        return [], False
    return (parsed, True) if isinstance(parsed, list) else ([], False)


def update_registry(folder, entry, wait_s=REGISTRY_LOCK_WAIT_S, cancel=None):
    """Insert or replace the entry for entry["file"] in captures.json, atomically; False when
    `cancel` was set by the time the lock was held (nothing is written then).

    Other entries are kept as they are. A registry that cannot be read is kept aside as
    captures.json.unreadable-<time> rather than overwritten. RegistryBusy when the lock is not
    free within wait_s seconds.
    """
    path = os.path.join(folder, REGISTRY)
    with _locked(folder, wait_s, cancel) as held:
        if not held or (cancel is not None and cancel.is_set()):
            # Looked at under the lock: a writer that set it and then wrote its own entry is
            # never overwritten by this older one.
            return False
        entries, readable = read_registry(folder)
        if not readable:
            aside = "%s.unreadable-%s" % (path, time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()))
            os.replace(path, aside)
        entries = [e for e in entries
                   if not (isinstance(e, dict) and e.get("file") == entry["file"])]
        entries.append(entry)
        tmp = "%s.tmp-%d-%d" % (path, os.getpid(), threading.get_ident())
        try:
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(json.dumps(_finite(entries), indent=2, sort_keys=True, ensure_ascii=False))
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise
        with contextlib.suppress(OSError):
            dfd = os.open(folder or ".", os.O_RDONLY)
            try:
                os.fsync(dfd)
            finally:
                os.close(dfd)
    return True
