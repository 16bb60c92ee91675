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


# --- kernel timestamps -----------------------------------------------------------------------

# Decimals of a millisecond that a round trip can honestly carry. Kernel stamps of the send
# and of the reply are good to some microseconds; a time read when Python gets round to it
# carries the thread's wake-up delay, a tenth of a millisecond or more on a busy machine.
STAMPED_DIGITS = 2
USERSPACE_DIGITS = 1

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SO_TIMESTAMPING = getattr(socket, "SO_TIMESTAMPING", 37)
MSG_ERRQUEUE = getattr(socket, "MSG_ERRQUEUE", 0x2000)
IP_RECVERR = getattr(socket, "IP_RECVERR", 11)
IPV6_RECVERR = getattr(socket, "IPV6_RECVERR", 25)
# SO_TIMESTAMPING flags: a software stamp when a datagram is queued for the device (SCHED) and
# when the driver hands it over (SOFTWARE), reported without the packet, numbered by send.
_TX_SOFTWARE, _SOFTWARE, _OPT_ID, _TX_SCHED, _OPT_TSONLY = 1 << 1, 1 << 4, 1 << 7, 1 << 8, 1 << 11
_TX_FLAGS = _TX_SOFTWARE | _SOFTWARE | _OPT_ID | _TX_SCHED | _OPT_TSONLY
_TSTAMP_SND, _TSTAMP_SCHED = 0, 1                 # ee_info of a send stamp
_ORIGIN_ICMP, _ORIGIN_ICMP6, _ORIGIN_TIMESTAMPING = 2, 3, 4
_EE = struct.Struct("=IBBBBII")                   # struct sock_extended_err
_TIMESPEC = struct.Struct("@qq")   # struct timespec: seconds and nanoseconds, 64-bit each
# Room for an SCM_TIMESTAMPNS and the SCM_TIMESTAMPING (three timespecs) that a socket asking
# for send stamps also gets with every reply.
_RECV_ANC = socket.CMSG_SPACE(_TIMESPEC.size) + socket.CMSG_SPACE(3 * _TIMESPEC.size)
_ERR_ANC = _RECV_ANC + socket.CMSG_SPACE(_EE.size + 28)
# A stamp no later than this beyond what the monotonic clock saw is believed; anything else
# (a stepped wall clock) falls back to the userspace reading.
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


def enable_timestamps(sock, send=False):
    """Ask the kernel to stamp every received datagram and, with `send`, every datagram sent
    (the stamps of sends come on the error queue: see `drain_errqueue`); whether it will stamp
    what arrives."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    except OSError:
        return False
    if send:
        try:
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPING, _TX_FLAGS)
        except OSError:
            pass  # the send time is then read in userspace
    return True


def _timespec_ns(cdata, index=0):
    sec, nsec = _TIMESPEC.unpack_from(cdata, index * _TIMESPEC.size)
    return sec * 1_000_000_000 + nsec


def kernel_stamp(ancdata):
    """The SCM_TIMESTAMPNS of a recvmsg's ancillary data as wall-clock nanoseconds, or None."""
    for level, ctype, cdata in ancdata:
        if level == socket.SOL_SOCKET and ctype == SO_TIMESTAMPNS and len(cdata) >= _TIMESPEC.size:
            return _timespec_ns(cdata)
    return None


def recv_stamped(sock, bufsize=4096, flags=0):
    """(data, address, the kernel's receive stamp in wall-clock ns or None)."""
    data, ancdata, _flags, addr = sock.recvmsg(bufsize, _RECV_ANC, flags)
    return data, addr, kernel_stamp(ancdata)


class IcmpError:
    """An ICMP error that came back for a datagram sent, as the error queue holds it."""

    __slots__ = ("errno", "type", "code", "ip", "stamp")

    def __init__(self, err, icmp_type, icmp_code, ip, stamp):
        self.errno, self.type, self.code, self.ip, self.stamp = err, icmp_type, icmp_code, ip, stamp

    @property
    def port_unreachable(self):
        """The destination itself answered that nothing listens on the port."""
        return self.errno == errno.ECONNREFUSED


def _offender_ip(raw):
    if len(raw) >= 8 and struct.unpack_from("=H", raw)[0] == socket.AF_INET:
        return socket.inet_ntop(socket.AF_INET, raw[4:8])
    if len(raw) >= 24 and struct.unpack_from("=H", raw)[0] == socket.AF_INET6:
        return socket.inet_ntop(socket.AF_INET6, raw[8:24])
    return None


def drain_errqueue(sock, clock):
    """Read everything on the socket's error queue: send stamps go to `clock`, ICMP errors to
    `clock.errors`. How many messages there were."""
    count = 0
    while True:
        try:
            _data, ancdata, _flags, _addr = sock.recvmsg(1, _ERR_ANC, MSG_ERRQUEUE | socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            return count
        except OSError:
            return count
        count += 1
        ee = offender = None
        stamped = sent_stamp = None
        for level, ctype, cdata in ancdata:
            if level == socket.SOL_SOCKET and ctype == SO_TIMESTAMPING and len(cdata) >= _TIMESPEC.size:
                sent_stamp = _timespec_ns(cdata)
            elif level == socket.SOL_SOCKET and ctype == SO_TIMESTAMPNS and len(cdata) >= _TIMESPEC.size:
                stamped = _timespec_ns(cdata)
            elif ((level, ctype) in ((socket.IPPROTO_IP, IP_RECVERR), (socket.IPPROTO_IPV6, IPV6_RECVERR))
                  and len(cdata) >= _EE.size):
                ee = _EE.unpack_from(cdata)
                offender = _offender_ip(cdata[_EE.size:])
        if ee is None:
            continue
        err, origin, icmp_type, icmp_code, _pad, info, _data_id = ee
        if origin == _ORIGIN_TIMESTAMPING:
            if sent_stamp is not None:
                clock.kernel_send(sent_stamp, sched=info == _TSTAMP_SCHED)
        elif origin in (_ORIGIN_ICMP, _ORIGIN_ICMP6):
            clock.errors.append(IcmpError(err, icmp_type, icmp_code, offender,
                                          stamped if stamped is not None else sent_stamp))


def wait_readable(sock, deadline, clock=None):
    """True once sock has data (or an error) to read before the monotonic deadline, False when
    the deadline passes. With a SendClock, what comes on the error queue is taken in on the
    way: send stamps wait on, an ICMP error ends the wait like data."""
    poller = select.poll()
    poller.register(sock, select.POLLIN | select.POLLERR)
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        events = poller.poll(left * 1000.0)
        if not events:
            continue
        ev = events[0][1]
        if ev & select.POLLERR and clock is not None:
            errors = len(clock.errors)
            if drain_errqueue(sock, clock) and len(clock.errors) == errors and not ev & select.POLLIN:
                continue
        return True


class SendClock:
    """The moment of one send: both clocks read right before the send call, then the kernel's
    own stamp of the datagram leaving once the error queue has it (`source` "kernel")."""

    __slots__ = ("wall_ns", "mono", "source", "errors", "_user_wall_ns")

    def __init__(self):
        self.mono = time.monotonic()
        self.wall_ns = self._user_wall_ns = time.time_ns()
        self.source = "userspace"
        self.errors = []

    def kernel_send(self, stamp_ns, sched=False):
        """Take the kernel's send stamp; the driver's hand-over is preferred to the queueing."""
        if sched and self.source == "kernel":
            return
        since = stamp_ns - self._user_wall_ns
        if 0 <= since <= (time.monotonic() - self.mono) * 1e9 + _STAMP_SLACK_NS:
            self.wall_ns = stamp_ns
            self.source = "kernel" if not sched else "kernel_sched"

    def settle(self, sock):
        """Take in a send stamp still waiting on the error queue (before timing a reply)."""
        if self.source != "kernel":
            drain_errqueue(sock, self)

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
