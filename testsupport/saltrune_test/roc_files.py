"""RocPoller RTU files as the configuration compiler writes them
(runtime/include/saltrune/files/rtu_config_families.hpp, namespaces prot and roc)."""

import struct

from saltrune_test.uff_builder import roc_poll as poll, roc_route  # noqa: F401

COPY_SCAN = 1 << 31
LISTEN_ONLY = 1 << 1


def udp_circuit(port, ip=(127, 0, 0, 1)):
    table = bytes(ip) + struct.pack("<HH", port, 0)
    return 3, struct.pack("<iiI", 0, 7, len(table)) + table


def serial_circuit(com, baud=9600, key=0, mode=1):
    settings = struct.pack("<9i", baud, 1, 8, 0, 0, 0, mode, 0, 0)
    return 1, struct.pack("<Ii", key, com) + settings


def rtu_file(address, polls, circuit, host=(1, 0), hops=(), tries=2, timeout=300, delay=0, flags=COPY_SCAN,
             name="FLOW", cmds=b"", tail=b"", version=(1, 4)):
    ctype, record = circuit
    table = b"".join(polls)
    params = struct.pack("<iiiI", tries, timeout, delay, flags) + roc_route(host, hops) + \
        struct.pack("<III", 4 + len(record), len(table), len(cmds))
    assert len(params) == 38
    return struct.pack("<HHI", *version, address) + name.encode().ljust(16, b"\0") + params + \
        struct.pack("<I", ctype) + record + table + cmds + tail
