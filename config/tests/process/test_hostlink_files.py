"""The host-link files from one compiled UFF: terminal server and its port
group, UDP server and its ports, UDP router, multiplexer, dial backup and
terminal client with its host table, each compared byte for byte with the
layout its module reads, and the I/O port script that opens their ports."""
import os
import struct
import subprocess

import pytest

from saltrune_test import uff_builder as ub

SETTINGS = struct.pack("<I8i", 9600, 1, 8, 0, 0, 0, 0, 0, 0)


def claim(key, port):
    return struct.pack("<iii", key, port, 0) + SETTINGS


def text(s, width):
    return s.encode().ljust(width, b"\0")


def hostlink_uff():
    return ub.build([
        ("system", ub.system_obj(number=3, name="LINKS", password="secret")),
        ("port01", ub.port_obj(baud=9600)),
        ("port02", ub.port_obj(baud=9600)),
        ("port03", ub.port_obj(baud=9600)),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", entries=[(17, 1)])),
        ("os0100000017", ub.rtu_obj(name="RTU17", address=17, protocol=12,
                                    polls=ub.modbus_poll(0, 0x80, 10, 40001))),
        ("rt0100000017", ub.rtdb_obj([(10, 4, 40001)])),
        ("ttyserver01", ub.ttyserver_obj(4001, service=0, ttl=30)),
        ("tsport01", ub.tsport_obj((1, 2), bufsize=256, demark=20, timeout=1500)),
        ("udpgtwy02", ub.udpgtwy_obj(7000, ip=(10, 1, 2, 3), path=0, service=33, source_port=7001)),
        ("mcport02", ub.mcport_obj((3,), bufsize=700, demark=4, maskout=0)),
        ("udprout01", ub.udprout_obj("eth0", (10, 0, 0, 5), 5000, [("ppp0", (192, 168, 1, 9), 6001, 4, 2, 64)],
                                     back=1)),
        ("muxmangr01", ub.muxmangr_obj(3, [(0x82, 2, 0, 0, 0, 256, "scada")], service=60, bufsize=512, demark=30,
                                       tx_delay=5)),
        ("dialfallbk", ub.dialfallbk_obj(2, [(1, True), (5, False)], service=70, max_msg=1024, min_msg=4,
                                         demark=100, byte1=-1, byte2=13)),
        ("revtnet01", ub.revtnet_obj(1, bufsize=512, demark=50, reconnect=9, at_ok=1, dtr=1, mode=0)),
        ("hc0101", ub.hc_obj(9001, [((10, 0, 0, 9), "eth0")], dial="ATDT1", connect="CONNECT",
                             failure="NO CARRIER", drop=3, messages=2, delay=10)),
    ])


@pytest.fixture
def tree(run_compiler, workdir, monkeypatch):
    monkeypatch.delenv("SALTRUNE_TSERV_PASSWORD", raising=False)
    r = run_compiler("-f", "ORLO.UFF", "-N", files={"ORLO.UFF": hostlink_uff()})
    assert r.returncode == 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    return workdir


def read(tree, name):
    with open(os.path.join(tree, name), "rb") as f:
        return f.read()


def test_terminal_server_file(tree):
    # No terminal-server password is set and the unit's login password is
    # not copied: the prompt stays on, sealed.
    want = struct.pack("<HHIIII", 1, 1, 4001, 30, 256, 0x02) + b"\x01" + bytes(15) + \
        struct.pack("<III", 20, 1500, 2) + claim(1, 1) + claim(2, 2)
    assert read(tree, "TtyServer01d.2.cfg") == want
    assert b"secret" not in read(tree, "TtyServer01d.2.cfg")


def test_udp_files(tree):
    gateway = struct.pack("<HH", 1, 1) + bytes((10, 1, 2, 3)) + struct.pack("<IIII", 7000, 7000, 700, 0) + \
        bytes(65) + struct.pack("<8I", 0, 0, 0, 0, 7001, 4, 0, 1) + claim(3, 3)
    assert read(tree, "UdpGateway02.1.cfg") == gateway
    router = struct.pack("<HH", 1, 1) + text("eth0", 16) + text("10.0.0.5", 16) + struct.pack("<iii", 5000, 1, 1) + \
        text("ppp0", 16) + text("192.168.1.9", 16) + struct.pack("<iiii", 6001, 4, 2, 64)
    assert read(tree, "UdpRouter01.1.cfg") == router


def test_multiplexer_file(tree):
    f = read(tree, "MuxManager01.1.cfg")
    assert len(f) == 4 + 1384
    head = struct.pack("<HHii", 1, 1, 3, -1) + SETTINGS + struct.pack("<iiiIi", 512, 30, 5, 0, 1)
    # The host port's Linux-device bit is stripped, so COM2 is found.
    host = struct.pack("<ii", 2, -1) + SETTINGS + struct.pack("<5i", 2, 0, 0, 0, 256) + text("scada", 68)
    assert f[:len(head) + len(host)] == head + host


def test_dial_backup_file(tree):
    want = struct.pack("<HHi", 1, 1, 2) + SETTINGS + struct.pack("<iiiiiii", 1024, 4, 100, -1, 13, 0, -1) + \
        bytes(40) + bytes(68) + struct.pack("<iiiii", 0, 0, 0, 0, 1) + struct.pack("<i", 1)
    assert read(tree, "DialFallback00.1.cfg") == want


def test_terminal_client_file(tree):
    # The client drives its port with handshake mode 3 (COM3 excepted).
    line = struct.pack("<I8i", 9600, 1, 8, 0, 0, 0, 3, 0, 0)
    want = struct.pack("<HH", 1, 1) + struct.pack("<10i", 1, 1, 0, 512, 50, 9, 1, 1, 0, 1) + line + \
        struct.pack("<i", 1) + struct.pack("<i", 1) + text("ATDT1", 32) + text("CONNECT", 32) + \
        text("NO CARRIER", 32) + struct.pack("<5i", 3, 2, 10, 9001, 1) + bytes((10, 0, 0, 9)) + text("eth0", 9) + \
        bytes(7 * 13)
    assert read(tree, "TtyClient01.1.cfg") == want


def test_port_script(tree):
    script = read(tree, "S89runKX500port").decode()
    assert script.startswith("#!/bin/sh\n")
    assert "echo -e -n \"\\000\" >/dev/ModemCtl\n" in script
    assert script.endswith("setkx500ports /dev/ttyS5 10.23.6.2 TCP 21 22 23 80 4001\n"
                           "\nsetkx500ports /dev/ttyS5 10.23.6.2 UDP 7000 5000\n")


def test_terminal_server_password_comes_from_the_setting(run_compiler, workdir, monkeypatch):
    monkeypatch.setenv("SALTRUNE_TSERV_PASSWORD", "Port-Key")
    r = run_compiler("-f", "ORLO.UFF", "-N", files={"ORLO.UFF": hostlink_uff()})
    assert r.returncode == 0
    data = read(workdir, "TtyServer01d.2.cfg")
    assert data[20:36] == b"Port-Key" + bytes(8)
    assert b"secret" not in data
    log = open(os.path.join(workdir, "UffCompiler.dbg"), errors="replace").read()
    assert "Port-Key" not in log and "no terminal-server password" not in log


def test_report_lines(tree):
    log = open(os.path.join(tree, "UffCompiler.dbg"), errors="replace").read()
    assert "ERROR: TtyServer01: no terminal-server password is set (SALTRUNE_TSERV_PASSWORD)" in log
    assert "secret" not in log
    for line in ("Found COM1 for TtyServerPort01", "Found COM3 for UdpPort02", "Found COM1 for TermClient01",
                 "Found COM2 for DialFallback"):
        assert line in log, line


def test_launch_records(tree):
    """The root launch file starts each host-link module on its file."""
    from saltrune_test.harness import program_path
    out = subprocess.run([program_path("LAUNCH_RECORDS"), os.path.join(tree, "Launch.conf")],
                         capture_output=True, text=True, check=True).stdout
    records = [line.split("|") for line in out.splitlines()]
    programs = {r[2]: r[1] for r in records}
    assert programs["TtyServerd"] == "TtyServer??d.*.cfg"
    assert programs["UdpGateway"] == "UdpGateway??.1.cfg"
    assert programs["UdpRouter"] == "UdpRouter??.1.cfg"
    assert programs["MuxManager"] == "MuxManager??.1.cfg"
    assert programs["DialFallback"] == "DialFallback??.1.cfg"
    assert programs["TtyClient"] == "TtyClient??.1.cfg"
