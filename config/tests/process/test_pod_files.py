"""Pods through the whole compiler: a UFF with an alias table, a pod written
with names, a pod written with registers and an internal-master RTU gives
an IntPoller file with both pods, the end word and the serial ports; the
alias listings never show the pod's password; a spy object reaches the
listen-only master of its channel.

A compiled operand keeps the text bytes behind its first four."""
import os
import struct

import pytest

from saltrune_test import uff_builder as ub

from test_compile import compile_in, records

END_WORD = 0x13579246


def name_row(src, fn, typ, operand, result, last):
    return (src.encode().ljust(20, b"\0") + bytes([fn, typ]) + operand.encode().ljust(20, b"\0") +
            result.encode().ljust(20, b"\0") + bytes([last]))


def addr_row(src, fn, typ, operand, result, cast):
    return struct.pack("<iBB", src, fn, typ) + operand.ljust(12, b"\0") + struct.pack("<iB", result, cast)


def pod_obj(delay, steps, rows):
    return struct.pack("<hhI", delay, steps, len(rows)) + rows


NULL_CIRCUIT = struct.pack("<hhhh", 21, 0, 0, 0)


def pod_uff(extra=()):
    rows = (name_row("flow", 3, 1, "Temp", "12", 4) +
            name_row("-3", 2, 0, "2.5", "level", 8) +
            name_row("12", 41, 0, "x1F", "TEMP", 1) +
            name_row("NOPE", 5, 0, "7", "0", 2))
    return ub.build([
        ("system", ub.system_obj(number=1, name="PODS", login="op", password="pw")),
        ("port01", ub.port_obj(baud=9600)),
        ("port03", ub.port_obj(baud=38400)),
        ("cir0100", NULL_CIRCUIT),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", entries=[(1, 1)])),
        ("os0100000001", ub.rtu_obj(name="IM", address=1, protocol=990, polls=bytes(range(16)))),
        ("pod0103", pod_obj(10, 100, addr_row(40001, 3, 0, b"7", 40002, 8))),
        ("vnames0112", ub.vnames_obj("MIXER", "s3cret", [(40001, "FLOW", 1), (40002, "TEMP", 2),
                                                      (40010, "LEVEL", 0)])),
        ("vnpod0112", pod_obj(250, 1000, rows)),
        *extra,
    ])


def pod_section(data, start):
    """(pods, ports) of the pod section from start; pods as (number, bytes)."""
    pods, pos = [], start
    while True:
        (word,) = struct.unpack_from("<I", data, pos)
        if word == END_WORD:
            (n,) = struct.unpack_from("<I", data, pos + 4)
            pos += 8
            ports = [struct.unpack_from("<I9I", data, pos + 44 * i) for i in range(n)]
            assert pos + 44 * n == len(data)
            return pods, ports
        number = struct.unpack_from("<I", data, pos + 4)[0]
        pods.append((number, data[pos + 8:pos + 8 + word]))
        pos += 8 + word


def test_internal_master_file_with_both_pods(tmp_path):
    wd = tmp_path / "wd"
    wd.mkdir()
    (wd / "customer").write_text("ACME\nCOMPILE_POD=1\n")
    r = compile_in(str(wd), pod_uff(), "-N")
    assert r.returncode == 0, r.stdout.decode(errors="replace")

    data = (wd / "Channel01" / "IntPoller00001.1.cfg").read_bytes()
    head = struct.pack("<HHi", 1, 1, 1) + b"IM".ljust(16, b"\0") + struct.pack("<III", 3, 1000, 0)
    head += struct.pack("<I", 0x80000008)          # copy to SCAN, rows compiled
    head += struct.pack("<III", 4, 20, 0)          # the null circuit
    head += bytes(range(16)) + b"\xff" * 4         # the poll record
    assert data[:len(head)] == head

    pods, ports = pod_section(data, len(head))
    assert [n for n, _ in pods] == [3, 0x4000 | 12]
    # The register pod, its operand compiled.
    assert pods[0][1] == pod_obj(10, 100, addr_row(40001, 3, 16, struct.pack("<i", 7), 40002, 8))
    # The name pod: names resolved, an unknown one gives its row's code, then compiled.
    want = pod_obj(250, 1000,
                   addr_row(40001, 3, 17, struct.pack("<i", 40002) + b"2", 12, 4) +
                   addr_row(-3, 2, 8, struct.pack("<f", 2.5), 40010, 8) +
                   addr_row(12, 41, 16, struct.pack("<i", 31), 40002, 1) +
                   addr_row(-100004, 5, 16, struct.pack("<i", 7), 0, 2))
    assert pods[1][1] == want
    assert [(p[0], p[1]) for p in ports] == [(1, 9600), (3, 38400)]

    log = (wd / "UffCompiler.dbg").read_text(errors="replace")
    assert "ERROR: CHAN=1, POD-12, Row 4 Source Alias NOPE, using -100004\n" in log
    assert " Writing 2 PODs to Master Channel 1\n" in log

    recs = records(str(wd / "Channel01" / "Launch.conf"))
    assert ["-999", "IntPoller?????.1.cfg", "PodMaster", "INTQRY01", "0", "4"] in recs

    names = (wd / "AliasNames.txt").read_text()
    assert names == ("\n  << Channel 1 / POD 12 / MIXER >>\nRTDB Reg / Alias Name\n<MIXER::?Hidden?>\n"
                     "  40001 : *FLOW\n  40010 :  LEVEL\n  40002 : #TEMP\n")
    for f in ("AliasNames.txt", "AliasRegs.txt", "AliasSort.txt", "UffCompiler.dbg"):
        assert b"s3cret" not in (wd / f).read_bytes(), f
    # The password in a file of its own for the owner: channel, pod, the text.
    assert (wd / "AliasPass.dat").stat().st_mode & 0o777 == 0o600
    assert (wd / "AliasPass.dat").read_bytes() == struct.pack("<ii8s", 1, 12, b"s3cret")


SPY = struct.pack("<HHHHH", 30, 5, 20, 4, 0) + bytes([1, 3, 9, 0])


def spy_uff(protocol, circuit, polls, spy=True):
    return ub.build([
        ("system", ub.system_obj(number=1, name="SPY", login="op", password="pw")),
        ("port01", ub.port_obj(baud=9600)),
        ("cir0100", circuit),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", entries=[(1, 1)])),
        ("os0100000001", ub.rtu_obj(name="LISTEN", address=1, protocol=protocol, polls=polls)),
        *([("spy01", SPY)] if spy else []),
    ])


SERIAL = struct.pack("<hhhh", 0, 1, -1, 0)
SPY_SECTION = struct.pack("<I", len(SPY)) + SPY


@pytest.mark.parametrize("protocol,circuit,polls,program,bit,tail", [
    (21, SERIAL, ub.modbus_poll(0, 0x80, 10, 40001), "ModbusSpy", 0x1, SPY_SECTION),
    (280, SERIAL, bytes(range(20)), "TanoPoller", 0x1, SPY_SECTION),
    (163, ub.tcp_circuit_obj(port=44818), bytes(range(24)), "CipPoller", 0x1, SPY),
])
def test_spy_object_makes_its_channels_masters_listen(tmp_path, protocol, circuit, polls, program, bit, tail):
    files = {}
    for spy in (True, False):
        wd = tmp_path / ("wd%d" % spy)
        r = compile_in(str(wd), spy_uff(protocol, circuit, polls, spy), "-N")
        assert r.returncode == 0, r.stdout.decode(errors="replace")
        files[spy] = (wd / "Channel01" / ("%s00001.1.cfg" % program)).read_bytes()
    (flags,) = struct.unpack_from("<I", files[True], 36)
    assert flags & bit
    assert files[True].endswith(tail)
    # Without the object the RTU is polled.
    (flags,) = struct.unpack_from("<I", files[False], 36)
    assert not flags & bit or protocol == 21
    assert not files[False].endswith(tail)
