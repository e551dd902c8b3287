"""MelsecPoller RTU files as the configuration compiler writes them
(runtime/include/saltrune/files/rtu_config_families.hpp, namespace melsec)."""

import struct

from saltrune_test.uff_builder import MELSEC_FRAME_3E, MELSEC_FRAME_4E, melsec_poll

FRAME_3E, FRAME_4E = MELSEC_FRAME_3E, MELSEC_FRAME_4E
COPY_SCAN = 1 << 31
FLAG_UDP = 1 << 0


# The compiler copies the UFF poll records unchanged.
poll = melsec_poll


def tcp_circuit(port, ip=(127, 0, 0, 1), idle=60):
    table = bytes(ip) + struct.pack("<i", port)
    return 3, struct.pack("<iiI", 0, idle, len(table)) + table


def rtu_file(address, polls, circuit, frame=FRAME_3E, network=0, pc=0xFF, io=0x03FF, tries=2, timeout=500,
             delay=0, flags=COPY_SCAN, name="PLC", further=b""):
    ctype, record = circuit
    table = b"".join(polls)
    params = struct.pack("<iiiI", tries, timeout, delay, flags) + b"Q03\0" + \
        struct.pack("<iiiiiiiii", io, 0, frame, 0, network, pc, 4 + len(record), len(table), len(further))
    assert len(params) == 56
    return struct.pack("<HHI", 1, 1, address) + name.encode().ljust(16, b"\0") + params + \
        struct.pack("<I", ctype) + record + table + further
