"""A short test video made with ffmpeg, and a loopback server that can throttle it.

The server sends the first `burst` bytes at full speed and the rest at `rate` bytes per second,
so a player that starts on the burst runs out of buffer and really stalls. Range requests are
answered, since media players make them.
"""
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

_RANGE = re.compile(r"bytes=(\d*)-(\d*)$")
CLIP_SIZE = (640, 360)


def ffmpeg_available():
    return shutil.which("ffmpeg") is not None


def make_clip(folder, seconds=8, size=CLIP_SIZE, kbps=400):
    """A VP8 WebM test pattern without sound; its path."""
    path = os.path.join(folder, "clip.webm")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=%dx%d:rate=25:duration=%d" % (size[0], size[1], seconds),
                    "-c:v", "libvpx", "-b:v", "%dk" % kbps, "-quality", "realtime", "-cpu-used", "16",
                    "-threads", "2", "-g", "25", "-an", path], check=True, timeout=120)
    return path


class VideoServer:
    """Serves one file as /clip.webm on 127.0.0.1; `rate` None means unthrottled."""

    def __init__(self, path, burst=None, rate=None):
        with open(path, "rb") as f:
            self.data = f.read()
        self.burst = len(self.data) if burst is None else burst
        self.rate = rate
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                server.requests.append((self.path, self.headers.get("Range")))
                if self.path.split("?")[0] != "/clip.webm":
                    self.send_error(404)
                    return
                size = len(server.data)
                start, end = 0, size - 1
                m = _RANGE.match(self.headers.get("Range") or "")
                if m and (m.group(1) or m.group(2)):
                    if m.group(1):
                        start = int(m.group(1))
                        end = int(m.group(2)) if m.group(2) else size - 1
                    else:
                        start = max(0, size - int(m.group(2)))
                    end = min(end, size - 1)
                    if start > end:
                        self.send_response(416)
                        self.send_header("Content-Range", "bytes */%d" % size)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    self.send_response(206)
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
                else:
                    self.send_response(200)
                self.send_header("Content-Type", "video/webm")
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("Content-Length", str(end - start + 1))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                try:
                    server._send(self.wfile, start, end + 1)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d/clip.webm" % self.httpd.server_port
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def _send(self, out, start, stop):
        pos = start
        fast_until = min(stop, max(start, self.burst))
        if pos < fast_until:
            out.write(self.data[pos:fast_until])
            out.flush()
            pos = fast_until
        chunk = 4096
        began = time.monotonic()
        sent = 0
        while pos < stop:
            n = min(chunk, stop - pos)
            out.write(self.data[pos:pos + n])
            out.flush()
            pos += n
            sent += n
            if self.rate:
                ahead = sent / self.rate - (time.monotonic() - began)
                if ahead > 0:
                    time.sleep(ahead)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Clip:
    """A clip in a temporary folder for one test class."""

    def __init__(self, seconds=8):
        self.folder = tempfile.mkdtemp(prefix="airgauge-clip-")
        self.seconds = seconds
        self.path = make_clip(self.folder, seconds)
        self.size = os.path.getsize(self.path)

    def throttled_server(self):
        """About two seconds of video at full speed, then half the clip's own byte rate."""
        per_second = self.size / self.seconds
        return VideoServer(self.path, burst=int(per_second * 2), rate=per_second / 2)

    def fast_server(self):
        return VideoServer(self.path)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def only_loopback():
    """True inside a network namespace that has no interface but loopback."""
    with open("/proc/net/dev") as f:
        names = [line.split(":")[0].strip() for line in f.readlines()[2:] if ":" in line]
    return names == ["lo"]


def can_make_namespace():
    return os.geteuid() == 0 and shutil.which("unshare") is not None and shutil.which("ip") is not None


def run_in_namespace(test_names, analysis_dir):
    """Runs unittest names again inside a fresh network namespace with only loopback up; the result."""
    import sys
    script = 'ip link set lo up && exec "$0" -m unittest -v "$@"'
    return subprocess.run(["unshare", "--net", "sh", "-c", script, sys.executable] + list(test_names),
                          cwd=analysis_dir, capture_output=True, text=True, timeout=600)


def browser_available():
    import sys
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from airgauge.probes import _youtube
    return _youtube.find_chromium({}) is not None
