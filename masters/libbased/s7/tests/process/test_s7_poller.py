"""S7Poller as the channel sees it: the real master configured from RTU
files, polling node-snap7's S7 server over ISO-on-TCP into a real point
database, checked against nodes7 and tshark; typed writes checked in the
server's area bytes; skip tests, idle time, ping probe, pass-through and
module control."""

import os
import shutil
import struct
import subprocess
import time

import pytest

from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA, CMD_PASS_THRU
from saltrune_test.harness import (
    CMD_TERMINATE, MSG_ERROR, MSG_REPLY, MT_CONTROL, TERMINATE_MAGIC, Msg, alive, send_to, wait_until,
)

import s7_files as sf
from conftest import (
    BOOL_BASE, DB1, DB2, R64_BASE, REAL_BASE, RTU, S32_BASE, SKIP_BASE, U32_BASE, W16_BASE, error_code, good,
)

HERE = os.path.dirname(os.path.abspath(__file__))

POLLS = [
    sf.poll(sf.DATABLOCK, sf.W16, 1, 0, 10, W16_BASE),                      # 1: DB1 words
    sf.poll(sf.DATABLOCK, sf.BITS, 2, 0, 16, BOOL_BASE),                     # 2: DB2 bits
    sf.poll(sf.DATABLOCK, sf.W32, 3, 0, 2, U32_BASE),                        # 3: DB3 32-bit words
    sf.poll(sf.DATABLOCK, sf.W32, 3, 8, 2, REAL_BASE),                       # 4: DB3 REAL32
    sf.poll(sf.DATABLOCK, sf.W64, 4, 0, 2, R64_BASE),                        # 5: DB4 64-bit values
    sf.poll(sf.DATABLOCK, sf.STRING, 5, 0, 40, S32_BASE),                    # 6: DB5 S7 string
    sf.poll(sf.SZL, 0, 0x8AE, 0, 1, U32_BASE + 5),                           # 7: the PLC clock
    sf.poll(sf.SZL, 0, 0x11, 0, 2, S32_BASE + 2),                            # 8: SZL 0x11
    sf.poll(sf.DATABLOCK, sf.W16, 1, 20, 2, W16_BASE + 20, skip_reg=SKIP_BASE, skip_mode=3, trigger=7,
            match=5),                                                        # 9: skip test 3, match 5
    sf.poll(sf.MFLAGS, sf.BITS, 0, 0, 4, W16_BASE + 30),                     # 10: M bytes
    sf.poll(sf.DATABLOCK, sf.BITS, 2, 4, 16, BOOL_BASE + 100),               # 11: DB2 bits from byte 4
    sf.poll(sf.DATABLOCK, sf.W16, 99, 0, 2, W16_BASE + 40),                  # 12: a DB the PLC lacks
    sf.poll(sf.DATABLOCK, sf.W16, 6, 0, 10, W16_BASE),                       # 13: covers 40001 after poll 1
    sf.poll(sf.LOG, 0, 0, 0, 4, W16_BASE + 90),                              # 14: command-log range
]


def tcp_unit(unit, polls=POLLS, address=RTU, **kw):
    unit.configure(address, sf.rtu_file(address, polls, sf.tcp_circuit(), **kw))
    return unit


def values(unit, addr, count):
    return [v for v, _ in unit.points(addr, count)]


def test_db1_words_stored_and_seen_alike_by_tshark_and_nodes7(unit, plc, scratch):
    tcp_unit(unit)
    cap = scratch.path("/tmp/s7.pcap")
    os.makedirs(os.path.dirname(cap), exist_ok=True)
    shark = subprocess.Popen(["tshark", "-q", "-i", "lo", "-w", cap, "-f", "tcp port 102"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_until(lambda: b"Capturing" in shark.stderr.read1(4096), 10)
        r = good(unit, unit.poll(1), CMD_POLL)
        assert r.word(1) in (0, 1)  # the database tells whether values changed
    finally:
        time.sleep(0.3)
        shark.terminate()
        shark.wait(timeout=10)
    words = [struct.unpack_from(">H", DB1, 2 * i)[0] for i in range(10)]
    assert values(unit, W16_BASE, 10) == words
    fields = subprocess.run(["tshark", "-r", cap, "-Y", "s7comm.param.func == 0x04 && s7comm.header.rosctr == 1",
                             "-T", "fields", "-e", "s7comm.param.item.area", "-e", "s7comm.param.item.db",
                             "-e", "s7comm.param.item.length"], capture_output=True, text=True, check=True).stdout
    assert fields.split() == ["0x84", "1", "20"], fields
    verbose = subprocess.run(["tshark", "-r", cap, "-V"], capture_output=True, text=True, check=True).stdout
    assert "Malformed" not in verbose
    out = subprocess.run(["node", os.path.join(HERE, "nodes7_read.js"), "DB1,WORD0.10"], capture_output=True,
                         text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    # nodes7 writes its own progress lines to stdout as well.
    assert [int(v) for v in out.stdout.split("\n") if v.strip().isdigit()] == words
