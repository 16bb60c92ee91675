"""Running figures of a capture: loss, latency, link state, ICMP trust.

`LinkStats` is fed every probe outcome and answers the headline figures of the status
line. It keeps no clock of its own: every call passes the monotonic time.
"""

import array
import collections
import statistics

# Probe kinds whose answers prove that the internet is reachable.
INTERNET_KINDS = ("ping", "udp", "tcp", "http")
TRANSPORT_KINDS = ("udp", "tcp", "http")


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def upper_median(values):
    """The element at index n/2 of the sorted values (the upper middle for an even count)."""
    values = sorted(v for v in values if v is not None)
    return values[len(values) // 2] if values else None


def blocked_targets(per_target):
    """Targets with at least 5 probes, at least 98 % lost, while another target answered."""
    answering = {t for t, (n, lost) in per_target.items() if n - lost > 0}
    return {t for t, (n, lost) in per_target.items()
            if n >= 5 and lost >= 0.98 * n and answering - {t}}


class LinkStats:
    def __init__(self, down_after_s=15.0, impaired_loss_pct=20.0, window_s=30.0):
        self.down_after_s = float(down_after_s)
        self.impaired_loss_pct = float(impaired_loss_pct)
        self.window_s = float(window_s)
        self.window = collections.deque()          # (t, answered) of internet probes
        self.last_reply = None                      # time of the newest internet answer
        self.first_failure = None                   # start of the first failure since that answer
        self.first_probe = None
        self.icmp_targets = {}                      # target -> [sent, lost], internet only
        self.icmp_recent = collections.deque(maxlen=60)   # (t, rtt)
        self.gateway_recent = collections.deque(maxlen=30)
        self.transport = [0, 0]                     # sent, lost (udp, tcp, http)
        self.transport_ok_recent = None
        self.tcp_recent = collections.deque(maxlen=15)    # (t, rtt)
        self.http_recent = collections.deque(maxlen=15)
        self.all_ping_rtts = array.array("d")      # internet ICMP answers, for the registry
        self.proxied = False
        self.icmp_available = True
        self.dns_ms = None
        self.dns_at = None

    # -- intake --------------------------------------------------------------------------
    def add(self, kind, target, answered, rtt_ms, started, finished, gateway=False):
        if kind == "dns":
            if answered and rtt_ms is not None:
                self.dns_ms, self.dns_at = rtt_ms, finished
            return
        if kind == "ping" and gateway:
            if answered and rtt_ms is not None:
                self.gateway_recent.append((finished, rtt_ms))
            return
        if kind not in INTERNET_KINDS:
            return
        if self.first_probe is None:
            self.first_probe = started
        self.window.append((finished, answered))
        if answered:
            if self.last_reply is None or finished > self.last_reply:
                self.last_reply = finished
                self.first_failure = None
        elif self.first_failure is None or started < self.first_failure:
            if self.last_reply is None or started >= self.last_reply:
                self.first_failure = started
        if kind == "ping":
            entry = self.icmp_targets.setdefault(target, [0, 0])
            entry[0] += 1
            if answered:
                if rtt_ms is not None:
                    self.icmp_recent.append((finished, rtt_ms))
                    self.all_ping_rtts.append(rtt_ms)
            else:
                entry[1] += 1
        else:
            self.transport[0] += 1
            if answered:
                self.transport_ok_recent = finished
                if kind == "tcp" and rtt_ms is not None:
                    self.tcp_recent.append((finished, rtt_ms))
                elif kind == "http" and rtt_ms is not None:
                    self.http_recent.append((finished, rtt_ms))
            else:
                self.transport[1] += 1

    def _trim(self, now):
        while self.window and self.window[0][0] < now - self.window_s:
            self.window.popleft()

    # -- figures -------------------------------------------------------------------------
    def link_state(self, now):
        """(state, down_s, last_reply_age_s); state is up, impaired, down or unknown."""
        self._trim(now)
        age = None if self.last_reply is None else max(0.0, now - self.last_reply)
        failing_since = self.first_failure
        if failing_since is not None:
            quiet_from = self.last_reply if self.last_reply is not None else failing_since
            if now - quiet_from >= self.down_after_s:
                return "down", max(0.0, now - failing_since), age
        if self.last_reply is None:
            return "unknown", None, None
        results = list(self.window)
        if len(results) >= 5:
            lost = sum(1 for _, ok in results if not ok)
            if 100.0 * lost / len(results) >= self.impaired_loss_pct:
                return "impaired", None, age
        return "up", None, age

    def icmp_counts(self):
        """(sent, lost) of internet pings, leaving out blocked targets."""
        per = {t: tuple(v) for t, v in self.icmp_targets.items()}
        blocked = blocked_targets(per)
        sent = sum(n for t, (n, _) in per.items() if t not in blocked)
        lost = sum(l for t, (_, l) in per.items() if t not in blocked)
        return sent, lost

    def icmp_loss_pct(self):
        sent, lost = self.icmp_counts()
        return 100.0 * lost / sent if sent else None

    def transport_loss_pct(self):
        sent, lost = self.transport
        return 100.0 * lost / sent if sent else None

    def icmp_rtt_ms(self, now):
        recent = [r for t, r in self.icmp_recent if t >= now - self.window_s]
        return median(recent)

    def gateway_rtt_ms(self, now):
        return median([r for t, r in self.gateway_recent if t >= now - self.window_s])

    def icmp_filtered(self):
        """ICMP gets no answers at all while the transports do."""
        sent = sum(v[0] for v in self.icmp_targets.values())
        lost = sum(v[1] for v in self.icmp_targets.values())
        return sent >= 10 and lost >= 0.98 * sent and self.transport[0] - self.transport[1] > 0

    def e2e_rtt_ms(self, now):
        """End-to-end latency over TCP (HTTP when TCP has none) from the last minute."""
        tcp = [r for t, r in self.tcp_recent if t >= now - 60]
        if tcp:
            return median(tcp)
        return median([r for t, r in self.http_recent if t >= now - 60])

    def check_proxy(self, now):
        """True the first time ICMP answers come back far faster than a TCP handshake.

        A gateway that answers pings for the whole internet itself shows internet pings
        as fast as a hop on the local network while connections take the real path.
        """
        if self.proxied:
            return False
        icmp = [r for _, r in self.icmp_recent][-20:]
        tcp = [r for _, r in self.tcp_recent][-10:]
        if len(icmp) < 10 or len(tcp) < 5:
            return False
        i, t = median(icmp), median(tcp)
        if t >= 4 * i and t - i >= 50:
            self.proxied = True
            return True
        return False

    def icmp_trusted(self):
        return self.icmp_available and not self.proxied and not self.icmp_filtered()

    def headline_loss_pct(self):
        if not self.icmp_available or self.icmp_filtered():
            return self.transport_loss_pct()
        return self.icmp_loss_pct()

    def registry_stats(self):
        """rtt_p50 and loss_pct over the whole capture, internet pings only."""
        return upper_median(self.all_ping_rtts), self.icmp_loss_pct()
