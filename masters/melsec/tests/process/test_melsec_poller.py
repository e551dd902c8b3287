"""MelsecPoller as the channel sees it: the real master configured from RTU
files, polling the scripted MC-protocol PLC over TCP and UDP, writing into
a real point database, answering writes, pass-through and module control."""

import struct
import time

import pytest

from saltrune_test.harness import (
    CMD_TERMINATE, MSG_REPLY, MT_CONTROL, MT_REQUEST, TERMINATE_MAGIC, Msg, alive, queue_exists, send_to,
    wait_until,
)
from saltrune_test.commands import CMD_PASS_THRU, CMD_POLL, CMD_WRITE_DATA

import mc_files as mf
from saltrune_test import melsec_plc as mc_sim
from conftest import BOOL_BASE, CODE_REG, D_BASE, REAL_BASE, RTU, TRIES, error_code, good

D = 0xA8
M = 0x90

POLLS = [
    mf.poll("D", 100, 10, D_BASE),                     # 1: batch words
    mf.poll("M", 0, 8, BOOL_BASE),                     # 2: bits
    mf.poll("D", 200, 2, D_BASE + 20, code_reg=CODE_REG),  # 3: end code kept
    mf.poll("D", 300, 4, REAL_BASE),                   # 4: REAL32, two words a point
    mf.poll("D", 400, 2, BOOL_BASE + 16),              # 5: words into 32 BOOLEAN points
    mf.poll("MDL", 0, 1, D_BASE + 50),                 # 6: CPU model name
    mf.poll("LOG", 0, 4, D_BASE + 60),                 # 7: command-log area
    mf.poll("D", 500, 2, D_BASE + 30, skip_reg=D_BASE + 40, skip_test=0, skip_value=1),  # 8: skipped at 1
    mf.poll("D", 600, 1, D_BASE + 70, code_reg=D_BASE + 89),  # 9: a code register above 40000
    # 10: compared with a point that does not exist: -1
    mf.poll("D", 700, 1, D_BASE + 71, skip_reg=D_BASE + 41, skip_test=8 + 2, skip_value=9999),
]


@pytest.fixture
def tcp_unit(unit, tcp_plc):
    unit.configure(RTU, mf.rtu_file(RTU, POLLS, mf.tcp_circuit(tcp_plc.port)))
    return unit


@pytest.fixture
def unit_4e(unit, tcp_plc):
    unit.configure(RTU, mf.rtu_file(RTU, POLLS, mf.tcp_circuit(tcp_plc.port), frame=mf.FRAME_4E))
    return unit


def test_3e_poll_of_ten_words_from_d100(tcp_unit, plc):
    plc.words[D][100:110] = [11, 22, 33, 0x1234, 0xFFFF, 6, 7, 8, 9, 10]
    r = good(tcp_unit, tcp_unit.poll(1), CMD_POLL)
    assert r.word(1) in (0, 1)
    assert plc.requests[0].raw == bytes.fromhex("500000FFFF03010C00100001040000640000A80A00")
    assert tcp_unit.points(D_BASE, 10) == [(v, True) for v in (11, 22, 33, 0x1234, 0xFFFF, 6, 7, 8, 9, 10)]
    # The reply is copied to the scan scheduler.
    copy = tcp_unit.scan.recv(MT_REQUEST, 2.0)
    assert copy is not None and copy.cmd == CMD_POLL | MSG_REPLY


def test_bits_reals_bits_of_words_and_model(tcp_unit, plc):
    plc.bits[M][0:8] = [1, 0, 1, 1, 0, 0, 0, 1]
    good(tcp_unit, tcp_unit.poll(2), CMD_POLL)
    assert tcp_unit.points(BOOL_BASE, 8) == [(b, True) for b in (1, 0, 1, 1, 0, 0, 0, 1)]

    plc.words[D][300:304] = [0x0000, 0x3F80, 0x0000, 0xC020]   # 1.0, -2.5
    good(tcp_unit, tcp_unit.poll(4), CMD_POLL)
    assert [v for v, _ in tcp_unit.points(REAL_BASE, 2)] == [0x3F800000, 0xC0200000]

    plc.words[D][400:402] = [0x8001, 0x0002]
    good(tcp_unit, tcp_unit.poll(5), CMD_POLL)
    bits = [v for v, _ in tcp_unit.points(BOOL_BASE + 16, 32)]
    assert bits == [1] + [0] * 14 + [1] + [0, 1] + [0] * 14

    n = len(plc.requests)
    good(tcp_unit, tcp_unit.poll(6), CMD_POLL)
    assert plc.requests[n].command == 0x0101 and plc.requests[n].data == b""


def test_end_code_c059_is_a_data_error(tcp_unit, plc):
    plc.end_code = 0xC059
    r = tcp_unit.poll(3)
    assert error_code(r) == 10, tcp_unit.log_tail()
    assert len(plc.requests) == TRIES
    # The code register received the end code; the record's points lost their quality.
    assert wait_until(lambda: tcp_unit.points(CODE_REG, 1)[0][0] == 0xC059, 2.0)
    assert wait_until(lambda: not any(q for _, q in tcp_unit.points(D_BASE + 20, 2)), 2.0)


def test_end_code_1_and_silence_time_out(tcp_unit, plc):
    plc.end_code = 1
    assert error_code(tcp_unit.poll(1)) == 5
    plc.end_code = 0
    plc.silent = True
    assert error_code(tcp_unit.poll(1)) == 5
    assert tcp_unit.master.wait_log("Poll timeout from RTU 1", 2.0)


def test_answer_in_pieces_behind_stray_bytes(tcp_unit, plc):
    plc.words[D][100:110] = list(range(1, 11))
    plc.prefix = b"\x01\x02\xd0"
    plc.pieces = 4
    good(tcp_unit, tcp_unit.poll(1), CMD_POLL)
    assert [v for v, _ in tcp_unit.points(D_BASE, 10)] == list(range(1, 11))


def test_4e_serial_numbers_checked(unit_4e, plc):
    plc.words[D][100:110] = [5] * 10
    good(unit_4e, unit_4e.poll(1), CMD_POLL)
    assert plc.requests[0].frame4e and plc.requests[0].serial == 23205
    # An answer to an earlier request (another serial) in front is passed over.
    plc.stale_first = True
    plc.words[D][100:110] = [6] * 10
    good(unit_4e, unit_4e.poll(1), CMD_POLL)
    assert plc.requests[1].serial == 23206
    assert [v for v, _ in unit_4e.points(D_BASE, 10)] == [6] * 10
    # Only a wrong serial: the answer is never taken.
    plc.stale_first = False
    plc.wrong_serial = True
    plc.words[D][100:110] = [7] * 10
    assert error_code(unit_4e.poll(1)) == 5, unit_4e.log_tail()
    assert [v for v, _ in unit_4e.points(D_BASE, 10)] == [6] * 10


def test_skip_test_and_invalid_polls(tcp_unit, plc):
    # Skip register 40041 equal to 1: nothing sent, the last result (none yet: time-out) answered.
    tcp_unit.db.client.write(RTU, [(D_BASE + 40, 1, struct.pack("<i", 1))])
    assert error_code(tcp_unit.poll(8)) == 5
    assert plc.requests == []
    assert tcp_unit.master.wait_log("Skipping Poll-8 due to @-40041 compared to 1", 2.0)
    tcp_unit.db.client.write(RTU, [(D_BASE + 40, 1, struct.pack("<i", 0))])
    good(tcp_unit, tcp_unit.poll(8), CMD_POLL)
    tcp_unit.db.client.write(RTU, [(D_BASE + 40, 1, struct.pack("<i", 1))])
    good(tcp_unit, tcp_unit.poll(8), CMD_POLL)
    assert len(plc.requests) == 1
    # The log area and a poll index past the table are no polls.
    assert error_code(tcp_unit.poll(7)) == 5
    assert error_code(tcp_unit.poll(99)) == 5
    assert len(plc.requests) == 1


def test_writes_reach_the_plc(tcp_unit, plc):
    good(tcp_unit, tcp_unit.write(D_BASE + 2, [0x1234, 7]), CMD_WRITE_DATA)
    assert plc.words[D][102:104] == [0x1234, 7]
    good(tcp_unit, tcp_unit.write(BOOL_BASE + 1, [1, 0, 1]), CMD_WRITE_DATA)
    assert plc.bits[M][0:5] == [0, 1, 0, 1, 0]
    good(tcp_unit, tcp_unit.write(REAL_BASE + 1, [0x40490FDB]), CMD_WRITE_DATA)
    assert plc.words[D][302:304] == [0x0FDB, 0x4049]


@pytest.mark.parametrize("addr,values", [
    (BOOL_BASE + 16, [1]),          # coils of a word device: the frame would carry no data
    (D_BASE + 9, [1, 2]),           # beyond the record
    (D_BASE + 65536, [1]),          # above the 16-bit point addresses
], ids=["coils-of-words", "no-record", "above-65535"])
def test_writes_refused_unsent(tcp_unit, plc, addr, values):
    assert error_code(tcp_unit.write(addr, values)) == 2, tcp_unit.log_tail()
    assert plc.requests == []


def test_pass_through(tcp_unit, plc):
    plc.words[D][100] = 0x4321
    frame = bytes.fromhex("500000FFFF03010C00100001040000640000A80100")
    r = good(tcp_unit, tcp_unit.pass_thru(frame), CMD_PASS_THRU)
    n = struct.unpack_from("<I", r.payload, 4)[0]
    assert r.payload[8:8 + n] == bytes.fromhex("D00000FFFF0301040000002143")
    assert plc.requests[0].raw == frame


def test_udp_rtu(unit, plc):
    udp = mc_sim.UdpServer(plc)
    try:
        unit.configure(RTU, mf.rtu_file(RTU, POLLS, mf.tcp_circuit(udp.port), flags=mf.COPY_SCAN | mf.FLAG_UDP))
        plc.words[D][100:110] = list(range(10, 20))
        good(unit, unit.poll(1), CMD_POLL)
        assert [v for v, _ in unit.points(D_BASE, 10)] == list(range(10, 20))
        good(unit, unit.write(D_BASE, [99]), CMD_WRITE_DATA)
        assert plc.words[D][100] == 99
    finally:
        udp.close()


def test_terminate_guard(tcp_unit):
    q = tcp_unit.client
    send_to(tcp_unit.master.qid, Msg(MT_CONTROL, CMD_TERMINATE, q.id, struct.pack("<I", 0x12345678)))
    r = q.recv(MT_CONTROL, 5.0)
    assert r is not None and r.refused and r.word(0) == -99
    assert tcp_unit.master.wait_log("Bad Magic Number 0x12345678", 2.0), tcp_unit.log_tail()
    assert alive(tcp_unit.master.proc.pid) and queue_exists(tcp_unit.master.qid)
    # The module still answers.
    good(tcp_unit, tcp_unit.poll(6), CMD_POLL)

    t0 = time.monotonic()
    send_to(tcp_unit.master.qid, Msg(MT_CONTROL, CMD_TERMINATE, -1, struct.pack("<I", TERMINATE_MAGIC)))
    assert tcp_unit.master.wait_exit(10.0) == 0
    took = time.monotonic() - t0
    assert took >= 3.4, took
    assert not queue_exists(tcp_unit.master.qid)


def test_unserved_control_message_is_logged(tcp_unit):
    send_to(tcp_unit.master.qid, Msg(MT_CONTROL, 1, -1, struct.pack("<I", 0xABCD)))
    assert tcp_unit.master.wait_log("Unexplaind Cmd=0x1 Val=0xabcd", 2.0), tcp_unit.log_tail()


def test_serial_rtu(unit, plc, tmp_path):
    from saltrune_test.devices import PtyPair
    line = PtyPair(str(tmp_path))
    try:
        line.link_as_com(unit.scratch, 1)
        sim = mc_sim.SerialServer(plc, line.device_end)
        serial = (1, struct.pack("<ii", 0, 1) + struct.pack("<9i", 19200, 0, 8, 0, 0, 1, 0, 0, 0))
        unit.configure(RTU, mf.rtu_file(RTU, POLLS, serial, frame=mf.FRAME_4E))
        plc.words[D][100:110] = list(range(30, 40))
        plc.prefix = b"\x00\xff"   # line noise before the answer
        good(unit, unit.poll(1), CMD_POLL)
        assert [v for v, _ in unit.points(D_BASE, 10)] == list(range(30, 40))
        plc.prefix = b""
        good(unit, unit.write(D_BASE + 1, [77]), CMD_WRITE_DATA)
        assert plc.words[D][101] == 77
        plc.silent = True
        assert error_code(unit.poll(1)) == 5
        sim.close()
    finally:
        line.close()


def test_code_register_above_40000_and_compare_value_from_a_missing_point(tcp_unit, plc):
    # A code register above 40000 receives the answer's length: 7 + 2 + 2 + one word.
    good(tcp_unit, tcp_unit.poll(9), CMD_POLL)
    assert wait_until(lambda: tcp_unit.points(D_BASE + 89, 1)[0][0] == 13, 2.0)
    # The skip register (0) is below the compare value's failed read (-1): not less, so polled.
    n = len(plc.requests)
    good(tcp_unit, tcp_unit.poll(10), CMD_POLL)
    assert len(plc.requests) == n + 1
    assert tcp_unit.master.wait_log("ERROR(2): DBM for SkipVal @-9999", 2.0), tcp_unit.log_tail()
