"""Traceroute with UDP probes and the socket error queue (no privilege needed on Linux).

Every TTL gets its own socket; all probes leave at once and the ICMP errors that come
back name the hop (time exceeded) or the destination (port unreachable).
"""

import select
import socket
import struct
import time

IP_RECVERR = getattr(socket, "IP_RECVERR", 11)
MSG_ERRQUEUE = getattr(socket, "MSG_ERRQUEUE", 0x2000)
SO_EE_ORIGIN_ICMP = 2
_BASE_PORT = 33434
_EE = struct.Struct("=IBBBBII")


class TracerouteUnavailable(Exception):
    pass


def _hop_from_errqueue(sock):
    """(ip, reached) from one queued ICMP error, or None."""
    try:
        _data, ancdata, _flags, _addr = sock.recvmsg(512, 512, MSG_ERRQUEUE)
    except (BlockingIOError, InterruptedError):
        return None
    for level, ctype, cdata in ancdata:
        if level != socket.IPPROTO_IP or ctype != IP_RECVERR or len(cdata) < _EE.size + 8:
            continue
        _errno, origin, icmp_type, icmp_code, _pad, _info, _d = _EE.unpack_from(cdata)
        if origin != SO_EE_ORIGIN_ICMP:
            continue
        offender = cdata[_EE.size:_EE.size + 16]
        ip = socket.inet_ntoa(offender[4:8])
        reached = icmp_type == 3 and icmp_code == 3
        return ip, reached, icmp_type
    return None


def traceroute(target, max_hops=30, timeout=2.0, stop=None):
    """Hops to an IPv4 target as (hop_count, reached, hops); hops are dicts of hop, ip, rtt_ms."""
    try:
        addr = socket.gethostbyname(target)
    except OSError as e:
        raise TracerouteUnavailable("cannot resolve %s: %s" % (target, e))
    socks = {}
    sent = {}
    try:
        for ttl in range(1, max_hops + 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
                s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
            except OSError as e:
                s.close()
                raise TracerouteUnavailable("error queue not supported: %s" % e)
            s.setblocking(False)
            socks[ttl] = s
        for ttl, s in socks.items():
            sent[ttl] = time.monotonic()
            try:
                s.sendto(b"airgauge-trace", (addr, _BASE_PORT + ttl))
            except OSError:
                pass  # an immediate error (no route) shows in the error queue or not at all
        answers = {}
        deadline = time.monotonic() + timeout
        first_reached = None
        poller = select.poll()
        for ttl, s in socks.items():
            poller.register(s.fileno(), select.POLLERR)
        by_fd = {s.fileno(): ttl for ttl, s in socks.items()}
        while True:
            if stop is not None and stop.is_set():
                break
            left = deadline - time.monotonic()
            if left <= 0:
                break
            if first_reached is not None and all(t in answers for t in range(1, first_reached)):
                break
            for fd, _ev in poller.poll(min(left, 0.25) * 1000):
                ttl = by_fd[fd]
                hop = _hop_from_errqueue(socks[ttl])
                if hop is None or ttl in answers:
                    continue
                answers[ttl] = (hop[0], (time.monotonic() - sent[ttl]) * 1000.0, hop[1])
                poller.unregister(fd)
                if hop[1] and (first_reached is None or ttl < first_reached):
                    first_reached = ttl
    finally:
        for s in socks.values():
            s.close()
    if first_reached is not None:
        last = first_reached
    elif answers:
        last = max(answers)
    else:
        last = 0
    hops = []
    for ttl in range(1, last + 1):
        ip, rtt, _ = answers.get(ttl, (None, None, False))
        hops.append({"hop": ttl, "ip": ip, "rtt_ms": round(rtt, 3) if rtt is not None else None})
    return last, first_reached is not None, hops
