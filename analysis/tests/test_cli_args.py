import io
import json
import unittest

from airgauge import cli


class ParseArgsTest(unittest.TestCase):
    def test_flags_take_the_next_element_as_value(self):
        cases = [
            # argv tail, expected raw values (subset)
            (["--location", "-x"], {"location": "-x"}),
            (["--location", "--help"], {"location": "--help"}),
            (["--network", "-o"], {"network": "-o"}),
            (["--privacy", ""], {"privacy": ""}),
            (["--location", "A", "--location", "B"], {"location": "B"}),
            (["--client", "windows/1.0.21", "--auto-upload", "on", "--metered", "yes"],
             {"client": "windows/1.0.21", "auto_upload": "on", "metered": "yes"}),
            (["--json"], {"json": True}),
        ]
        for tail, want in cases:
            with self.subTest(tail=tail):
                values = cli.parse_args(["-o", "/tmp/x.csv"] + tail)
                self.assertEqual(values["output"], "/tmp/x.csv")
                for k, v in want.items():
                    self.assertEqual(values[k], v)

    def test_options_from_values(self):
        cases = [
            # values, (privacy_omit, profile, auto_upload, metered)
            ({}, (False, "normal", False, False)),
            ({"privacy": "omit"}, (True, "normal", False, False)),
            ({"privacy": "Include"}, (False, "normal", False, False)),
            ({"privacy": ""}, (False, "normal", False, False)),
            ({"privacy": "hash"}, (True, "normal", False, False)),
            ({"privacy": "something-new"}, (True, "normal", False, False)),
            ({"profile": "passive"}, (False, "passive", False, False)),
            ({"profile": "turbo"}, (False, "normal", False, False)),
            ({"profile": ""}, (False, "normal", False, False)),
            ({"schedule": "intensive"}, (False, "intensive", False, False)),
            ({"schedule": "weekly"}, (False, "normal", False, False)),
            ({"profile": "passive", "schedule": "intensive"}, (False, "passive", False, False)),
            ({"auto_upload": "on", "metered": "yes"}, (False, "normal", True, True)),
            ({"auto_upload": "off", "metered": "no"}, (False, "normal", False, False)),
        ]
        for values, (omit, profile, auto, metered) in cases:
            with self.subTest(values=values):
                o = cli.build_options(dict(values, output="x.csv"))
                self.assertEqual((o.privacy_omit, o.profile, o.auto_upload, o.metered),
                                 (omit, profile, auto, metered))

    def test_duration(self):
        cases = [("5m", 300), ("10m", 600), ("1h", 3600), ("3h", 10800), ("90s", 90), ("45", 45),
                 ("1.5h", 5400), ("5M", 300), (" 15m ", 900), ("0", None), ("", None), (None, None)]
        for text, secs in cases:
            with self.subTest(text=text):
                self.assertEqual(cli.parse_duration(text), secs)
        for bad in ("5x", "m5", "-5m", "five minutes", "5 m 3"):
            with self.subTest(bad=bad), self.assertRaises(cli.UsageError):
                cli.parse_duration(bad)


class UsageErrorTest(unittest.TestCase):
    def test_usage_errors_report_and_never_exit_2(self):
        cases = [
            ["--json"],                                  # no -o
            ["--json", "-o"],                            # flag without value
            ["-o", "x.csv", "--bogus", "1"],
            ["-o", "x.csv", "stray"],
            ["-o", "x.csv", "--duration", "soon"],
            ["-o", "x.csv", "--location=x"],
            ["--help"],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                out, err = io.BytesIO(), io.StringIO()
                code = cli.main(argv, stdin=io.BytesIO(), stdout=out, stderr=err, environ={})
                self.assertEqual(code, cli.EXIT_USAGE)
                self.assertNotEqual(code, 2)
                lines = out.getvalue().decode().splitlines()
                self.assertEqual(len(lines), 1)
                ev = json.loads(lines[0])
                self.assertEqual((ev["event"], ev["fatal"]), ("error", True))
                self.assertTrue(ev["message"])
                self.assertEqual(len(err.getvalue().splitlines()), 1)
