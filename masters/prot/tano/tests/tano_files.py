"""TanoPoller RTU files as the configuration compiler writes them
(runtime/include/saltrune/files/rtu_config_families.hpp, namespace tano)."""

import struct

from saltrune_test.uff_builder import tano_poll as poll  # noqa: F401

LISTEN_ONLY = 1 << 0


def serial_circuit(com, baud=9600, key=0, mode=1):
    settings = struct.pack("<9i", baud, 1, 8, 0, 0, 0, mode, 0, 0)
    return 1, struct.pack("<Ii", key, com) + settings


def pic_circuit(com, baud=1200, key=0, tx_lsb_first=0, speed=1200):
    # Twelve modem words: COM port, UART mode, speed, carrier mode, soft dekey, RX bit order,
    # RX invert, demodulator lock, frame size, RX idle count, TX bit order (offset 24), TX invert.
    modem = struct.pack("<12h", com, 0, speed, 0, 0, 0, 0, 0, 0, 0, tx_lsb_first, 0)
    settings = struct.pack("<9i", baud, 1, 8, 0, 0, 0, 1, 0, 0)
    return 7, struct.pack("<i", key) + modem + settings


def spy_section(ttl, demark, filters, two_properties=False):
    body = b"".join(bytes(f) for f in filters)
    if two_properties:
        return struct.pack("<IHHI", 0, ttl, demark, len(body)) + body
    return struct.pack("<IHHHI", 0, 0, ttl, demark, len(body)) + body


def rtu_file(address, polls, circuit, tries=2, timeout=300, delay=0, flags=0, name="TANO", cmds=b"", tail=b"",
             version=(1, 1)):
    ctype, record = circuit
    table = b"".join(polls)
    params = struct.pack("<iiiIIII", tries, timeout, delay, flags, 4 + len(record), len(table), len(cmds))
    assert len(params) == 28
    return struct.pack("<HHI", *version, address) + name.encode().ljust(16, b"\0") + params + \
        struct.pack("<I", ctype) + record + table + cmds + tail
