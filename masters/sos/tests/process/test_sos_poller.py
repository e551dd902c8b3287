"""SosPoller as the channel sees it: the real master configured from
compiled RTU files, polling a scripted OMNI flow computer on a pty (Modbus
RTU) and on Modbus/TCP, writing into a real point database."""

import os
import struct
import subprocess
import time

from saltrune_test.harness import (
    CMD_TERMINATE, MSG_REPLY, MT_REQUEST, TERMINATE_MAGIC, Msg, alive, queue_exists, send_to,
)
from saltrune_test.modbus import CMD_PASS_THRU, CMD_POLL, CMD_READ_TYPED, CMD_WRITE_DATA, error_code, payload
from saltrune_test.sos_channel import (
    CHANNEL, CKSUM_POINT, DOWN_POINT, P_CHECKED, P_NO_TAG, P_PLAIN, P_REPORT, P_SKIP, P_STEP, PATH_POINT,
    PLAIN_STATUS, SERIAL_RTU, STATUS_POINT, T_PLAIN, T_REPORT, TAG_NAME, TCP_RTU, TCP_TAG_NAME, TRIGGER, UP_POINT,
)

RTUF_EXACT_LENGTH = 1 << 4
FLAGS_AT = 4 + 4 + 16 + 12  # header, address, name, three frame words


def good(unit, reply, cmd):
    assert reply is not None, f"no reply:\n{unit.log_tail()}"
    assert reply.cmd == cmd | MSG_REPLY, (
        f"cmd {reply.cmd:#x} payload {payload(reply).hex()} (error {reply.word(0)}):\n{unit.log_tail()}")
    return reply


def put_point(unit, rtu, addr, value):
    """One SINT32/UINT16 value written into the database, answered."""
    send_to(unit.dbm.qid, Msg(MT_REQUEST, CMD_WRITE_DATA, unit.client.id,
                              struct.pack("<iiii", rtu, addr, 1, value) + struct.pack("<ii", 0, 0)))
    r = unit.client.recv(MT_REQUEST, 5.0)
    assert r is not None and not r.refused, unit.dbm.log()[-10:]


def signed(v):
    return v - (1 << 32) if v & 0x80000000 else v


def point(unit, rtu, addr):
    return unit.points(rtu, addr, 1)[0][0]


def string_point(unit, rtu, addr):
    send_to(unit.dbm.qid, Msg(MT_REQUEST, CMD_READ_TYPED, unit.client.id, struct.pack("<iii", rtu, addr, 1)))
    r = unit.client.recv(MT_REQUEST, 5.0)
    assert r is not None and not r.refused
    return r.payload[16:16 + 256].split(b"\0")[0]


# ---------------------------------------------------------------- command table

def test_skip_record_sends_nothing_and_repeats_the_last_result(running, omni):
    dev = omni["serial"]
    # Before any poll ran the last result is a time-out.
    assert error_code(running.poll(SERIAL_RTU, P_SKIP)) == 5
    assert dev.taken() == []
    good(running, running.poll(SERIAL_RTU, P_PLAIN), CMD_POLL)
    assert len(dev.taken(3)) == 1
    r = good(running, running.poll(SERIAL_RTU, P_SKIP), CMD_POLL)
    assert r.word(1) == 0
    assert len(dev.taken(3)) == 1, "a skipped poll sent a request"
    assert running.master.wait_log("Skip Poll 2", 1.0)
    # With the trigger at its value the poll runs.
    put_point(running, SERIAL_RTU, TRIGGER, 1)
    good(running, running.poll(SERIAL_RTU, P_SKIP), CMD_POLL)
    assert dev.taken(3)[-1][2:6] == bytes.fromhex("000A0002")


def test_status_record_gets_the_reply_length(running, omni):
    omni["serial"].registers.update({0: 11, 1: 12, 2: 13, 3: 14})
    good(running, running.poll(SERIAL_RTU, P_PLAIN), CMD_POLL)
    assert [v for v, _ in running.points(SERIAL_RTU, 40001, 4)] == [11, 12, 13, 14]
    # A status point at 30000 or above holds the reply's length: 5 + 8 bytes.
    assert point(running, SERIAL_RTU, PLAIN_STATUS) == 13


def test_count_step_patches_the_address_and_steps_the_counters(running, omni):
    dev = omni["serial"]
    put_point(running, SERIAL_RTU, UP_POINT, 10)
    put_point(running, SERIAL_RTU, DOWN_POINT, 5)
    dev.registers.update({10: 0x1111, 11: 0x2222})
    good(running, running.poll(SERIAL_RTU, P_STEP), CMD_POLL)
    req = dev.taken(3)[-1]
    # The counter-up value went into the address field, high byte first.
    assert req[2:6] == bytes.fromhex("000A0002"), req.hex()
    assert point(running, SERIAL_RTU, DOWN_POINT) == 4
    assert point(running, SERIAL_RTU, UP_POINT) == 11
    # The poll's data block carries the patched value behind the two registers.
    assert [v for v, _ in running.points(SERIAL_RTU, 40021, 3)] == [0x1111, 0x2222, 10]

    # Next poll: stepped on from the stored counters.
    good(running, running.poll(SERIAL_RTU, P_STEP), CMD_POLL)
    assert dev.taken(3)[-1][2:4] == bytes.fromhex("000B")
    assert (point(running, SERIAL_RTU, DOWN_POINT), point(running, SERIAL_RTU, UP_POINT)) == (3, 12)

    # A count that has run out stops the stepping; the poll still runs.
    put_point(running, SERIAL_RTU, DOWN_POINT, 0)
    good(running, running.poll(SERIAL_RTU, P_STEP), CMD_POLL)
    assert point(running, SERIAL_RTU, UP_POINT) == 12
    assert point(running, SERIAL_RTU, DOWN_POINT) == 0


def _checked_unit(unit):
    """The serial RTU's file with the byte-count check switched on."""
    path = unit.rtu_file(SERIAL_RTU)
    data = bytearray(open(path, "rb").read())
    flags = struct.unpack_from("<I", data, FLAGS_AT)[0]
    struct.pack_into("<I", data, FLAGS_AT, flags | RTUF_EXACT_LENGTH)
    open(path, "wb").write(bytes(data))
    unit.configure_all(rtus=(SERIAL_RTU,))
    return unit


def test_length_check_refuses_a_wrong_byte_count(unit, omni):
    u = _checked_unit(unit)
    dev = omni["serial"]
    dev.fault(3, ("count", 18), ("count", 18))
    assert error_code(u.poll(SERIAL_RTU, P_CHECKED)) == 10
    assert u.master.wait_log("Exception Response(3)", 1.0)
    good(u, u.poll(SERIAL_RTU, P_CHECKED), CMD_POLL)
    # A poll with command records is not checked.
    dev.fault(3, ("count", 6), ("count", 6))
    good(u, u.poll(SERIAL_RTU, P_PLAIN), CMD_POLL)


def test_exception_reply_is_a_data_error(running, omni):
    omni["serial"].fault(3, ("exception", 2), ("exception", 2))
    assert error_code(running.poll(SERIAL_RTU, P_CHECKED)) == 10


# ---------------------------------------------------------------- OMNI report

def _cksum(path):
    out = subprocess.run(["cksum", path], capture_output=True, check=True).stdout.decode()
    return int(out.split()[0])


def _report_file(unit, tag, rtu):
    return unit.scratch.path("/tmp/saltrune/%s_%02d_%05d" % (tag, CHANNEL, rtu))


def test_report_of_four_segments_lands_in_its_file(running, omni):
    dev = omni["serial"]
    segs = [bytes([0x41 + i]) * 127 + b"\n" for i in range(3)] + [b"\x1a" + b" " * 127]
    dev.report_segments = segs
    try:
        r = good(running, running.poll(SERIAL_RTU, P_REPORT), CMD_POLL)
    finally:
        dev.report_segments = None
    assert r.word(1) == 0
    reqs = dev.taken(65)
    assert [struct.unpack_from(">HH", q, 2) for q in reqs] == [(700, s) for s in range(4)]
    path = _report_file(running, TAG_NAME, SERIAL_RTU)
    data = open(path, "rb").read()
    assert data == b"".join(segs[:3]) and len(data) == 384
    assert signed(point(running, SERIAL_RTU, CKSUM_POINT)) == signed(_cksum(path))
    assert running.master.wait_log("Cmd65 finished", 1.0)


def test_report_retries_a_bad_segment(running, omni):
    dev = omni["serial"]
    dev.report = b"short report text"
    dev.fault(65, "crc", "crc")
    good(running, running.poll(SERIAL_RTU, P_REPORT), CMD_POLL)
    assert open(_report_file(running, TAG_NAME, SERIAL_RTU), "rb").read() == b"short report text"
    assert len(dev.taken(65)) == 3
    # Four bad answers to the first segment fail the upload.
    dev.fault(65, "crc", "crc", "crc", "crc")
    assert error_code(running.poll(SERIAL_RTU, P_REPORT)) == 5
    assert signed(point(running, SERIAL_RTU, CKSUM_POINT)) == -1


def test_report_without_a_tag_is_an_error(running, omni):
    assert error_code(running.poll(SERIAL_RTU, P_NO_TAG)) == 5
    assert signed(point(running, SERIAL_RTU, CKSUM_POINT)) == -1
    assert omni["serial"].taken(65) == []


def test_report_over_mbap(running, omni):
    dev = omni["tcp"]
    dev.report = b"x" * 200 + b"\x1a"
    good(running, running.poll(TCP_RTU, T_REPORT), CMD_POLL)
    path = _report_file(running, TCP_TAG_NAME, TCP_RTU)
    # A segment with a NUL ends before it, a 0x1A in front of it included.
    assert open(path, "rb").read() == b"x" * 200 + b"\x1a"
    assert signed(point(running, TCP_RTU, CKSUM_POINT)) == signed(_cksum(path))
    good(running, running.poll(TCP_RTU, T_PLAIN), CMD_POLL)


# ---------------------------------------------------------------- OMNI template

def _template(unit, name, data):
    folder = unit.scratch.path("/usr/saltrune/templates")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def _write_text(unit, rtu, addr, text):
    raw = text.encode() + b"\0"
    raw += b"\0" * (-len(raw) % 4)
    return unit.ask(CMD_WRITE_DATA, struct.pack("<iii", rtu, addr, 1) + raw, timeout=20)


def test_template_of_300_bytes_goes_out_in_three_segments(running, omni):
    dev = omni["serial"]
    data = bytes((i * 7) % 251 + 1 for i in range(300)).replace(b"\x1a", b"z")
    _template(running, "t300.txt", data)
    good(running, running.poll(SERIAL_RTU, P_PLAIN), CMD_POLL)  # the database the results go to
    good(running, _write_text(running, SERIAL_RTU, PATH_POINT, "t300.txt"), CMD_WRITE_DATA)
    reqs = dev.taken(66)
    assert [len(q) for q in reqs] == [134, 134, 134]  # without their CRC
    assert [struct.unpack_from(">HH", q, 2) for q in reqs] == [(800, 0), (800, 1), (800, 2)]
    assert dev.template[2] == data[256:] + b"\x1a" + b"\0" * 83
    assert dev.template[0] + dev.template[1] == data[:256]
    assert signed(point(running, SERIAL_RTU, STATUS_POINT)) == 300
    assert string_point(running, SERIAL_RTU, PATH_POINT) == b"t300.txt"


def test_template_outside_its_folder_is_refused(running, omni):
    _template(running, "ok.txt", b"abc")
    good(running, running.poll(SERIAL_RTU, P_PLAIN), CMD_POLL)
    for text in ("/etc/passwd", "../../../etc/passwd", "/usr/saltrune/templates/../config/x", "missing.txt"):
        r = _write_text(running, SERIAL_RTU, PATH_POINT, text)
        assert error_code(r) == 5, text
        assert signed(point(running, SERIAL_RTU, STATUS_POINT)) == -1
    assert omni["serial"].taken(66) == []
    # A failed download is no good reply either.
    omni["serial"].silent = True
    assert error_code(_write_text(running, SERIAL_RTU, PATH_POINT, "ok.txt")) == 5
    assert signed(point(running, SERIAL_RTU, STATUS_POINT)) == 0


# ---------------------------------------------------------------- writes, pass-through

def test_long_write_is_split_into_requests(running, omni):
    dev = omni["serial"]
    # No record holds these points, and the report record at 30001 lies
    # below them: 32-bit values (format 6), 61 to a request.
    good(running, running.write(SERIAL_RTU, 40001, list(range(1, 131))), CMD_WRITE_DATA)
    writes = dev.taken(16)
    assert [struct.unpack_from(">HH", q, 2) for q in writes] == [(0, 61), (61, 61), (122, 8)]
    assert [q[6] for q in writes] == [244, 244, 32]
    # A register address past 65535 is refused before anything is sent.
    assert error_code(running.write(SERIAL_RTU, 150000, [1])) == 5
    assert len(dev.taken(16)) == 3


def test_pass_through_over_mbap(running, omni):
    omni["tcp"].registers.update({0: 0x4242})
    frame = bytes.fromhex("080300000001")
    from saltrune_test.harness import modbus_crc
    frame += struct.pack("<H", modbus_crc(frame))
    r = good(running, running.pass_thru(TCP_RTU, frame), CMD_PASS_THRU)
    n = struct.unpack_from("<I", r.payload, 4)[0]
    assert r.payload[8:8 + n][:5] == bytes.fromhex("0803024242")


# ---------------------------------------------------------------- control

def test_terminate_needs_the_guard(running):
    r = running.control(CMD_TERMINATE, struct.pack("<I", TERMINATE_MAGIC ^ 1))
    assert error_code(r) == -99
    assert running.master.wait_log("BAD Magic Number", 1.0)
    assert alive(running.master.proc.pid)
    good(running, running.poll(SERIAL_RTU, P_PLAIN), CMD_POLL)

    t0 = time.monotonic()
    assert running.control(CMD_TERMINATE, struct.pack("<I", TERMINATE_MAGIC), timeout=1.0) is None
    assert running.master.wait_exit(20) == 0, running.log_tail()
    waited = time.monotonic() - t0
    assert not queue_exists(running.master.qid)
    # The stop pauses 5.7 s before the queue goes.
    assert waited >= 5.0, waited
