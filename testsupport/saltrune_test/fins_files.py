"""FinsPoller RTU files as the configuration compiler writes them
(runtime/include/saltrune/files/rtu_config_families.hpp, namespace prot)."""

import struct

from saltrune_test.uff_builder import fins_poll

COPY_SCAN = 1 << 31
LISTEN_ONLY = 1 << 1


def poll(code, start, count, db, points=None, kind=4, flags=0, end_code_at=0, node=-1):
    """One 20-byte poll record: the UFF record and the global node."""
    return fins_poll(code, start, count, db, points, kind, flags, end_code_at) + struct.pack("<i", node)


def udp_circuit(port, ip=(127, 0, 0, 1), word2=7):
    table = bytes(ip) + struct.pack("<HH", port, 0)
    return 3, struct.pack("<iiI", 0, word2, len(table)) + table


def serial_circuit(com, baud=9600, key=0, mode=1):
    # SerialSettings: baud, data bits, stop bits, parity, ..., mode at 24, waits at 28 and 32.
    settings = struct.pack("<9i", baud, 1, 8, 0, 0, 0, mode, 0, 0)
    return 1, struct.pack("<Ii", key, com) + settings


def sos(key, text):
    return struct.pack("<hH", key, 0) + text.encode().ljust(130, b"\0")


def spy_section(ttl, demark, filters):
    body = b"".join(bytes(f) for f in filters)
    return struct.pack("<IHHHI", 0, 0, ttl, demark, len(body)) + body


def rtu_file(address, polls, circuit, tries=2, timeout=300, delay=0, flags=COPY_SCAN, extra=(0, 0, 0, 0, 0),
             name="PLC", cmds=b"", tail=b"", version=(1, 1)):
    ctype, record = circuit
    table = b"".join(polls)
    params = struct.pack("<iiiI5HIII", tries, timeout, delay, flags, *extra, 4 + len(record), len(table), len(cmds))
    assert len(params) == 38
    return struct.pack("<HHI", *version, address) + name.encode().ljust(16, b"\0") + params + \
        struct.pack("<I", ctype) + record + table + cmds + tail
