"""The outcome of one probe: answered with a time, lost, or not runnable at all."""
import errno
import select
import socket
import time

_NO_ROUTE = {errno.ENETUNREACH, errno.EHOSTUNREACH, errno.EADDRNOTAVAIL, errno.ENETDOWN,
             errno.EHOSTDOWN}
_NOT_PERMITTED = {errno.EACCES, errno.EPERM}


class Outcome:
    __slots__ = ("status", "rtt_ms", "reason", "extra")

    OK, LOST, UNAVAILABLE = "ok", "lost", "unavailable"

    def __init__(self, status, rtt_ms=None, reason=None, extra=None):
        self.status = status
        self.rtt_ms = rtt_ms
        self.reason = reason
        self.extra = extra or {}

    @classmethod
    def ok(cls, rtt_ms, **extra):
        return cls(cls.OK, rtt_ms=rtt_ms, extra=extra)

    @classmethod
    def lost(cls, reason, **extra):
        return cls(cls.LOST, reason=reason, extra=extra)

    @classmethod
    def unavailable(cls, reason):
        return cls(cls.UNAVAILABLE, reason=reason)

    @property
    def answered(self):
        return self.status == self.OK

    def __repr__(self):
        return "Outcome(%s, rtt=%s, reason=%s, %s)" % (self.status, self.rtt_ms, self.reason, self.extra)


def classify_error(exc):
    """An OSError of a send, connect or receive as an Outcome."""
    if isinstance(exc, socket.timeout):
        return Outcome.lost("timeout")
    if isinstance(exc, socket.gaierror):
        return Outcome.lost("dns")
    code = getattr(exc, "errno", None)
    if code in _NO_ROUTE:
        return Outcome.lost("no_route")
    if code in _NOT_PERMITTED:
        return Outcome.unavailable("not permitted: %s" % (exc.strerror or exc))
    if code == errno.ECONNREFUSED:
        return Outcome.lost("refused")
    if code == errno.ECONNRESET:
        return Outcome.lost("reset")
    return Outcome.lost(errno.errorcode.get(code, "error").lower() if code else "error")


def wait_readable(sock, deadline):
    """True once sock has data to read before the monotonic deadline, False when the deadline passes."""
    left = deadline - time.monotonic()
    if left <= 0:
        return False
    readable, _, _ = select.select([sock], [], [], left)
    return bool(readable)
