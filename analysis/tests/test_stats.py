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
            ({"a": (4, 4), "b": (10, 0)}, set()),       # too few probes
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

    def test_proxy_detected_once_when_pings_beat_handshakes(self):
        s = LinkStats()
        for t in range(12):
            feed(s, float(t), rtt=2.0)
        for t in range(4):
            feed(s, float(t), kind="tcp", target="x:443", rtt=600.0)
        self.assertFalse(s.check_proxy(12.0))  # not enough handshakes yet
        feed(s, 12.0, kind="tcp", target="x:443", rtt=600.0)
        self.assertTrue(s.check_proxy(12.0))
        self.assertFalse(s.check_proxy(13.0))
        self.assertTrue(s.proxied)

    def test_similar_latencies_are_no_proxy(self):
        s = LinkStats()
        for t in range(12):
            feed(s, float(t), rtt=40.0)
            feed(s, float(t), kind="tcp", target="x:443", rtt=45.0)
        self.assertFalse(s.check_proxy(12.0))

    def test_registry_median_is_the_upper_middle(self):
        self.assertEqual(upper_median([10, 30, 20]), 20)
        self.assertEqual(upper_median([10, 20, 30, 40]), 30)
        self.assertIsNone(upper_median([]))
