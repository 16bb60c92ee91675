"""The upload run: every pending capture of the captures folder and its raw-throughput companion,
gzip-compressed to a temporary file and streamed to the upload endpoint, recorded in uploaded.json.
"""

import contextlib
import fcntl
import glob
import gzip
import os
import re
import shutil
import sys
import tempfile
import time

from . import output
from . import upload_config as uc

RECORD = "uploaded.json"
RECORD_LOCK = "uploaded.json.lock"
# Held by the running sweep for its whole run: sweeps of successive starts of the program (the child
# outlives it) would otherwise each upload what they found pending, the same capture several times.
SWEEP_LOCK = "upload-sweep.lock"
# The skip's reason when another sweep holds the lock: the words the host uses for its own.
SWEEP_RUNNING = "runner already active"
MAX_ATTEMPTS = 4
RETRYABLE_STATUS = {408, 425, 429, 500, 502, 503, 504}
_FILE_TIME = re.compile(r"wifi_capture_(\d{8})T(\d{6})Z")


def _env_number(name, default):
    try:
        return float(os.environ.get(name, default))
    except ValueError:
        return float(default)


def size_limit_bytes():
    return int(_env_number("AIRGAUGE_UPLOAD_LIMIT_MB", 500) * 1024 * 1024)


def analysis_cap_mb():
    return _env_number("AIRGAUGE_ANALYSIS_CAP_MB", 50)


def retry_base_delay():
    return _env_number("AIRGAUGE_UPLOAD_RETRY_DELAY_S", 2)


def is_pending_name(name):
    return name.startswith("wifi_capture_") and name.endswith(".csv") and "_throughput_raw" not in name


def is_being_written(path):
    """Whether a capture tool still holds the file (it locks each CSV it writes until it closes it)."""
    try:
        with uc.open_regular(path) as f:
            fcntl.flock(f.fileno(), fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        pass
    return False


def load_record(path):
    record = uc.read_json(path, {})
    return record if isinstance(record, dict) else {}


def capture_id_of(folder, name):
    registry, _ = output.read_registry(folder)
    for entry in registry:
        if isinstance(entry, dict) and entry.get("file") == name and uc.is_capture_id(entry.get("capture_id")):
            return entry["capture_id"]
    m = _FILE_TIME.search(name)
    if m:
        import calendar
        secs = calendar.timegm(time.strptime(m.group(1) + m.group(2), "%Y%m%d%H%M%S"))
        digits, out = "0123456789abcdefghijklmnopqrstuvwxyz", ""
        while secs:
            secs, r = divmod(secs, 36)
            out = digits[r] + out
        return "ag-" + (out or "0")
    return None


def _mb(n):
    return round(n / (1024.0 * 1024.0), 2)


def gzip_to_temp(path, tmpdir):
    """Compresses a file chunk by chunk into a temporary file; its open handle and size."""
    out = tempfile.TemporaryFile(dir=tmpdir)
    with uc.open_regular(path) as src, gzip.GzipFile(fileobj=out, mode="wb", compresslevel=1, mtime=0) as gz:
        shutil.copyfileobj(src, gz, 1024 * 1024)
    size = out.tell()
    out.seek(0)
    return out, size


class UploadRun:
    def __init__(self, emit, folder):
        self.emit, self.folder = emit, folder
        self.data = uc.data_dir()
        self.record_path = os.path.join(self.data, RECORD)
        self.uploaded = self.failed = self.skipped = 0
        self.blocked = False

    def record(self, name, fields):
        with self.record_lock():
            record = load_record(self.record_path)
            record[name] = fields
            uc.write_private_json(self.record_path, record, indent=2)

    @contextlib.contextmanager
    def record_lock(self):
        """Holds every other process off uploaded.json for one read-add-replace: two runs at once (the
        child of a later start, while the last one's child still finishes) lose no record."""
        uc.make_private_dirs(self.data)
        fd = os.open(os.path.join(self.data, RECORD_LOCK), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            yield
        finally:
            os.close(fd)

    def clear_stale_temporaries(self):
        # Under the lock no other process is between writing the record's temporary file and its
        # rename: any such file is a killed run's.
        with self.record_lock():
            for stale in glob.glob(glob.escape(self.record_path) + ".tmp-*"):
                try:
                    os.unlink(stale)
                except OSError:
                    pass

    @contextlib.contextmanager
    def sweep_lock(self):
        """Yields whether this run holds the sweep lock; the lock is let go when the run ends."""
        uc.make_private_dirs(self.data)
        fd = os.open(os.path.join(self.data, SWEEP_LOCK), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                yield False
                return
            yield True
        finally:
            os.close(fd)

    def pending(self):
        record = load_record(self.record_path)
        try:
            names = sorted(os.listdir(self.folder))
        except OSError as e:
            raise OSError("read captures dir: %s" % e.strerror)
        return [n for n in names if is_pending_name(n) and n not in record
                and os.path.isfile(os.path.join(self.folder, n))
                and not is_being_written(os.path.join(self.folder, n))]

    def run(self):
        with self.sweep_lock() as alone:
            if not alone:
                message = "another upload sweep is running over this data folder; this one ends"
                _say(message)
                self.emit({"event": "upload_skipped", "reason": SWEEP_RUNNING, "message": message, "count": 0})
                self.emit({"event": "upload_summary", "uploaded": 0, "failed": 0, "skipped": 0})
                return 0
            return self._run()

    def _batches(self, first):
        """The pending captures found at the start, then, until none is new, those that became
        pending while the run worked (a capture that ended meanwhile does not wait for the next run)."""
        seen = set(first)
        batch = first
        while batch and not self.blocked:
            yield batch
            batch = [n for n in self.pending() if n not in seen]
            seen.update(batch)

    def _run(self):
        self.clear_stale_temporaries()
        config, problem = uc.load_config()
        names = self.pending()
        if config is None:
            # A build without a server: each capture is recorded once, so nothing nags as pending. The
            # record keeps the reason the listing reads; the event carries the one the page words.
            count = 0
            for batch in self._batches(names):
                for name in batch:
                    self.record(name, {"skipped_at": uc.utc_now(), "reason": "no_upload_env"})
                    count += 1
            self.emit({"event": "upload_skipped", "reason": "no_credentials", "message": problem,
                       "count": count})
            self.emit({"event": "upload_summary", "uploaded": 0, "failed": 0, "skipped": count})
            return 0
        tmpdir = os.path.join(self.data, "upload-tmp")
        uc.make_private_dirs(tmpdir)
        self.emit({"event": "upload_start", "total": len(names)})
        for batch in self._batches(names):
            if batch is not names:
                # A round of its own, so that the page counts "file 1 of 1", not "file 3 of 2".
                self.emit({"event": "upload_start", "total": len(batch)})
            for name in batch:
                if self.blocked:
                    break
                self.upload_capture(config, name, tmpdir)
        self.emit({"event": "upload_summary", "uploaded": self.uploaded, "failed": self.failed,
                   "skipped": self.skipped})
        return 0

    def upload_capture(self, config, name, tmpdir):
        # Read again now, not trusted from the list made at the start: while this run worked on the
        # captures before it, another run (one of a program that takes no sweep lock) may have
        # recorded this one.
        if name in load_record(self.record_path):
            return
        capture_id = capture_id_of(self.folder, name)
        path = os.path.join(self.folder, name)
        if not uc.is_capture_id(capture_id):
            self.failed += 1
            self.emit({"event": "upload_error", "capture_id": capture_id, "file": name,
                       "message": "capture id unknown", "retryable": False, "reason": "bad_capture_id"})
            return
        limit = size_limit_bytes()
        size = os.path.getsize(path)
        if size > limit:
            self.skipped += 1
            self.emit({"event": "upload_skipped", "reason": "exceeds_size_limit", "capture_id": capture_id,
                       "file": name, "size_mb": _mb(size), "limit_mb": _mb(limit), "local_path": path})
            self.record(name, {"skipped_at": uc.utc_now(), "reason": "exceeds_size_limit"})
            return
        if not self.upload_file(config, capture_id, path, name, tmpdir, main=True):
            self.failed += 1
            return
        companion = name[:-4] + "_throughput_raw.csv"
        cpath = os.path.join(self.folder, companion)
        if os.path.isfile(cpath) and not self.blocked:
            csize = os.path.getsize(cpath)
            if csize > limit:
                self.emit({"event": "upload_skipped", "reason": "exceeds_size_limit", "file": companion,
                           "size_mb": _mb(csize), "limit_mb": _mb(limit), "local_path": cpath})
            elif not self.upload_file(config, capture_id, cpath, companion, tmpdir, main=False):
                # The capture is recorded only together with its companion: both go again next time.
                self.failed += 1
                return
        self.record(name, {"uploaded_at": uc.utc_now(), "capture_id": capture_id})
        self.uploaded += 1
        self.emit({"event": "upload_complete", "capture_id": capture_id, "file": name})

    def upload_file(self, config, capture_id, path, name, tmpdir, main):
        try:
            body, length = gzip_to_temp(path, tmpdir)
        except OSError as e:
            self._error(capture_id if main else None, name, "read failed: %s" % e.strerror, False, "read_failed")
            return False
        with body:
            if main and length > analysis_cap_mb() * 1024 * 1024:
                self.emit({"event": "analysis_cap_warning", "capture_id": capture_id,
                           "compressed_mb": _mb(length), "cap_mb": analysis_cap_mb()})
            key = "c/%s/%s.gz" % (capture_id, name)
            delay = retry_base_delay()
            for attempt in range(1, MAX_ATTEMPTS + 1):
                body.seek(0)
                progress = _Progress(self.emit, name, length)
                try:
                    status, answer = uc.put(config, key, body, length, "application/gzip", on_sent=progress)
                    progress.finish()
                except uc.HttpFailure as e:
                    reason, message, status = e.reason, str(e), None
                else:
                    if 200 <= status <= 299:
                        return True
                    message = "HTTP %d" % status
                    if b"mass_upload_blocked" in answer:
                        self.blocked = True
                        self._error(capture_id if main else None, name, message, False, "mass_upload_blocked")
                        return False
                    if status not in RETRYABLE_STATUS:
                        self._error(capture_id if main else None, name, message, False, "http_%d" % status)
                        return False
                    reason = "rate_limited" if status == 429 else "server_error"
                if attempt == MAX_ATTEMPTS:
                    self._error(capture_id if main else None, name, message, True, reason)
                    return False
                self.emit({"event": "upload_retry", "file": name, "attempt": attempt, "max_attempts": MAX_ATTEMPTS,
                           "reason": reason, "delay_s": delay, "waiting": reason == "offline",
                           "message": message})
                time.sleep(delay)
                delay *= 2
        return False

    def _error(self, capture_id, name, message, retryable, reason):
        event = {"event": "upload_error", "file": name, "message": message, "retryable": retryable,
                 "reason": reason}
        if capture_id is not None:
            event["capture_id"] = capture_id
        self.emit(event)


def _say(message):
    try:
        sys.stderr.write("airgauge.manage: %s\n" % message)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


class _Progress:
    """upload_progress at most every quarter second, and once at the end."""

    def __init__(self, emit, name, total):
        self.emit, self.name, self.total, self.last, self.sent = emit, name, total, 0.0, 0

    def __call__(self, sent):
        self.sent = sent
        now = time.monotonic()
        if now - self.last >= 0.25 or sent == self.total:
            self.last = now
            self._send()

    def finish(self):
        if self.last and self.sent == self.total:
            return
        self.sent = self.total
        self._send()

    def _send(self):
        pct = 100 if not self.total else int(self.sent * 100 / self.total)
        self.emit({"event": "upload_progress", "file": self.name, "pct": pct, "bytes_sent": self.sent,
                   "bytes_total": self.total})
