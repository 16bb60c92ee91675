"""Download and upload throughput over HTTP(S), abortable, with interval samples."""

import fcntl
import os
import select
import socket
import ssl
import struct
import termios
import time

from .net import USER_AGENT, _connect, parse_url, resolve

SAMPLE_EVERY_S = 0.25
_CHUNK = 65536
_PAYLOAD = os.urandom(_CHUNK)


class TransferResult:
    def __init__(self, direction):
        self.direction = direction
        self.mbps = None
        self.bytes = 0
        self.seconds = 0.0
        self.error = None
        self.samples = []  # (elapsed_s, bytes_so_far)
        self.http_status = None
        self.url = None    # the URL really fetched, its size filled in
        self._t0 = None
        self._progress = None

    def _moving(self, t0, progress):
        """From t0 on, `progress()` says how many bytes have moved; a failure keeps that figure."""
        self._t0, self._progress = t0, progress

    def _settle_failure(self):
        if self._t0 is None or self.seconds:
            return
        try:
            self.bytes = int(self._progress())
        except OSError:
            pass
        self.seconds = time.monotonic() - self._t0

    def sustained_mbps(self):
        """Rate over the later part of the transfer, after the ramp-up."""
        if len(self.samples) < 4:
            return self.mbps
        t_end, b_end = self.samples[-1]
        cut = t_end * 0.3
        start = next(((t, b) for t, b in self.samples if t >= cut), None)
        if not start or t_end - start[0] <= 0:
            return self.mbps
        return (b_end - start[1]) * 8 / (t_end - start[0]) / 1e6


class Aborted(Exception):
    pass


def _open(url, timeout):
    scheme, host, port, path = parse_url(url)
    family, sockaddr = resolve(host, port)
    sock, _ = _connect(family, sockaddr, timeout)
    sock.setblocking(True)
    sock.settimeout(timeout)
    if scheme == "https":
        sock = ssl.create_default_context().wrap_socket(sock, server_hostname=host)
    hostport = host if port in (80, 443) else "%s:%d" % (host, port)
    return sock, hostport, path


def _read_headers(sock, deadline, stop):
    data = b""
    while b"\r\n\r\n" not in data:
        if stop is not None and stop.is_set():
            raise Aborted()
        if time.monotonic() > deadline:
            raise socket.timeout("no response")
        try:
            more = sock.recv(65536)
        except socket.timeout:
            continue
        if not more:
            raise ConnectionError("connection closed before the response")
        data += more
        if len(data) > 65536:
            raise ValueError("response header too long")
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("iso-8859-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/"):
        raise ValueError("not an HTTP response")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(parts[1]), headers, rest


def _error_text(exc):
    if isinstance(exc, Aborted):
        return "aborted"
    if isinstance(exc, socket.timeout):
        return "timeout"
    if isinstance(exc, socket.gaierror):
        return "dns_failure"
    if isinstance(exc, ssl.SSLError):
        return "tls_error"
    if isinstance(exc, OSError) and exc.errno:
        return (exc.strerror or "error").lower().replace(" ", "_")
    return type(exc).__name__.lower()


def download(url, nbytes, max_seconds, stop=None, on_sample=None, timeout=5.0):
    """Fetch `url` (with {bytes} replaced by the size) for at most max_seconds of transfer."""
    res = TransferResult("download")
    res.url = url.replace("{bytes}", str(int(nbytes)))
    sock = None
    try:
        sock, hostport, path = _open(res.url, timeout)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\nAccept: */*\r\n"
                      "Accept-Encoding: identity\r\nConnection: close\r\n\r\n"
                      % (path, hostport, USER_AGENT)).encode("ascii"))
        status, headers, rest = _read_headers(sock, time.monotonic() + timeout, stop)
        res.http_status = status
        if status != 200:
            res.error = "http_%d" % status
            return res
        length = headers.get("content-length")
        expect = int(length) if length and length.isdigit() else None
        sock.settimeout(0.25)
        t0 = time.monotonic()
        got = len(rest)
        res._moving(t0, lambda: got)
        next_sample = t0 + SAMPLE_EVERY_S
        buf = bytearray(_CHUNK)
        view = memoryview(buf)
        idle_since = t0
        while expect is None or got < expect:
            now = time.monotonic()
            if stop is not None and stop.is_set():
                raise Aborted()
            if now - t0 >= max_seconds:
                break
            if now - idle_since > timeout:
                raise socket.timeout("stalled")
            try:
                n = sock.recv_into(view)
            except socket.timeout:
                n = -1
            if n == 0:
                break
            now = time.monotonic()
            if n > 0:
                got += n
                idle_since = now
            if now >= next_sample:
                res.samples.append((now - t0, got))
                if on_sample:
                    on_sample(now - t0, got)
                next_sample = now + SAMPLE_EVERY_S
        elapsed = time.monotonic() - t0
        res.samples.append((elapsed, got))
        if on_sample:
            on_sample(elapsed, got)
        res.bytes, res.seconds = got, elapsed
        if expect is not None and got < expect and elapsed < max_seconds:
            res.error = "truncated"
        if got and elapsed > 0:
            res.mbps = got * 8 / elapsed / 1e6
        elif not res.error:
            res.error = "no_data"
    except Exception as e:  # every failure of a test becomes its error text
        res.error = _error_text(e)
        res._settle_failure()
    finally:
        if sock is not None:
            sock.close()
    return res


def _unacked(sock):
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
    except OSError:
        return 0


def upload(url, nbytes, max_seconds, stop=None, on_sample=None, timeout=5.0):
    """POST nbytes of incompressible data; the rate counts bytes the far end acknowledged."""
    res = TransferResult("upload")
    sock = None
    nbytes = int(nbytes)
    res.url = url.replace("{bytes}", str(nbytes))
    try:
        sock, hostport, path = _open(res.url, timeout)
        sock.sendall(("POST %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n"
                      "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n" % (path, hostport, USER_AGENT, nbytes)).encode("ascii"))
        sock.setblocking(False)
        t0 = time.monotonic()
        sent = 0
        next_sample = t0 + SAMPLE_EVERY_S
        last_progress = t0
        truncated = False
        raw = sock
        res._moving(t0, lambda: max(0, sent - _unacked(raw)))
        while sent < nbytes:
            now = time.monotonic()
            if stop is not None and stop.is_set():
                raise Aborted()
            if now - t0 >= max_seconds:
                truncated = True
                break
            if now - last_progress > timeout:
                raise socket.timeout("stalled")
            _, w, _ = select.select([], [raw], [], 0.25)
            if w:
                try:
                    n = sock.send(_PAYLOAD[:min(_CHUNK, nbytes - sent)])
                except (BlockingIOError, ssl.SSLWantWriteError):
                    n = 0
                if n:
                    sent += n
                    last_progress = time.monotonic()
            now = time.monotonic()
            if now >= next_sample:
                acked = max(0, sent - _unacked(raw))
                res.samples.append((now - t0, acked))
                if on_sample:
                    on_sample(now - t0, acked)
                next_sample = now + SAMPLE_EVERY_S
        if truncated:
            elapsed = time.monotonic() - t0
            acked = max(0, sent - _unacked(raw))
        else:
            sock.setblocking(True)
            sock.settimeout(0.25)
            status, _, _ = _read_headers(sock, time.monotonic() + timeout, stop)
            res.http_status = status
            elapsed = time.monotonic() - t0
            acked = sent
            if status >= 400:
                res.error = "http_%d" % status
        res.samples.append((elapsed, acked))
        if on_sample:
            on_sample(elapsed, acked)
        res.bytes, res.seconds = acked, elapsed
        if res.error is None:
            if acked and elapsed > 0:
                res.mbps = acked * 8 / elapsed / 1e6
            else:
                res.error = "no_data"
    except Exception as e:  # every failure of a test becomes its error text
        res.error = _error_text(e)
        res._settle_failure()
    finally:
        if sock is not None:
            sock.close()
    return res
