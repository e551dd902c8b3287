"""MelsecPoller RTU files as the configuration compiler writes them
(runtime/include/saltrune/rtu_config_families.hpp, namespace melsec)."""

import struct

FRAME_3E, FRAME_4E = 7, 8
COPY_SCAN = 1 << 31
FLAG_UDP = 1 << 0


def poll(device, number, count, point, command=0x401, skip_reg=0, skip_test=0, skip_value=0, code_reg=0):
    """One 24-byte poll record."""
    return device.encode().ljust(4, b"\0") + struct.pack("<IhHHHHHHH", number, count, command, point, skip_reg,
                                                         skip_test, skip_value, 0, code_reg)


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
