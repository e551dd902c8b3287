"""SrtpPoller RTU files as the configuration compiler writes them
(runtime/include/saltrune/files/rtu_config_families.hpp, namespace srtp)."""

import struct

from saltrune_test.uff_builder import srtp_poll

COPY_SCAN = 1 << 31
NOT_ENRON_MAP = 1 << 1


def poll(sel, start, count, db, swap_bytes=0, swap_words=0, status=0, trigger=0, trigger_value=0, node=-1):
    """One 20-byte poll record: the UFF record and the global node."""
    return srtp_poll(sel, start, count, db, swap_bytes, swap_words, status, trigger, trigger_value) + \
        struct.pack("<i", node)


def tcp_circuit(ports, ttl=0, ip=(127, 0, 0, 1)):
    table = b"".join(bytes(ip) + struct.pack("<HH", p, 0) for p in ports)
    return 3, struct.pack("<iiI", 0, ttl, len(table)) + table


def rtu_file(address, polls, circuit, tries=2, timeout=300, delay=0, flags=0, name="GEPLC", cmds=b"",
             version=(1, 1)):
    ctype, record = circuit
    table = b"".join(polls)
    params = struct.pack("<iiiIIII", tries, timeout, delay, flags, 4 + len(record), len(table), len(cmds))
    assert len(params) == 28
    return struct.pack("<HHI", *version, address) + name.encode().ljust(16, b"\0") + params + \
        struct.pack("<I", ctype) + record + table + cmds
