"""The host links: terminal servers and clients, UDP gateways and routers,
the multiplexer and the dial backup, each kind a list of its own."""
import os
import select
import socket
import time
import tty

from . import Section
from ... import uff_builder as ub

TTY_SERVICE = {"terminal": 0, "printer": 7, "df1-half-duplex": 8, "df1-full-duplex": 9}
UDP_MODE = {"listener": 0, "sender": 1, "master": 2, "responder": 4}
AT_OK = {"no": 0, "yes": 1, "yes-with-line-feed": 3}
CLIENT_MODE = {"always-connected": 0, "any-data": 1, "at-dial": 2, "dcd": 4, "at-dial-or-dcd": 6}
DROP_ON = {"never": 0, "+++": 1, "dcd-low": 2, "either": 3}
MESSAGES = {"none": 0, "serial": 1, "serial-and-tcp": 2}
MUX_PROTOCOL = {"snet": 1, "modbus-rtu": 2, "ghflow93": 3, "floauto07": 4, "key-window": 5, "modbus-ascii": 6,
                "token-snet": 7, "dnp3": 8, "glutton": 11, "spy": 12}
MODBUS_LINE = {"ascii": 1, "rtu": 2}
PIC_FIELDS = ("com", "uart_mode", "speed_baud", "carrier_mode", "soft_dekey", "rx_lsb_first", "invert_rx",
              "demod_lock", "frame_size", "rx_idle_count", "tx_lsb_first", "invert_tx")
TTY_BIT = 0x80

# The compiler takes the terminal servers' password from its environment,
# never from the UFF file.
PASSWORD_SETTING = "SALTRUNE_TSERV_PASSWORD"

# The service names the root launcher gives each kind's modules: the stems
# of the files the compiler writes for them.
SERVICE_NAMES = {"tty_servers": "TtyServer%02dd", "udp_gateways": "UdpGateway%02d", "tty_clients": "TtyClient%02d",
                 "muxes": "MuxManager%02d", "udp_routers": "UdpRouter%02d"}


def _ip(text):
    return tuple(int(x) for x in text.split("."))


def _port(com, raw_tty):
    return com | TTY_BIT if raw_tty else com


def tty_server_objects(s):
    objs = [("ttyserver%02d" % s["instance"], ub.ttyserver_obj(s["port"], TTY_SERVICE[s["service"]], s["ttl_s"]))]
    pic = s.get("pic_modem")
    group = dict(bufsize=s["buffer_bytes"], demark=s["demark_ms"], timeout=s["response_timeout_ms"])
    if pic is not None:
        objs.append(("tsport%02d" % s["instance"], ub.tsport_obj(pic=[int(pic[f]) for f in PIC_FIELDS], **group)))
    else:
        objs.append(("tsport%02d" % s["instance"],
                     ub.tsport_obj([_port(c, s["tty"]) for c in s["coms"]], **group)))
    conv = s.get("modbus_conversion")
    if conv is not None:
        objs.append(("tsmodbus%02d" % s["instance"], ub.tsmodbus_obj(MODBUS_LINE[conv["line"]], conv.get("defrag_ms"))))
    return objs


def udp_gateway_objects(g):
    spare2 = (1 if g["framed"] else 0) | (2 if g["clock_following"] else 0)
    return [("udpgtwy%02d" % g["instance"],
             ub.udpgtwy_obj(g["port"], ip=_ip(g["address"]), path=UDP_MODE[g["mode"]], service=g["service"],
                            domain=g["header_text"], text_header=int(g["add_text_header"]), crlf=int(g["crlf"]),
                            size=int(g["size_bytes"]), crc=int(g["crc16"]), spare2=spare2,
                            source_port=g["source_port"])),
            ("mcport%02d" % g["instance"],
             ub.mcport_obj([_port(c, g["tty"]) for c in g["coms"]], bufsize=g["buffer_bytes"], demark=g["demark_ms"],
                           maskout=g["maskout_bytes"]))]


def tty_client_objects(c):
    objs = [("revtnet%02d" % c["instance"],
             ub.revtnet_obj(_port(c["com"], c["tty"]), bufsize=c["buffer_bytes"], demark=c["demark_ms"],
                            reconnect=c["reconnect_s"], at_ok=AT_OK[c["ok_to_at"]], dtr=int(c["dtr_follows_link"]),
                            mode=CLIENT_MODE[c["mode"]], ttl=c.get("ttl_s")))]
    for k, t in enumerate(c["host_tables"], 1):
        messages = MESSAGES[t["messages"]] | (4 if t["line_feed"] else 0)
        objs.append(("hc%02d%02d" % (c["instance"], k),
                     ub.hc_obj(t["port"], [(_ip(h["address"]), h["adaptor"]) for h in t["hosts"]], dial=t["dial"],
                               connect=t["connect"], failure=t["failure"], drop=DROP_ON[t["drop_on"]],
                               messages=messages, delay=t["adaptor_delay_s"])))
    return objs


def mux_objects(m):
    hosts = [(h["com"], MUX_PROTOCOL[h["protocol"]], h["key_position"], h["key_min"], h["key_max"],
              h["buffer_bytes"], h["comment"]) for h in m["hosts"]]
    return [("muxmangr%02d" % m["instance"],
             ub.muxmangr_obj(_port(m["com"], m["tty"]), hosts, service=m["service"], bufsize=m["buffer_bytes"],
                             demark=m["demark_ms"], tx_delay=m["tx_delay_ms"]))]


def dial_fallback_objects(d):
    r = d.get("routed")
    routed = None if r is None else (r["com"], r["header_text"], int(r["crlf"]), int(r["size_prefix"]),
                                     int(r["crc16"]), r["spare"])
    return [("dialfallbk",
             ub.dialfallbk_obj(d["com"], [(c["channel"], c["enabled"]) for c in d["channels"]], service=d["service"],
                               max_msg=d["max_message_bytes"], min_msg=d["min_message_bytes"], demark=d["demark_ms"],
                               byte1=d["demark_byte1"], byte2=d["demark_byte2"], routed=routed))]


def udp_router_objects(r):
    described = any("description" in o for o in r["outputs"])
    outputs = [(o["interface"], _ip(o["address"]), o["port"], o["multicast_ttl"], o["filter_mode"], o["mask_bytes"],
                o.get("description", "")) for o in r["outputs"]]
    return [("udprout%02d" % r["instance"],
             ub.udprout_obj(r["interface"], _ip(r["address"]), r["port"], outputs, back=int(r["forward_back"]),
                            descriptions=described))]


KINDS = (("tty_servers", tty_server_objects), ("udp_gateways", udp_gateway_objects),
         ("tty_clients", tty_client_objects), ("muxes", mux_objects), ("dial_fallback", dial_fallback_objects),
         ("udp_routers", udp_router_objects))


def _coms(kind, item):
    """(field path below the item, COM) of every serial port the item uses."""
    if kind in ("tty_servers", "udp_gateways"):
        if item.get("pic_modem"):
            return [("pic_modem.com", item["pic_modem"]["com"])]
        return [("coms[%d]" % k, c) for k, c in enumerate(item.get("coms", []))]
    if kind == "udp_routers":
        return []
    out = [("com", item["com"])]
    if kind == "muxes":
        out += [("hosts[%d].com" % k, h["com"]) for k, h in enumerate(item["hosts"])]
    if kind == "dial_fallback" and item.get("routed"):
        out.append(("routed.com", item["routed"]["com"]))
    return out


class HostLinks(Section):
    key = "host_links"
    schema = "host_links.schema.json"
    order = 20

    def objects(self, value, desc):
        objs = []
        for kind, make in KINDS:
            for item in value.get(kind, []):
                objs += make(item)
        return objs

    def compile_env(self, value, desc):
        if value.get("tty_servers") and "tty_server_password" in value:
            return {PASSWORD_SETTING: value["tty_server_password"]}
        return {}

    def check(self, value, desc):
        ports = {p["com"] for p in desc.get("serial_ports", [])}
        channels = {ch["number"] for ch in desc["channels"]}
        out = []
        for kind, _ in KINDS:
            seen = {}
            for k, item in enumerate(value.get(kind, [])):
                where = "host_links.%s[%d]" % (kind, k)
                n = item.get("instance")
                if n is not None:
                    if n in seen:
                        out.append((where + ".instance", "%d is used by %s[%d] too" % (n, kind, seen[n])))
                    seen.setdefault(n, k)
                for path, com in _coms(kind, item):
                    if com not in ports:
                        out.append(("%s.%s" % (where, path), "COM%d is not in serial_ports" % com))
        tcp = {}
        for k, s in enumerate(value.get("tty_servers", [])):
            where = "host_links.tty_servers[%d]" % k
            if bool(s.get("coms")) == bool(s.get("pic_modem")):
                out.append((where, "needs either coms or pic_modem, not both"))
            if s["port"] in tcp:
                out.append((where + ".port",
                            "TCP port %d is served by tty_servers[%d] too" % (s["port"], tcp[s["port"]])))
            tcp.setdefault(s["port"], k)
        for k, g in enumerate(value.get("udp_gateways", [])):
            where = "host_links.udp_gateways[%d]" % k
            if g["mode"] in ("sender", "master") and g["address"] == "0.0.0.0":
                out.append((where + ".address", "a %s needs the peer's address, not 0.0.0.0" % g["mode"]))
            if g["clock_following"] and not (g["framed"] and g["mode"] == "responder"):
                out.append((where + ".clock_following", "only a framed responder follows the master's clock"))
        for k, d in enumerate(value.get("dial_fallback", [])):
            where = "host_links.dial_fallback[%d]" % k
            for j, c in enumerate(d["channels"]):
                if c["channel"] not in channels:
                    out.append(("%s.channels[%d].channel" % (where, j), "no channel %d in channels" % c["channel"]))
            if sum(1 for c in d["channels"] if c["enabled"]) > 16:
                out.append((where + ".channels", "more than 16 enabled channels"))
            if d["min_message_bytes"] > d["max_message_bytes"]:
                out.append((where + ".min_message_bytes", "%d, above max_message_bytes %d" %
                            (d["min_message_bytes"], d["max_message_bytes"])))
        pw = value.get("tty_server_password")
        # Checked here, not by the schema, whose errors quote the value.
        if pw is not None and not (1 <= len(pw) <= 16 and all(" " <= ch <= "~" for ch in pw)):
            out.append(("host_links.tty_server_password", "expected 1 to 16 printable characters (not shown)"))
        if value.get("tty_servers") and pw is None and not os.environ.get(PASSWORD_SETTING):
            out.append(("host_links.tty_server_password", "is missing: without it (or the compiler's %s setting) "
                        "the terminal servers refuse every client" % PASSWORD_SETTING))
        return out

    def peer(self, value, desc):
        links = LinkHost(value)
        return links if links.any() else None

    def programs(self, value, desc):
        out = []
        for kind, name in SERVICE_NAMES.items():
            out += [name % item["instance"] for item in value.get(kind, [])]
        if value.get("dial_fallback"):
            out.append("DialFallback00")
        return out


PROMPT_END = b"Enter Password "
LOOPBACK = ("127.0.0.1", "0.0.0.0")


def _read_for(fd, want, timeout):
    """Bytes from fd until want is among them or time is up."""
    out = b""
    deadline = time.monotonic() + timeout
    while want not in out and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.05)[0]:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    return out


def _recv_for(sock, want, timeout):
    out = b""
    deadline = time.monotonic() + timeout
    while want not in out and time.monotonic() < deadline:
        if select.select([sock], [], [], 0.05)[0]:
            chunk = sock.recv(4096)
            if not chunk:
                break
            out += chunk
    return out


class LinkHost:
    """For the sample test: a scripted host and device on either side of
    every terminal server and UDP gateway on the loopback. check() sends a
    message from the host side and one from the device side of each link
    (the far ends of the unit's COM lines) and wants each at the other end."""

    def __init__(self, value):
        self.value = value
        self.password = value.get("tty_server_password")
        self.servers = [s for s in value.get("tty_servers", []) if s.get("coms") and not s["tty"] and self.password
                        and not s.get("modbus_conversion")]
        self.gateways = [g for g in value.get("udp_gateways", []) if g["address"] in LOOPBACK and not g["tty"]
                         and not g["framed"]]
        self.sockets = {}
        try:
            for g in self.gateways:
                # A sender's or master's peer listens before the unit starts.
                if g["mode"] in ("sender", "master"):
                    self.sockets[g["instance"]] = self._udp(g["port"])
        except BaseException:
            self.close()
            raise

    def any(self):
        return bool(self.servers or self.gateways)

    @staticmethod
    def _udp(port=0):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", port))
        return s

    @staticmethod
    def _device(unit, com):
        fd = os.open(os.path.realpath(unit.serial_line(com).device_end), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fd)
        _read_for(fd, b"\xff-none", 0.3)  # what the line held before: a start byte, a master's noise
        return fd

    def check(self, unit, desc):
        for s in self.servers:
            for com in s["coms"]:
                self._check_server(unit, s, com)
        for g in self.gateways:
            for com in g["coms"]:
                self._check_gateway(unit, g, com)

    def _check_server(self, unit, s, com):
        fd = self._device(unit, com)
        try:
            with socket.create_connection(("127.0.0.1", s["port"]), timeout=10) as c:
                got = _recv_for(c, PROMPT_END, 10)
                assert got.endswith(PROMPT_END), "TtyServer%02dd: no password prompt: %r" % (s["instance"], got)
                c.sendall(self.password.encode() + b"\r")
                ask = b"host to COM%d via TCP %d\r" % (com, s["port"])
                c.sendall(ask)
                got = _read_for(fd, ask, 10)
                assert ask in got, "TtyServer%02dd: COM%d got %r" % (s["instance"], com, got)
                answer = b"COM%d answers\r" % com
                os.write(fd, answer)
                got = _recv_for(c, answer, 10)
                assert answer in got, "TtyServer%02dd: the host got %r" % (s["instance"], got)
        finally:
            os.close(fd)

    def _check_gateway(self, unit, g, com):
        fd = self._device(unit, com)
        own = self.sockets.get(g["instance"])
        sock = own or self._udp(g["source_port"] if g["mode"] == "responder" else 0)
        sock.settimeout(10)
        name = "UdpGateway%02d" % g["instance"]
        try:
            there = ("127.0.0.1", g["port"])
            if g["mode"] in ("listener", "responder"):
                ask = b"UDP %d to COM%d\r" % (g["port"], com)
                sock.sendto(ask, there)
                got = _read_for(fd, ask, 10)
                assert ask in got, "%s: COM%d got %r" % (name, com, got)
            if g["mode"] != "listener":
                answer = b"COM%d to UDP\r" % com
                os.write(fd, answer)
                data, whence = sock.recvfrom(4096)
                assert data == answer, "%s: the peer got %r" % (name, data)
                if g["mode"] == "master":
                    back = b"peer answers COM%d\r" % com
                    sock.sendto(back, whence)
                    got = _read_for(fd, back, 10)
                    assert back in got, "%s: COM%d got %r" % (name, com, got)
        finally:
            os.close(fd)
            if own is None:
                sock.close()

    def close(self):
        for s in self.sockets.values():
            s.close()
        self.sockets = {}


SECTION = HostLinks()
