"""DnpPoller RTU files as the compiler writes them: header 1.1, RTU
address, name, the 21-word parameter block, circuit type and record, and
the 20-byte poll records."""

import struct

TIMEOUT_MS = 400
BI, BO, AI, AO, CNT, FRZ = 100, 200, 600, 1000, 1100, 1200
EV_BI, EV_AI, EV_CNT, EV_FRZ = 700, 701, 702, 703
IIN = 800
STAMP = 900  # scan time stamps


def poll(group, variation, start, stop):
    return struct.pack("<iiiHHi", group, variation, start, stop & 0xFFFF, 0, -1)


def tcp_circuit(port, inactivity=30):
    return 3, struct.pack("<III", 0, inactivity, 8) + bytes([127, 0, 0, 1]) + struct.pack("<I", port)


def serial_circuit(com, baud=19200):
    settings = struct.pack("<Iiiiiiiii", baud, 1, 8, 0, 0, 0, 0, 0, 0)
    return 1, struct.pack("<II", 0, com) + settings


def rtu_file(address, circuit, polls, master=3, timeout_ms=TIMEOUT_MS, delay_ms=0, flags=0, mask=0, name=b"OUT",
             link_period=0):
    ctype, record = circuit
    table = b"".join(polls)
    params = struct.pack("<21I", 0, timeout_ms, delay_ms, flags, master, link_period, 0,
                         BI, BO, AI, AO, CNT, FRZ, EV_BI, EV_AI, EV_CNT, EV_FRZ, IIN,
                         (mask & 0xFFFF) << 16, 4 + len(record), len(table))
    return (struct.pack("<HHI", 1, 1, address) + name.ljust(16, b"\0") + params + struct.pack("<I", ctype) + record
            + table)
