import unittest

from airgauge.stats import LinkStats, blocked_targets, upper_median


def feed(s, t, kind="ping", target="1.1.1.1", ok=True, rtt=20.0, gateway=False):
    s.add(kind, target, ok, rtt if ok else None, t - 0.1, t, gateway=gateway)


class LinkStateTest(unittest.TestCase):
    def test_up_impaired_down_and_the_outage_clock(self):
        s = LinkStats(down_after_s=15, impaired_loss_pct=20, window_s=30)
        self.assertEqual(s.link_state(0.0)[0], "unknown")
        for t in range(10):
            feed(s, float(t))
        self.assertEqual(s.link_state(10.0)[0], "up")
        # 3 of the next 10 lost: 3 of 20 in the window is 15 %, still up; more makes it impaired
        for t in range(10, 20):
            feed(s, float(t), ok=t % 3 != 0)
        self.assertEqual(s.link_state(20.0)[0], "up")
        for t in range(20, 25):
            feed(s, float(t), ok=t % 2 == 0)
        state, down_s, age = s.link_state(25.0)
        self.assertEqual(state, "impaired")
        self.assertIsNone(down_s)
        # last reply at 24; losses from 25 on; down only after 15 s of silence
        for t in range(25, 39):
            feed(s, float(t), ok=False)
        self.assertNotEqual(s.link_state(38.9)[0], "down")
        state, down_s, age = s.link_state(40.0)
        self.assertEqual(state, "down")
        self.assertAlmostEqual(down_s, 40.0 - 24.9, places=3)  # from the first failed probe's start
        self.assertAlmostEqual(age, 16.0, places=3)
        feed(s, 41.0)  # a reply ends the outage
        self.assertIn(s.link_state(41.0)[0], ("up", "impaired"))

    def test_silence_without_failures_is_not_an_outage(self):
        s = LinkStats(down_after_s=5)
        feed(s, 1.0)
        self.assertEqual(s.link_state(100.0)[0], "up")

    def test_gateway_and_dns_answers_do_not_prove_internet(self):
        s = LinkStats(down_after_s=5)
        for t in range(10):
            feed(s, float(t), ok=False)
            feed(s, float(t), target="192.168.1.1", gateway=True)
            feed(s, float(t), kind="dns", target="example.com")
        state, down_s, _ = s.link_state(10.0)
        self.assertEqual(state, "down")
        self.assertIsNone(s.icmp_rtt_ms(10.0))
        self.assertEqual(s.gateway_rtt_ms(10.0), 20.0)
        self.assertEqual(s.icmp_loss_pct(), 100.0)


class LossAndTrustTest(unittest.TestCase):
    def test_blocked_targets(self):
        cases = [
            ({"a": (10, 10), "b": (10, 0)}, {"a"}),
            ({"a": (4, 4), "b": (10, 0)}, {"a"}),       # never answered: judged from the first probe
            ({"a": (4, 3), "b": (10, 0)}, set()),       # answered once: too few probes to call it
            ({"a": (50, 49), "b": (10, 0)}, {"a"}),     # 98 %
            ({"a": (50, 48), "b": (10, 0)}, set()),
            ({"a": (10, 10), "b": (10, 10)}, set()),    # nobody answers: a dead link, not a block
            ({"a": (10, 10)}, set()),
        ]
        for per, want in cases:
            with self.subTest(per=per):
                self.assertEqual(blocked_targets(per), want)

    def test_loss_leaves_out_a_blocked_target(self):
        s = LinkStats()
        for t in range(10):
            feed(s, float(t), target="blocked", ok=False)
            feed(s, float(t), target="good", ok=t != 0)
        self.assertAlmostEqual(s.icmp_loss_pct(), 10.0)

    def test_filtered_icmp_takes_the_transport_loss(self):
        s = LinkStats()
        for t in range(12):
            feed(s, float(t), ok=False)
            feed(s, float(t), kind="tcp", target="1.1.1.1:443", ok=t % 4 != 0, rtt=80.0)
        self.assertTrue(s.icmp_filtered())
        self.assertAlmostEqual(s.headline_loss_pct(), 25.0)
        self.assertEqual(s.icmp_loss_pct(), 100.0)
        self.assertEqual(s.e2e_rtt_ms(12.0), 80.0)
        self.assertFalse(s.icmp_trusted())

    def test_unavailable_icmp_takes_the_transport_loss(self):
        s = LinkStats()
        s.icmp_available = False
        feed(s, 1.0, kind="udp", target="1.1.1.1:53", ok=False)
        feed(s, 2.0, kind="udp", target="1.1.1.1:53")
        self.assertEqual(s.headline_loss_pct(), 50.0)

    def test_registry_median_is_the_upper_middle(self):
        self.assertEqual(upper_median([10, 30, 20]), 20)
        self.assertEqual(upper_median([10, 20, 30, 40]), 30)
        self.assertIsNone(upper_median([]))


def run_path(icmp_ms, tcp_ms, seconds, ping_every=1.0, tcp_every=2.5, on_tick=None, **kw):
    """Feed a capture whose ping and handshake times follow icmp_ms(t) and tcp_ms(t); the
    (time, proxied) of every finding and withdrawal, checked once a second like the status
    (which `on_tick(stats, time)` may read right after)."""
    s = LinkStats(**kw)
    events, probes = [], []
    t = 0.0
    while t < seconds:
        probes.append((t, "ping"))
        t += ping_every
    t = 0.3
    while t < seconds:
        probes.append((t, "tcp"))
        t += tcp_every
    probes.sort()
    tick = 1.0
    for t, kind in probes:
        while tick <= t:
            f = s.check_proxy(tick)
            if f:
                events.append((tick, f.proxied, f))
            if on_tick:
                on_tick(s, tick)
            tick += 1.0
        rtt = icmp_ms(t) if kind == "ping" else tcp_ms(t)
        feed(s, t + rtt / 1000.0, kind=kind, target="1.1.1.1" if kind == "ping" else "1.1.1.1:443", rtt=rtt)
    return s, events


class IcmpProxyTest(unittest.TestCase):
    def test_a_gateway_answering_pings_itself_is_found_once(self):
        cases = [
            ("pings at once, handshakes 50 ms", lambda t: 0.05, lambda t: 50.0),
            ("pings 2 ms, handshakes 600 ms", lambda t: 2.0, lambda t: 600.0),
        ]
        for name, icmp, tcp in cases:
            with self.subTest(name):
                s, events = run_path(icmp, tcp, 90)
                self.assertEqual([p for _, p, _ in events], [True])
                t, _, f = events[0]
                self.assertGreaterEqual(f.until - f.since, 20)   # the evidence persisted
                self.assertLess(t, 40)
                self.assertEqual(f.e2e_rtt_p50, tcp(0))
                self.assertEqual(f.icmp_rtt_p50, icmp(0))         # from the same span as the handshakes
                self.assertFalse(s.icmp_trusted())

    def test_real_changes_of_the_path_never_read_as_a_proxy(self):
        def step(before, after, at):
            return lambda t: before if t < at else after

        def drain(t):  # a queue of 400 ms draining to 20 ms over ten seconds
            return 400.0 if t < 30 else max(20.0, 400.0 - 38.0 * (t - 30))
        cases = [
            ("round trip drops from 200 to 0.5 ms", step(200.0, 0.5, 40), step(200.5, 1.0, 40)),
            ("a VPN goes off", step(120.0, 30.0, 25), step(121.0, 31.0, 25)),
            ("a VPN comes on", step(30.0, 120.0, 25), step(31.0, 121.0, 25)),
            ("a queue drains", drain, lambda t: drain(t) + 1.0),
            ("similar latencies", lambda t: 40.0, lambda t: 45.0),
        ]
        for name, icmp, tcp in cases:
            for tcp_every in (2.5, 5.0):
                with self.subTest(name, tcp_every=tcp_every):
                    s, events = run_path(icmp, tcp, 120, tcp_every=tcp_every)
                    self.assertEqual(events, [])
                    self.assertFalse(s.proxied)

    def test_a_short_burst_of_slow_handshakes_is_not_enough(self):
        s, events = run_path(lambda t: 20.0, lambda t: 300.0 if 30 <= t < 42 else 21.0, 90)
        self.assertEqual(events, [])

    def test_the_finding_is_withdrawn_when_the_evidence_goes_away(self):
        # The gateway answers pings itself for a minute, then passes them through.
        s, events = run_path(lambda t: 0.5 if t < 60 else 80.0, lambda t: 81.0, 150)
        self.assertEqual([p for _, p, _ in events], [True, False])
        (found, _, _), (gone, _, f) = events
        self.assertGreater(gone, 60)
        self.assertGreaterEqual(f.until - f.since, 20)
        self.assertEqual((f.e2e_rtt_p50, f.icmp_rtt_p50), (81.0, 80.0))
        self.assertTrue(s.icmp_trusted())


class LossStoryTest(unittest.TestCase):
    def test_link_state_and_recent_loss_tell_one_story_while_capture_loss_stays_capture_wide(self):
        s = LinkStats(down_after_s=15, impaired_loss_pct=20, window_s=30)
        for t in range(200):
            bad = 100 <= t < 130
            feed(s, float(t), ok=not (bad and t % 2))
            feed(s, t + 0.5, kind="udp", target="1.1.1.1:53", ok=not (bad and t % 3 == 0))
            state, _, _ = s.link_state(t + 0.6)
            recent = s.recent_loss_pct(t + 0.6)
            with self.subTest(t=t):
                self.assertEqual(state == "impaired", recent is not None and recent >= 20, (state, recent))
        # during the bad spell the capture-wide figure is small, the recent one is not
        s2 = LinkStats(window_s=30)
        for t in range(130):
            feed(s2, float(t), ok=not (100 <= t and t % 2))
        self.assertEqual(s2.link_state(130.0)[0], "impaired")
        self.assertLess(s2.icmp_loss_pct(), 12)
        self.assertGreaterEqual(s2.recent_loss_pct(130.0), 45)
        # after the recovery the capture-wide figure stays, the recent one is clean
        self.assertEqual(s.link_state(200.0)[0], "up")
        self.assertEqual(s.recent_loss_pct(200.0), 0.0)
        self.assertGreater(s.icmp_loss_pct(), 5)

    def test_a_target_that_never_answers_counts_in_neither(self):
        s = LinkStats(down_after_s=15, impaired_loss_pct=20, window_s=30)
        for t in range(60):
            feed(s, float(t), target="dead", ok=False)
            feed(s, t + 0.2, target="alive")
            feed(s, t + 0.4, kind="udp", target="1.1.1.1:53")
        self.assertEqual(s.blocked(), {("ping", "dead")})
        self.assertEqual(s.icmp_loss_pct(), 0.0)
        self.assertEqual(s.recent_loss_pct(60.0), 0.0)
        self.assertEqual(s.link_state(60.0)[0], "up")
        # every target dead is an outage, not a block
        d = LinkStats(down_after_s=15)
        for t in range(30):
            feed(d, float(t), target="a", ok=t < 5)
            feed(d, float(t), target="b", ok=t < 5)
        self.assertEqual(d.blocked(), set())
        self.assertEqual(d.link_state(30.0)[0], "down")


class BlockedTargetTest(unittest.TestCase):
    """A target that never answers, of any probe kind, beside others that do."""

    def test_a_silent_target_never_makes_the_link_impaired(self):
        def dead_dns(t):
            return [("udp", "9.9.9.9:53", False)]
        cases = [
            # (what, probes of one second: (kind, target, answered))
            ("a resolver that drops every query beside pings",
             lambda t: [("ping", "1.1.1.1", True)] + dead_dns(t)),
            ("both resolvers dropped beside pings",
             lambda t: [("ping", "1.1.1.1", True), ("udp", "8.8.8.8:53", False)] + dead_dns(t)),
            ("a dropped resolver beside one that answers, no ICMP",
             lambda t: [("udp", "8.8.8.8:53", True)] + dead_dns(t)),
            ("a dead ICMP target beside a live one, from the first probe",
             lambda t: [("ping", "1.1.1.1", True), ("ping", "192.0.2.1", False)]),
            ("a handshake that never completes beside pings",
             lambda t: [("ping", "1.1.1.1", True), ("tcp", "192.0.2.1:443", False)]),
        ]
        for name, second in cases:
            with self.subTest(name):
                s = LinkStats(down_after_s=15, impaired_loss_pct=20, window_s=30)
                s.icmp_available = any(k == "ping" for k, _, _ in second(0))
                for t in range(60):
                    for i, (kind, target, ok) in enumerate(second(t)):
                        feed(s, t + 0.1 * i, kind=kind, target=target, ok=ok)
                    now = t + 0.9
                    self.assertEqual(s.link_state(now)[0], "up", t)
                    self.assertIn(s.recent_loss_pct(now), (None, 0.0), t)
                    self.assertEqual(s.headline_loss_pct(), 0.0, t)
                self.assertTrue(s.blocked())
                self.assertFalse(s.icmp_filtered())

    def test_real_loss_of_a_target_that_answers_still_counts(self):
        s = LinkStats(down_after_s=15, impaired_loss_pct=20, window_s=30)
        for t in range(30):
            feed(s, float(t))
            feed(s, t + 0.5, kind="udp", target="8.8.8.8:53", ok=t % 2 == 0)
        self.assertEqual(s.blocked(), set())
        self.assertEqual(s.link_state(30.0)[0], "impaired")
        self.assertAlmostEqual(s.recent_loss_pct(30.0), 25.0, places=0)

    def test_filtered_icmp_keeps_its_own_loss_and_leaves_the_link_up(self):
        s = LinkStats(down_after_s=15, impaired_loss_pct=20, window_s=30)
        for t in range(30):
            feed(s, float(t), ok=False)
            feed(s, t + 0.5, kind="tcp", target="1.1.1.1:443", rtt=30.0)
        self.assertTrue(s.icmp_filtered())
        self.assertEqual(s.icmp_loss_pct(), 100.0)
        self.assertEqual(s.headline_loss_pct(), 0.0)
        self.assertEqual(s.link_state(30.0)[0], "up")


class ProxyFigureTest(unittest.TestCase):
    def test_the_end_to_end_figure_beside_a_finding_is_the_one_it_saw(self):
        # Handshakes took 3 ms for half a minute; then a proxy answers the pings at once
        # while handshakes take 52 ms. Every status line that says "proxied" shows 52 ms.
        shown = []
        s, events = run_path(lambda t: 0.05 if t >= 30 else 2.0, lambda t: 52.0 if t >= 30 else 3.0, 150,
                             tcp_every=5.0,
                             on_tick=lambda s, t: s.proxied and shown.append((t, s.e2e_rtt_ms(t))))
        self.assertEqual([p for _, p, _ in events], [True])
        self.assertEqual(events[0][2].e2e_rtt_p50, 52.0)
        self.assertGreater(len(shown), 60)
        self.assertEqual([(t, e2e) for t, e2e in shown if e2e != 52.0], [])
