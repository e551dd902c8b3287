"""The multiplexer's control queue: host diagnostic bits by host type,
status, and a stop with a wrong guard."""

import struct

from saltrune_test.harness import (CMD_GET_DIAG, CMD_MOD_STAT, CMD_NODE_STAT, CMD_SET_DIAG, CMD_TERMINATE, MSG_REPLY)

from mux_rig import DNP3, MODBUS_RTU, mux_file


def test_host_bits_follow_their_host_type(rig):
    for com in (1, 2, 3):
        rig.line(com)
    m = rig.start(mux_file(1, [(2, MODBUS_RTU, 256, 0, 0, 0, "RTU"), (3, DNP3, 292, 12, 0, 0, "DNP")]), 2)

    def node_stat(word):
        a = m.request(CMD_NODE_STAT, struct.pack("<I", word))
        assert a is not None and a.cmd & MSG_REPLY and not a.refused, a
        return a.word() & 0xFFFFFFFF

    assert m.request(CMD_MOD_STAT).word() == 0
    assert node_stat(8) == 8
    # Mode 2: the bit of the first host of type 8 on, level 5.
    a = m.request(CMD_SET_DIAG, bytes([5, 2]) + struct.pack("<H", 8))
    assert a is not None and not a.refused
    assert node_stat(8) == 0x80000008
    assert node_stat(2) == 2
    # Some but not all host bits on.
    assert m.request(CMD_GET_DIAG).word() & 0x4000000F == 0x40000005
    # Mode 1 clears them all again.
    m.request(CMD_SET_DIAG, bytes([5, 1]) + struct.pack("<H", 0))
    assert node_stat(8) == 8

    a = m.request(CMD_TERMINATE, struct.pack("<I", 0x1234))
    assert a is not None and a.refused and a.word() == -99, a
    assert m.wait_log("BAD Magic Number 0x1234")
    assert m.proc.poll() is None
