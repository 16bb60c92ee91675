"""Video playback in headless Chromium, driven through its DevTools protocol.

The browser is started with --remote-debugging-pipe: the protocol runs over two pipes on the
browser's descriptors 3 (its input) and 4 (its output), messages separated by NUL bytes, so no
port is opened and the browser ends when the pipes close. A video is played in a plain HTML5
player on about:blank; startup, resolution, stalls and buffer come from the player's own events
and getVideoPlaybackQuality, the bytes from the browser's network events.
"""

import fcntl
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ENV_CHROMIUM = "AIRGAUGE_CHROMIUM"
SYSTEM_CANDIDATES = ("/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser")
LAUNCH_TIMEOUT_S = 15.0
SAMPLE_EVERY_S = 0.25
TREND_SLOPE = 0.1          # seconds of buffer gained or lost per second of playing that counts as a trend


class VideoUnavailable(Exception):
    """No browser, or it could not be started."""


class DevToolsError(Exception):
    pass


def find_chromium(environ=None):
    """The browser's executable: the one AIRGAUGE_CHROMIUM names (and no other when it is set), else the
    one the helper fetched, else the system's."""
    environ = os.environ if environ is None else environ
    named = environ.get(ENV_CHROMIUM)
    if named:
        return named if os.path.isfile(named) and os.access(named, os.X_OK) else None
    try:
        from .. import browser_helper
        fetched = browser_helper.fetched_executable(environ)
    except Exception:
        fetched = None
    if fetched:
        return fetched
    for path in SYSTEM_CANDIDATES:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def chromium_flags(user_data_dir):
    """Headless, and nothing that reaches out on its own (updates, sync, metrics, safe browsing)."""
    flags = [
        "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--user-data-dir=" + user_data_dir,
        "--remote-debugging-pipe", "--no-default-browser-check", "--disable-default-apps",
        "--disable-extensions", "--disable-domain-reliability", "--disable-client-side-phishing-detection",
        "--disable-breakpad", "--disable-crash-reporter", "--no-pings", "--metrics-recording-only", "--safebrowsing-disable-auto-update",
        "--disable-features=MediaRouter,OptimizationHints,Translate,InterestFeedContentSuggestions",
        "--autoplay-policy=no-user-gesture-required", "--mute-audio", "--disable-dev-shm-usage",
    ]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")   # the sandbox refuses to run as root
    return flags + ["about:blank"]


_PLACE_PIPES = ("import os, sys; a, b = int(sys.argv[1]), int(sys.argv[2]); os.dup2(a, 3); os.dup2(b, 4); "
                "os.close(a); os.close(b); os.execv(sys.argv[3], sys.argv[3:])")


def _above(fd, low):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, low)
    os.close(fd)
    return moved


# How long a closed browser's killed helpers may take to be gone before its folders are removed anyway.
CLOSE_WAIT_S = 5.0


class Browser:
    """One headless Chromium and its protocol pipe."""

    def __init__(self, executable=None, timeout=LAUNCH_TIMEOUT_S):
        self.executable = executable or find_chromium()
        if not self.executable:
            raise VideoUnavailable("no test browser is installed")
        self.user_data_dir = tempfile.mkdtemp(prefix="airgauge-chromium-")
        self._next_id = 0
        self._lock = threading.Lock()
        self._replies = {}
        self._waiting = {}
        self._events = []
        self._closed = threading.Event()
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # Above 3 and 4 so that placing one end cannot overwrite the other.
        to_browser_r, from_browser_w = (_above(fd, 10) for fd in (to_browser_r, from_browser_w))
        # The browser wants the pipes on descriptors 3 and 4. A small interpreter puts them there and
        # becomes the browser, so no code runs between fork and exec in this (threaded) process.
        try:
            self.proc = subprocess.Popen(
                [sys.executable, "-I", "-c", _PLACE_PIPES, str(to_browser_r), str(from_browser_w), self.executable]
                + chromium_flags(self.user_data_dir),
                pass_fds=(to_browser_r, from_browser_w), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError as e:
            for fd in (to_browser_r, from_browser_w, self._to_browser, self._from_browser):
                os.close(fd)
            shutil.rmtree(self.user_data_dir, ignore_errors=True)
            raise VideoUnavailable("the test browser could not be started: %s" % (e.strerror or e))
        os.close(to_browser_r)
        os.close(from_browser_w)
        threading.Thread(target=self._read, name="devtools", daemon=True).start()
        try:
            self.version = self.call("Browser.getVersion", timeout=timeout)
        except DevToolsError as e:
            self.close()
            raise VideoUnavailable("the test browser did not start: %s" % e)

    def _read(self):
        buf = b""
        try:
            while True:
                chunk = os.read(self._from_browser, 65536)
                if not chunk:
                    break
                buf += chunk
                while b"\0" in buf:
                    raw, _, buf = buf.partition(b"\0")
                    try:
                        msg = json.loads(raw)
                    except ValueError:
                        continue
                    self._dispatch(msg)
        except OSError:
            pass
        finally:
            self._closed.set()
            with self._lock:
                for ev in self._waiting.values():
                    ev.set()

    def _dispatch(self, msg):
        with self._lock:
            if "id" in msg:
                self._replies[msg["id"]] = msg
                ev = self._waiting.pop(msg["id"], None)
                if ev:
                    ev.set()
            else:
                self._events.append((time.monotonic(), msg))

    def call(self, method, params=None, session=None, timeout=10.0):
        with self._lock:
            self._next_id += 1
            mid = self._next_id
            done = threading.Event()
            self._waiting[mid] = done
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        try:
            os.write(self._to_browser, json.dumps(msg).encode() + b"\0")
        except OSError as e:
            raise DevToolsError("pipe closed: %s" % (e.strerror or e))
        if not done.wait(timeout) or self._closed.is_set() and mid not in self._replies:
            with self._lock:
                self._waiting.pop(mid, None)
            raise DevToolsError("no answer to %s" % method)
        with self._lock:
            reply = self._replies.pop(mid)
        if "error" in reply:
            raise DevToolsError("%s: %s" % (method, reply["error"].get("message", reply["error"])))
        return reply.get("result", {})

    def take_events(self):
        with self._lock:
            out, self._events = self._events, []
        return out

    def close(self, grace=0.5):
        """Ends the browser and every process it started; the profile folder goes with it.

        A browser asked to close takes seconds to tidy up a profile that is thrown away anyway, so it
        gets a moment and is then killed, with its helpers (held by pidfd, so a reused pid is never hit).
        """
        # The browser keeps its singleton socket in a folder of its own in the temporary folder, linked
        # from the profile, and leaves it there when it is killed, as a launch check's browser is when it
        # takes more than a moment to end. Read before the close: ending, it drops the link first.
        try:
            socket_folder = os.path.dirname(os.readlink(os.path.join(self.user_data_dir, "SingletonSocket")))
        except OSError:
            socket_folder = None
        if self.proc.poll() is None and not self._closed.is_set():
            try:
                self.call("Browser.close", timeout=grace)
            except DevToolsError:
                pass
        # Taken once the browser has stopped starting helpers, and before it is killed: a helper whose
        # browser has gone is no longer its descendant.
        helpers = []
        for pid in _descendants(self.proc.pid):
            try:
                helpers.append(os.pidfd_open(pid))
            except OSError:
                pass
        try:
            self.proc.wait(grace)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in helpers:
            try:
                signal.pidfd_send_signal(fd, signal.SIGKILL)
            except OSError:
                pass
        # A killed helper may still be finishing a write into the profile: the folders go once every
        # helper has gone (a pidfd reads ready then), or after a bound.
        deadline = time.monotonic() + CLOSE_WAIT_S
        for fd in helpers:
            try:
                select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            except OSError:
                pass
            os.close(fd)
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        if socket_folder and os.path.basename(socket_folder).lstrip(".").startswith("org.chromium.Chromium."):
            shutil.rmtree(socket_folder, ignore_errors=True)
        shutil.rmtree(self.user_data_dir, ignore_errors=True)


def _descendants(pid):
    """The living descendants of a process, read from /proc."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (p, tid)) as f:
                    kids = [int(k) for k in f.read().split()]
            except (OSError, ValueError):
                continue
            out.extend(kids)
            todo.extend(kids)
    return out


def verify_chromium_launch(executable=None, timeout=LAUNCH_TIMEOUT_S):
    """True only when a headless browser really starts and answers over its protocol."""
    try:
        browser = Browser(executable, timeout=timeout)
    except VideoUnavailable:
        return False
    try:
        return bool(browser.version.get("product"))
    finally:
        browser.close()


# The player: one muted <video> on about:blank; its events are counted in the page.
_PLAYER_JS = r"""
(() => {
  const url = %s;
  const s = {t0: performance.now(), firstPlaying: null, firstRes: null, stalls: 0, stallStart: null,
             stallMs: 0, ended: false, error: null};
  const v = document.createElement('video');
  v.muted = true; v.autoplay = true; v.preload = 'auto'; v.playsInline = true;
  const res = () => (v.videoWidth && v.videoHeight) ? v.videoWidth + 'x' + v.videoHeight : null;
  v.addEventListener('playing', () => {
    const now = performance.now();
    if (s.firstPlaying === null) { s.firstPlaying = now; s.firstRes = res(); }
    if (s.stallStart !== null) { s.stallMs += now - s.stallStart; s.stallStart = null; }
  });
  v.addEventListener('waiting', () => {
    if (s.firstPlaying !== null && s.stallStart === null && !v.ended) { s.stalls += 1; s.stallStart = performance.now(); }
  });
  v.addEventListener('ended', () => { s.ended = true; });
  v.addEventListener('error', () => {
    s.error = v.error ? (v.error.message || ('media error ' + v.error.code)) : 'media error';
  });
  window.__agSample = () => {
    let ahead = 0;
    for (let i = 0; i < v.buffered.length; i++) {
      if (v.buffered.start(i) <= v.currentTime + 0.05 && v.buffered.end(i) >= v.currentTime) {
        ahead = v.buffered.end(i) - v.currentTime;
      }
    }
    const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
    return {t: (performance.now() - s.t0) / 1000, time: v.currentTime, ahead, res: res(), height: v.videoHeight,
            playing: s.firstPlaying !== null && s.stallStart === null && !v.paused && !v.ended,
            startupMs: s.firstPlaying === null ? null : s.firstPlaying - s.t0, firstRes: s.firstRes,
            stalls: s.stalls, stallMs: s.stallMs + (s.stallStart === null ? 0 : performance.now() - s.stallStart),
            ended: s.ended, error: s.error,
            dropped: q ? q.droppedVideoFrames : null, frames: q ? q.totalVideoFrames : null};
  };
  document.body.appendChild(v);
  v.src = url;
  const p = v.play();
  if (p && p.catch) p.catch((e) => { if (!s.error) s.error = String(e && e.message || e); });
  return true;
})()
"""


def buffer_trend(points):
    """'growing', 'stable' or 'draining' from (seconds, buffer ahead) while playing; None with too few."""
    if len(points) < 3:
        return None
    ts = [p[0] for p in points]
    bs = [p[1] for p in points]
    mt, mb = sum(ts) / len(ts), sum(bs) / len(bs)
    den = sum((t - mt) ** 2 for t in ts)
    if den <= 0:
        return None
    slope = sum((t - mt) * (b - mb) for t, b in zip(ts, bs)) / den
    if slope > TREND_SLOPE:
        return "growing"
    if slope < -TREND_SLOPE:
        return "draining"
    return "stable"


def received_point(at, ev):
    """(time, bytes) of a response's start (0 bytes) or of its data, None for other events. The time is
    the browser's own: the events are read in bursts on a busy machine, so `at`, when they were read,
    stands in only where the browser gives none."""
    params = ev.get("params") or {}
    when = params.get("timestamp")
    when = when if isinstance(when, (int, float)) and not isinstance(when, bool) else at
    if ev.get("method") == "Network.responseReceived":
        return (when, 0)
    if ev.get("method") == "Network.dataReceived":
        return (when, int(params.get("dataLength") or 0))
    return None


def summarize(samples, received):
    """The result fields from the player's samples and the (monotonic time, bytes) of each response's
    start (0 bytes) and of its data as it arrived."""
    last = samples[-1] if samples else {}
    playing = [s for s in samples if s.get("playing")]
    best = max((s for s in samples if s.get("res")), key=lambda s: s.get("height") or 0, default=None)
    kbps = None
    if len(received) >= 2:
        span = max(t for t, _ in received) - min(t for t, _ in received)
        total = sum(n for _, n in received)
        if span > 0:
            kbps = round(total * 8 / span / 1000)
    startup = last.get("startupMs")
    return {
        "startup_time_ms": int(round(startup)) if isinstance(startup, (int, float)) else None,
        "auto_resolution": best["res"] if best else None,
        "cold_first_frame_resolution": last.get("firstRes"),
        "auto_stall_count": last.get("stalls", 0) if startup is not None else None,
        "auto_stall_ms": int(round(last.get("stallMs") or 0)) if startup is not None else None,
        "auto_buffer_health_s": round(statistics.median(s["ahead"] for s in playing), 1) if playing else None,
        "auto_buffer_trend": buffer_trend([(s["t"], s["ahead"]) for s in playing]),
        "auto_bandwidth_kbps": kbps,
        "auto_dropped_frames": last.get("dropped"),
        "auto_total_frames": last.get("frames"),
        "played_s": round(last.get("time") or 0.0, 1),
        "forced_resolution": None, "forced_buffer_trend": None, "forced_stall_count": None,
        "forced_buffer_health_s": None, "forced_dropped_frames": None, "ad_seen": False,
    }


def play_video(url, max_seconds=20.0, stop_event=None, executable=None):
    """Plays the video for at most max_seconds (less when it ends); the result fields, with `error`
    set when it never played. Raises VideoUnavailable when no browser can be started."""
    browser = Browser(executable)
    samples, received = [], []
    error = None
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Network.enable", session=session)
        browser.call("Runtime.evaluate", {"expression": _PLAYER_JS % json.dumps(url), "returnByValue": True},
                     session=session)
        deadline = time.monotonic() + max_seconds
        while time.monotonic() < deadline and not (stop_event is not None and stop_event.is_set()):
            if stop_event is not None:
                stop_event.wait(SAMPLE_EVERY_S)
            else:
                time.sleep(SAMPLE_EVERY_S)
            got = browser.call("Runtime.evaluate", {"expression": "window.__agSample()", "returnByValue": True},
                               session=session)
            sample = got.get("result", {}).get("value")
            for at, ev in browser.take_events():
                point = received_point(at, ev)
                if point is not None:
                    received.append(point)
            if not isinstance(sample, dict):
                continue
            samples.append(sample)
            if sample.get("ended"):
                break
            if sample.get("error") and sample.get("startupMs") is None:
                error = sample["error"]
                break
    except DevToolsError as e:
        error = str(e)
    finally:
        browser.close()
    result = summarize(samples, received)
    if result["startup_time_ms"] is None and not error:
        error = "the video did not start within %gs" % max_seconds
    result["error"] = error
    return result


# -- the capture tool's video test ---------------------------------------------------------------

def player_url(cfg):
    url = cfg.section("video").get("player_url")
    return url if isinstance(url, str) and url.strip() else None


def unavailable_reason(cfg, environ=None):
    """Why the video test cannot run, in words for the user, or None when it can: a video to play is
    configured and a browser is there to play it."""
    if not player_url(cfg):
        return "the targets file names no video player page"
    if find_chromium(environ) is None:
        return "no test browser is installed"
    return None


def available(cfg):
    """A video to play is configured and a browser is there to play it."""
    return unavailable_reason(cfg) is None


def unavailable_text(cfg):
    if player_url(cfg):
        return "Video test unavailable: no test browser is installed."
    return "Video test unavailable: no video segment endpoint is configured."


def run_capture_test(capture):
    """TESTYOUTUBE with a configured player URL: one played video, reported as youtube_abr_result."""
    from ..output import iso, token
    v = capture.cfg.section("video")
    url = player_url(capture.cfg)
    capture.test_num += 1
    n = capture.test_num
    status = {"event": "throughput_status", "direction": "download", "probe_type": "youtube_abr",
              "test_num": n, "source": "manual"}
    capture.emit(dict(status, phase="testing", ts=iso()))
    try:
        result = play_video(url, float(v.get("max_seconds", 20)), capture.stop_event)
    except VideoUnavailable as e:
        result = {"error": str(e)}
    if capture.stop_event.is_set():
        return
    ts = iso()
    if result.get("error") and result.get("startup_time_ms") is None:
        capture.warn("Video test failed: %s" % result["error"])
        capture.row("youtube_abr", ts=ts, notes="error=%s test_num=%d" % (token(result["error"]), n))
    else:
        capture.emit(dict(result, event="youtube_abr_result", ts=ts, test_num=n))
        capture.row("youtube_abr", ts=ts, notes="test_num=%d resolution=%s startup_ms=%s stalls=%s buffer_s=%s trend=%s"
                    % (n, result["auto_resolution"], result["startup_time_ms"], result["auto_stall_count"],
                       result["auto_buffer_health_s"], result["auto_buffer_trend"]))
    capture.emit(dict(status, phase="idle", ts=ts))
