"""SrtpPoller as the channel sees it: the real master configured from RTU
files, polling the scripted GE PLC on loopback TCP, writing into a real
point database; the session opened by the all-zero message from the
channel's local port, sequence numbers, busy refusals, writes gated on the
session, REAL32 writes, poll triggers and the status time."""

import struct
import time

from saltrune_test import dbm
from saltrune_test import srtp_plc
from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA
from saltrune_test.harness import wait_until

from saltrune_test import srtp_files as sf
from conftest import BIT_BASE, LONG_BASE, REAL_BASE, REG_BASE, RTU, STATUS_AT, TRIES, error_code, good

POLLS = [
    sf.poll(8, 1, 3, REG_BASE),                 # 1: three registers, inside the reply header
    sf.poll(8, 11, 4, REG_BASE + 10),           # 2: four registers, behind it
    sf.poll(70, 3, 10, BIT_BASE),               # 3: ten bits from device bit 3
    sf.poll(8, 21, 8, REAL_BASE),               # 4: REAL32 points, two registers each
    sf.poll(8, 1, 1, REG_BASE + 50, trigger=REG_BASE + 60, trigger_value=0),  # 5: skipped while 0
    sf.poll(8, 1, 1, REG_BASE + 70, status=STATUS_AT),  # 6: with its poll time
]


def configure(unit, server, polls=POLLS, **kw):
    r = unit.configure(RTU, sf.rtu_file(RTU, polls, sf.tcp_circuit([server.port]), tries=TRIES, **kw))
    assert not r.refused, unit.log_tail()
    return unit


def requests(plc):
    with plc.lock:
        return list(plc.requests)


def test_session_opens_then_reads_by_selector(unit, server, plc):
    configure(unit, server)
    plc.regs.update({0: 0x1234, 1: 2, 2: 0xFFFF, 10: 10, 11: 11, 12: 12, 13: 13})
    plc.set_bits(70, 2, [1, 0, 1, 1, 0, 0, 0, 0, 0, 1])
    r = good(unit, unit.poll(1), CMD_POLL)
    assert r.word(1) == 0
    port, first = requests(plc)[0]
    assert first == bytes(56)
    # the channel's port, or one of the next ones while earlier sessions' ports are in TIME_WAIT
    assert 17010 <= port < 17010 + 64, port
    assert unit.points(REG_BASE, 3) == [(0, False)] * 3  # the session answer carries no values

    good(unit, unit.poll(1), CMD_POLL)
    _, rd = requests(plc)[-1]
    assert len(rd) == 56 and rd[0] == 2 and rd[42] == 4 and rd[43] == 8
    assert struct.unpack_from("<HHH", rd, 2)[0] == 1 and struct.unpack_from("<HH", rd, 44) == (0, 3)
    assert unit.points(REG_BASE, 3) == [(0x1234, True), (2, True), (0xFFFF, True)]

    good(unit, unit.poll(2), CMD_POLL)
    assert unit.points(REG_BASE + 10, 4) == [(v, True) for v in (10, 11, 12, 13)]
    good(unit, unit.poll(3), CMD_POLL)
    _, rd = requests(plc)[-1]
    assert rd[43] == 70 and struct.unpack_from("<HH", rd, 44) == (2, 10)
    assert [v for v, _ in unit.points(BIT_BASE, 10)] == [1, 0, 1, 1, 0, 0, 0, 0, 0, 1]


def test_sequence_errors_retry_and_busy_fails(unit, server, plc):
    configure(unit, server)
    good(unit, unit.poll(1), CMD_POLL)
    plc.script = ["badseq"]
    good(unit, unit.poll(1), CMD_POLL)
    seqs = [struct.unpack_from("<H", q, 2)[0] for _, q in requests(plc)[1:]]
    assert seqs == [1, 2], seqs
    assert unit.master.wait_log("Bad Sequence", 2.0), unit.log_tail()
    # Busy on every try: a failed poll, answered error 5.
    plc.script = ["busy"] * TRIES
    assert error_code(unit.poll(1)) == 5
    assert unit.master.wait_log("PLC Busy, try again...", 2.0), unit.log_tail()
    # The failure reconnects: the next poll opens a new session.
    n = len(requests(plc))
    good(unit, unit.poll(1), CMD_POLL)
    assert requests(plc)[n][1] == bytes(56)


def test_writes_wait_for_the_session_and_real32_goes_as_one_value(unit, server, plc):
    configure(unit, server)
    r = unit.write(REG_BASE, [5])
    assert error_code(r) == 5
    assert wait_until(lambda: "Skipping Command, RTU-1 not Connected" in unit.log_tail(), 2.0)
    assert not requests(plc)
    good(unit, unit.poll(1), CMD_POLL)
    good(unit, unit.poll(1), CMD_POLL)
    good(unit, unit.write(REG_BASE + 1, [0x4321]), CMD_WRITE_DATA)
    assert plc.regs[1] == 0x4321
    bits = struct.unpack("<I", struct.pack("<f", 10.0))[0]
    good(unit, unit.write(REAL_BASE + 1, [bits, 0]), CMD_WRITE_DATA)
    _, w = requests(plc)[-1]
    assert w[42] == 7 and w[43] == 8
    assert struct.unpack_from("<HH", w, 44) == (22, 2), w.hex()
    assert w[48:52] == struct.pack("<I", bits)
    assert (plc.regs[22], plc.regs[23]) == (bits & 0xFFFF, bits >> 16)
    good(unit, unit.poll(4), CMD_POLL)
    assert unit.points(REAL_BASE + 1, 1) == [(bits, True)]


def test_trigger_skips_and_status_time(unit, server, plc):
    configure(unit, server)
    good(unit, unit.poll(1), CMD_POLL)
    # Trigger address 0 is no trigger, though the node has a point 0 that
    # holds the record's trigger value 0.
    assert unit.points(0, 1)[0][0] == 0
    n = len(requests(plc))
    r = good(unit, unit.poll(1), CMD_POLL)
    assert r.word(1) != 8 and len(requests(plc)) == n + 1
    n = len(requests(plc))
    r = good(unit, unit.poll(5), CMD_POLL)
    assert r.word(1) == 8
    assert len(requests(plc)) == n, "a met trigger sends nothing"
    unit.db.client.write(RTU, [(REG_BASE + 60, 1, dbm.words(1))])
    good(unit, unit.poll(5), CMD_POLL)
    assert len(requests(plc)) == n + 1

    good(unit, unit.poll(6), CMD_POLL)
    lo, hi = [v for v, _ in unit.points(STATUS_AT, 2)]
    since_1980 = int(time.time() - time.timezone) - 315532800
    assert abs((hi << 16 | lo) - since_1980) < 10
    plc.script = ["silent"] * TRIES
    assert error_code(unit.poll(6)) == 5
    assert [v for v, _ in unit.points(STATUS_AT, 2)] == [0, 0]


def test_bit_write_into_a_register_keeps_its_other_bits(unit, server, plc):
    # %R31 read as 16 bit points from 101: bits inside a word.
    configure(unit, server, [sf.poll(8, 31, 1, BIT_BASE + 100)])
    plc.regs[30] = 0x8001
    good(unit, unit.poll(1), CMD_POLL)
    good(unit, unit.poll(1), CMD_POLL)
    assert [v for v, _ in unit.points(BIT_BASE + 100, 16)] == [1] + [0] * 14 + [1]
    good(unit, unit.write(BIT_BASE + 102, [1]), CMD_WRITE_DATA)
    _, w = requests(plc)[-1]
    assert w[43] == 8 and struct.unpack_from("<HH", w, 44) == (30, 1), w.hex()
    assert plc.regs[30] == 0x8005, hex(plc.regs[30])


def test_one_rtus_failure_keeps_another_rtus_connection(unit, server, plc):
    other_plc = srtp_plc.Plc()
    other = srtp_plc.Server(other_plc)
    try:
        configure(unit, server)
        r = unit.configure(2, sf.rtu_file(2, POLLS, sf.tcp_circuit([other.port]), tries=TRIES))
        assert not r.refused, unit.log_tail()
        for rtu in (RTU, 2):
            good(unit, unit.poll(1, rtu=rtu), CMD_POLL)
        plc.script = ["silent"] * TRIES
        assert error_code(unit.poll(1)) == 5
        good(unit, unit.poll(1, rtu=2), CMD_POLL)
        with other_plc.lock:
            assert len(other.peers) == 1 and other_plc.requests[-1][1][0] == 2, "RTU 2 kept its session"
    finally:
        other.close()
