"""Capture files with every section of the results screen, written as the capture tool writes them.

    write_capture(folder, name, start, duration_s, step_s, location, rich=True, speed_tests=4, network="Gate Wi-Fi")

gives a CSV with ICMP, UDP, TCP, HTTP, DNS and QUIC replies (a few lost), speed_tests speed tests both
ways, Wi-Fi readings, interface throughput, and traceroutes of TRACEROUTE_HOPS (without rich: the four
protocols' replies and the Wi-Fi readings only); and adds its entry to captures.json.
"""
import datetime
import json
import math
import os

COLUMNS = ("timestamp_utc", "measurement_type", "target", "rtt_ms", "loss_bool", "dns_ms", "http_status",
           "throughput_mbps", "bytes", "hop_count", "notes")
# (hop, address, RTT in ms): a home router, the ISP, a slow satellite leg, an unanswered hop, the end.
TRACEROUTE_HOPS = [(1, "192.168.100.254", 2.0), (2, "100.64.0.1", 9.0), (3, "72.14.215.85", 24.0),
                   (4, "206.224.65.190", 610.0), (5, None, None), (6, "142.250.180.14", 640.0)]


def iso(t):
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (d.microsecond // 1000)


def _field(value):
    if value is None:
        return ""
    text = str(value)
    if any(c in text for c in ',"\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def write_capture(folder, name, start, duration_s, step_s, location, rich=True, speed_tests=4, network="Gate Wi-Fi"):
    rows = []

    def row(t, kind, target="", rtt=None, loss=None, dns=None, mbps=None, hops=None, notes=""):
        rows.append((t, [iso(t), kind, target, rtt, loss, dns, None, mbps, None, hops, notes]))

    capture_id = "ag-" + format(int(start), "x")[-8:]
    row(start, "session_start", notes="capture_id=%s gateway=192.168.100.254 interface=wlan0 profile=normal "
        "duration_planned=%d vpn=0 location=%s ssid=GateWiFi" % (capture_id, duration_s, location.replace(" ", "_")))
    n = int(duration_s / step_s)
    for i in range(n):
        t = start + 1 + i * step_s
        wave = 40 + 25 * math.sin(i / 7.0)
        for k, (kind, target) in enumerate([("ping", "1.1.1.1"), ("udp", "8.8.8.8:53"), ("tcp", "1.1.1.1:443"),
                                            ("http", "http://example.com/generate_204")]):
            if i % 23 == 5 + k:
                row(t + 0.1 * k, kind, target, loss=1)
            else:
                row(t + 0.1 * k, kind, target, rtt=round(wave + 6 * k + (i * 7 % 11), 1), loss=0)
        if i % 2 == 0:
            row(t + 0.7, "wifi", "wlan0", rtt=-55 - (i * 3 % 17), notes="rssi=%d iface=wlan0" % (-55 - (i * 3 % 17)))
        if not rich:
            continue
        if i % 3 == 0:
            row(t + 0.5, "dns", "example.com", dns=round(20 + (i % 9) * 2.5, 1), loss=0)
            row(t + 0.6, "quic", "cloudflare.com:443", rtt=round(wave + 12, 1), loss=0)
        if i % 2 == 0:
            dl, ul = round(3 + (i % 10) * 0.8, 2), round(0.5 + (i % 6) * 0.3, 2)
            row(t + 0.8, "throughput_observed", "wlan0", mbps=dl, notes="dl=%s ul=%s" % (dl, ul))
    tests = speed_tests if rich else 0
    for j in range(tests):
        t = start + (j + 0.5) * duration_s / tests
        row(t, "throughput_down", "cloudflare", mbps=round(18 + 4 * j, 1), notes="test_num=%d" % (j + 1))
        row(t + 2, "throughput_up", "cloudflare", mbps=round(4 + j, 1), notes="test_num=%d" % (j + 1))
    for j in range(3 if rich else 0):
        t = start + (j + 0.3) * duration_s / 3
        hops = [{"hop": h, "ip": ip, "rtt_ms": None if rtt is None else rtt + j} for h, ip, rtt in TRACEROUTE_HOPS]
        row(t, "traceroute", "142.250.180.14", hops=len(hops), notes=json.dumps(hops, separators=(",", ":")))
    end = start + duration_s
    row(end, "session_end", notes="duration=%d samples=%d paused_sec=0 reason=stop" % (duration_s, n * 4))
    rows.sort(key=lambda r: r[0])
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(",".join(COLUMNS) + "\n")
        for _, fields in rows:
            f.write(",".join(_field(v) for v in fields) + "\n")

    registry = os.path.join(folder, "captures.json")
    entries = []
    if os.path.exists(registry):
        with open(registry, encoding="utf-8") as f:
            entries = json.load(f)
    entries.append({"file": name, "location": location, "network_type": network,
                    "date": datetime.datetime.fromtimestamp(start, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
                    "capture_id": capture_id, "in_progress": False, "duration_min": duration_s / 60.0})
    with open(registry, "w", encoding="utf-8") as f:
        json.dump(entries, f)
    return capture_id
