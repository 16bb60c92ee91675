"""A traveller's whole journey in the real window: first start, a capture with notes, a speed test and
a forced outage, the celebration and its rating, the upload, Local logs, a failing capture, a quit
during a slow upload, and a required update installed. The real program, page, capture tool and
management tool; every server is the test's own on loopback (see journey.py)."""
import datetime
import json
import os
import re
import signal
import time
import unittest

import harness
from harness import HostError, has_default_route
from journey import (HTTP_DELAY_S, NET_LABEL, OFFERED_VERSION, PACKAGE, PROGRAM_NAME, RATE_MBIT, RUNNING_VERSION,
                     Journey, click, shot, wait_for)

LOCATION = "Gate 12, Terminal 2"
OUTAGE_S = 20
CAPTURE_S = 60

DIAG_ROWS_JS = """
return ['diag-check-gateway', 'diag-check-gw-ping', 'diag-check-internet', 'diag-check-portal'].map((id) => {
  const row = document.getElementById(id);
  return row.hidden ? null : row.querySelector('.diag-dot').textContent + ' ' + row.querySelector('.diag-detail').textContent;
});"""

RESULTS_JS = """
return {subtitle: document.getElementById('results-subtitle').textContent,
        quality: document.getElementById('results-quality').textContent,
        tiles: Array.from(document.querySelectorAll('#results-stats .stat-card')).map(c =>
          [c.querySelector('.stat-label').textContent, c.querySelector('.stat-value').textContent]),
        latencyPoints: document.querySelectorAll('#results-latency .scatterlayer .point').length,
        percentiles: document.getElementById('results-percentiles').textContent}"""

START_JS = """
const i = document.getElementById('input-location'); i.value = %s;
i.dispatchEvent(new Event('input', {bubbles: true}));
document.querySelector('#duration-pills .pill[data-duration="5m"]').click();
document.getElementById('start-btn').click(); return true"""


def results(host):
    page = host.eval(RESULTS_JS)
    # The control socket's JSON sorts object keys: the tiles come as pairs to keep their order.
    page["order"] = [label for label, _ in page["tiles"]]
    page["tiles"] = dict(page["tiles"])
    return page


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def number(text):
    m = re.search(r"\d+(?:\.\d+)?", text)
    return float(m.group(0)) if m else None


@unittest.skipIf(has_default_route(), "needs a network namespace of its own (ctest gives it one)")

def is_python(pid):
    try:
        return "python" in os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return False

class JourneyTest(unittest.TestCase):
    def setUp(self):
        self.j = Journey()
        self.addCleanup(self.j.close)
        # A failed step must not leave loopback down for the tests after this one.
        self.addCleanup(self.j.outage, False)

    def start(self, host):
        host.eval(START_JS % json.dumps(LOCATION))

    def test_a_travellers_journey(self):
        j = self.j
        with j.host() as host:
            live = self.first_start(host)
            live.update(self.capture(host))
            live.update(self.stop_and_rate(host, live))
            self.upload_and_history(host, live)
            self.reopen_and_delete(host, live)
            self.failing_capture(host)
            self.quit_during_slow_upload(host)
        self.assertEqual(self.j.describe(self.j.processes()), [], "nothing of the program outlives it")
        self.required_update(live)

    # 1 -------------------------------------------------------------------------------------------
    def first_start(self, host):
        host.wait_until("return currentScreen === 'setup'", timeout=60)
        # The page ran the runtime check on its way here; asked again, it passes again.
        self.assertIn("ok", host.invoke("run_bootstrap", timeout=60))
        host.wait_until("return document.getElementById('setup-net-label').textContent === %s"
                        " && !document.getElementById('setup-net-label').hidden" % json.dumps(NET_LABEL), timeout=30)
        self.assertEqual(host.eval("return document.getElementById('app-version').textContent"), "v" + RUNNING_VERSION)
        # The upload question, answered in the settings.
        click(host, "#settings-btn")
        host.wait_until("return !document.getElementById('settings-modal').hidden")
        click(host, '.upload-pref[data-upload-pref="on"]')
        host.wait_until("return document.querySelector('.upload-pref.active').dataset.uploadPref === 'on'")
        self.assertEqual(host.invoke("upload_consent_state")["ok"]["auto_upload"], True)
        shot(host, "journey-1-first-start.png")
        click(host, "#settings-close")
        host.wait_until("return document.getElementById('settings-modal').hidden")
        host.eval("window.__j = {events: [], ended: [], close: [], celeb: []};"
                  " await window.__AIRGAUGE__.listen('capture-event', e => window.__j.events.push(e.payload));"
                  " await window.__AIRGAUGE__.listen('upload-event', e => window.__j.events.push(e.payload));"
                  " await window.__AIRGAUGE__.listen('capture-ended', e => window.__j.ended.push(e.payload));"
                  " await window.__AIRGAUGE__.listen('close-requested', e => window.__j.close.push(e.payload));"
                  " return true")
        return {}

    # 2 -------------------------------------------------------------------------------------------
    def capture(self, host):
        started = time.monotonic()
        self.start(host)
        host.wait_until("return currentScreen === 'running'", timeout=20)
        host.wait_until("return document.getElementById('stat-latency').textContent.trim() !== '---'", timeout=40)
        # The chart moves: its points grow while the capture runs.
        count = "return Object.values(capture.probeData).reduce((n, s) => n + (s.rtts || []).length, 0)"
        first = host.eval(count)
        host.wait_until(count + " > %d" % (first + 3), timeout=20)
        self.assertTrue(host.eval("return !!document.querySelector('#chart svg, #chart canvas')"))

        # Two notes and a venue, echoed by the tool.
        host.eval("const chips = [...document.querySelectorAll('#note-chips-buttons .note-chip')];"
                  " chips.find(b => b.textContent === 'Slow').click();"
                  " chips.find(b => b.textContent === 'Broken').click(); return true")
        host.eval("[...document.querySelectorAll('#note-chips-venue .note-chip')]"
                  ".find(b => b.textContent === 'Airport').click(); return true")
        host.wait_until("return document.querySelectorAll('#note-chips-log > *').length === 2", timeout=20)
        host.wait_until("return capture.declaredVenue === 'airport'", timeout=20)
        notes = host.eval("return [...document.querySelectorAll('#note-chips-log > *')].map(e => e.textContent)")
        self.assertTrue(any("Feels slow" in n for n in notes) and any("Feels broken" in n for n in notes), notes)

        # A speed test asked for; both results reach the tiles, near the rate lo is held to.
        click(host, "#speedtest-btn")
        host.wait_until("return document.getElementById('stat-dl').textContent.includes('Mbps')"
                        " && document.getElementById('stat-ul').textContent.includes('Mbps')", timeout=40)
        dl = number(host.eval("return document.getElementById('stat-dl').textContent"))
        ul = number(host.eval("return document.getElementById('stat-ul').textContent"))
        for mbps in (dl, ul):
            self.assertGreater(mbps, RATE_MBIT * 0.3, (dl, ul))
            self.assertLess(mbps, RATE_MBIT * 1.3, (dl, ul))
        http = host.eval("return capture.probeData.http ? capture.probeData.http.rtts : []")
        self.assertTrue(http and min(http) >= HTTP_DELAY_S * 1000, http)
        shot(host, "journey-2-running.png")

        # A forced outage: lo goes away for 20 s.
        self.j.outage(True)
        went_down = time.monotonic()
        try:
            host.wait_until("return !document.getElementById('link-state').hidden && document"
                            ".getElementById('link-state-headline').textContent.startsWith('No internet')",
                            timeout=OUTAGE_S + 10)
            shot(host, "journey-2-outage.png")
            time.sleep(max(0.0, OUTAGE_S - (time.monotonic() - went_down)))
        finally:
            self.j.outage(False)
        host.wait_until("return document.getElementById('link-state').hidden"
                        " || !document.getElementById('link-state-headline').textContent.startsWith('No internet')",
                        timeout=30)
        # A minute of capture in all.
        host.wait_until("return (capture.lastStatus && capture.lastStatus.elapsed_sec || 0) >= %d" % CAPTURE_S,
                        timeout=CAPTURE_S + 30 - (time.monotonic() - started))
        return {"speed": (dl, ul)}

    # 3 -------------------------------------------------------------------------------------------
    def stop_and_rate(self, host, live):
        # The count-ups are watched from the first frame of the celebration.
        host.eval("const seen = window.__j.celeb; new MutationObserver(() => {"
                  " for (const el of document.querySelectorAll('#celeb-stats .celeb-stat-value'))"
                  "   seen.push([el.dataset.final, el.textContent]); })"
                  ".observe(document.getElementById('celeb-stats'), {subtree: true, childList: true, characterData: true});"
                  " return true")
        click(host, "#stop-btn")
        host.wait_until("return currentScreen === 'celebration'", timeout=60)
        capture_id = host.eval("return capture.captureInfo && capture.captureInfo.capture_id")
        self.assertRegex(capture_id or "", r"^ag-[a-z0-9]+$")
        host.wait_until("return !document.getElementById('celeb-rating').hidden"
                        " && document.getElementById('celeb-rating').style.opacity === '1'", timeout=20)
        seen = host.eval("return window.__j.celeb")
        finals = {}
        for final, text in seen:
            if final not in ("", None):
                finals.setdefault(final, []).append(text)
        self.assertTrue(finals, seen)
        counted = [texts for final, texts in finals.items() if float(final) > 0 and len(set(texts)) > 2]
        self.assertTrue(counted, "no figure counted up: %s" % finals)
        shot(host, "journey-3-celebration.png")

        rated_from = time.time()
        host.eval("document.querySelector('.celeb-rating-face[data-rating=\"3\"]').click(); return true")
        host.wait_until("return !document.getElementById('celeb-rating-card2').hidden", timeout=10)
        shot(host, "journey-3-acceptable.png")
        click(host, "#celeb-rating-yes")
        rating_path = "/upload/c/%s/rating.json" % capture_id
        rating = wait_for(lambda: [r for r in self.j.upload.records() if r["method"] == "PUT" and r["path"] == rating_path],
                          timeout=60, what="the rating at the upload server")
        body = json.loads(rating[-1]["body"])
        self.assertEqual((body["capture_id"], body["mos_acr"], body["acceptable"]), (capture_id, 3, True), body)
        # The moment of the first tap, as the page stamped it and the rating child was told.
        rated_at = datetime.datetime.fromisoformat(body["rated_at"].replace("Z", "+00:00")).timestamp()
        self.assertTrue(rated_from - 5 <= rated_at <= time.time() + 5, body)

        host.wait_until("return currentScreen === 'results'", timeout=30)
        host.wait_until("return !!document.querySelector('#results-latency .main-svg')", timeout=30)
        page = results(host)
        self.assertEqual(page["subtitle"], LOCATION)
        self.assertEqual(page["order"][:4], ["Download", "Upload", "RTT (P50)", "Packet Loss"])
        self.assertGreater(page["latencyPoints"], 0)
        self.assertRegex(page["percentiles"], r"^P50: \d+ms \| P95: \d+ms \| P99: \d+ms$")
        # A third of the minute was an outage: the loss says so and the verdict is not a good one.
        loss = number(page["tiles"]["Packet Loss"])
        self.assertGreaterEqual(loss, 15, page)
        self.assertNotRegex(page["quality"], r"Excellent|Good", page)
        shot(host, "journey-3-results.png")
        return {"capture_id": capture_id, "results": page}

    # 4 -------------------------------------------------------------------------------------------
    def upload_and_history(self, host, live):
        capture_id = live["capture_id"]
        names = sorted(n for n in os.listdir(self.j.captures) if n.endswith(".csv"))
        self.assertEqual(len(names), 2, names)
        companion, main = names if "_throughput_raw" in names[0] else names[::-1]
        live["file"] = main
        wanted = {"/upload/c/%s/%s.gz" % (capture_id, n) for n in (main, companion)}
        wait_for(lambda: wanted <= {r["path"] for r in self.j.upload.records() if r["method"] == "PUT"},
                 timeout=90, what="the capture and its companion at the upload server")
        host.wait_until("return !document.getElementById('share-btn').disabled", timeout=30)

        click(host, "#results-history-btn")
        host.wait_until("return currentScreen === 'history' && document.querySelectorAll('#history-tbody tr').length === 1",
                        timeout=30)
        row = host.eval("return [...document.querySelectorAll('#history-tbody tr td')].map(td => td.textContent)")
        self.assertEqual(row[2], LOCATION)
        self.assertRegex(row[1], r"^\d+m$")
        self.assertRegex(row[4], r"^\d+ms$")
        self.assertRegex(row[5], r"^\d+\.\d%$")
        self.assertRegex(row[6], r"^\d+$")
        self.assertRegex(row[7], r"^\d+$")
        listed = host.invoke("list_captures")["ok"]
        self.assertEqual([(r["file"], r["upload_state"]) for r in listed], [(main, "uploaded")])
        shot(host, "journey-4-local-logs.png")

    # 5 -------------------------------------------------------------------------------------------
    def reopen_and_delete(self, host, live):
        click(host, "#history-tbody tr")
        click(host, "#history-load-btn")
        host.wait_until("return currentScreen === 'results'"
                        " && !!document.querySelector('#results-latency .main-svg')", timeout=60)
        page = results(host)
        for label in ("Download", "Upload", "RTT (P50)", "Packet Loss"):
            self.assertEqual(page["tiles"][label], live["results"]["tiles"][label], (page, live["results"]))
        self.assertEqual(page["quality"], live["results"]["quality"])
        self.assertEqual(page["subtitle"], LOCATION)
        shot(host, "journey-5-reopened.png")

        click(host, "#results-history-btn")
        host.wait_until("return document.querySelectorAll('#history-tbody tr').length === 1", timeout=30)
        host.eval("document.querySelector('#history-tbody tr').dispatchEvent("
                  "new MouseEvent('contextmenu', {bubbles: true, cancelable: true})); return true")
        host.wait_until("return !document.getElementById('delete-modal').hidden")
        click(host, "#delete-modal-confirm")
        host.wait_until("return document.querySelectorAll('#history-tbody tr').length === 0"
                        " && !document.getElementById('history-empty').hidden", timeout=30)
        self.assertEqual([n for n in os.listdir(self.j.captures) if n.endswith(".csv")], [])
        with open(os.path.join(self.j.captures, "captures.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), [])
        shot(host, "journey-5-deleted.png")
        click(host, "#history-close-btn")
        host.wait_until("return currentScreen === 'setup'", timeout=20)

    # 6 -------------------------------------------------------------------------------------------
    def failing_capture(self, host):
        # The capture tool crashes once it is under way: a report on its standard error, no end event.
        # With nothing to probe it has no samples yet, however long the crash takes to come.
        self.j.probe_nothing(True)
        self.addCleanup(self.j.probe_nothing, False)
        for attempt in range(2):
            host.eval("window.__j.events = []; return true")
            self.start(host)
            host.wait_until("return currentScreen === 'running'"
                            " && window.__j.events.some(e => e && e.event === 'info')", timeout=30)
            # The interpreter itself, not the job's guardian, whose command line names the tool too.
            tools = wait_for(lambda: [p for p in self.j.processes("airgauge.cli") if is_python(p)],
                             timeout=20, what="the capture tool")
            for pid in tools:
                os.kill(pid, signal.SIGSEGV)
            try:
                host.wait_until("return currentScreen === 'diagnostics'"
                                " && !document.getElementById('diag-result').hidden", timeout=60)
            except HostError:
                self.fail("no diagnostics: %s" % host.eval("return {screen: currentScreen, samples: probeSampleCount(),"
                                                            " ended: window.__j.ended.slice(-1)}"))
            # Loopback only: no gateway, no internet.
            self.assertEqual(host.eval(DIAG_ROWS_JS), ["❌ not found", "❌ no", "❌ no", None])
            self.assertEqual(host.eval("return document.getElementById('diag-result-title').textContent"),
                             "No network connection detected")
            if attempt == 0:
                shot(host, "journey-6-diagnostics.png")
            host.eval("[...document.querySelectorAll('#diag-result-actions button')]"
                      ".find(b => b.textContent === 'Try Again').click(); return true")
            host.wait_until("return currentScreen === 'setup'", timeout=20)
            # Back on setup the rows are cleared, so the next failure shows a fresh check.
            self.assertEqual(host.eval(DIAG_ROWS_JS), ["○ ", "○ ", "○ ", None])
        self.j.probe_nothing(False)
        self.assertEqual(host.errors(), [])

    # 7 -------------------------------------------------------------------------------------------
    def quit_during_slow_upload(self, host):
        self.j.slow_uploads(5)
        ended = host.eval("return window.__j.ended.length")
        self.start(host)
        host.wait_until("return currentScreen === 'running' && !!(capture.captureInfo && capture.captureInfo.capture_id)"
                        " && document.getElementById('stat-latency').textContent.trim() !== '---'", timeout=40)
        capture_id = host.eval("return capture.captureInfo.capture_id")
        seen = host.eval("return window.__j.events.length")
        click(host, "#stop-btn")
        host.wait_until("return window.__j.ended.length === %d" % (ended + 1), timeout=60)
        # A sweep is under way, held by the server: the one the capture's end asks for, or, when that
        # request met a sweep still running, one asked for as the results screen's retry does.
        started = "return window.__j.events.slice(%d).some(e => e && e.event === 'upload_start' && e.total >= 1)" % seen
        deadline = time.monotonic() + harness.patience(90)
        while True:
            try:
                host.wait_until(started, timeout=5)
                break
            except HostError:
                if time.monotonic() > deadline:
                    raise
                host.invoke("retry_upload")
        host.close()
        host.wait_until("return window.__j.close.length > 0", timeout=20)
        self.assertTrue(host.eval("return window.__j.close[0]")["upload_running"])
        self.assertEqual(host.eval("return document.getElementById('quit-modal-message').textContent"),
                         "May we have a moment to complete uploading results?")
        shot(host, "journey-7-drain.png")
        self.assertEqual(host.wait(60), 0)
        self.assertIn("INFO  [App] Clean shutdown", self.j.log())
        # The drain let the slow upload finish.
        with open(os.path.join(self.j.home, ".airgauge", "uploaded.json")) as f:
            record = json.load(f)
        main = [n for n in os.listdir(self.j.captures) if n.endswith(".csv") and "_throughput_raw" not in n
                and capture_id.split("-")[-1] in read(os.path.join(self.j.captures, n))]
        self.assertEqual(len(main), 1, os.listdir(self.j.captures))
        self.assertIn("uploaded_at", record[main[0]])
        self.assertIn("/upload/c/%s/%s.gz" % (capture_id, main[0]), [r["path"] for r in self.j.upload.records()])
        try:
            wait_for(lambda: not self.j.processes(), timeout=30)
        except AssertionError:
            self.fail("left behind: %s" % self.j.describe(self.j.processes()))

    # 8 -------------------------------------------------------------------------------------------
    def required_update(self, live):
        j = self.j
        j.cache_minimum(OFFERED_VERSION)
        j.publish_update()
        before = len(j.log())
        with j.host() as host:
            host.wait_until("return pendingUpdate !== null && !document.getElementById('update-required').hidden"
                            " && !document.getElementById('update-required-install-btn').hidden", timeout=90)
            self.assertEqual(host.eval("return document.getElementById('update-required-current').textContent"),
                             RUNNING_VERSION)
            shot(host, "journey-8-gate.png")
            since = j.log()[before:]
            self.assertNotIn("exited abnormally", since)
            click(host, "#update-required-install-btn")
            try:
                self.assertEqual(host.wait(120), 0)
            except Exception:
                self.fail("the program did not end: log:\n%s\nstderr:\n%s" % (j.log()[before:], host.stderr_text()))
        wait_for(lambda: os.path.exists(j.standin_marker), timeout=60, what="the new version to start")
        with open(j.standin_marker) as f:
            self.assertEqual(f.read(), "started %s\n" % os.path.join(j.root, "versions", OFFERED_VERSION, "lib",
                                                                    "airgauge", PROGRAM_NAME))
        self.assertEqual(os.readlink(os.path.join(j.root, "current")), "versions/" + OFFERED_VERSION)
        self.assertIn("/download/" + PACKAGE, [r["path"] for r in j.updates.requests()])


if __name__ == "__main__":
    unittest.main()
