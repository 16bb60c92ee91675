"""The capture tool's streams as its host sees them: lines in, JSON lines out, exit code."""

import json
import os
import time

from .helpers import DnsServer, HttpServer, TcpServer, ToolTestCase, loopback_config, page_rows, patience
from .test_probes import closed_port

# Members of each event that the page or the host read.
STATUS_MEMBERS = ("elapsed_sec", "remaining_sec", "link_state", "down_s", "last_reply_age_s",
                  "icmp_rtt_ms", "icmp_loss_pct", "headline_loss_pct", "e2e_rtt_ms", "icmp_proxied",
                  "icmp_filtered", "no_internet", "throughput_down_mbps", "throughput_up_mbps",
                  "dl_age_s", "ul_age_s", "dns_ms", "rssi")
INFO_MEMBERS = ("capture_id", "gateway", "ssid", "vpn", "profile", "net_label", "youtube_abr_available",
                "youtube_abr_unavailable_reason", "rssi")
COMPLETE_MEMBERS = ("ts", "samples", "duration_sec", "paused_sec", "link", "browser")


class ProtocolTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.dns = self.server(DnsServer())
        self.tcp = self.server(TcpServer())
        self.http = self.server(HttpServer(rate_bps=3_000_000))

    def config(self, **kw):
        return loopback_config(dns=self.dns, tcp=self.tcp, http=self.http, **kw)

    def test_a_capture_speaks_the_protocol_from_info_to_complete(self):
        run = self.run_tool(self.config(speed=True), ["--location", "Gate 7", "--client", "windows/1.0.21"])
        info = run.wait_for("info", 10)
        self.assertIsNotNone(info)
        self.assertEqual(run.events[0][1]["event"], "info")  # info is the first line
        for m in INFO_MEMBERS:
            self.assertIn(m, info)
        self.assertEqual(info["capture_id"], "ag-s84qpp")  # from the file name's UTC time
        self.assertIsNone(info["profile"])
        self.assertTrue(run.wait_for(lambda e: e.get("event") == "status" and e.get("link_state") == "up", 8))
        run.send("NOTE first line, with \"quotes\"\n")
        run.send("NOTE\n")
        run.send("SPEEDTEST\n")
        self.assertTrue(run.wait_for("throughput_result", 10))
        run.wait_for(lambda e: e.get("event") == "throughput_status" and e.get("phase") == "idle"
                     and e.get("test_num"), 10)
        self.assertTrue(run.wait_count("status", 3, 10))
        run.send("STOP\n")
        self.assertEqual(run.finish(10), 0)
        self.assertEqual(run.stderr, b"")

        kinds = [e.get("event") for _, e in run.events]
        self.assertEqual(kinds[-1], "complete")
        self.assertEqual(len(run.lines), len(run.events))  # every line is one JSON object
        for line in run.lines:
            self.assertNotIn(": ", line.split('"ts"')[0][:2])  # compact
        complete = run.of("complete")[0]
        for m in COMPLETE_MEMBERS:
            self.assertIn(m, complete)
        self.assertEqual(complete["browser"]["action"], "none")
        self.assertGreater(complete["samples"], 5)

        statuses = run.of("status")
        self.assertGreaterEqual(len(statuses), 2)
        for m in STATUS_MEMBERS:
            self.assertIn(m, statuses[-1])
        self.assertIsNotNone(statuses[-1]["throughput_down_mbps"])
        self.assertIsNotNone(statuses[-1]["dns_ms"])
        self.assertIsNone(statuses[-1]["remaining_sec"])  # continuous capture
        times = [t for t, e in run.events if e.get("event") == "status"]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(0.5 < g < 1.6 for g in gaps), gaps)  # every second, also during the test

        notes = run.of("note")
        self.assertEqual([n["text"] for n in notes], ['first line, with "quotes"', ""])
        for kind in ("ping", "udp", "tcp", "http", "dns"):
            rows = run.probes(kind)
            self.assertTrue(rows, kind)
            for r in rows:
                self.assertEqual(set(("event", "type", "target", "ts", "loss", "rtt_ms")) - set(r), set())
                self.assertFalse(r["loss"])
                self.assertIsInstance(r["rtt_ms"], (int, float))
                self.assertTrue(r["ts"].endswith("Z"))
        for r in run.probes("throughput_observed"):
            self.assertIn("dl_mbps", r)
            self.assertIn("ul_mbps", r)
        result = [e for e in run.of("throughput_result") if e["direction"] == "download"][0]
        self.assertIsNone(result["error"])
        self.assertAlmostEqual(result["mbps"], 24, delta=10)
        testing = [e for e in run.of("throughput_status") if e["phase"] == "testing"]
        self.assertEqual({e["direction"] for e in testing}, {"download", "upload"})
        self.assertTrue(all(e["probe_type"] == "cf_speed" and "round_num" not in e for e in testing))

    def test_stop_during_a_speed_test_ends_within_3_seconds(self):
        self.http.set(rate_bps=200_000)
        cfg = self.config(speed=True)
        cfg["throughput"].update(max_download_bytes=50_000_000, test_seconds=60, max_seconds=60,
                                 calibration_bytes=0)
        run = self.run_tool(cfg)
        run.wait_for("status", 10)
        run.send("SPEEDTEST\n")
        self.assertTrue(run.wait_for(lambda e: e.get("event") == "throughput_status"
                                     and e.get("phase") == "testing", 10))
        time.sleep(0.5)
        t0 = time.monotonic()
        run.send("STOP\n")
        run.close_stdin()
        code = run.finish(10)
        self.assertLess(time.monotonic() - t0, patience(3.0))  # a 60 s download abandoned
        self.assertEqual(code, 0)
        self.assertEqual(run.events[-1][1]["event"], "complete")
        self.assertEqual(run.stderr, b"")
        with open(self.csv) as f:
            text = f.read()
        self.assertIn(",session_end,", text.splitlines()[-1])
        # The aborted download's row records what really moved, and the URL really fetched.
        row = [r for r in page_rows(text) if r["measurement_type"] == "throughput_down"][-1]
        self.assertIn("error=aborted", row["notes"])
        self.assertEqual(row["target"], self.http.base + "/__down?bytes=50000000")
        moved = int(row["bytes"])
        self.assertGreater(moved, 50_000)             # ~0.5 s at 200 kB/s
        self.assertIn("bytes=%d " % moved, row["notes"])
        self.assertGreater(int(row["notes"].split("duration_ms=")[1].split()[0]), 300)

    def test_end_of_input_counts_as_stop(self):
        run = self.run_tool(self.config())
        run.wait_for("info", 10)
        run.close_stdin()
        # With no duration the tool would run on: its exit is the stop.
        self.assertEqual(run.finish(10), 0)
        self.assertEqual(run.of("complete")[0]["stop_reason"], "stop")

    def test_timed_run_ends_itself(self):
        run = self.run_tool(self.config(), ["--duration", "3s"])
        self.assertEqual(run.finish(12), 0)
        self.assertEqual(run.stderr, b"")
        complete = run.of("complete")[0]
        self.assertEqual(complete["stop_reason"], "deadline")
        self.assertAlmostEqual(complete["duration_sec"], 3.0, delta=0.8)
        remaining = [e["remaining_sec"] for e in run.of("status")]
        self.assertEqual(remaining, sorted(remaining, reverse=True))
        self.assertLessEqual(remaining[0], 3)

    def test_control_lines(self):
        run = self.run_tool(self.config())
        run.wait_for("status", 10)
        run.send("AUTOUPLOAD ON\n")
        run.send("nonsense that is ignored\n")
        run.send("NOTE caf\xe9 \xf0\x9f\x9b\xab\n")
        run.proc.stdin.write(b"NOTE bad \xff byte\r\n")
        run.send("TESTYOUTUBE\n")   # no video endpoint configured: a warning, not a failure
        run.send("SPEEDTEST\n")     # no throughput endpoint configured either
        run.send('ENDMETA {"auto_upload":true,"gateway_reachable":true,"internet_reachable":false}\n')
        run.send("STOP\n")
        self.assertEqual(run.finish(10), 0)
        texts = [n["text"] for n in run.of("note")]
        self.assertEqual(texts[0], "caf\xe9 \xf0\x9f\x9b\xab")
        self.assertEqual(texts[1], "bad \ufffd byte")
        warnings = [e for e in run.of("error") if not e["fatal"]]
        self.assertEqual(len(warnings), 2, warnings)
        self.assertTrue(any("Video" in w["message"] for w in warnings))
        self.assertEqual(run.of("complete")[0]["stop_reason"], "stop")
        with open(self.csv) as f:
            last = f.read().splitlines()[-1]
        self.assertIn("auto_upload=on", last)
        self.assertIn("internet_reachable=false", last)
        with open(os.path.join(self.captures, "captures.json")) as f:
            entry = json.load(f)[0]
        self.assertTrue(entry["auto_upload"])
        self.assertEqual(entry["end_meta"]["gateway_reachable"], True)

    def test_video_test_downloads_segments(self):
        run = self.run_tool(self.config(video=True))
        run.wait_for("status", 10)
        run.send("TESTYOUTUBE\n")
        seg = run.wait_for("youtube_segment_result", 10)
        run.send("STOP\n")
        self.assertEqual(run.finish(10), 0)
        self.assertIsNotNone(seg)
        self.assertGreater(seg["throughput_mbps"], 1)
        self.assertIn(seg["recommended_quality"], ("hd2160", "hd1440", "hd1080", "hd720", "large"))
        phases = [(e["phase"], e["probe_type"]) for e in run.of("throughput_status")]
        self.assertEqual(phases, [("testing", "youtube_segment"), ("idle", "youtube_segment")])

    def test_profiles_and_metered_decide_automatic_tests(self):
        cadence = {"speed_first_s": 0.5, "speed_every_s": 30, "calibration_s": 0.2}
        cases = [
            ([], True),
            (["--metered", "yes"], False),
            (["--schedule", "intensive"], True),
        ]
        runs = []
        for args, _ in cases:
            runs.append(self.run_tool(self.config(speed=True, cadence=cadence), args,
                                      csv=os.path.join(self.captures, "wifi_capture_2024013%dT000000Z.csv"
                                                       % len(runs))))
        for run, (args, auto) in zip(runs, cases):
            with self.subTest(args=args):
                got = run.wait_for("round_summary", 6)
                run.send("STOP\n")
                self.assertEqual(run.finish(10), 0)
                self.assertEqual(got is not None, auto)
                if auto:
                    self.assertEqual(got["round_num"], 1)
                    self.assertIsNone(got["total_rounds"])
                    self.assertTrue(run.of("calibration_complete"))
                else:
                    self.assertFalse(run.of("throughput_status"))

    def test_passive_profile_is_reported(self):
        run = self.run_tool(self.config(), ["--profile", "passive", "--privacy", "omit",
                                            "--location", "Hotel Lobby", "--network", "LobbyNet"])
        info = run.wait_for("info", 10)
        run.send("STOP\n")
        self.assertEqual(run.finish(10), 0)
        self.assertEqual(info["profile"], "passive")
        with open(self.csv) as f:
            text = f.read()
        # privacy omit: the location and the network stay out of the capture file
        self.assertNotIn("Hotel", text)
        self.assertNotIn("LobbyNet", text)

    def test_a_reader_that_goes_away_ends_the_capture_cleanly(self):
        run = self.run_tool(self.config())
        run.wait_for("status", 10)
        run.proc.stdout.close()  # the host is gone: the next line hits a broken pipe
        self.assertEqual(run.proc.wait(10), 0)
        with open(self.csv) as f:
            self.assertIn(",session_end,", f.read().splitlines()[-1])

    def test_fatal_errors_exit_non_zero_with_one_stderr_line(self):
        blocker = os.path.join(self.tmp, "not-a-folder")
        with open(blocker, "w"):
            pass
        cases = [
            ("unwritable output", self.config(), os.path.join(blocker, "x.csv"), {}),
            ("missing targets file", self.config(), None,
             {"AIRGAUGE_TARGETS_FILE": os.path.join(self.tmp, "absent.json")}),
        ]
        for name, cfg, csv, env in cases:
            with self.subTest(name):
                run = self.run_tool(cfg, csv=csv, env=env)
                code = run.finish(10)
                self.assertEqual(code, 1)
                self.assertFalse(run.of("complete"))
                fatal = run.of("error")
                self.assertEqual(len(fatal), 1)
                self.assertTrue(fatal[0]["fatal"])
                self.assertEqual(len(run.stderr.decode().splitlines()), 1)


class NoInternetTest(ToolTestCase):
    def test_unreachable_targets_show_an_honest_outage(self):
        # Nothing answers: every transport probe fails, no number is made up.
        silent = self.server(DnsServer(drop=lambda n: True))
        cfg = loopback_config(icmp=(), link={"down_after_s": 1.5},
                              udp={"targets": [silent.addr], "query_name": "x.test", "timeout_s": 0.3})
        run = self.run_tool(cfg)
        down = run.wait_for(lambda e: e.get("event") == "status" and e.get("link_state") == "down", 10)
        run.send("STOP\n")
        self.assertEqual(run.finish(10), 0)
        self.assertIsNotNone(down)
        self.assertTrue(down["no_internet"])
        self.assertGreaterEqual(down["down_s"], 1.0)
        self.assertIsNone(down["last_reply_age_s"])
        self.assertEqual(down["headline_loss_pct"], 100.0)
        rows = run.probes("udp")
        self.assertTrue(rows)
        self.assertTrue(all(r["loss"] and r["rtt_ms"] is None for r in rows))


class SilentUdpTargetTest(ToolTestCase):
    def test_a_udp_target_that_never_answers_leaves_the_link_up(self):
        # A closed port answers with an ICMP port unreachable (the path is up); a dropped
        # one never answers and is a blocked target once another target answers.
        closed = "127.0.0.1:%d" % closed_port()
        dropped = self.server(DnsServer(drop=lambda n: True)).addr
        healthy = self.server(DnsServer()).addr
        cases = [("closed port alone", (closed,), (), False),
                 ("closed port beside a healthy resolver", (closed, healthy), (), False),
                 ("dropped port beside pings", (dropped,), ("127.0.0.1",), True),
                 ("dropped port beside a healthy resolver", (dropped, healthy), (), True)]
        runs = []
        for name, udp, icmp, blocked in cases:
            cfg = loopback_config(icmp=icmp, link={"window_s": 3},
                                  udp={"targets": list(udp), "query_name": "x.test", "timeout_s": 0.3})
            runs.append(self.run_tool(cfg, csv=os.path.join(self.captures, "%d.csv" % len(runs))))
        for run in runs:
            self.assertTrue(run.wait_count("status", 6, 30))
            run.send("STOP\n")
        for (name, udp, icmp, blocked), run in zip(cases, runs):
            with self.subTest(name):
                self.assertEqual(run.finish(10), 0)
                judged = [e for e in run.of("status") if e["link_state"] != "unknown"]
                self.assertGreaterEqual(len(judged), 5)
                self.assertEqual({e["link_state"] for e in judged}, {"up"}, judged)
                self.assertEqual({e["recent_loss_pct"] for e in judged} - {None}, {0.0}, judged)
                self.assertEqual({e["headline_loss_pct"] for e in judged}, {0.0}, judged)
                rows = [p for p in run.probes("udp") if p["target"] == udp[0]]
                self.assertTrue(rows)
                if blocked:
                    self.assertTrue(all(r["loss"] for r in rows))
                else:
                    self.assertTrue(all(r["refused"] and not r["loss"] and r["rtt_ms"] is not None
                                        for r in rows), rows)
