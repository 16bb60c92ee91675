"""One capture: probes on a schedule, tests on their own lane, status every second,
control lines from standard input, and the closing files at the end."""

import calendar
import json
import math
import os
import queue
import re
import threading
import time

from . import __version__
from .output import (CaptureCsv, RawCsv, RegistryBusy, companion_path, iso, iso_seconds, num, token,
                     update_registry)
from .probes import net, sysinfo, throughput, traceroute
from .probes import _youtube
from .probes.icmp import IcmpPinger
from .probes.result import Outcome
from .runtime import Scheduler, WorkerPool
from .stats import LinkStats, median

try:
    _BOOTTIME = time.CLOCK_BOOTTIME
except AttributeError:  # not Linux: suspend cannot be told from the clocks
    _BOOTTIME = None

SLEEP_GAP_S = 5.0          # a jump of the suspend-aware clock this large is a sleep
RESUME_WAIT_S = 20.0       # how long a wake waits for the network to come back
STOP_GRACE_S = 1.0         # how long the closing waits for a running test to give up
_FILE_EPOCH = re.compile(r"wifi_capture_(\d{8})T(\d{6})Z")


class FatalError(Exception):
    pass


def boottime():
    return time.clock_gettime(_BOOTTIME) if _BOOTTIME is not None else time.monotonic()


def suspended_seconds():
    """Seconds the machine has spent suspended since boot (0 where that is not known)."""
    return boottime() - time.monotonic() if _BOOTTIME is not None else 0.0


def base36(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while n:
        n, r = divmod(n, 36)
        out = digits[r] + out
    return out or "0"


def capture_id_for(path, start_wall):
    """ag-<base 36 of the UTC epoch seconds in the file name>, else of the start time."""
    m = _FILE_EPOCH.search(os.path.basename(path))
    if m:
        try:
            t = time.strptime(m.group(1) + m.group(2), "%Y%m%d%H%M%S")
            secs = int(calendar.timegm(t))
            if secs > 0:
                return "ag-" + base36(secs)
        except ValueError:
            pass
    return "ag-" + base36(int(start_wall))


YOUTUBE_LADDER = ((9.0, "hd2160"), (4.0, "hd1440"), (1.6, "hd1080"), (0.8, "hd720"),
                  (0.4, "large"), (0.25, "medium"), (0.1, "small"))


def recommended_quality(mbps):
    for floor, code in YOUTUBE_LADDER:
        if mbps >= floor:
            return code
    return "tiny"


class Options:
    def __init__(self, csv_path, location="", network="", duration_s=None, privacy_omit=False,
                 profile="normal", profile_arg=None, schedule_arg=None, client="",
                 auto_upload=False, metered=False, privacy_arg=None):
        self.csv_path = csv_path
        self.location = location
        self.network = network
        self.duration_s = duration_s
        self.privacy_omit = privacy_omit
        self.privacy_arg = privacy_arg
        self.profile = profile
        self.profile_arg = profile_arg
        self.schedule_arg = schedule_arg
        self.client = client
        self.auto_upload = auto_upload
        self.metered = metered


class Capture:
    def __init__(self, opts, config, emitter, stdin=None, pinger=None):
        self.opts = opts
        self.cfg = config
        self.out = emitter
        self.stdin = stdin
        self.cad = config.cadence(opts.profile)
        link = config.section("link")
        self.stats = LinkStats(link.get("down_after_s", 15), link.get("impaired_loss_pct", 20),
                               link.get("window_s", 30), link.get("proxy_persist_s", 20),
                               link.get("proxy_min_samples", 5))
        self.auto_stop_no_conn_s = float(link.get("auto_stop_no_connectivity_s", 3600) or 0)
        self.stop_event = threading.Event()
        self.stop_reason = None
        self.fatal = None
        self.lock = threading.RLock()
        self.closing = False
        self.paused = False
        self.epoch = 0                      # bumped at every wake; older probe results are dropped
        self.samples = 0
        self.paused_total = 0.0
        self.auto_upload = opts.auto_upload
        self.end_meta = None
        self.unavailable = set()
        self.in_flight = {}
        self.test_num = 0
        self.round_num = 0
        self.rounds_done = 0
        self.speed_queued = False
        self.last_dl = None                 # (mbps, monotonic time)
        self.last_ul = None
        self.calibrated_bps = None
        self.dl_results = []                # (mbps, sustained) of headline downloads
        self.ul_results = []
        self.captive = None
        self.end_wall = None
        self.tests = queue.Queue()
        self.test_busy = threading.Event()
        self.pinger = pinger
        self.pool = None
        self.sched = None
        self.csv = None
        self.raw = None
        self.net = {}
        self.last_ssid = None
        self.counters = None
        self.down_reported_at = None

    # -- small helpers ---------------------------------------------------------------------
    def emit(self, obj, final=False):
        # Once the capture closes only the closing objects go out, so complete stays last.
        with self.lock:
            if self.closing and not final:
                return
        # Outside the lock: a full output queue may make a closing object wait for room.
        self.out.emit(obj, final=final)

    def warn(self, message, final=False, **extra):
        obj = {"event": "error", "fatal": False, "message": message, "ts": iso()}
        obj.update(extra)
        self.emit(obj, final=final)

    def row(self, kind, final=False, **kw):
        with self.lock:
            if self.csv is None or (self.closing and not final):
                return
            self.csv.row(kw.pop("ts", None) or iso(), kind, **kw)

    def elapsed(self):
        return max(0.0, boottime() - self.start_boot)

    def request_stop(self, reason):
        with self.lock:
            if self.stop_reason is None:
                self.stop_reason = reason
        self.stop_event.set()

    def _internal_error(self, exc):
        # A bug in one job must not end the capture; say so once per kind of failure.
        key = "internal:%s" % type(exc).__name__
        if key not in self.unavailable:
            self.unavailable.add(key)
            self.warn("Internal error in a probe: %s: %s" % (type(exc).__name__, exc))

    def _csv_failed(self, exc):
        self.fatal = "Cannot write the capture file: %s" % (getattr(exc, "strerror", None) or exc)
        self.request_stop("error")

    # -- start -----------------------------------------------------------------------------
    def open_files(self):
        path = self.opts.csv_path
        folder = os.path.dirname(os.path.abspath(path))
        try:
            os.makedirs(folder, exist_ok=True)
            self.csv = CaptureCsv(path, on_error=self._csv_failed)
            self.raw_path = companion_path(path)
            self.raw = RawCsv(self.raw_path, on_error=lambda e: None)
        except OSError as e:
            raise FatalError("Cannot create the capture file %s: %s" % (path, e.strerror or e))

    def start(self):
        self.start_wall = time.time()
        self.start_boot = boottime()
        self.start_mono = time.monotonic()
        self.deadline_boot = (self.start_boot + self.opts.duration_s) if self.opts.duration_s else None
        self.capture_id = capture_id_for(self.opts.csv_path, self.start_wall)
        self.open_files()
        self.net = sysinfo.link_snapshot()
        self.last_ssid = self.net.get("ssid")
        if self.pinger is None:
            self.pinger = IcmpPinger()
        self.stats.icmp_available = self.pinger.available and bool(
            self.cfg.targets("icmp") or self.cfg.get("icmp", "ping_gateway", False))
        self.emit(self.info_event())
        self._session_start_row()
        # On a thread of its own: while another process holds the registry's lock the capture
        # measures on, and its entry goes in once the lock is free.
        threading.Thread(target=self._first_registry_entry, name="registry", daemon=True).start()
        if not self.pinger.available and (self.cfg.targets("icmp") or self.cfg.get("icmp", "ping_gateway")):
            self._unavailable("ping", self.pinger.reason)

        threading.excepthook = lambda args: self._internal_error(args.exc_value)
        self.pool = WorkerPool(24, on_error=self._internal_error)
        self.sched = Scheduler(self.stop_event, on_error=self._internal_error)
        self._schedule_probes()
        self.sched.start()
        threading.Thread(target=self._status_loop, name="status", daemon=True).start()
        threading.Thread(target=self._test_loop, name="tests", daemon=True).start()
        if self.stdin is not None:
            threading.Thread(target=self._stdin_loop, name="stdin", daemon=True).start()

    def info_event(self):
        o = self.opts
        video_unavailable = _youtube.unavailable_reason(self.cfg)
        return {
            "event": "info", "ts": iso(self.start_wall), "capture_id": self.capture_id,
            "csv_file": os.path.abspath(o.csv_path), "raw_file": os.path.abspath(self.raw_path),
            "gateway": self.net.get("gateway"), "interface": self.net.get("interface"),
            "ssid": self.net.get("ssid"), "vpn": bool(self.net.get("vpn")),
            "rssi": self.net.get("rssi"),
            "profile": "passive" if o.profile == "passive" else None,
            "schedule": "intensive" if o.profile == "intensive" else None,
            "duration_sec": o.duration_s, "location": o.location or None,
            "network": o.network or None, "privacy": "omit" if o.privacy_omit else "include",
            "metered": o.metered, "auto_upload": self.auto_upload, "client": o.client or None,
            "version": __version__, "net_label": None, "youtube_abr_available": video_unavailable is None,
            "youtube_abr_unavailable_reason": video_unavailable,
            "icmp_method": self.pinger.method,
            "icmp_fallback": self.pinger.fallback if self.pinger.available else self.pinger.reason,
            "install_channel": os.environ.get("AG_INSTALL_CHANNEL") or None,
        }

    def _session_start_row(self):
        o = self.opts
        parts = ["capture_id=%s" % self.capture_id]
        if self.net.get("gateway"):
            parts.append("gateway=%s" % self.net["gateway"])
        parts.append("interface=%s" % token(self.net.get("interface") or ""))
        parts.append("profile=%s" % ("passive" if o.profile == "passive" else
                                     "intensive" if o.profile == "intensive" else "normal"))
        parts.append("duration_planned=%s" % (int(o.duration_s) if o.duration_s else "continuous"))
        parts.append("vpn=%s" % ("1" if self.net.get("vpn") else "0"))
        parts.append("metered=%s" % ("1" if o.metered else "0"))
        parts.append("auto_upload=%s" % ("on" if self.auto_upload else "off"))
        parts.append("privacy=%s" % ("omit" if o.privacy_omit else "include"))
        parts.append("icmp=%s" % (self.pinger.method or "unavailable"))
        parts.append("client=%s" % token(o.client))
        parts.append("version=%s" % __version__)
        if not o.privacy_omit:
            parts.append("location=%s" % token(o.location))
            parts.append("network=%s" % token(o.network))
            parts.append("ssid=%s" % token(self.net.get("ssid") or ""))
        self.row("session_start", ts=iso(self.start_wall), notes=" ".join(parts))

    # -- probe scheduling ------------------------------------------------------------------
    def _every(self, key, default):
        v = self.cad.get(key, default)
        try:
            v = float(v)
        except (TypeError, ValueError):
            v = float(default)
        return v if v > 0 else None

    def _schedule_probes(self):
        c = self.cfg
        ping_s = self._every("ping_s", 1)
        icmp_t = float(c.get("icmp", "timeout_s", 2.0))
        targets = c.targets("icmp")
        if self.pinger.available and ping_s:
            for i, t in enumerate(targets):
                self._periodic(ping_s, i * ping_s / (len(targets) + 1),
                               self._probe_job("ping", t, icmp_t, ping_s,
                                               lambda t=t: self.pinger.ping(t, icmp_t)))
            if c.get("icmp", "ping_gateway", False):
                self._periodic(ping_s, ping_s * len(targets) / (len(targets) + 1),
                               self._probe_job("ping", None, icmp_t, ping_s, self._do_ping_gateway))
        udp_s = self._every("udp_s", 2)
        udp_t = float(c.get("udp", "timeout_s", 2.0))
        qname = c.get("udp", "query_name", "example.com")
        for i, t in enumerate(c.targets("udp")):
            if udp_s:
                self._periodic(udp_s, 0.1 + i * 0.3,
                               self._probe_job("udp", t, udp_t, udp_s,
                                               lambda t=t: net.dns_query(t, qname, udp_t)))
        tcp_s = self._every("tcp_s", 5)
        tcp_t = float(c.get("tcp", "timeout_s", 3.0))
        for i, t in enumerate(c.targets("tcp")):
            if tcp_s:
                self._periodic(tcp_s, 0.2 + i * 0.4,
                               self._probe_job("tcp", t, tcp_t, tcp_s,
                                               lambda t=t: net.tcp_connect(t, tcp_t)))
        http_s = self._every("http_s", 10)
        http_t = float(c.get("http", "timeout_s", 5.0))
        self.captive_url = c.get("captive_portal", "url")
        for i, t in enumerate(c.targets("http")):
            if http_s:
                self._periodic(http_s, 0.3 + i * 0.5,
                               self._probe_job("http", t, http_t, http_s,
                                               lambda t=t: net.http_probe(t, http_t)))
        if self.captive_url and self.captive_url not in c.targets("http") and http_s:
            self._periodic(http_s, 0.4, self._captive_job(http_t))
        dns_s = self._every("dns_s", 10)
        names = c.get("dns", "names", []) or []
        if dns_s and names:
            self._dns_names = list(names)
            self._dns_i = 0
            self._periodic(dns_s, 0.5, self._probe_job("dns", None, float(c.get("dns", "timeout_s", 3.0)),
                                                        dns_s, self._do_dns))
        obs = self._every("observed_s", 1)
        if obs:
            self._periodic(obs, obs, self._observed_job)
        wifi = self._every("wifi_s", 10)
        if wifi:
            self._periodic(wifi, 1.0, self._wifi_job)
        netcheck = self._every("netcheck_s", 5)
        if netcheck:
            self._periodic(netcheck, netcheck, self._netcheck_job)
        tr_first = self._every("traceroute_first_s", 20)
        tr_every = self._every("traceroute_every_s", 1800)
        if c.targets("traceroute") and tr_first:
            self.sched.add(tr_first, lambda: (self._queue_test(("traceroute",)), tr_every)[1], "traceroute")
        self._schedule_speed()
        reminder = self._every("reminder_every_s", 3600)
        if reminder and not self.opts.duration_s:
            self.sched.add(reminder, lambda: (self.emit({"event": "capture_reminder", "ts": iso(),
                                                         "elapsed_sec": int(self.elapsed())}),
                                              reminder)[1], "reminder")

    def _periodic(self, every, first, job):
        self.sched.add(first, lambda: (job(), every)[1])

    def _probe_job(self, kind, target, timeout, every, fn):
        """A scheduler job that hands one probe to the pool, keeping the in-flight count bounded."""
        limit = max(1, int(math.ceil(timeout / every)))
        key = (kind, target)

        def job():
            if self.paused or self.closing:
                return
            with self.lock:
                if self.in_flight.get(key, 0) >= limit:
                    return
                self.in_flight[key] = self.in_flight.get(key, 0) + 1
            self.pool.submit(self._run_probe, kind, target, fn, key)
        return job

    def _run_probe(self, kind, target, fn, key):
        epoch = self.epoch
        started = time.monotonic()
        try:
            res = fn()
        finally:
            with self.lock:
                self.in_flight[key] -= 1
        if res is None:
            return
        if isinstance(res, tuple):  # probes that pick their own target
            target, res, extra = res
        else:
            extra = {}
        self.record(kind, target, res, started, epoch=epoch, **extra)

    def _do_ping_gateway(self):
        gw = self.net.get("gateway")
        if not gw:
            return None
        return gw, self.pinger.ping(gw, float(self.cfg.get("icmp", "timeout_s", 2.0))), {"gateway": True}

    def _do_dns(self):
        name = self._dns_names[self._dns_i % len(self._dns_names)]
        self._dns_i += 1
        servers = self.cfg.get("dns", "servers", "system")
        if servers == "system":
            servers = sysinfo.system_nameservers(self.cfg.get("dns", "resolv_conf", "/etc/resolv.conf"))
        elif isinstance(servers, str):
            servers = [servers]
        return name, net.dns_resolve(servers, name, float(self.cfg.get("dns", "timeout_s", 3.0))), {}

    def _captive_job(self, timeout):
        def job():
            if self.paused or self.closing:
                return
            self.pool.submit(lambda: self._captive_check(net.http_probe(self.captive_url, timeout)))
        return job

    # -- recording -------------------------------------------------------------------------
    def _unavailable(self, kind, reason):
        if kind in self.unavailable:
            return
        self.unavailable.add(kind)
        names = {"ping": "ICMP", "udp": "UDP DNS", "tcp": "TCP", "http": "HTTP", "dns": "DNS",
                 "traceroute": "Traceroute", "throughput_observed": "Interface throughput"}
        self.warn("%s probes cannot run here: %s" % (names.get(kind, kind), reason), probe=kind)
        self.row("probe_unavailable", target=kind, notes="probe=%s reason=%s" % (kind, token(reason)))

    def record(self, kind, target, res, started, epoch=None, gateway=False):
        if res.status == Outcome.UNAVAILABLE:
            self._unavailable(kind, res.reason)
            return
        finished = time.monotonic()
        ts = iso()
        answered = res.answered
        rtt = num(res.rtt_ms) if answered else None
        with self.lock:
            if self.closing or self.paused or (epoch is not None and epoch != self.epoch):
                return
            self.samples += 1
            self.stats.add(kind, target, answered, rtt, started, finished, gateway=gateway)
            self._write_probe(kind, target, res, ts, answered, rtt, gateway)
        if kind == "http" and target == self.captive_url:
            self._captive_check(res)

    def _check_proxy(self, now):
        """Announce the ICMP proxy finding when it starts, and its withdrawal when it ends."""
        with self.lock:
            finding = self.stats.check_proxy(now)
        if finding is None:
            return
        ts = iso()
        kind = "icmp_proxy_detected" if finding.proxied else "icmp_proxy_withdrawn"
        e2e, icmp = num(finding.e2e_rtt_p50, 1), num(finding.icmp_rtt_p50, 2)
        self.emit({"event": kind, "e2e_rtt_p50": e2e, "icmp_rtt_p50": icmp,
                   "samples": finding.samples, "span_s": num(finding.until - finding.since, 1),
                   "ts": ts})
        self.row(kind, ts=ts, rtt_ms=e2e, notes="e2e_rtt_p50=%s icmp_rtt_p50=%s samples=%d" % (
            e2e, icmp, finding.samples))

    def _write_probe(self, kind, target, res, ts, answered, rtt, gateway):
        ev = {"event": "probe", "type": kind, "target": target, "ts": ts, "loss": not answered,
              "rtt_ms": rtt}
        notes = []
        if gateway:
            ev["gateway"] = True
            notes.append("gateway=1")
        if not answered:
            ev["error"] = res.reason
            notes.append("error=%s" % token(res.reason))
        for k, name in (("rcode", "rcode"), ("status", "http_status"), ("refused", "refused"),
                        ("server", "server")):
            value = res.extra.get(k)
            if value is not None:
                ev[name] = value
                notes.append("%s=%s" % (name, token(int(value) if isinstance(value, bool) else value)))
        if "connect_ms" in res.extra:
            ev["connect_ms"] = num(res.extra["connect_ms"])
            notes.append("connect_ms=%s" % ev["connect_ms"])
        self.emit(ev)
        if kind == "dns":
            self.row("dns", ts=ts, target=target, dns_ms=rtt, loss=not answered, notes=" ".join(notes))
        else:
            self.row(kind, ts=ts, target=target, rtt_ms=rtt, loss=not answered,
                     http_status=res.extra.get("status"), notes=" ".join(notes))

    def _captive_check(self, res):
        verdict = net.captive_verdict(res, int(self.cfg.get("captive_portal", "expect_status", 204)),
                                      self.cfg.get("captive_portal", "expect_body"))
        if verdict is None or verdict == self.captive or self.closing:
            return
        self.captive = verdict
        ts = iso()
        self.emit({"event": "captive_portal", "detected": verdict, "url": self.captive_url,
                   "status": res.extra.get("status"), "location": res.extra.get("location"), "ts": ts})
        self.row("captive_portal", ts=ts, target=self.captive_url, http_status=res.extra.get("status"),
                 notes="detected=%d location=%s" % (int(verdict), token(res.extra.get("location") or "")))
        if verdict:
            self.warn("Captive portal detected: this network wants a sign-in page before it lets "
                      "traffic through.")

    # -- periodic jobs without a probe target ---------------------------------------------
    def _observed_job(self):
        if self.paused or self.closing:
            return
        iface = self.net.get("interface")
        now = time.monotonic()
        cur = sysinfo.interface_counters(iface)
        prev, self.counters = self.counters, (iface, now, cur) if cur else None
        if not cur or not prev or prev[0] != iface or now - prev[1] <= 0:
            return
        dt = now - prev[1]
        dl = max(0, cur[0] - prev[2][0]) * 8 / dt / 1e6
        ul = max(0, cur[1] - prev[2][1]) * 8 / dt / 1e6
        ts = iso()
        dl, ul = num(dl), num(ul)
        if self.closing:
            return
        self.emit({"event": "probe", "type": "throughput_observed", "target": iface, "ts": ts,
                   "loss": False, "rtt_ms": None, "dl_mbps": dl, "ul_mbps": ul})
        self.row("throughput_observed", ts=ts, target=iface, mbps=dl, notes="dl=%s ul=%s" % (dl, ul))

    def _wifi_job(self):
        if self.paused or self.closing:
            return
        iface = self.net.get("wifi_interface")
        rssi = sysinfo.wireless_signal_dbm(iface) if iface else None
        self.net["rssi"] = rssi
        if rssi is not None:
            self.row("wifi", rtt_ms=rssi, notes="rssi=%d iface=%s" % (rssi, token(iface)))

    def _netcheck_job(self):
        if self.paused or self.closing:
            return
        self.pool.submit(self._netcheck)

    def _netcheck(self):
        snap = sysinfo.link_snapshot()
        before = self.net
        changed = any(snap.get(k) != before.get(k) for k in ("gateway", "interface", "ssid", "vpn"))
        if not changed or self.closing:
            return
        self.net = snap
        ts = iso()
        ev = {"event": "network_change", "ts": ts, "ssid_before": before.get("ssid"),
              "ssid_after": snap.get("ssid"), "gateway": snap.get("gateway"), "vpn": bool(snap.get("vpn")),
              "gateway_before": before.get("gateway"), "interface": snap.get("interface")}
        self.emit(ev)
        notes = "gateway=%s gateway_before=%s interface=%s vpn=%d" % (
            token(snap.get("gateway") or ""), token(before.get("gateway") or ""),
            token(snap.get("interface") or ""), int(bool(snap.get("vpn"))))
        if not self.opts.privacy_omit:
            notes += " ssid_before=%s ssid_after=%s" % (token(before.get("ssid") or ""),
                                                         token(snap.get("ssid") or ""))
        self.row("network_change", ts=ts, notes=notes)
        new_ssid = snap.get("ssid")
        if new_ssid:
            if self.last_ssid and new_ssid != self.last_ssid:
                self.emit({"event": "capture_auto_stop", "reason": "ssid_change",
                           "elapsed_sec": int(self.elapsed()), "ts": ts})
                self.request_stop("ssid_change")
            self.last_ssid = new_ssid

    # -- tests (one at a time, on their own thread) ----------------------------------------
    def _queue_test(self, item):
        if self.closing:
            return
        if item[0] == "speed":
            with self.lock:
                if self.speed_queued:
                    return
                self.speed_queued = True
        self.tests.put(item)

    def _test_loop(self):
        while not self.stop_event.is_set():
            try:
                item = self.tests.get(timeout=0.25)
            except queue.Empty:
                continue
            while self.paused and not self.stop_event.is_set():
                time.sleep(0.1)
            if self.stop_event.is_set():
                return
            self.test_busy.set()
            try:
                if item[0] == "speed":
                    with self.lock:
                        self.speed_queued = False
                    self._speed_test(*item[1:])
                elif item[0] == "video":
                    self._video_test()
                elif item[0] == "traceroute":
                    self._traceroute()
            except Exception as e:  # a failing test must not end the capture
                self._internal_error(e)
            finally:
                self.test_busy.clear()

    def _schedule_speed(self):
        tp = self.cfg.section("throughput")
        self.speed_available = bool(tp.get("download_url") or tp.get("upload_url"))
        first = self._every("speed_first_s", 15)
        every = self._every("speed_every_s", 600)
        self.auto_speed = self.speed_available and not self.opts.metered and first is not None
        dur = self.opts.duration_s
        if self.auto_speed and dur:
            self.total_rounds = 0 if dur < first else 1 + (int((dur - first) // every) if every else 0)
            if not self.total_rounds:
                self.auto_speed = False
        else:
            self.total_rounds = None
        if not self.auto_speed:
            return
        calib = self._every("calibration_s", 10)
        if calib and calib < first:
            self.emit({"event": "throughput_status", "phase": "calibrating", "direction": None,
                       "probe_type": tp.get("probe_type", "cf_speed"), "ts": iso()})

            def calibrated():
                self.emit({"event": "calibration_complete", "ts": iso(),
                           "icmp_rtt_ms": num(self.stats.icmp_rtt_ms(time.monotonic()), 1),
                           "e2e_rtt_ms": num(self.stats.e2e_rtt_ms(time.monotonic()), 1)})
                self.emit({"event": "throughput_status", "phase": "idle", "direction": None,
                           "probe_type": tp.get("probe_type", "cf_speed"), "ts": iso()})
            self.sched.add(calib, calibrated, "calibration")

        def round_job():
            if self.closing:
                return None
            if self.total_rounds is not None and self.round_num >= self.total_rounds:
                return None
            state, _, _ = self.stats.link_state(time.monotonic())
            if state == "down" or self.paused:
                return 30.0  # no point measuring an outage; try again shortly
            self.round_num += 1
            self._queue_test(("speed", "auto", self.round_num))
            return every
        self.sched.add(first, round_job, "speed-round")

    def _raw_sampler(self, test_num, direction, probe_type, source, endpoint):
        prev = [0.0, 0]

        def on_sample(elapsed, nbytes):
            dt = elapsed - prev[0]
            rate = (nbytes - prev[1]) * 8 / dt / 1e6 if dt > 0 else None
            prev[0], prev[1] = elapsed, nbytes
            self.raw.sample(iso(), test_num, direction, probe_type, source, elapsed, nbytes, rate, endpoint)
        return on_sample

    def _transfer(self, direction, source, test_num, round_num, nbytes, max_seconds, emit_result=True,
                  url=None, probe_type=None):
        tp = self.cfg.section("throughput")
        probe_type = probe_type or tp.get("probe_type", "cf_speed")
        url = url or tp.get("download_url" if direction == "download" else "upload_url")
        timeout = float(tp.get("timeout_s", 8))
        status = {"event": "throughput_status", "phase": "testing", "direction": direction,
                  "probe_type": probe_type, "test_num": test_num, "ts": iso(), "source": source}
        if round_num is not None:
            status.update(round_num=round_num, total_rounds=self.total_rounds)
        if emit_result:
            self.emit(status)
        if not url:
            res = throughput.TransferResult(direction)
            res.error = "no_endpoint"
        else:
            fn = throughput.download if direction == "download" else throughput.upload
            res = fn(url, nbytes, max_seconds, self.stop_event,
                     self._raw_sampler(test_num, direction, probe_type, source, url), timeout)
        if self.closing:
            return res
        ts = iso()
        mbps = num(res.mbps)
        kind = "throughput_down" if direction == "download" else "throughput_up"
        notes = "test_num=%d source=%s probe=%s" % (test_num, source, probe_type)
        if round_num is not None:
            notes += " round=%d" % round_num
        notes += " bytes=%d duration_ms=%d" % (res.bytes, int(res.seconds * 1000))
        if res.error:
            notes = "error=%s %s" % (token(res.error), notes)
        elif direction == "download":
            notes += " sustained_mbps=%s" % num(res.sustained_mbps())
        self.row(kind, ts=ts, target=res.url or url or "", mbps=None if res.error else mbps,
                 nbytes=res.bytes, http_status=res.http_status, notes=notes)
        if emit_result:
            self.emit({"event": "throughput_result", "direction": direction,
                       "mbps": None if res.error else mbps, "error": res.error, "test_num": test_num,
                       "ts": ts, "probe_type": probe_type, "source": source, "bytes": res.bytes,
                       "duration_sec": num(res.seconds), "round_num": round_num})
        if not res.error and mbps is not None and emit_result:
            with self.lock:
                if direction == "download":
                    self.last_dl = (mbps, time.monotonic())
                    self.dl_results.append((mbps, res.sustained_mbps()))
                else:
                    self.last_ul = (mbps, time.monotonic())
                    self.ul_results.append(mbps)
        return res

    def _speed_test(self, source, round_num=None):
        tp = self.cfg.section("throughput")
        probe_type = tp.get("probe_type", "cf_speed")
        if not self.speed_available:
            self.warn("Speed test unavailable: no throughput endpoint is configured.")
            return
        self.test_num += 1
        n = self.test_num
        secs = float(tp.get("test_seconds", 8))
        max_secs = float(tp.get("max_seconds", 12))
        lo = int(tp.get("min_bytes", 1000000))
        if self.calibrated_bps is None and tp.get("calibration_bytes") and tp.get("download_url"):
            calib = self._transfer("download", "calibration", n, round_num, int(tp["calibration_bytes"]),
                                   max_secs, emit_result=False)
            if calib.mbps:
                self.calibrated_bps = calib.mbps * 1e6 / 8
        if self.stop_event.is_set():
            return
        rate = self.calibrated_bps
        dl_bytes = int(tp.get("max_download_bytes", 100000000))
        ul_bytes = int(tp.get("max_upload_bytes", 25000000))
        if rate:
            dl_bytes = max(lo, min(dl_bytes, int(rate * secs * 1.5)))
            ul_bytes = max(lo, min(ul_bytes, int(rate * secs * 1.5)))
        dl = None
        if tp.get("download_url"):
            dl = self._transfer("download", source, n, round_num, dl_bytes, secs if rate else max_secs)
            if dl.mbps and not dl.error:
                self.calibrated_bps = dl.mbps * 1e6 / 8
        if tp.get("upload_url") and not self.stop_event.is_set():
            self._transfer("upload", source, n, round_num, ul_bytes, secs if rate else max_secs)
        if self.stop_event.is_set():
            return
        idle = {"event": "throughput_status", "phase": "idle", "direction": "upload",
                "probe_type": probe_type, "test_num": n, "ts": iso(), "source": source}
        if round_num is not None:
            idle.update(round_num=round_num, total_rounds=self.total_rounds)
        self.emit(idle)
        if round_num is not None:
            self.rounds_done += 1
            self.emit({"event": "round_summary", "round_num": round_num, "total_rounds": self.total_rounds,
                       "probes": [probe_type], "ts": iso()})

    def _video_urls(self):
        urls = self.cfg.section("video").get("segment_urls") or []
        return [u for u in urls if isinstance(u, str) and u] if isinstance(urls, list) else []

    def _video_test(self):
        if _youtube.available(self.cfg):
            return _youtube.run_capture_test(self)
        v = self.cfg.section("video")
        urls = self._video_urls()
        if not urls:
            return
        probe_type = v.get("probe_type", "youtube_segment")
        self.test_num += 1
        n = self.test_num
        ts0 = iso()
        self.emit({"event": "throughput_status", "phase": "testing", "direction": "download",
                   "probe_type": probe_type, "test_num": n, "ts": ts0, "source": "manual"})
        total_bytes, total_secs, errors = 0, 0.0, []
        max_secs = float(v.get("max_seconds", 20))
        timeout = float(v.get("timeout_s", 8))
        for url in urls:
            if self.stop_event.is_set():
                return
            left = max_secs - total_secs
            if left <= 0:
                break
            res = throughput.download(url, 0, left, self.stop_event,
                                      self._raw_sampler(n, "download", probe_type, "manual", url), timeout)
            total_bytes += res.bytes
            total_secs += res.seconds
            if res.error:
                errors.append(res.error)
        if self.stop_event.is_set():
            return
        ts = iso()
        mbps = num(total_bytes * 8 / total_secs / 1e6) if total_secs > 0 and total_bytes else None
        if mbps is None:
            self.warn("Video test failed: %s" % (errors[0] if errors else "no data"))
            self.row("youtube_segment", ts=ts, nbytes=total_bytes,
                     notes="error=%s test_num=%d" % (token(errors[0] if errors else "no_data"), n))
        else:
            q = recommended_quality(mbps)
            self.emit({"event": "youtube_segment_result", "throughput_mbps": mbps, "recommended_quality": q,
                       "ts": ts, "segments": len(urls), "bytes": total_bytes, "errors": errors, "test_num": n})
            self.row("youtube_segment", ts=ts, mbps=mbps, nbytes=total_bytes,
                     notes="test_num=%d quality=%s segments=%d" % (n, q, len(urls)))
        self.emit({"event": "throughput_status", "phase": "idle", "direction": "download",
                   "probe_type": probe_type, "test_num": n, "ts": ts, "source": "manual"})

    def _traceroute(self):
        tr = self.cfg.section("traceroute")
        for target in self.cfg.targets("traceroute"):
            if self.stop_event.is_set():
                return
            try:
                hop_count, reached, hops = traceroute.traceroute(
                    target, int(tr.get("max_hops", 30)), float(tr.get("timeout_s", 3)), self.stop_event)
            except traceroute.TracerouteUnavailable as e:
                self._unavailable("traceroute", str(e))
                continue
            if self.stop_event.is_set():
                return
            ts = iso()
            self.emit({"event": "traceroute_result", "target": target, "hop_count": hop_count,
                       "reached": reached, "hops": hops, "ts": ts})
            self.row("traceroute", ts=ts, target=target, hop_count=hop_count,
                     notes=json.dumps(hops, separators=(",", ":")))

    # -- status ----------------------------------------------------------------------------
    def status_event(self):
        now = time.monotonic()
        with self.lock:
            s = self.stats
            state, down_s, reply_age = s.link_state(now)
            filtered = s.icmp_filtered()
            e2e = s.e2e_rtt_ms(now) if (s.proxied or filtered or not s.icmp_available) else None
            dl, ul = self.last_dl, self.last_ul
            ev = {
                "event": "status", "ts": iso(),
                "elapsed_sec": int(self.elapsed()),
                "remaining_sec": (max(0, int(math.ceil(self.deadline_boot - boottime())))
                                  if self.deadline_boot else None),
                "link_state": state,
                "down_s": num(down_s, 1) if state == "down" else None,
                "last_reply_age_s": num(reply_age, 1),
                "icmp_rtt_ms": num(s.icmp_rtt_ms(now), 1),
                "icmp_loss_pct": num(s.icmp_loss_pct(), 2),
                "headline_loss_pct": num(s.headline_loss_pct(), 2),
                "recent_loss_pct": num(s.recent_loss_pct(now), 1),
                "recent_window_s": int(s.window_s),
                "e2e_rtt_ms": num(e2e, 1),
                "icmp_proxied": s.proxied,
                "icmp_filtered": filtered,
                "icmp_available": s.icmp_available,
                "gateway_rtt_ms": num(s.gateway_rtt_ms(now), 1),
                "no_internet": state == "down" or bool(self.captive),
                "captive_portal": self.captive,
                "throughput_down_mbps": dl[0] if dl else None,
                "throughput_up_mbps": ul[0] if ul else None,
                "dl_age_s": int(now - dl[1]) if dl else None,
                "ul_age_s": int(now - ul[1]) if ul else None,
                "dns_ms": num(s.dns_ms, 1),
                "rssi": self.net.get("rssi"),
                "samples": self.samples,
                "test_running": self.test_busy.is_set(),
            }
        return ev, state, down_s

    def _status_tick(self):
        if not self.closing and not self.paused:
            self._check_proxy(time.monotonic())
        ev, state, down_s = self.status_event()
        if not self.closing and not self.paused:
            self.emit(ev)
        if state == "down" and self.auto_stop_no_conn_s and down_s and down_s >= self.auto_stop_no_conn_s:
            self.emit({"event": "capture_auto_stop", "reason": "no_connectivity",
                       "elapsed_sec": int(self.elapsed()), "ts": iso()})
            self.request_stop("no_connectivity")

    def _status_loop(self):
        every = self._every("status_s", 1) or 1.0
        nxt = time.monotonic()
        while not self.stop_event.is_set():
            nxt += every
            if not self.paused and not self.closing:
                try:
                    self._status_tick()
                except Exception as e:  # the status line must keep coming
                    self._internal_error(e)
            delay = nxt - time.monotonic()
            if delay < -every:
                nxt = time.monotonic()
                delay = 0
            self.stop_event.wait(max(0.0, delay))

    # -- standard input --------------------------------------------------------------------
    def _stdin_loop(self):
        try:
            for raw in self.stdin:
                try:
                    self.handle_line(raw.decode("utf-8", "replace").rstrip("\n").rstrip("\r"))
                except Exception as e:  # one bad line must not end the reading
                    self._internal_error(e)
                if self.stop_event.is_set():
                    return
        except (OSError, ValueError):
            pass
        self.request_stop("stop")  # the end of input counts as STOP

    def handle_line(self, line):
        cmd, _, rest = line.partition(" ")
        if cmd == "NOTE":
            self.note(rest)
        elif line == "SPEEDTEST":
            if self.closing:
                return
            if not self.speed_available:
                self.warn("Speed test unavailable: no throughput endpoint is configured.")
            else:
                self._queue_test(("speed", "manual", None))
        elif line == "TESTYOUTUBE":
            if not self._video_urls() and not _youtube.available(self.cfg):
                self.warn(_youtube.unavailable_text(self.cfg))
            else:
                self._queue_test(("video",))
        elif cmd == "AUTOUPLOAD" and rest in ("ON", "OFF"):
            self.auto_upload = rest == "ON"
            self.row("auto_upload", notes="auto_upload=%s" % ("on" if self.auto_upload else "off"))
        elif cmd == "ENDMETA":
            try:
                meta = json.loads(rest)
            except ValueError:
                meta = None
            if isinstance(meta, dict):
                self.end_meta = {k: meta.get(k) for k in ("auto_upload", "gateway_reachable",
                                                          "internet_reachable") if isinstance(meta.get(k), bool)}
                if "auto_upload" in self.end_meta:
                    self.auto_upload = self.end_meta["auto_upload"]
        elif line == "STOP":
            self.request_stop("stop")

    def note(self, text):
        ts = iso()
        self.emit({"event": "note", "text": text, "ts": ts})
        self.row("note", ts=ts, notes=text)

    # -- sleep -----------------------------------------------------------------------------
    def check_sleep(self, last_tick_wall, gap):
        """Called by the supervisor when the suspend clock jumped by `gap` seconds."""
        sleep_start = last_tick_wall
        with self.lock:
            self.paused = True
            self.epoch += 1
        self.sched.paused = True
        self.emit({"event": "capture_paused", "ts": iso(), "sleep_start": iso(sleep_start),
                   "gap_sec": num(gap, 1)})
        wake_wall = time.time()
        before = dict(self.net)
        if self.deadline_boot is not None and boottime() >= self.deadline_boot:
            self._end_sleep("end_deadline", sleep_start, wake_wall, gap, before, before, 0.0)
            self.end_wall = sleep_start
            self.request_stop("sleep_deadline")
            return
        # Let the network come back before deciding whether it is the same one.
        snap = sysinfo.link_snapshot()
        t_end = time.monotonic() + RESUME_WAIT_S
        while not self.stop_event.is_set() and time.monotonic() < t_end:
            if snap.get("gateway") and (snap.get("ssid") or not before.get("ssid")):
                break
            self.stop_event.wait(1.0)
            snap = sysinfo.link_snapshot()
        paused = time.time() - sleep_start
        if before.get("ssid") and snap.get("ssid") and snap["ssid"] != before["ssid"]:
            self._end_sleep("end_network", sleep_start, wake_wall, gap, before, snap, paused)
            self.request_stop("sleep_network_change")
            return
        self.net = snap
        self.counters = None
        self.paused_total += paused
        self._end_sleep("resume", sleep_start, wake_wall, gap, before, snap, paused)
        with self.lock:
            self.paused = False
        self.sched.paused = False
        self.sched.wake()

    def _end_sleep(self, decision, sleep_start, wake_wall, gap, before, after, paused):
        ts = iso()
        action = "resume" if decision == "resume" else "stop"
        self.emit({"event": "system_sleep", "decision": decision, "sleep_start": iso(sleep_start),
                   "wake": iso(wake_wall), "paused_sec": num(paused, 1) if decision == "resume" else None,
                   "gap_sec": num(gap, 1), "action": action, "ts": ts})
        notes = "decision=%s sleep_start=%s wake=%s gap_sec=%s paused_sec=%s action=%s" % (
            decision, iso(sleep_start), iso(wake_wall), num(gap, 1), num(paused, 1), action)
        if not self.opts.privacy_omit:
            notes += " ssid_before=%s ssid_after=%s" % (token(before.get("ssid") or ""),
                                                         token(after.get("ssid") or ""))
        self.row("system_sleep", ts=ts, notes=notes)

    # -- supervision and the end -----------------------------------------------------------
    def supervise(self, tick=0.25):
        """Wait for STOP, the end of input, the deadline or an automatic stop."""
        last_gap = suspended_seconds()
        last_wall = time.time()
        while not self.stop_event.wait(tick):
            gap = suspended_seconds()
            if gap - last_gap >= SLEEP_GAP_S:
                self.check_sleep(last_wall, gap - last_gap)
            last_gap = suspended_seconds()
            last_wall = time.time()
            if self.deadline_boot is not None and boottime() >= self.deadline_boot:
                self.request_stop("deadline")

    def finish(self):
        """Close the capture: abort tests, write the closing rows and the registry, emit complete."""
        self.stop_event.set()
        # A running test sees the stop within a fraction of a second; give it that long.
        t_end = time.monotonic() + STOP_GRACE_S
        while self.test_busy.is_set() and time.monotonic() < t_end:
            time.sleep(0.02)
        with self.lock:
            self.closing = True
        end_wall = self.end_wall or time.time()
        duration = max(0.0, end_wall - self.start_wall)
        reason = self.stop_reason or "stop"
        notes = ["duration=%d" % int(round(duration)), "samples=%d" % self.samples,
                 "paused_sec=%s" % num(self.paused_total, 1), "reason=%s" % token(reason),
                 "rounds=%d" % self.rounds_done, "auto_upload=%s" % ("on" if self.auto_upload else "off")]
        if self.end_meta:
            for k in ("gateway_reachable", "internet_reachable"):
                if k in self.end_meta:
                    notes.append("%s=%s" % (k, "true" if self.end_meta[k] else "false"))
        self.row("session_end", final=True, ts=iso(end_wall), notes=" ".join(notes))
        self.csv.close()
        if self.raw is not None:
            self.raw.close()
        if self.fatal:
            return self.fatal
        try:
            self._registry(final=True, duration=duration, reason=reason, end_wall=end_wall)
        except OSError as e:
            self.warn("Could not update the captures registry: %s" % (e.strerror or e), final=True)
        rtt_p50, loss = self.stats.registry_stats()
        dl = median([m for m, _ in self.dl_results])
        self.emit(final=True, obj={
            "event": "complete", "ts": iso(end_wall), "capture_id": self.capture_id,
            "csv_file": os.path.abspath(self.opts.csv_path), "samples": self.samples,
            "duration_sec": num(duration, 1), "paused_sec": num(self.paused_total, 1),
            "stop_reason": reason,
            "link": {"dl_mbps": num(dl), "rtt_ms": num(rtt_p50 if self.stats.icmp_trusted() else
                                                      self.stats.e2e_rtt_ms(time.monotonic()), 1),
                     "rtt_source": "icmp" if self.stats.icmp_trusted() else "tcp",
                     "icmp_proxied": self.stats.proxied,
                     "geo_like": (rtt_p50 > 400) if rtt_p50 is not None else None},
            "browser": {"action": "none", "reason": "not_needed"},
        })
        self.out.flush()
        return None

    def _first_registry_entry(self):
        # The stop ends the waiting: the closing entry, written after it, replaces this one anyway.
        while not self.stop_event.is_set():
            try:
                self._registry(final=False, cancel=self.stop_event)
                return
            except RegistryBusy:
                continue
            except OSError as e:
                self.warn("Could not update the captures registry: %s" % (e.strerror or e))
                return

    def _registry(self, final, duration=None, reason=None, end_wall=None, cancel=None):
        o = self.opts
        entry = {
            "file": os.path.basename(o.csv_path),
            "location": o.location or "",
            "network_type": o.network or "",
            "date": iso_seconds(self.start_wall),
            "capture_id": self.capture_id,
            "profile": "passive" if o.profile == "passive" else None,
            "schedule": "intensive" if o.profile == "intensive" else None,
            "privacy": "omit" if o.privacy_omit else "include",
            "auto_upload": self.auto_upload,
            "metered": o.metered,
            "client": o.client or None,
            "raw_file": os.path.basename(self.raw_path),
            "tool_version": __version__,
            "in_progress": not final,
        }
        if final:
            rtt, loss = self.stats.registry_stats()
            dls = [m for m, _ in self.dl_results]
            sustained = [s for _, s in self.dl_results if s is not None]
            entry.update({
                "duration_min": num(duration / 60.0, 3),
                "stats": {"rtt_p50": num(rtt), "loss_pct": num(loss), "dl_p50": num(median(dls)),
                          "ul_p50": num(median(self.ul_results))},
                "dl_sustained_mbps": num(median(sustained)),
                "samples": self.samples,
                "paused_sec": num(self.paused_total, 1),
                "stop_reason": reason,
                "ended_at": iso_seconds(end_wall),
            })
            if self.end_meta:
                entry["end_meta"] = self.end_meta
        update_registry(os.path.dirname(os.path.abspath(o.csv_path)), entry, cancel=cancel)
