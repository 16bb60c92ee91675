"""What the system itself says about the link: route, interface, Wi-Fi, VPN, resolvers.

Everything here is local (procfs, sysfs, ioctl, at most a short local command) and
never waits on the network.
"""

import array
import fcntl
import os
import shutil
import socket
import struct
import subprocess

PROC_ROUTE = "/proc/net/route"
PROC_DEV = "/proc/net/dev"
PROC_WIRELESS = "/proc/net/wireless"
SYS_NET = "/sys/class/net"

_SIOCGIWESSID = 0x8B1B
_IW_ESSID_MAX = 32
# Interface types (ARPHRD_*) and name prefixes that carry a tunnel.
_TUNNEL_TYPES = {65534, 512, 768, 769, 776, 778, 823}  # NONE, PPP, TUNNEL, TUNNEL6, SIT, IPGRE, IP6GRE
_TUNNEL_PREFIXES = ("tun", "tap", "wg", "ppp", "ipsec", "vpn", "utun", "nordlynx", "proton", "gpd", "cscotun")


def _read(path):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def parse_routes(text):
    """Routes of /proc/net/route as (iface, dest, gateway, mask, metric) tuples, addresses dotted."""
    routes = []
    for line in (text or "").splitlines()[1:]:
        cols = line.split()
        if len(cols) < 8:
            continue
        try:
            flags = int(cols[3], 16)
            if not flags & 0x1:  # RTF_UP
                continue
            dest = socket.inet_ntoa(struct.pack("<I", int(cols[1], 16)))
            gw = socket.inet_ntoa(struct.pack("<I", int(cols[2], 16))) if flags & 0x2 else None
            mask = socket.inet_ntoa(struct.pack("<I", int(cols[7], 16)))
            metric = int(cols[6])
        except (ValueError, struct.error, OSError):
            continue
        routes.append((cols[0], dest, gw, mask, metric))
    return routes


def default_route(text=None):
    """(interface, gateway) of the preferred IPv4 default route, or (None, None).

    A VPN that splits the default into 0/1 and 128/1 takes precedence, as the kernel's
    longest-prefix match would.
    """
    if text is None:
        text = _read(PROC_ROUTE)
    routes = parse_routes(text)
    split = [r for r in routes if r[1] in ("0.0.0.0", "128.0.0.0") and r[3] == "128.0.0.0"]
    if split:
        best = min(split, key=lambda r: r[4])
        return best[0], best[2]
    defaults = [r for r in routes if r[1] == "0.0.0.0" and r[3] == "0.0.0.0"]
    if not defaults:
        return None, None
    best = min(defaults, key=lambda r: r[4])
    return best[0], best[2]


def physical_default(text=None):
    """(interface, gateway) of the default route through a non-tunnel interface."""
    if text is None:
        text = _read(PROC_ROUTE)
    defaults = [r for r in parse_routes(text)
                if r[1] == "0.0.0.0" and r[3] == "0.0.0.0" and not is_tunnel(r[0])]
    if not defaults:
        return None, None
    best = min(defaults, key=lambda r: r[4])
    return best[0], best[2]


def _interface_columns(iface, path, text):
    """The columns after "<iface>:" in a /proc/net table with two header lines, or None."""
    if not iface:
        return None
    if text is None:
        text = _read(path)
    for line in (text or "").splitlines()[2:]:
        name, sep, rest = line.partition(":")
        if sep and name.strip() == iface:
            return rest.split()
    return None


def interface_counters(iface, text=None):
    """(rx_bytes, tx_bytes) of an interface from /proc/net/dev, or None."""
    cols = _interface_columns(iface, PROC_DEV, text)
    try:
        return int(cols[0]), int(cols[8])
    except (TypeError, IndexError, ValueError):
        return None


def wireless_signal_dbm(iface, text=None):
    """Signal level in dBm from /proc/net/wireless, or None when the interface is not Wi-Fi."""
    cols = _interface_columns(iface, PROC_WIRELESS, text)
    try:
        level = float(cols[2].rstrip("."))
    except (TypeError, IndexError, ValueError):
        return None
    if level > 0:  # some drivers report an unsigned byte
        level -= 256
    if level <= -256 or level == 0:
        return None
    return int(round(level))


def is_wireless(iface):
    if not iface:
        return False
    return os.path.isdir(os.path.join(SYS_NET, iface, "wireless")) or \
        os.path.isdir(os.path.join(SYS_NET, iface, "phy80211"))


def _ssid_ioctl(iface):
    buf = array.array("B", bytes(_IW_ESSID_MAX + 1))
    addr, _ = buf.buffer_info()
    req = struct.pack("16sPHH", iface.encode()[:15], addr, len(buf), 0)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        res = fcntl.ioctl(s.fileno(), _SIOCGIWESSID, req)
    finally:
        s.close()
    length = struct.unpack("16sPHH", res)[2]
    raw = buf.tobytes()[:length].rstrip(b"\0")
    return raw.decode("utf-8", errors="replace") or None


def _ssid_command(iface):
    iw = shutil.which("iw")
    if iw:
        out = subprocess.run([iw, "dev", iface, "link"], capture_output=True, timeout=1.0,
                             stdin=subprocess.DEVNULL).stdout.decode("utf-8", "replace")
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("SSID:"):
                return line[5:].strip() or None
    nmcli = shutil.which("nmcli")
    if nmcli:
        out = subprocess.run([nmcli, "-t", "-f", "ACTIVE,SSID,DEVICE", "dev", "wifi"],
                             capture_output=True, timeout=1.0,
                             stdin=subprocess.DEVNULL).stdout.decode("utf-8", "replace")
        for line in out.splitlines():
            # Terse mode escapes ":" inside values as "\:".
            parts = line.replace("\\:", "\0").split(":")
            if len(parts) >= 3 and parts[0] == "yes" and parts[2].replace("\0", ":") == iface:
                return parts[1].replace("\0", ":") or None
    return None


def wifi_ssid(iface):
    """The SSID of a Wi-Fi interface, or None when it is not Wi-Fi or the system does not tell."""
    if not is_wireless(iface):
        return None
    try:
        ssid = _ssid_ioctl(iface)
        if ssid:
            return ssid
    except (OSError, struct.error):
        pass
    try:
        return _ssid_command(iface)
    except (OSError, subprocess.SubprocessError):
        return None


def is_tunnel(iface):
    if not iface:
        return False
    if iface.startswith(_TUNNEL_PREFIXES):
        return True
    base = os.path.join(SYS_NET, iface)
    if os.path.exists(os.path.join(base, "tun_flags")):
        return True
    try:
        with open(os.path.join(base, "type")) as f:
            return int(f.read().strip()) in _TUNNEL_TYPES
    except (OSError, ValueError):
        return False


def vpn_active(text=None):
    """True when the preferred default route leaves through a tunnel interface."""
    iface, _ = default_route(text)
    return is_tunnel(iface)


def system_nameservers(path="/etc/resolv.conf"):
    """Nameserver addresses of resolv.conf, in order."""
    servers = []
    for line in (_read(path) or "").splitlines():
        cols = line.split()
        if len(cols) >= 2 and cols[0] == "nameserver":
            addr = cols[1].split("%")[0]
            try:
                socket.inet_pton(socket.AF_INET6 if ":" in addr else socket.AF_INET, addr)
            except OSError:
                continue
            servers.append(addr)
    return servers


def link_snapshot():
    """Gateway, interface, SSID, signal and VPN as the system reports them now."""
    iface, gateway = default_route()
    phys_iface, phys_gw = physical_default()
    vpn = is_tunnel(iface)
    wifi_iface = phys_iface if vpn else iface
    return {
        "interface": iface,
        "gateway": phys_gw if vpn and phys_gw else gateway,
        "ssid": wifi_ssid(wifi_iface),
        "rssi": wireless_signal_dbm(wifi_iface),
        "vpn": vpn,
        "wifi_interface": wifi_iface if is_wireless(wifi_iface) else None,
    }
