"""RocPoller RTU files as the configuration compiler writes them
(runtime/include/saltrune/rtu_config_families.hpp, namespaces prot and roc)."""

import struct

COPY_SCAN = 1 << 31
LISTEN_ONLY = 1 << 1


def poll(op, params="", count=0, r32=0, rint=0, rstr=0, dbl=0, skip_reg=0, skip_test=0, skip_adj=0, skip_val=0,
         result=0, helper=0, comment=""):
    """One 78-byte opcode record."""
    p = params.encode() if isinstance(params, str) else params
    return struct.pack("<HH32sHHHHHHBBHH24s", op, helper, p.ljust(32, b"\0")[:32], count, r32, rint, rstr, dbl,
                       skip_reg, skip_test, skip_adj, skip_val, result, comment.encode().ljust(24, b"\0")[:24])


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
    route = list(host)
    for h in hops:
        route += list(h)
    route += [0] * (8 - len(route))
    params = struct.pack("<iiiI8BHIII", tries, timeout, delay, flags, *route, 0, 4 + len(record), len(table),
                         len(cmds))
    assert len(params) == 38
    return struct.pack("<HHI", *version, address) + name.encode().ljust(16, b"\0") + params + \
        struct.pack("<I", ctype) + record + table + cmds + tail
