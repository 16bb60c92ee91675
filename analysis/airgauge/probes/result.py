"""The outcome of one probe: answered with a time, lost, or not runnable at all."""
import errno
import select
import socket
import struct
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


# --- kernel receive timestamps ------------------------------------------------------------

# Decimals of a millisecond that a round trip can honestly carry. A kernel receive stamp
# against a send time read just before the send call is good to some microseconds; a time
# read when Python gets round to it carries the thread's wake-up delay, a tenth of a
# millisecond or more on a busy machine.
STAMPED_DIGITS = 2
USERSPACE_DIGITS = 1

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
_TIMESPEC = struct.Struct("@qq")   # struct timespec: seconds and nanoseconds, 64-bit each
# A reply the kernel stamped after the send but no later than this beyond the userspace
# clock's reading is believed; anything else (a stepped wall clock) falls back to that reading.
_STAMP_SLACK_NS = 1_000_000


def _keep_stamping():
    """Hold receive stamping on for the life of the process.

    The kernel stamps arriving packets only while some socket asks for stamps, and it
    switches that on and off with a delay; a packet that arrives in such a gap is stamped
    when it is read, which is the very error the stamps are there to avoid. One socket that
    asks for them and stays open keeps every probe socket's replies stamped on arrival.
    """
    try:
        keeper = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    except OSError:
        return None
    if not enable_timestamps(keeper):
        keeper.close()
        return None
    return keeper


def elapsed_ms(t0):
    """Milliseconds since the monotonic time t0, rounded to what a userspace clock resolves."""
    return round((time.monotonic() - t0) * 1000.0, USERSPACE_DIGITS)


def enable_timestamps(sock):
    """Ask the kernel to stamp every received datagram; whether it will."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        return True
    except OSError:
        return False


def kernel_stamp(ancdata):
    """The SCM_TIMESTAMPNS of a recvmsg's ancillary data as wall-clock nanoseconds, or None."""
    for level, ctype, cdata in ancdata:
        if level == socket.SOL_SOCKET and ctype == SO_TIMESTAMPNS and len(cdata) >= _TIMESPEC.size:
            sec, nsec = _TIMESPEC.unpack_from(cdata)
            return sec * 1_000_000_000 + nsec
    return None


def recv_stamped(sock, bufsize=4096, flags=0):
    """(data, address, the kernel's receive stamp in wall-clock ns or None)."""
    data, ancdata, _flags, addr = sock.recvmsg(bufsize, socket.CMSG_SPACE(_TIMESPEC.size), flags)
    return data, addr, kernel_stamp(ancdata)


class SendClock:
    """The moment of one send on both clocks, taken right before the send call."""

    __slots__ = ("wall_ns", "mono")

    def __init__(self):
        self.mono = time.monotonic()
        self.wall_ns = time.time_ns()

    def rtt_ms(self, recv_wall_ns):
        """Milliseconds from the send to a kernel receive stamp, rounded to what the method
        resolves; without a usable stamp, the monotonic time until now."""
        mono_ns = (time.monotonic() - self.mono) * 1e9
        if recv_wall_ns is not None:
            rtt_ns = recv_wall_ns - self.wall_ns
            if 0 <= rtt_ns <= mono_ns + _STAMP_SLACK_NS:
                return round(rtt_ns / 1e6, STAMPED_DIGITS)
        return round(mono_ns / 1e6, USERSPACE_DIGITS)


_STAMP_KEEPER = _keep_stamping()
