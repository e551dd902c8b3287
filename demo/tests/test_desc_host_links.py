"""The host_links section of the unit description: each kind of link gives
the objects whose bytes its decoder reads (written out here from their
layouts, independently of the UFF builder), wrong fields give lines that
name them, and the terminal servers' password is neither in the UFF file
nor in any error."""
import copy
import os
import struct
import subprocess

import pytest

from saltrune_test import uffgen
from saltrune_test.harness import program_path
from saltrune_test.unitdesc import DescriptionError, validate
from saltrune_test.unitdesc.sections import host_links

PASSWORD = "Tide-Room-7"


def text(s, width):
    return s.encode().ljust(width, b"\0")


def base(links):
    return {
        "system": {"number": 3, "name": "LINKS"},
        "serial_ports": [{"com": 1}, {"com": 2}, {"com": 3}],
        "channels": [{"number": 1, "rtus": [{
            "address": 17, "name": "RTU17", "protocol": "modbus-tcp", "device": "127.0.0.1:15020",
            "polls": [{"source": 40001, "count": 4, "format": "16 Bit HL", "to": 40001}],
            "points": [{"type": "UINT16", "count": 4, "at": 40001}]}]}],
        "host_links": dict({"tty_server_password": PASSWORD}, **links),
    }


@pytest.fixture(autouse=True)
def no_password_setting(monkeypatch):
    # A setting of the machine's must not stand in for the description's.
    monkeypatch.delenv(host_links.PASSWORD_SETTING, raising=False)


OBJECT_CASES = {
    "terminal server on tty ports with Modbus RTU conversion": (
        {"tty_servers": [{"instance": 3, "port": 4001, "service": "df1-half-duplex", "ttl_s": 30, "coms": [1, 2],
                          "tty": True, "buffer_bytes": 300, "demark_ms": 21, "response_timeout_ms": 0,
                          "modbus_conversion": {"line": "rtu", "defrag_ms": 40}}]},
        {"ttyserver03": struct.pack("<hHH", 8, 4001, 30),
         "tsport03": struct.pack("<hhhi", 300, 21, 0, 2) + bytes((0x81, 0x82)),
         "tsmodbus03": struct.pack("<HH", 0x82, 40)}),
    "terminal server on the PIC modem, defaults": (
        {"tty_servers": [{"instance": 1, "port": 4002, "pic_modem": {"com": 1}}]},
        {"ttyserver01": struct.pack("<hHH", 0, 4002, 60),
         "tsport01": struct.pack("<hhhi", 256, 20, 1500, -1) +
         struct.pack("<12H", 1, 7, 1200, 0x0312, 2, 1, 0, 3, 0, 40, 1, 0)}),
    "framed UDP master with a header and a source port": (
        {"udp_gateways": [{"instance": 2, "mode": "master", "address": "10.1.2.3", "port": 7000, "source_port": 7001,
                           "framed": True, "header_text": "PLANT7", "service": 7, "coms": [3], "buffer_bytes": 700,
                           "demark_ms": 4}]},
        {"udpgtwy02": struct.pack("<HH", 7, 2) + bytes((10, 1, 2, 3)) + struct.pack("<H", 7000) + text("PLANT7", 65) +
         struct.pack("<BBHHBBH", 0, 0, 0, 0, 0, 1, 7001),
         "mcport02": struct.pack("<hhhi", 700, 4, 0, 1) + bytes((3,))}),
    "UDP responder following the clock, logged-only words set": (
        {"udp_gateways": [{"instance": 1, "mode": "responder", "address": "0.0.0.0", "port": 7100, "framed": True,
                           "clock_following": True, "add_text_header": True, "crc16": True, "coms": [1, 2],
                           "tty": True}]},
        {"udpgtwy01": struct.pack("<HH", 0, 4) + bytes(4) + struct.pack("<H", 7100) + bytes(65) +
         struct.pack("<BBHHBBH", 1, 0, 0, 1, 0, 3, 0),
         "mcport01": struct.pack("<hhhi", 1024, 30, 0, 2) + bytes((0x81, 0x82))}),
    "terminal client with a time to live and one host table": (
        {"tty_clients": [{"instance": 1, "com": 1, "buffer_bytes": 512, "demark_ms": 50, "reconnect_s": 9,
                          "ok_to_at": "yes-with-line-feed", "dtr_follows_link": True, "mode": "at-dial-or-dcd",
                          "ttl_s": 120,
                          "host_tables": [{"dial": "ATDT1", "drop_on": "either", "messages": "serial-and-tcp",
                                           "line_feed": True, "port": 9001, "hosts": [{"address": "10.0.0.9"}]}]}]},
        {"revtnet01": struct.pack("<BBHHHBBB", 1, 0, 512, 50, 9, 3, 1, 6) + struct.pack("<H", 120),
         "hc0101": text("ATDT1", 30) + text("CONNECT", 16) + text("NO CARRIER", 16) +
         struct.pack("<HHIH", 3, 6, 10, 9001) + struct.pack("<I", 13) + bytes((10, 0, 0, 9)) + text("eth0", 9)}),
    "terminal client, short form, two tables": (
        {"tty_clients": [{"instance": 4, "com": 2, "host_tables": [
            {"port": 9001, "hosts": [{"address": "10.0.0.1", "adaptor": "ppp0"}, {"address": "10.0.0.2"}]},
            {"dial": "ATDT2", "connect": "UP", "failure": "DOWN", "port": 9002, "hosts": [{"address": "10.0.0.3"}]}]}]},
        {"revtnet04": struct.pack("<BBHHHBBB", 2, 0, 512, 50, 10, 0, 0, 0),
         "hc0401": bytes(30) + text("CONNECT", 16) + text("NO CARRIER", 16) + struct.pack("<HHIH", 0, 0, 10, 9001) +
         struct.pack("<I", 26) + bytes((10, 0, 0, 1)) + text("ppp0", 9) + bytes((10, 0, 0, 2)) + text("eth0", 9),
         "hc0402": text("ATDT2", 30) + text("UP", 16) + text("DOWN", 16) + struct.pack("<HHIH", 0, 0, 10, 9002) +
         struct.pack("<I", 13) + bytes((10, 0, 0, 3)) + text("eth0", 9)}),
    "multiplexer on a tty with two hosts": (
        {"muxes": [{"instance": 1, "com": 3, "tty": True, "service": 60, "tx_delay_ms": 5, "hosts": [
            {"com": 2, "protocol": "modbus-rtu", "comment": "scada"},
            {"com": 1, "protocol": "key-window", "key_position": 2, "key_min": 10, "key_max": 20,
             "buffer_bytes": 128}]}]},
        {"muxmangr01": struct.pack("<hHhhhI", 60, 0x83, 512, 30, 5, 152) +
         struct.pack("<BBBBBH", 2, 2, 0, 0, 255, 256) + text("scada", 67) + bytes(2) +
         struct.pack("<BBBBBH", 1, 5, 2, 10, 20, 128) + bytes(67) + bytes(2)}),
    "dial backup with a routed port": (
        {"dial_fallback": [{"com": 2, "service": 70, "min_message_bytes": 4, "demark_byte2": 13,
                            "channels": [{"channel": 1}, {"channel": 1, "enabled": False}],
                            "routed": {"com": 1, "header_text": "HDR", "crlf": True, "crc16": True}}]},
        {"dialfallbk": struct.pack("<hhHHHhhI", 70, 2, 1024, 4, 100, -1, 13, 8) + struct.pack("<HHHH", 1, 1, 1, 0) +
         struct.pack("<h", 1) + text("HDR", 65) + struct.pack("<HHHH", 1, 0, 1, 0)}),
    "dial backup without a routed port": (
        {"dial_fallback": [{"com": 3, "channels": [{"channel": 1}]}]},
        {"dialfallbk": struct.pack("<hhHHHhhI", 0, 3, 1024, 1, 100, -1, -1, 4) + struct.pack("<HH", 1, 1)}),
    "UDP router whose one described output makes every record carry a description": (
        {"udp_routers": [{"instance": 1, "interface": "eth0", "address": "10.0.0.5", "port": 5000, "forward_back": True,
                          "outputs": [{"interface": "ppp0", "address": "192.168.1.9", "port": 6001,
                                       "multicast_ttl": 4, "filter_mode": 2, "mask_bytes": 64, "description": "radio"},
                                      {"interface": "eth1", "address": "10.9.9.9", "port": 6002}]}]},
        {"udprout01": text("eth0", 15) + bytes((10, 0, 0, 5)) + struct.pack("<HHI", 5000, 0x101, 116) +
         text("ppp0", 15) + bytes((192, 168, 1, 9)) + struct.pack("<HHBH", 6001, 4, 2, 64) + text("radio", 32) +
         text("eth1", 15) + bytes((10, 9, 9, 9)) + struct.pack("<HHBH", 6002, 1, 0, 0) + bytes(32)}),
    "UDP router without descriptions": (
        {"udp_routers": [{"instance": 7, "interface": "eth0", "address": "10.0.0.5", "port": 5000,
                          "outputs": [{"interface": "ppp0", "address": "192.168.1.9", "port": 6001}]}]},
        {"udprout07": text("eth0", 15) + bytes((10, 0, 0, 5)) + struct.pack("<HHI", 5000, 0, 26) +
         text("ppp0", 15) + bytes((192, 168, 1, 9)) + struct.pack("<HHBH", 6001, 1, 0, 0)}),
}


@pytest.mark.parametrize("links,want", OBJECT_CASES.values(), ids=OBJECT_CASES.keys())
def test_each_link_gives_the_objects_its_decoder_reads(links, want):
    desc = validate(base(links))
    got = {name: data for name, data in uffgen.objects(desc) if name in want or name.rstrip("0123456789") in
           ("ttyserver", "tsport", "tsmodbus", "udpgtwy", "mcport", "revtnet", "hc", "muxmangr", "dialfallbk",
            "udprout")}
    assert {n: d.hex() for n, d in got.items()} == {n: d.hex() for n, d in want.items()}


def mutated(links, change):
    desc = base(copy.deepcopy(links))
    change(desc["host_links"])
    return desc


SERVER = {"tty_servers": [{"instance": 1, "port": 4001, "coms": [1]}]}
GATEWAY = {"udp_gateways": [{"instance": 1, "port": 7000, "coms": [2]}]}
DIAL = {"dial_fallback": [{"com": 2, "channels": [{"channel": 1}]}]}
MUX = {"muxes": [{"instance": 1, "com": 3, "hosts": [{"com": 2, "protocol": "dnp3"}]}]}


def _set(path, value):
    def change(links):
        node = links
        for p in path[:-1]:
            node = node[p]
        node[path[-1]] = value
    return change


ERROR_CASES = {
    "a COM port not in serial_ports": (SERVER, _set(("tty_servers", 0, "coms"), [1, 4]),
                                       "host_links.tty_servers[0].coms[1]: COM4 is not in serial_ports"),
    "a multiplexer host's COM port": (MUX, _set(("muxes", 0, "hosts", 0, "com"), 5),
                                      "host_links.muxes[0].hosts[0].com: COM5 is not in serial_ports"),
    "two gateways of one number": (GATEWAY, lambda l: l["udp_gateways"].append(dict(l["udp_gateways"][0], coms=[3])),
                                   "host_links.udp_gateways[1].instance: 1 is used by udp_gateways[0] too"),
    "an unknown key": (SERVER, _set(("tty_servers", 0, "baud"), 9600),
                       "host_links.tty_servers[0].baud: unknown key 'baud'"),
    "an unknown kind": (SERVER, _set(("modbus_converters",), []),
                        "host_links.modbus_converters: unknown key 'modbus_converters'"),
    "a mode that is none": (GATEWAY, _set(("udp_gateways", 0, "mode"), "client"),
                            "host_links.udp_gateways[0].mode: 'client' is not one of \"listener\", \"sender\", "
                            "\"master\", \"responder\""),
    "ports and the PIC modem": (SERVER, _set(("tty_servers", 0, "pic_modem"), {"com": 1}),
                                "host_links.tty_servers[0]: needs either coms or pic_modem, not both"),
    "neither ports nor the PIC modem": (SERVER, lambda l: l["tty_servers"][0].pop("coms"),
                                        "host_links.tty_servers[0]: needs either coms or pic_modem, not both"),
    "more than eight ports on a server": (SERVER, _set(("tty_servers", 0, "coms"), list(range(1, 10))),
                                          "host_links.tty_servers[0].coms: [1, 2, 3, 4, 5, 6, 7, 8, 9] is too long"),
    "two servers on one TCP port": (SERVER, lambda l: l["tty_servers"].append(dict(l["tty_servers"][0], instance=2)),
                                    "host_links.tty_servers[1].port: TCP port 4001 is served by tty_servers[0] too"),
    "an odd UDP demarcation": (GATEWAY, _set(("udp_gateways", 0, "demark_ms"), 5),
                               "host_links.udp_gateways[0].demark_ms: 5 is not a multiple of 2"),
    "a sender without a peer": (GATEWAY, lambda l: l["udp_gateways"][0].update(mode="sender", address="0.0.0.0"),
                                "host_links.udp_gateways[0].address: a sender needs the peer's address, not 0.0.0.0"),
    "an address that is none": (GATEWAY, _set(("udp_gateways", 0, "address"), "10.0.0.256"),
                                "host_links.udp_gateways[0].address: '10.0.0.256' does not have the expected form: "
                                "An IPv4 address such as 127.0.0.1"),
    "clock following unframed": (GATEWAY, _set(("udp_gateways", 0, "clock_following"), True),
                                 "host_links.udp_gateways[0].clock_following: only a framed responder follows the "
                                 "master's clock"),
    "a dial channel not described": (DIAL, _set(("dial_fallback", 0, "channels", 0, "channel"), 9),
                                     "host_links.dial_fallback[0].channels[0].channel: no channel 9 in channels"),
    "two dial backups": (DIAL, lambda l: l["dial_fallback"].append(l["dial_fallback"][0]),
                         "host_links.dial_fallback: "),
    "message bounds crossed": (DIAL, _set(("dial_fallback", 0, "min_message_bytes"), 2000),
                               "host_links.dial_fallback[0].min_message_bytes: 2000, above max_message_bytes 1024"),
    "a terminal client without hosts": ({"tty_clients": [{"instance": 1, "com": 1, "host_tables": [
        {"port": 9001, "hosts": []}]}]}, lambda l: None,
        "host_links.tty_clients[0].host_tables[0].hosts: [] is too short"),
    "servers without a password": (SERVER, lambda l: l.pop("tty_server_password"),
                                   "host_links.tty_server_password: is missing"),
}


@pytest.mark.parametrize("links,change,line", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_wrong_fields_name_the_field_and_what_was_expected(links, change, line):
    with pytest.raises(DescriptionError) as e:
        validate(mutated(links, change))
    assert any(l.startswith(line) for l in e.value.errors), e.value.errors


@pytest.mark.parametrize("password", ["Seventeen-chars-x", "tab\there", ""])
def test_a_wrong_password_is_refused_without_being_shown(password):
    desc = mutated(SERVER, _set(("tty_server_password",), password))
    with pytest.raises(DescriptionError) as e:
        validate(desc)
    assert "host_links.tty_server_password: expected 1 to 16 printable characters (not shown)" in e.value.errors
    if password:
        assert password not in str(e.value)


def test_the_password_reaches_the_compiler_setting_and_not_the_uff_file():
    desc = validate(base(SERVER))
    image = uffgen.uff(desc)
    assert PASSWORD.encode() not in image
    assert uffgen.compile_env(desc) == {host_links.PASSWORD_SETTING: PASSWORD}


EVERY_KIND = {
    "tty_servers": [{"instance": 2, "port": 4001, "coms": [1], "modbus_conversion": {"line": "ascii"}}],
    "udp_gateways": [{"instance": 12, "port": 7000, "coms": [2]}],
    "tty_clients": [{"instance": 3, "com": 3, "ttl_s": 60,
                     "host_tables": [{"port": 9001, "hosts": [{"address": "10.0.0.9"}]}]}],
    "muxes": [{"instance": 1, "com": 3, "hosts": [{"com": 2, "protocol": "dnp3", "comment": "master A"}]}],
    "udp_routers": [{"instance": 4, "interface": "eth0", "address": "10.0.0.5", "port": 5000,
                     "outputs": [{"interface": "ppp0", "address": "10.0.0.6", "port": 5001, "description": "B"}]}],
    "dial_fallback": [{"com": 2, "channels": [{"channel": 1}], "routed": {"com": 1}}],
}


def test_every_kind_compiles_without_an_error_into_the_files_the_unit_starts(tmp_path):
    desc = validate(base(EVERY_KIND))
    (tmp_path / "LINKS.UFF").write_bytes(uffgen.uff(desc))
    env = dict(os.environ, SALTRUNE_ROOT=str(tmp_path / "sysroot"), **uffgen.compile_env(desc))
    r = subprocess.run([program_path("UFF_COMPILER"), "-f", "LINKS.UFF", "-N"], cwd=tmp_path, env=env,
                       capture_output=True, timeout=120)
    report = (tmp_path / "UffCompiler.dbg").read_text(errors="replace")
    assert r.returncode == 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    assert [l for l in report.splitlines() if "ERROR" in l] == []
    assert PASSWORD not in report
    stems = {n.split(".")[0]: n for n in os.listdir(tmp_path) if n.endswith(".cfg")}
    # Each module the unit waits for has its file; the launcher names it so.
    for name in uffgen.programs(desc):
        assert name in stems, (name, sorted(stems))
    server = (tmp_path / stems["TtyServer02d"]).read_bytes()
    assert server[20:36] == text(PASSWORD, 16)  # its password, from the compiler's setting
