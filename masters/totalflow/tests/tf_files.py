"""TotalflowPoller RTU files as the configuration compiler writes them
(runtime/include/saltrune/files/rtu_config_families.hpp, namespace totalflow)."""

import struct

from saltrune_test.uff_builder import totalflow_block as station, totalflow_poll as poll, \
    totalflow_slot  # noqa: F401

COPY_SCAN = 1 << 31
LISTEN_ONLY = 1 << 1
EXTENDED = 1 << 3


def tcp_circuit(ports, ip=(127, 0, 0, 1), lifetime=3600):
    table = b"".join(bytes(ip) + struct.pack("<I", p) for p in ports)
    return 3, struct.pack("<III", 0, lifetime, len(table)) + table


def serial_circuit(com, baud=9600, key=0, mode=1):
    settings = struct.pack("<9i", baud, 1, 8, 0, 0, 0, mode, 0, 0)
    return 1, struct.pack("<Ii", key, com) + settings


def rtu_file(address, polls, circuit, tries=2, timeout=300, delay=0, flags=COPY_SCAN, name="WELL7",
             extra=None, slot=None, comms=b"", version=(1, 1)):
    ctype, record = circuit
    table = b"".join(polls)
    ext = extra if extra is not None else station()
    if slot is not None:
        flags |= EXTENDED
        ext = ext + totalflow_slot(slot, comms)
    params = struct.pack("<iiiI", tries, timeout, delay, flags) + ext + struct.pack("<III", 4 + len(record),
                                                                                      len(table), 0)
    return struct.pack("<HHI", *version, address) + name.encode().ljust(16, b"\0") + params + \
        struct.pack("<I", ctype) + record + table
