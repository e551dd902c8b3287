"""SCAN.1.cfg bytes and the scheduler's messages for the process tests,
laid out as runtime/include/saltrune/clients/scan_records.hpp defines them."""

import struct

from .commands import *  # noqa: F401,F403 - the command codes, for the tests as sr.CMD_*

# Entry flags (bits 23.. of the control word)
ACTIVE, ONE_SHOT, NEVER, STATUS, STAMP_ON_1, STAMP_ON_GOOD, STAMP_64 = 1, 2, 4, 8, 0x10, 0x20, 0x40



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
