"""TotalflowPoller RTU files as the configuration compiler writes them
(runtime/include/saltrune/rtu_config_families.hpp, namespace totalflow)."""

import struct

COPY_SCAN = 1 << 31
LISTEN_ONLY = 1 << 1
EXTENDED = 1 << 3


def poll(op, params, cnt=0, r32=0, ints=0, strs=0, help=0, double=0, skip=0, test=0, adjust=0, skipval=0, result=0):
    """One 54-byte poll record."""
    return struct.pack("<HH32sHHHHHHBBHH", op, help, params.encode(), cnt, r32, ints, strs, double, skip, test,
                       adjust, skipval, result)


def tcp_circuit(ports, ip=(127, 0, 0, 1), lifetime=3600):
    table = b"".join(bytes(ip) + struct.pack("<I", p) for p in ports)
    return 3, struct.pack("<III", 0, lifetime, len(table)) + table


def serial_circuit(com, baud=9600, key=0, mode=1):
    settings = struct.pack("<9i", baud, 1, 8, 0, 0, 0, mode, 0, 0)
    return 1, struct.pack("<Ii", key, com) + settings


def station(read=b"RDCD", write=b"WRCD", link=0, baud=9600, flocomp=3, compressed=0):
    return struct.pack("<5s5sBIHH", read, write, link, baud, flocomp, compressed)


def rtu_file(address, polls, circuit, tries=2, timeout=300, delay=0, flags=COPY_SCAN, name="WELL7",
             extra=None, slot=None, comms=b"", version=(1, 1)):
    ctype, record = circuit
    table = b"".join(polls)
    ext = extra if extra is not None else station()
    if slot is not None:
        flags |= EXTENDED
        ext = ext + struct.pack("<H11s", slot, comms)
    params = struct.pack("<iiiI", tries, timeout, delay, flags) + ext + struct.pack("<III", 4 + len(record),
                                                                                      len(table), 0)
    return struct.pack("<HHI", *version, address) + name.encode().ljust(16, b"\0") + params + \
        struct.pack("<I", ctype) + record + table
