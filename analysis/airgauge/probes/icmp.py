"""ICMP echo: an unprivileged datagram socket, a raw socket, or the system's ping.

`IcmpPinger.method` names the way that works on this machine; when none does,
`available` is False and `reason` says why, and no probe is run. `fallback` says, when the
way is not a socket of our own, what that costs the figures (None otherwise).
"""

import errno
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time

from .result import Outcome, SendClock, classify_error, enable_timestamps, recv_stamped, wait_readable


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def _family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def _echo_packet(family, ident, seq, payload):
    kind = 128 if family == socket.AF_INET6 else 8
    header = struct.pack("!BBHHH", kind, 0, 0, ident & 0xFFFF, seq & 0xFFFF)
    if family == socket.AF_INET6:
        return header + payload  # the kernel fills in the ICMPv6 checksum
    csum = _checksum(header + payload)
    return struct.pack("!BBHHH", kind, 0, csum, ident & 0xFFFF, seq & 0xFFFF) + payload


_PING_TIME = re.compile(r"time[=<]([0-9.]+)\s*ms")


class IcmpPinger:
    def __init__(self, ping_binary=None):
        self._lock = threading.Lock()
        self._seq = 0
        self._ident = os.getpid() & 0xFFFF
        self.method = None
        self.reason = None
        self.fallback = None
        self._ping = ping_binary if ping_binary is not None else shutil.which("ping")
        self._detect()

    @property
    def available(self):
        return self.method is not None

    def _try_socket(self, kind):
        try:
            s = socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP)
        except OSError as e:
            return e
        s.close()
        return None

    def _detect(self):
        err = self._try_socket(socket.SOCK_DGRAM)
        if err is None:
            self.method = "dgram"
            return
        raw_err = self._try_socket(socket.SOCK_RAW)
        if raw_err is None:
            self.method = "raw"
            return
        why = "datagram socket: %s; raw socket: %s" % (err.strerror or err, raw_err.strerror or raw_err)
        if self._ping and os.access(self._ping, os.X_OK):
            refused = self._ping_refused()
            if refused is None:
                self.method = "ping"
                self.fallback = ("ICMP echo through the system's ping command, as this user may open "
                                 "no ICMP socket (%s; unprivileged ones need net.ipv4.ping_group_range): "
                                 "its times are read in userspace and printed to whole milliseconds "
                                 "from 100 ms on" % why)
                return
            self.reason = "ICMP echo not permitted (%s) and the ping command may not send either (%s)" % (
                why, refused)
            return
        self.reason = "ICMP echo not permitted (%s) and no ping command installed" % why

    def _ping_refused(self):
        """Why the ping command may not send here (one echo to loopback), or None when it may."""
        try:
            proc = subprocess.run([self._ping, "-n", "-c", "1", "-W", "1", "127.0.0.1"], capture_output=True,
                                  timeout=5, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return None
        except OSError as e:
            return e.strerror or str(e)
        err = proc.stderr.decode("utf-8", "replace").strip()
        if proc.returncode != 0 and ("not permitted" in err.lower() or "permission denied" in err.lower()):
            return err.splitlines()[-1] if err else "permission denied"
        return None

    def _next_seq(self):
        with self._lock:
            self._seq = (self._seq + 1) & 0xFFFF
            return self._seq

    def ping(self, addr, timeout):
        """One echo request to a numeric address; an Outcome."""
        if self.method == "ping":
            return self._ping_command(addr, timeout)
        if self.method is None:
            return Outcome.unavailable(self.reason)
        family = _family(addr)
        proto = socket.IPPROTO_ICMPV6 if family == socket.AF_INET6 else socket.IPPROTO_ICMP
        kind = socket.SOCK_DGRAM if self.method == "dgram" else socket.SOCK_RAW
        try:
            sock = socket.socket(family, kind, proto)
        except OSError as e:
            return Outcome.unavailable("ICMP socket: %s" % (e.strerror or e))
        try:
            seq = self._next_seq()
            ident = self._ident
            payload = struct.pack("!d", time.time()) + b"airgauge-probe!!"
            packet = _echo_packet(family, ident, seq, payload)
            sock.setblocking(False)
            enable_timestamps(sock, send=True)
            try:
                sent = SendClock()
                sock.sendto(packet, (addr, 0))
            except OSError as e:
                return classify_error(e)
            deadline = sent.mono + timeout
            while True:
                if not wait_readable(sock, deadline, sent):
                    return Outcome.lost("timeout")
                try:
                    data, src, stamp = recv_stamped(sock, 2048)
                except BlockingIOError:
                    continue
                except OSError as e:
                    return classify_error(e)
                if self._matches(family, data, src, addr, ident, seq):
                    sent.settle(sock)
                    return Outcome.ok(sent.rtt_ms(stamp), send_stamp=sent.source)
        finally:
            sock.close()

    def _matches(self, family, data, src, addr, ident, seq):
        if kind_is_raw_v4(self.method, family):
            if len(data) < 20:
                return False
            data = data[(data[0] & 0x0F) * 4:]
            if src[0] != addr:
                return False
        if len(data) < 8:
            return False
        typ, _code, _csum, rid, rseq = struct.unpack("!BBHHH", data[:8])
        reply = 129 if family == socket.AF_INET6 else 0
        if typ != reply or rseq != seq:
            return False
        # A datagram socket's identifier is chosen by the kernel, which filters for us.
        return self.method == "dgram" or rid == ident

    def _ping_command(self, addr, timeout):
        wait = max(1, int(round(timeout)))
        cmd = [self._ping, "-n", "-c", "1", "-W", str(wait)]
        if ":" in addr:
            cmd.append("-6")
        cmd.append(addr)
        try:
            proc = subprocess.run(cmd, capture_output=True, timeout=wait + 2, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return Outcome.lost("timeout")
        except OSError as e:
            return Outcome.unavailable("ping: %s" % (e.strerror or e))
        out = proc.stdout.decode("utf-8", "replace")
        m = _PING_TIME.search(out)
        if proc.returncode == 0 and m:
            return Outcome.ok(float(m.group(1)))
        err = proc.stderr.decode("utf-8", "replace").lower()
        if "unreachable" in err or "unreachable" in out.lower():
            return Outcome.lost("no_route")
        if "operation not permitted" in err or "permission denied" in err:
            return Outcome.unavailable("ping: permission denied")
        return Outcome.lost("timeout")


def kind_is_raw_v4(method, family):
    return method == "raw" and family == socket.AF_INET
