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
    """Targets that fail while another target answered: at least 5 probes and at least 98 %
    of them lost, or every probe lost so far (a target that has never answered is judged from
    its first probe, so it never makes the link look impaired while it is being judged)."""
    answering = {t for t, (n, lost) in per_target.items() if n - lost > 0}
    return {t for t, (n, lost) in per_target.items()
            if n and (lost == n or (n >= 5 and lost >= 0.98 * n)) and answering - {t}}


class ProxyFinding:
    """The evidence behind a finding or its withdrawal: medians over the same time span."""

    def __init__(self, proxied, tcp_rtts, icmp_rtts, since, until):
        self.proxied = proxied
        self.e2e_rtt_p50 = median(tcp_rtts)
        self.icmp_rtt_p50 = median(icmp_rtts)
        self.samples = len(tcp_rtts)
        self.since, self.until = since, until


class LinkStats:
    """Figures of one capture.

    Two time scales, kept apart on purpose. The capture-wide figures (`icmp_loss_pct`,
    `headline_loss_pct`, `registry_stats`) are what the verdict grades. The link state
    judges the last `window_s` seconds, and `recent_loss_pct` is the very figure it judges:
    the share of lost internet probes (ICMP, UDP, TCP, HTTP) in that window, with blocked
    targets left out of both, so "impaired" always stands beside a recent loss of at least
    `impaired_loss_pct`. Targets are told apart by probe kind and name: a resolver that
    drops every query is blocked beside answering pings just as a silent ICMP target is.
    """

    # Fewer probes than this in the window say nothing about loss.
    MIN_WINDOW_SAMPLES = 5
    # ICMP answers within this many seconds of a handshake are its comparison.
    PROXY_PAIR_S = 3.0

    def __init__(self, down_after_s=15.0, impaired_loss_pct=20.0, window_s=30.0,
                 proxy_persist_s=20.0, proxy_min_samples=5, proxy_ratio=4.0, proxy_min_gap_ms=30.0):
        self.down_after_s = float(down_after_s)
        self.impaired_loss_pct = float(impaired_loss_pct)
        self.window_s = float(window_s)
        self.proxy_persist_s = float(proxy_persist_s)
        self.proxy_min_samples = max(1, int(proxy_min_samples))
        self.proxy_ratio = float(proxy_ratio)
        self.proxy_min_gap_ms = float(proxy_min_gap_ms)
        self.window = collections.deque()          # (t, answered, (kind, target)) of internet probes
        self.last_reply = None                      # time of the newest internet answer
        self.first_failure = None                   # start of the first failure since that answer
        self.first_probe = None
        self.targets = {}                           # (kind, target) -> [sent, lost], internet only
        self.icmp_recent = collections.deque(maxlen=600)  # (t, rtt)
        self.gateway_recent = collections.deque(maxlen=30)
        self.tcp_recent = collections.deque(maxlen=15)    # (t, rtt)
        self.http_recent = collections.deque(maxlen=15)
        self.all_ping_rtts = array.array("d")      # internet ICMP answers, for the registry
        self.proxied = False
        self.proxy_since = None                     # start of the evidence of the current finding
        self.proxy_verdicts = collections.deque(maxlen=200)  # (t, tcp rtt, icmp p50, shows a proxy)
        self._proxy_pending = collections.deque()            # handshakes waiting for later pings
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
        key = (kind, target)
        self.window.append((finished, answered, key))
        entry = self.targets.setdefault(key, [0, 0])
        entry[0] += 1
        if not answered:
            entry[1] += 1
        if answered:
            if self.last_reply is None or finished > self.last_reply:
                self.last_reply = finished
                self.first_failure = None
        elif self.first_failure is None or started < self.first_failure:
            if self.last_reply is None or started >= self.last_reply:
                self.first_failure = started
        if not answered or rtt_ms is None:
            return
        if kind == "ping":
            self.icmp_recent.append((finished, rtt_ms))
            self.all_ping_rtts.append(rtt_ms)
        elif kind == "tcp":
            self.tcp_recent.append((finished, rtt_ms))
            self._proxy_pending.append((finished, rtt_ms))
        elif kind == "http":
            self.http_recent.append((finished, rtt_ms))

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
        n, pct = self._recent_loss()
        if n >= self.MIN_WINDOW_SAMPLES and pct >= self.impaired_loss_pct:
            return "impaired", None, age
        return "up", None, age

    def _recent_loss(self):
        blocked = self.blocked()
        results = [ok for _, ok, key in self.window if key not in blocked]
        if not results:
            return 0, None
        return len(results), 100.0 * sum(1 for ok in results if not ok) / len(results)

    def recent_loss_pct(self, now):
        """Loss in the link state's window, as the link state judges it; None while the window
        holds too few probes for the link state to judge loss at all."""
        self._trim(now)
        n, pct = self._recent_loss()
        return pct if n >= self.MIN_WINDOW_SAMPLES else None

    def blocked(self):
        """(kind, target) of the targets that never answer while others do; they count in no
        loss figure."""
        return blocked_targets({k: tuple(v) for k, v in self.targets.items()})

    def _counts(self, kinds, blocked=frozenset()):
        """(sent, lost) of the targets of these kinds, leaving out the blocked ones unless
        all of them are: kinds that get no answer at all (filtered ICMP) keep their loss."""
        per = [(k, v) for k, v in self.targets.items() if k[0] in kinds]
        kept = [v for k, v in per if k not in blocked] or [v for _, v in per]
        return sum(n for n, _ in kept), sum(l for _, l in kept)

    def icmp_counts(self):
        """(sent, lost) of internet pings, leaving out blocked targets."""
        return self._counts(("ping",), self.blocked())

    def icmp_loss_pct(self):
        sent, lost = self.icmp_counts()
        return 100.0 * lost / sent if sent else None

    def transport_loss_pct(self):
        sent, lost = self._counts(TRANSPORT_KINDS, self.blocked())
        return 100.0 * lost / sent if sent else None

    def icmp_rtt_ms(self, now):
        recent = [r for t, r in self.icmp_recent if t >= now - self.window_s]
        return median(recent)

    def gateway_rtt_ms(self, now):
        return median([r for t, r in self.gateway_recent if t >= now - self.window_s])

    def icmp_filtered(self):
        """ICMP gets no answers at all while the transports do."""
        sent, lost = self._counts(("ping",))
        transport_sent, transport_lost = self._counts(TRANSPORT_KINDS)
        return sent >= 10 and lost >= 0.98 * sent and transport_sent - transport_lost > 0

    def e2e_rtt_ms(self, now):
        """End-to-end latency over TCP (HTTP when TCP has none) from the last minute; while an
        ICMP proxy is found, from no earlier than the evidence of the finding, so the figure
        beside it is the one the finding saw, not handshakes from before the proxy."""
        since = now - 60
        if self.proxied and self.proxy_since is not None:
            since = max(since, self.proxy_since)
        tcp = [r for t, r in self.tcp_recent if t >= since]
        if tcp:
            return median(tcp)
        return median([r for t, r in self.http_recent if t >= since])

    def check_proxy(self, now):
        """A ProxyFinding when the ICMP proxy finding starts or ends at `now`, else None.

        A gateway that answers pings for the whole internet itself shows internet pings as
        fast as a hop on the local network while connections take the real path. Each
        handshake is compared with the pings answered within PROXY_PAIR_S of it, so both
        sides come from the same moment and a real change of the path (a VPN going off, a
        queue draining) moves both alike. The finding needs `proxy_min_samples` handshakes
        in a row showing the gap over at least `proxy_persist_s`, and the same length of
        evidence without the gap withdraws it.
        """
        while self._proxy_pending and self._proxy_pending[0][0] <= now - self.PROXY_PAIR_S:
            t, tcp = self._proxy_pending.popleft()
            near = [r for ti, r in self.icmp_recent if abs(ti - t) <= self.PROXY_PAIR_S]
            if len(near) < 2:
                continue  # no pings at that moment: no evidence either way
            icmp = median(near)
            gap = tcp >= self.proxy_ratio * icmp and tcp - icmp >= self.proxy_min_gap_ms
            self.proxy_verdicts.append((t, tcp, icmp, gap))
        if not self.proxy_verdicts:
            return None
        want = not self.proxied
        run = []
        for v in reversed(self.proxy_verdicts):
            if v[3] != want:
                break
            run.append(v)
        if len(run) < self.proxy_min_samples or run[0][0] - run[-1][0] < self.proxy_persist_s:
            return None
        self.proxied = want
        run.reverse()
        self.proxy_since = run[0][0] if want else None
        return ProxyFinding(want, [v[1] for v in run], [v[2] for v in run], run[0][0], run[-1][0])

    def icmp_trusted(self):
        return self.icmp_available and not self.proxied and not self.icmp_filtered()

    def headline_loss_pct(self):
        if not self.icmp_available or self.icmp_filtered():
            return self.transport_loss_pct()
        return self.icmp_loss_pct()

    def registry_stats(self):
        """rtt_p50 and loss_pct over the whole capture, internet pings only."""
        return upper_median(self.all_ping_rtts), self.icmp_loss_pct()
