"""Transport probes: TCP connect time, a DNS query over UDP, DNS resolution, HTTP first byte."""

import errno
import os
import random
import select
import socket
import ssl
import struct
import threading
import time
import urllib.parse

from .result import (IP_RECVERR, IPV6_RECVERR, STAMPED_DIGITS, USERSPACE_DIGITS, Outcome, SendClock,
                     classify_error, drain_errqueue, elapsed_ms, enable_timestamps, recv_stamped,
                     wait_readable)

USER_AGENT = "airgauge-capture"


def split_host_port(target, default_port=None):
    """"host:port", "[v6]:port" or a bare host; returns (host, port)."""
    target = target.strip()
    if target.startswith("["):
        host, _, rest = target[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    elif target.count(":") == 1:
        host, _, port = target.partition(":")
    else:
        host, port = target, ""
    if port:
        return host, int(port)
    if default_port is None:
        raise ValueError("no port in %r" % target)
    return host, default_port


RESOLVE_TIMEOUT_S = 5.0
_lookups = {}                      # (host, port, kind) -> the lookup in flight
_lookups_lock = threading.Lock()


class _Lookup:
    def __init__(self):
        self.done = threading.Event()
        self.result = None
        self.error = None


def _lookup_thread(key, lookup):
    host, port, kind = key
    try:
        lookup.result = socket.getaddrinfo(host, port, 0, kind)
    except OSError as e:
        lookup.error = e
    finally:
        with _lookups_lock:
            _lookups.pop(key, None)
        lookup.done.set()


def getaddrinfo_timeout(host, port, kind=socket.SOCK_STREAM, timeout=RESOLVE_TIMEOUT_S):
    """getaddrinfo that gives up after `timeout` seconds with socket.timeout.

    The system resolver cannot be interrupted, so the lookup runs on a thread of its own;
    callers asking for the same name while it runs wait on that one lookup, so a resolver
    that never answers costs one thread per name, not one per probe.
    """
    try:
        return socket.getaddrinfo(host, port, 0, kind, 0, socket.AI_NUMERICHOST)
    except socket.gaierror:
        pass
    key = (host, port, kind)
    with _lookups_lock:
        lookup = _lookups.get(key)
        if lookup is None:
            lookup = _lookups[key] = _Lookup()
            threading.Thread(target=_lookup_thread, args=(key, lookup), name="resolve",
                             daemon=True).start()
    if not lookup.done.wait(max(0.0, timeout)):
        raise socket.timeout("name lookup of %s timed out" % host)
    if lookup.error is not None:
        raise lookup.error
    return lookup.result


def resolve(host, port, kind=socket.SOCK_STREAM, timeout=RESOLVE_TIMEOUT_S):
    """First address of a host; numeric hosts are not looked up."""
    infos = getaddrinfo_timeout(host, port, kind, timeout)
    inet = [i for i in infos if i[0] == socket.AF_INET] or infos
    family, _, _, _, sockaddr = inet[0]
    return family, sockaddr


_TCP_INFO = getattr(socket, "TCP_INFO", 11)
_TCPI_RTT_AT, _TCPI_TOTAL_RETRANS_AT = 68, 100   # offsets of two u32 members of struct tcp_info


def _handshake_rtt_ms(sock, userspace_ms):
    """The kernel's own time of the handshake just completed, or the userspace time.

    The first RTT sample of a connection is SYN sent to SYN-ACK received, taken by the
    kernel at both ends; it is left alone when the SYN was sent again (no sample then) or
    when it is not below what userspace saw.
    """
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, _TCP_INFO, 104)
    except OSError:
        info = b""
    if len(info) >= _TCPI_TOTAL_RETRANS_AT + 4:
        rtt_us, = struct.unpack_from("=I", info, _TCPI_RTT_AT)
        retrans, = struct.unpack_from("=I", info, _TCPI_TOTAL_RETRANS_AT)
        if not retrans and 0 < rtt_us <= userspace_ms * 1000.0:
            return round(rtt_us / 1000.0, STAMPED_DIGITS)
    return round(userspace_ms, USERSPACE_DIGITS)


def _connect(family, sockaddr, timeout):
    """A connected non-blocking TCP socket and the connect time in ms; raises OSError."""
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setblocking(False)
        t0 = time.monotonic()
        err = sock.connect_ex(sockaddr)
        if err not in (0, errno.EINPROGRESS):
            raise OSError(err, os.strerror(err))
        if err:
            _, w, _ = select.select([], [sock], [], timeout)
            if not w:
                raise socket.timeout("connect timed out")
            err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                raise OSError(err, os.strerror(err))
        return sock, _handshake_rtt_ms(sock, (time.monotonic() - t0) * 1000.0)
    except BaseException:
        sock.close()
        raise


def tcp_connect(target, timeout):
    """Time of a TCP handshake with host:port. A refusal is an answer from the far end."""
    try:
        host, port = split_host_port(target, 443)
        family, sockaddr = resolve(host, port, timeout=timeout)
    except (OSError, ValueError) as e:
        return classify_error(e) if isinstance(e, OSError) else Outcome.unavailable(str(e))
    t0 = time.monotonic()
    try:
        sock, ms = _connect(family, sockaddr, timeout)
    except OSError as e:
        if getattr(e, "errno", None) == errno.ECONNREFUSED:
            return Outcome.ok(elapsed_ms(t0), refused=True)
        return classify_error(e)
    sock.close()
    return Outcome.ok(ms)


# --- DNS over UDP -------------------------------------------------------------------------

def dns_query_packet(name, qid, qtype=1):
    labels = b"".join(struct.pack("B", len(p)) + p for p in name.strip(".").encode("idna").split(b".") if p)
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\0" + struct.pack("!HH", qtype, 1)


def dns_response_header(data):
    """(id, rcode, answer count) of a DNS response, or None when it is not one."""
    if len(data) < 12:
        return None
    qid, flags, _qd, an, _ns, _ar = struct.unpack("!HHHHHH", data[:12])
    if not flags & 0x8000:
        return None
    return qid, flags & 0x000F, an


RCODES = {0: "noerror", 1: "formerr", 2: "servfail", 3: "nxdomain", 4: "notimp", 5: "refused"}


def _refused(clock):
    """An answer saying nothing listens on the port: the far end is there."""
    return Outcome.ok(clock.rtt_ms(None), refused=True, send_stamp=clock.source)


def dns_query(server, name, timeout, port=53, first_send=None):
    """Round trip of one A query to a resolver; any well-formed response is an answer, and so
    is the ICMP port unreachable of a host where nothing listens on the port (`refused`).

    The time runs from the query's send to the kernel's receive stamp of the response, or
    from the first query's send when the caller times a resolution over several queries:
    `first_send` is then a list that holds that query's SendClock once it has been sent.
    """
    try:
        host, port = split_host_port(server, port)
        family, sockaddr = resolve(host, port, socket.SOCK_DGRAM, timeout)
    except (OSError, ValueError) as e:
        return classify_error(e) if isinstance(e, OSError) else Outcome.unavailable(str(e))
    sock = socket.socket(family, socket.SOCK_DGRAM)
    try:
        sock.setblocking(False)
        enable_timestamps(sock, send=True)
        try:
            if family == socket.AF_INET6:
                sock.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVERR, 1)
            else:
                sock.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
        except OSError:
            pass  # a refusal then shows as the socket's error, timed in userspace
        qid = random.getrandbits(16)
        packet = dns_query_packet(name, qid)
        try:
            sock.connect(sockaddr)
            sent = SendClock()
            sock.send(packet)
        except OSError as e:
            return classify_error(e)
        if first_send is not None and not first_send:
            first_send.append(sent)
        clock = first_send[0] if first_send else sent
        deadline = sent.mono + timeout
        while True:
            if not wait_readable(sock, deadline, sent):
                return Outcome.lost("timeout")
            if sent.errors:
                err = sent.errors[0]
                if err.port_unreachable:
                    sent.settle(sock)
                    return Outcome.ok(clock.rtt_ms(err.stamp), refused=True, send_stamp=clock.source)
                return classify_error(OSError(err.errno, os.strerror(err.errno)))
            try:
                data, _, stamp = recv_stamped(sock, 4096)
            except BlockingIOError:
                continue
            except OSError as e:
                if getattr(e, "errno", None) == errno.ECONNREFUSED:
                    return _refused(clock)
                return classify_error(e)
            head = dns_response_header(data)
            if head and head[0] == qid:
                sent.settle(sock)
                return Outcome.ok(clock.rtt_ms(stamp), rcode=RCODES.get(head[1], str(head[1])),
                                  answers=head[2], send_stamp=clock.source)
    finally:
        sock.close()


def dns_resolve(servers, name, timeout):
    """Resolution time of a name through the given resolvers, tried in order like a stub resolver.

    The time runs from the first query's send to the answer that settles it. Without
    resolvers the system's own resolver is timed instead. A server failure or refusal counts
    as a failed resolution.
    """
    if not servers:
        t0 = time.monotonic()
        try:
            getaddrinfo_timeout(name, None, socket.SOCK_STREAM, timeout)
        except socket.gaierror as e:
            if e.errno in (socket.EAI_NONAME, getattr(socket, "EAI_NODATA", -5)):
                return Outcome.ok(elapsed_ms(t0), rcode="nxdomain", server="system")
            return Outcome.lost("dns_failure", server="system")
        except OSError:
            return Outcome.lost("timeout", server="system")
        return Outcome.ok(elapsed_ms(t0), rcode="noerror", server="system")
    share = max(0.2, timeout / len(servers))
    first = []
    last = Outcome.lost("timeout")
    for server in servers:
        res = dns_query(server, name, share, first_send=first)
        if res.status == Outcome.UNAVAILABLE:
            last = res
            continue
        if res.answered and res.extra.get("rcode") in ("noerror", "nxdomain"):
            res.extra["server"] = server
            return res
        reason = res.extra.get("rcode") or ("refused" if res.extra.get("refused") else res.reason)
        last = Outcome.lost(reason or "timeout", server=server)
    return last


# --- HTTP -----------------------------------------------------------------------------------

def parse_url(url):
    u = urllib.parse.urlsplit(url)
    if u.scheme not in ("http", "https") or not u.hostname:
        raise ValueError("unsupported URL %r" % url)
    port = u.port or (443 if u.scheme == "https" else 80)
    path = u.path or "/"
    if u.query:
        path += "?" + u.query
    return u.scheme, u.hostname, port, path


_TIMEVAL = struct.Struct("@ll")


def _first_byte(sock, req, deadline):
    """Send the request on the connected socket and read the first response byte: (that byte,
    or b"" when the server closed, the time between them in ms, the send stamp's source).

    Both ends are the kernel's stamps (the request's segment handed to the device, the first
    response segment's arrival). The read waits inside the kernel, so it takes the first
    segment as soon as it comes: a read that waits for the interpreter lock first would find
    the segments after it merged into the first, carrying the last one's stamp.
    """
    enable_timestamps(sock, send=True)
    sock.setblocking(True)
    left = max(0.001, deadline - time.monotonic())
    wait = _TIMEVAL.pack(int(left), int((left % 1) * 1e6))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, wait)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, wait)
    sent = SendClock()
    try:
        sock.sendall(req)
        # One byte: TCP hands over the receive stamp of the last segment a read consumed.
        first, _, stamp = recv_stamped(sock, 1)
    except (BlockingIOError, InterruptedError):
        raise socket.timeout("no response")
    finally:
        off = _TIMEVAL.pack(0, 0)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, off)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, off)
    sent.settle(sock)
    return first, sent.rtt_ms(stamp), sent.source


def http_probe(url, timeout, body_limit=4096):
    """GET a URL over a fresh connection; rtt is the time from the request's send to the first
    response byte, from the kernel's receive stamp over plain HTTP.

    Extra members: `status`, `connect_ms`, `location`, `body` (the first bytes), `resolve_ms`.
    """
    try:
        scheme, host, port, path = parse_url(url)
    except ValueError as e:
        return Outcome.unavailable(str(e))
    deadline = time.monotonic() + timeout
    t_res = time.monotonic()
    try:
        family, sockaddr = resolve(host, port, timeout=timeout)
    except OSError as e:
        return classify_error(e)
    resolve_ms = (time.monotonic() - t_res) * 1000.0
    try:
        sock, connect_ms = _connect(family, sockaddr, max(0.1, deadline - time.monotonic()))
    except OSError as e:
        return classify_error(e)
    try:
        hostport = host if port in (80, 443) else "%s:%d" % (host, port)
        req = ("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\nAccept: */*\r\n"
               "Connection: close\r\n\r\n" % (path, hostport, USER_AGENT)).encode("ascii")
        if scheme == "https":
            # The TLS layer reads the socket itself, so its first record is timed on arrival
            # in userspace.
            sock.setblocking(True)
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            sock = ssl.create_default_context().wrap_socket(sock, server_hostname=host)
            sent = SendClock()
            sock.sendall(req)
            first = sock.recv(65536)
            rtt, source = elapsed_ms(sent.mono), "userspace"
        else:
            first, rtt, source = _first_byte(sock, req, deadline)
        if not first:
            return Outcome.lost("closed")
        data = first
        while b"\r\n\r\n" not in data and len(data) < 65536:
            sock.settimeout(max(0.05, deadline - time.monotonic()))
            more = sock.recv(65536)
            if not more:
                break
            data += more
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("iso-8859-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/"):
            return Outcome.lost("bad_response")
        status = int(parts[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        length = headers.get("content-length")
        want = min(body_limit, int(length)) if length and length.isdigit() else body_limit
        if status in (204, 304) or 100 <= status < 200:
            want = 0
        while len(body) < want and time.monotonic() < deadline:
            sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                more = sock.recv(65536)
            except OSError:
                break
            if not more:
                break
            body += more
        return Outcome.ok(rtt, status=status,
                          connect_ms=connect_ms,
                          location=headers.get("location"), body=body[:body_limit],
                          resolve_ms=resolve_ms, send_stamp=source)
    except ssl.SSLError as e:
        return Outcome.lost("tls_error", detail=str(e))
    except (OSError, ValueError) as e:
        return classify_error(e) if isinstance(e, OSError) else Outcome.lost("bad_response")
    finally:
        sock.close()


def captive_verdict(outcome, expect_status=204, expect_body=None):
    """True when an answered check was intercepted, False when it came through, None when unknown."""
    if not outcome.answered:
        return None
    status = outcome.extra.get("status")
    if expect_body is not None:
        return not (status == 200 and outcome.extra.get("body", b"").strip() == expect_body.encode().strip())
    if status == expect_status:
        return False
    if status in (301, 302, 303, 307, 308, 511) or status == 200:
        return True
    return None
