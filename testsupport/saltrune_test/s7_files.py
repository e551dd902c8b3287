"""S7Poller RTU files as the configuration compiler writes them
(runtime/include/saltrune/files/rtu_config_families.hpp, namespace s7)."""

import struct

from saltrune_test.uff_builder import s7_poll as poll  # noqa: F401  (the UFF record unchanged)

COPY_SCAN = 1 << 31
FLAG_S7_200 = 1 << 0
FLAG_TCP_HEADER = 1 << 1  # six bytes of header in front of pass-through replies

OUTPUTS, INPUTS, MFLAGS, TIMERS, COUNTERS, DATABLOCK, XTRA, SZL, LOG = 0, 10, 20, 30, 40, 50, 60, 70, 254
BITS, W16, W32, STRING, W64 = 0, 1, 2, 3, 4


def tcp_circuit(port=102, ip=(127, 0, 0, 1), idle=60, more=()):
    table = bytes(ip) + struct.pack("<i", port)
    for ip2, port2 in more:
        table += bytes(ip2) + struct.pack("<i", port2)
    return 3, struct.pack("<iiI", 0, idle, len(table)) + table


def serial_circuit(port=1, key=0, baud=9600):
    """Resource key, COM number and the 36-byte SerialSettings (baud first)."""
    settings = struct.pack("<9i", baud, 1, 8, 0, 0, 0, 0, 0, 0)
    return 1, struct.pack("<ii", key, port) + settings


def rtu_file(address, polls, circuit, tries=2, timeout=1000, delay=0, flags=0, rack=0, slot=2, pdu=0,
             local_tsap=b"", remote_tsap=b"", speed=0, name="S7PLC", revision=1):
    ctype, record = circuit
    table = b"".join(polls)
    params = struct.pack("<iiiI", tries, timeout, delay, flags) + struct.pack("<HHH", rack, slot, pdu) + \
        local_tsap.ljust(5, b"\0") + remote_tsap.ljust(5, b"\0") + struct.pack("<HH", speed, 0) + \
        struct.pack("<ii", 4 + len(record), len(table))
    assert len(params) == 44
    return struct.pack("<HHI", 1, revision, address) + name.encode().ljust(16, b"\0") + params + \
        struct.pack("<I", ctype) + record + table
