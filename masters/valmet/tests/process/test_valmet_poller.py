"""ValmetPoller as the channel sees it: the real master configured from
compiled RTU files, polling the scripted Series 5 RTUs (CRC-16 on a pty,
LRC-8 over TCP), writing into a real point database."""

import struct
import time

import pytest

from saltrune_test.harness import CMD_TERMINATE, MSG_REPLY, TERMINATE_MAGIC, alive, queue_exists, wait_until

from conftest import (
    AI_BASE, AI_POLL, COUNT_POINT, DI_BASE, DI_POLL, DUMP_POLL, FRZ_ADDRESS, FRZ_POLL, SERIAL_RTU, TCP_RTU, TRIES,
    CMD_PASS_THRU, CMD_POLL, CMD_WRITE_DATA, error_code, payload,
)
from saltrune_test.valmet_series5 import crc16, lrc8, with_check

BOTH = pytest.mark.parametrize("rtu", [SERIAL_RTU, TCP_RTU], ids=["serial-crc", "tcp-lrc"])


def good(unit, reply, cmd):
    assert reply is not None, f"no reply:\n{unit.log_tail()}"
    assert reply.cmd == cmd | MSG_REPLY, (
        f"cmd {reply.cmd:#x} payload {payload(reply).hex()} (error {reply.word(0)}):\n{unit.log_tail()}")
    return reply


def test_simulator_checks_are_the_published_ones():
    # CRC-16 from 0 with the reflected 0xA001 (the ARC check value).
    assert crc16(b"123456789") == 0xBB3D
    import crcmod.predefined
    arc = crcmod.predefined.mkCrcFun("crc-16")
    assert arc(b"\x85\x01\x00\x02") == crc16(b"\x85\x01\x00\x02")
    assert lrc8(with_check(b"\x85\x01\x00\x02", True)) == 0


# ---------------------------------------------------------------- polls

@BOTH
def test_scan_of_two_ais_stores_both_values(running, rtus, rtu):
    sim = rtus[rtu]
    sim.ai[0:2] = [0x1234, 65535]
    sim.events = [0x1111, 0x2222, 0x3333]
    r = good(running, running.poll(rtu, AI_POLL), CMD_POLL)
    assert r.word(1) in (0, 1)
    assert running.points(rtu, AI_BASE, 2) == [(0x1234, True), (65535, True)]
    # The count byte of the reply lands on the reply-count point.
    assert running.points(rtu, COUNT_POINT, 1) == [(3, True)]
    req = sim.requests[-1]
    assert (req.function, req.b2, req.b3) == (1, 0, 2)
    assert req.frame[0] == 0x80 | rtu
    # The copy of the reply goes to the scan scheduler.
    copy = running.scan.recv(2000, 2.0)
    assert copy is not None and copy.cmd == CMD_POLL | MSG_REPLY, running.log_tail()


def test_scan_of_digital_inputs_stores_bits(running, rtus):
    sim = rtus[SERIAL_RTU]
    bits = [1, 0, 0, 1, 1, 0, 1, 0]
    sim.di[0:8] = bits
    good(running, running.poll(SERIAL_RTU, DI_POLL), CMD_POLL)
    assert running.points(SERIAL_RTU, DI_BASE, 8) == [(b, True) for b in bits]


@BOTH
def test_silent_rtu_fails_the_poll_and_marks_its_points_invalid(running, rtus, rtu):
    sim = rtus[rtu]
    sim.ai[0:2] = [5, 6]
    good(running, running.poll(rtu, AI_POLL), CMD_POLL)
    sim.mute = True
    r = running.poll(rtu, AI_POLL)
    assert error_code(r) == 5, running.log_tail()
    assert wait_until(lambda: running.points(rtu, AI_BASE, 2) == [(5, False), (6, False)], 2.0)
    assert sim.functions().count(1) == 1 + TRIES  # every try went to the RTU


@pytest.mark.parametrize("code,error", [(2, 2), (4, 5), (6, 4), (12, 7), (9, 10)])
def test_exception_replies_map_to_error_codes(running, rtus, code, error):
    sim = rtus[SERIAL_RTU]
    sim.exception = code
    assert error_code(running.poll(SERIAL_RTU, AI_POLL)) == error, running.log_tail()
    assert running.master.wait_log(f"Exception Response({code}), Len(5)", 2.0)


def test_bad_check_and_noise(running, rtus):
    sim = rtus[SERIAL_RTU]
    sim.ai[0:2] = [7, 8]
    # Noise in front of the reply is dropped byte by byte.
    sim.noise = b"\x00\x13\xff"
    good(running, running.poll(SERIAL_RTU, AI_POLL), CMD_POLL)
    assert [v for v, _ in running.points(SERIAL_RTU, AI_BASE, 2)] == [7, 8]
    # A reply that fails its check is a framing error.
    sim.noise = b""
    sim.corrupt = True
    assert error_code(running.poll(SERIAL_RTU, AI_POLL)) == 11, running.log_tail()
    assert running.master.wait_log("BAD CRC16", 2.0)


def test_tcp_check_is_tested_too(running, rtus):
    rtus[TCP_RTU].corrupt = True
    assert error_code(running.poll(TCP_RTU, AI_POLL)) == 11, running.log_tail()


@pytest.mark.parametrize("index", [0, 5, 99])
def test_poll_of_a_missing_record_is_an_error(running, rtus, index):
    r = running.poll(SERIAL_RTU, index)
    assert error_code(r) == 5, running.log_tail()
    assert running.master.wait_log(f"Scan {index - 1} not a Poll", 2.0)
    assert rtus[SERIAL_RTU].requests == []


def test_dump_waits_for_two_good_polls(running, rtus):
    sim = rtus[SERIAL_RTU]
    sim.events = [0x0101, 0x0202]
    good(running, running.poll(SERIAL_RTU, AI_POLL), CMD_POLL)  # event count 2
    for _ in range(2):
        good(running, running.poll(SERIAL_RTU, DUMP_POLL), CMD_POLL)
    assert 10 not in sim.functions()
    good(running, running.poll(SERIAL_RTU, DUMP_POLL), CMD_POLL)
    assert sim.requests[-1].function == 10 and sim.requests[-1].b2 == 2
    # The next poll acknowledges the dump.
    good(running, running.poll(SERIAL_RTU, AI_POLL), CMD_POLL)
    assert sim.requests[-1].cos_ack


# ---------------------------------------------------------------- writes

@BOTH
def test_do_write_sends_select_then_execute(running, rtus, rtu):
    sim = rtus[rtu]
    r = good(running, running.write(rtu, 5, [1]), CMD_WRITE_DATA)
    assert r.length == 24
    assert [(q.function, q.b2, q.b3) for q in sim.requests] == [(4, 0x21, 4), (5, 0x31, 4)]
    assert sim.operations == [("DO", 0x21, 0x31, 4)]
    # A trip takes the high bytes of the codes.
    sim.reset()
    good(running, running.write(rtu, 5, [0]), CMD_WRITE_DATA)
    assert sim.operations == [("DO", 0x12, 0x13, 4)]


@pytest.mark.parametrize("addr,values,count", [
    (256, [1], None),           # would wrap onto output 1
    (300, [1], None),
    (5, [2], None),             # neither trip nor close
    (5, [1, 1], None),          # two outputs in one write
    (309, [1], None),           # a status clear of no bit
    (40001, [1, 2, 3], None),   # longer than one request
    (65536 + 5, [1], None),     # above the addresses of a request
    (40001, [0x1000], None),    # more than 12 bits
    (5, [1], 0),
], ids=["do-256", "do-300", "do-value-2", "do-two", "clear-309", "ao-three", "above-65535", "ao-13-bits",
        "count-0"])
def test_writes_no_request_carries_are_refused(running, rtus, addr, values, count):
    r = running.write(SERIAL_RTU, addr, values, count=count)
    assert error_code(r) == 2, running.log_tail()
    assert running.master.wait_log("refused", 2.0)
    assert rtus[SERIAL_RTU].requests == []


def test_analog_output_of_every_group_is_executed(running, rtus):
    sim = rtus[SERIAL_RTU]
    good(running, running.write(SERIAL_RTU, 40017, [0x123]), CMD_WRITE_DATA)
    assert [q.function for q in sim.requests] == [17, 21]
    assert sim.operations == [("AO", 1, 0, 0x123)]


def test_accumulator_write_sends_the_record(running, rtus):
    sim = rtus[TCP_RTU]
    good(running, running.write(TCP_RTU, FRZ_ADDRESS, [1]), CMD_WRITE_DATA)
    assert [(q.function, q.b2, q.b3) for q in sim.requests] == [(7, 0, 4)]


def test_failed_execute_is_retried_from_the_select(running, rtus):
    sim = rtus[SERIAL_RTU]
    orig = sim._serve
    calls = []

    def flaky(req):
        calls.append(req.function)
        if req.function == 5 and calls.count(5) == 1:
            return None  # the first execute is not answered
        return orig(req)

    sim._serve = flaky
    try:
        good(running, running.write(SERIAL_RTU, 9, [1]), CMD_WRITE_DATA)
    finally:
        sim._serve = orig
    assert calls == [4, 5, 4, 5]
    assert sim.operations == [("DO", 0x21, 0x31, 8)]


# ---------------------------------------------------------- pass-through

@BOTH
def test_pass_through_carries_the_frame_as_it_is(running, rtus, rtu):
    sim = rtus[rtu]
    sim.ai[0:2] = [0xABCD, 0x0102]
    frame = with_check(bytes([0x80 | rtu, 1, 0, 2]), sim.lrc)
    r = good(running, running.pass_thru(rtu, frame), CMD_PASS_THRU)
    n = struct.unpack_from("<I", r.payload, 4)[0]
    got = bytes(r.payload[8:8 + n])
    assert got == with_check(bytes([rtu, 0, 0, 0xAB, 0xCD, 0x01, 0x02]), sim.lrc)
    assert sim.requests[-1].frame == frame


# ---------------------------------------------------------------- TCP header

def test_tcp_header_in_front_of_frames(unit, rtus):
    sim = rtus[TCP_RTU]
    unit.patch_flags(TCP_RTU, 1 << 1)
    unit.configure_all((TCP_RTU,))
    sim.header = True
    try:
        sim.ai[0:2] = [41, 42]
        good(unit, unit.poll(TCP_RTU, AI_POLL), CMD_POLL)
        good(unit, unit.poll(TCP_RTU, AI_POLL), CMD_POLL)
        heads = [struct.unpack(">HHH", q.header) for q in sim.requests]
        assert heads == [(1, 0, 5), (2, 0, 5)]  # counter, protocol 0, the LRC frame's 5 bytes
        assert [v for v, _ in unit.points(TCP_RTU, AI_BASE, 2)] == [41, 42]
    finally:
        sim.header = False


# ---------------------------------------------------------------- control

def test_terminate_needs_the_guard_and_stops_after_its_pause(running, rtus):
    r = running.control(CMD_TERMINATE, struct.pack("<I", TERMINATE_MAGIC ^ 1))
    assert error_code(r) == -99
    assert running.master.wait_log("BAD Magic Number", 2.0)
    assert alive(running.master.proc.pid)
    good(running, running.poll(SERIAL_RTU, AI_POLL), CMD_POLL)

    t0 = time.monotonic()
    assert running.control(CMD_TERMINATE, struct.pack("<I", TERMINATE_MAGIC), timeout=1.0) is None
    # Still there during its pause, with its queue.
    assert alive(running.master.proc.pid) and queue_exists(running.master.qid)
    assert running.master.wait_exit(15) == 0, running.log_tail()
    assert time.monotonic() - t0 >= 3.6
    assert not queue_exists(running.master.qid)
    assert running.master.wait_log("Exiting", 1.0)


def test_stray_reply_goes_back_for_the_main_thread_then_is_dropped(running):
    from saltrune_test.harness import MT_CONTROL, Msg, send_to
    send_to(running.master.qid, Msg(MT_CONTROL, 1 | MSG_REPLY, 4242, b"\x01\x02\x03\x04"))
    assert running.master.wait_log("ChkRtuMsgs resending unexpected response 0x4001 from 4242", 2.0)
    assert running.master.wait_log("ChkRtuMsgs dropping unexpected response 0x4001 from 4242", 5.0), \
        running.log_tail()
    good(running, running.poll(SERIAL_RTU, AI_POLL), CMD_POLL)
