"""Traceroute with UDP probes and the socket error queue (no privilege needed on Linux).

Every TTL gets its own socket; the probes leave paced, one TTL after another, and the ICMP
errors that come back name the hop (time exceeded) or the destination (port unreachable).
"""

import select
import socket
import time

from .net import getaddrinfo_timeout
from .result import IP_RECVERR, SendClock, drain_errqueue, enable_timestamps

_BASE_PORT = 33434


class TracerouteUnavailable(Exception):
    pass


def _hop_from_errqueue(sock, clock):
    """(ip, reached, ICMP type, kernel receive stamp or None) of the first ICMP error on the
    socket's error queue, or None; send stamps on the way go to the probe's clock."""
    drain_errqueue(sock, clock)
    if not clock.errors:
        return None
    err = clock.errors[0]
    if err.ip is None:
        return None
    return err.ip, err.type == 3 and err.code == 3, err.type, err.stamp


# The next TTL goes out when the previous one has answered or after this long, whichever
# comes first: one probe in flight at a time on a live path, and never a burst that trips a
# router's or the destination's ICMP rate limit.
PACE_S = 0.25


def traceroute(target, max_hops=30, timeout=2.0, stop=None, pace_s=PACE_S):
    """Hops to an IPv4 target as (hop_count, reached, hops); hops are dicts of hop, ip, rtt_ms.

    Probes leave one TTL after another and stop once the destination has answered; each
    hop's time runs from its probe's send to the kernel's receive stamp of the ICMP error.
    """
    try:
        infos = getaddrinfo_timeout(target, None, socket.SOCK_DGRAM, timeout)
        addr = next(i[4][0] for i in infos if i[0] == socket.AF_INET)
    except (OSError, StopIteration) as e:
        raise TracerouteUnavailable("cannot resolve %s: %s" % (target, e))
    socks = {}
    sent = {}
    answers = {}
    poller = select.poll()
    by_fd = {}
    first_reached = None

    def collect(wait_s):
        nonlocal first_reached
        for fd, _ev in poller.poll(max(0.0, wait_s) * 1000):
            ttl = by_fd[fd]
            hop = _hop_from_errqueue(socks[ttl], sent[ttl])
            if hop is None or ttl in answers:
                continue
            ip, reached, _type, stamp = hop
            answers[ttl] = (ip, sent[ttl].rtt_ms(stamp), reached)
            poller.unregister(fd)
            if reached and (first_reached is None or ttl < first_reached):
                first_reached = ttl

    try:
        for ttl in range(1, max_hops + 1):
            if first_reached is not None or (stop is not None and stop.is_set()):
                break
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
                s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
            except OSError as e:
                s.close()
                raise TracerouteUnavailable("error queue not supported: %s" % e)
            enable_timestamps(s, send=True)
            s.setblocking(False)
            socks[ttl] = s
            by_fd[s.fileno()] = ttl
            poller.register(s.fileno(), select.POLLERR)
            sent[ttl] = SendClock()
            try:
                s.sendto(b"airgauge-trace", (addr, _BASE_PORT + ttl))
            except OSError:
                pass  # an immediate error (no route) shows in the error queue or not at all
            next_at = sent[ttl].mono + pace_s
            while ttl not in answers and first_reached is None:
                left = next_at - time.monotonic()
                if left <= 0 or (stop is not None and stop.is_set()):
                    break
                collect(min(left, 0.25))
        deadline = time.monotonic() + timeout
        while True:
            if stop is not None and stop.is_set():
                break
            left = deadline - time.monotonic()
            if left <= 0:
                break
            last = first_reached if first_reached is not None else max(socks, default=0) + 1
            if all(t in answers for t in range(1, last)):
                break
            collect(min(left, 0.25))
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
        hops.append({"hop": ttl, "ip": ip, "rtt_ms": rtt})
    return last, first_reached is not None, hops
