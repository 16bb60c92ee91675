"""The upload configuration and the one HTTP request the management tool makes.

r2.json lives in the data folder (<home>/.airgauge). When it is missing it is made once from
default_r2.json beside this package, with a fresh uploader_id: every creator writes a private
temporary file and hard-links it into place, so the first creator wins and every other one
reads the winner's file. The token is never printed.
"""

import http.client
import ipaddress
import json
import os
import secrets
import socket
import stat
import time
import urllib.parse

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
CAPTURE_ID_CHARS = set("0123456789abcdefghijklmnopqrstuvwxyz")
MAX_RECORD_BYTES = 64 * 1024 * 1024


def home_dir():
    for name in ("USERPROFILE", "HOME"):
        value = os.environ.get(name)
        if value:
            return value
    return ""


def data_dir():
    home = home_dir()
    if not home:
        raise OSError("Could not determine home directory")
    return os.path.join(home, ".airgauge")


def captures_dir():
    given = os.environ.get("AIRGAUGE_CAPTURES_DIR")
    if given is not None:
        return given
    home = os.environ.get("HOME") or os.environ.get("USERPROFILE")
    if not home:
        raise OSError("Could not determine home directory")
    return os.path.join(home, "Documents", "Airgauge", "captures")


def make_private_dirs(path):
    """Creates the folder and its missing parents as 0700 (makedirs gives parents the umask's mode)."""
    path = os.path.abspath(path)
    if os.path.isdir(path):
        return
    make_private_dirs(os.path.dirname(path))
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        return
    os.chmod(path, 0o700)


def write_private_json(path, value, indent=None):
    """Replaces a file atomically: a 0600 temporary file made with O_EXCL, then a rename."""
    folder = os.path.dirname(path)
    make_private_dirs(folder)
    tmp = "%s.tmp-%d-%s" % (path, os.getpid(), secrets.token_hex(4))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=indent, sort_keys=True)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def open_regular(path, mode="rb"):
    """Opens a regular file for reading without waiting on a FIFO or a device; OSError for anything else."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(0, "not a regular file", path)
        os.set_blocking(fd, True)
        return os.fdopen(fd, mode)
    except BaseException:
        os.close(fd)
        raise


def read_text(path, limit=MAX_RECORD_BYTES):
    """A whole regular file of at most `limit` bytes as UTF-8 text; OSError or ValueError otherwise."""
    with open_regular(path) as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise OSError(0, "larger than %d bytes" % limit, path)
    return data.decode("utf-8")


def parse_json(text):
    """json.loads, with nesting too deep for the parser counted as malformed text."""
    try:
        return json.loads(text)
    except RecursionError:
        raise ValueError("nested too deeply")


def read_json(path, default):
    try:
        return parse_json(read_text(path))
    except (OSError, ValueError):
        return default


def is_capture_id(value):
    return (isinstance(value, str) and 8 <= len(value) <= 14 and value.startswith("ag-")
            and all(c in CAPTURE_ID_CHARS for c in value[3:]))


def url_allowed(url):
    """https, or http to a loopback address (local test servers)."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return False
    if parts.scheme == "https":
        return bool(parts.hostname)
    if parts.scheme != "http" or not parts.hostname:
        return False
    if parts.hostname == "localhost":
        return True
    try:
        return ipaddress.ip_address(parts.hostname).is_loopback
    except ValueError:
        return False


def _provision(target):
    """Creates r2.json from default_r2.json; its text, or None."""
    try:
        defaults = parse_json(read_text(os.path.join(PACKAGE_DIR, "default_r2.json")))
    except (OSError, ValueError):
        return None
    if not isinstance(defaults, dict):
        return None
    uploader_id = secrets.token_hex(16)
    defaults["uploader_id"] = uploader_id
    text = json.dumps(defaults, indent=2, sort_keys=True) + "\n"
    folder = os.path.dirname(target)
    make_private_dirs(folder)
    tmp = os.path.join(folder, "r2.json.tmp-%d-%s" % (os.getpid(), uploader_id))
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
    except OSError:
        return None
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        try:
            os.link(tmp, target)
            return text
        except OSError:
            pass
    finally:
        try:
            os.unlink(tmp)
        except OSError:
            pass
    try:
        return read_text(target)
    except (OSError, ValueError):
        return None


def load_config():
    """(config, problem): the upload configuration, or None and why there is none."""
    try:
        target = os.path.join(data_dir(), "r2.json")
    except OSError as e:
        return None, str(e)
    try:
        text = read_text(target)
    except FileNotFoundError:
        text = _provision(target)
    except OSError as e:
        return None, "r2.json unreadable: %s" % e.strerror
    except ValueError:
        return None, "r2.json unreadable: not UTF-8 text"
    if text is None:
        return None, "no upload configuration"
    try:
        config = json.loads(text)
    except RecursionError:
        return None, "r2.json is nested too deeply"
    except ValueError as e:
        # Only the position: the text around it may hold the token.
        return None, "r2.json failed to parse at line %d, column %d" % (e.lineno, e.colno)
    if not isinstance(config, dict):
        return None, "r2.json is not an object"
    url, token = config.get("upload_url"), config.get("upload_token")
    if not isinstance(url, str) or not url or not isinstance(token, str) or not token:
        return None, "no upload endpoint configured"
    if not url_allowed(url):
        return None, "upload_url must be an https address"
    if not isinstance(config.get("uploader_id"), str):
        config["uploader_id"] = ""
    return config, None


class HttpFailure(Exception):
    """A request that got no answer: reason is "timeout" or "offline"."""

    def __init__(self, reason, message):
        super().__init__(message)
        self.reason = reason


# What is read of an answer outside 200-299, and for how long: enough for the server's reason (the
# mass-upload breaker names itself there), never so long that a stalled body holds the run.
ANSWER_LIMIT = 4096
ANSWER_WAIT_S = 5.0


def put(config, key, body, length, content_type, timeout=60.0, on_sent=None, blocksize=256 * 1024):
    """One PUT of a file object or bytes to <upload_url>/upload/<key>; (status, answer). The status
    decides: after one from 200 to 299 the answer's body is not read at all (a server that stalls
    after its head has still taken the upload), after any other at most ANSWER_LIMIT bytes of it,
    as far as they come within ANSWER_WAIT_S. Redirects are never followed; the Bearer token goes
    only to the configured host."""
    parts = urllib.parse.urlsplit(config["upload_url"])
    path = parts.path.rstrip("/") + "/upload/" + key
    if parts.query:
        path += "?" + parts.query
    cls = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
    conn = cls(parts.hostname, parts.port, timeout=timeout, blocksize=blocksize)
    headers = {"Authorization": "Bearer " + config["upload_token"], "Content-Type": content_type,
               "Content-Length": str(length)}
    if isinstance(body, (bytes, bytearray)):
        data = body
    else:
        data = _Counting(body, on_sent)
    try:
        conn.request("PUT", path, body=data, headers=headers)
        # Taken before the answer: a response that closes the connection takes it from conn.
        sock = conn.sock
        response = conn.getresponse()
        if 200 <= response.status <= 299:
            return response.status, b""
        return response.status, _answer(response, sock)
    except socket.timeout as e:
        raise HttpFailure("timeout", "timed out: %s" % e)
    except (ConnectionError, OSError, http.client.HTTPException) as e:
        raise HttpFailure("offline", "%s: %s" % (type(e).__name__, e))
    finally:
        conn.close()


def _answer(response, sock):
    """What of the body arrives within the bounds; a body that stops or breaks ends it early."""
    deadline = time.monotonic() + ANSWER_WAIT_S
    data = b""
    try:
        while len(data) < ANSWER_LIMIT:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            if sock is not None:
                sock.settimeout(left)
            chunk = response.read1(ANSWER_LIMIT - len(data))
            if not chunk:
                break
            data += chunk
    except (OSError, ValueError, http.client.HTTPException):
        pass
    return data


class _Counting:
    """A file object that reports how many bytes have been read from it."""

    def __init__(self, f, on_sent):
        self.f, self.on_sent, self.sent = f, on_sent, 0

    def read(self, n=-1):
        chunk = self.f.read(n)
        self.sent += len(chunk)
        if self.on_sent and chunk:
            self.on_sent(self.sent)
        return chunk


def utc_now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
