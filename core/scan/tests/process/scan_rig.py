"""SCAN.1.cfg bytes and the scheduler's messages for the process tests,
laid out as runtime/include/saltrune/scan_records.hpp defines them."""

import struct

# Entry flags (bits 23.. of the control word)
ACTIVE, ONE_SHOT, NEVER, STATUS, STAMP_ON_1, STAMP_ON_GOOD, STAMP_64 = 1, 2, 4, 8, 0x10, 0x20, 0x40

CMD_POLL = 0x2000
CMD_SCAN_RTU, CMD_RESTART_ALL, CMD_STOP_RTU = 0x2002, 0x2006, 0x2007
CMD_CLEAR_STATS, CMD_SET_RTU_STATE = 0x2009, 0x80002009
CMD_NODE_STAT = 2
CMD_SET_QUALITY, CMD_WRITE_DATA = 0x201B, 0x8001


def rtu_record(rtu, delay=0, flags=0, status_chan=0, status_rtu=0, status_word=0):
    return struct.pack("<iHHHHI", rtu, delay, flags, status_chan, status_rtu, status_word)


def scan_record(rtu, poll, interval, flags, addr=0, fmt=0):
    return struct.pack("<HHHHI", rtu, poll, interval, 0xFFFF, (addr & 0xFFFFF) | ((fmt & 7) << 20) | (flags << 23))


def table_body(rtus, scans):
    """The file after its version header."""
    r = b"".join(rtus)
    s = b"".join(scans)
    return struct.pack("<I", len(r)) + r + struct.pack("<I", len(s)) + s


def node_stat(payload):
    """ScanRtuStatus: rtu word, state, last time, six counters."""
    return struct.unpack_from("<iii6I", payload, 0)
