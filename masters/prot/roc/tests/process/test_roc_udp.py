"""RocPoller over UDP on the loopback against the scripted ROC Plus flow
computers: direct and through a hop, a datagram from a foreign port, a
configurable opcode table read and written through its TLP, and a
listen-only RTU that is never polled."""

import struct

from saltrune_test import roc_flow_computer
from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA


from saltrune_test import roc_files as rf
from conftest import HOPPED, INT_BASE, REAL_BASE, RTU, error_code, good

POLLS = [
    rf.poll(7, count=7, r32=REAL_BASE),                               # 1
    rf.poll(167, "99,2,45,0", count=1, r32=REAL_BASE + 300),          # 2 the table's TLPs
    rf.poll(10, "2,0,3", count=3, r32=REAL_BASE + 310),               # 3 the table's values
    rf.poll(167, "103,1,1,13", count=1, r32=REAL_BASE + 320),         # 4
]


def floats(u, addr, n, rtu=None):
    return [struct.unpack("<f", struct.pack("<I", v & 0xFFFFFFFF))[0] for v, _ in u.points(addr, n, rtu)]


def configure(unit, udp, address=RTU, hops=(), flags=rf.COPY_SCAN, polls=POLLS, tail=b""):
    r = unit.configure(address, rf.rtu_file(address, polls, rf.udp_circuit(udp.port), hops=hops, flags=flags,
                                            tail=tail))
    assert not r.refused, unit.log_tail()


def test_direct_hop_and_foreign_port(unit, udp, rtu):
    configure(unit, udp)
    configure(unit, udp, HOPPED, hops=[(5, 0)])
    good(unit, unit.poll(1), CMD_POLL)
    assert rtu.frames[-1].hex() == "030201000700" + "7a3f"
    assert [round(v) for v in floats(unit, REAL_BASE, 2)] == [30, 15]
    good(unit, unit.poll(1, rtu=HOPPED), CMD_POLL)
    assert rtu.frames[-1][:6].hex() == "050001" "00180c"
    assert [round(v) for v in floats(unit, REAL_BASE, 2, HOPPED)] == [30, 15]
    # A reply from any other port is not the RTU's.
    rtu.foreign_port = True
    assert error_code(unit.poll(1)) == 5
    assert not unit.points(REAL_BASE, 1)[0][1]
    rtu.foreign_port = False
    good(unit, unit.poll(1), CMD_POLL)


def test_configurable_table_read_and_written_at_its_tlp(unit, udp, rtu, scratch):
    configure(unit, udp)
    d = rtu.devices[(3, 2)]
    # TLPs of table 2: parameter 13 of 103/1, parameter 3 of 103/1, parameter 14 of 103/1.
    tlps = [(13, 1, 103), (3, 1, 103), (14, 1, 103)]
    for k, (p, l, t) in enumerate(tlps, start=1):
        d.params[(99, 2, k)] = p | l << 8 | t << 16
    good(unit, unit.poll(2), CMD_POLL)
    d.table_values[(2, 0)] = struct.pack("<f", 2.5)
    d.table_values[(2, 1)] = struct.pack("<f", 3.5)
    d.table_values[(2, 2)] = struct.pack("<f", 4.5)
    good(unit, unit.poll(3), CMD_POLL)
    assert floats(unit, REAL_BASE + 310, 3) == [1.0, 2.5, 3.5]
    lines = open(scratch.path("/tmp/ROC-work/Cmds_01_%05d.ROC" % RTU)).read()
    assert "99,2,45,0" in lines
    # A write to the third value: opcode 11 at the TLP's position in the table.
    good(unit, unit.write(REAL_BASE + 312, [0x40A00000]), CMD_WRITE_DATA)
    f = rtu.frames[-1]
    assert f[4] == 11 and f[6:9] == bytes([2, 2, 1]) and f[9:13] == struct.pack("<f", 5.0), f.hex()


def test_listen_only_rtu_sends_nothing(unit, udp, rtu):
    spy = struct.pack("<IHHHI", 0, 0, 5, 20, 4) + bytes([3, 7, 4, 7])
    configure(unit, udp, flags=rf.COPY_SCAN | rf.LISTEN_ONLY, polls=POLLS[:1], tail=spy)
    n = len(rtu.frames)
    assert error_code(unit.poll(1)) == 5
    assert len(rtu.frames) == n
