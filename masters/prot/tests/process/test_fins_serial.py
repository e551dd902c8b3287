"""FinsPoller on a serial line: FINS carried in Host Link FA frames over a
socat pty pair to the scripted PLC, the Host Link receiver's rules, and a
COM port shared by two masters through the port's semaphore set (made by
the test inside its own IPC namespace)."""

import os
import struct
import time

import pytest

from saltrune_test import fins_plc
from saltrune_test.harness import MT_CONTROL, MT_REQUEST, Msg, send_to, wait_until
from saltrune_test.commands import CMD_PASS_THRU, CMD_POLL
from saltrune_test.devices import PortSem

from saltrune_test import fins_files as ff
from conftest import DM_BASE, RTU, Unit, error_code, good

DM = 0x82
COM = 4
SEM_KEY = 0x46494E53
CMD_NODE_STAT = 2
POLLS = [
    ff.poll(3, 100, 3, DM_BASE, flags=1),       # 1
    ff.poll(3, 0, 30, DM_BASE + 100, flags=1),  # 2: an answer longer than 132 characters
]


@pytest.fixture
def line(pty, scratch, plc):
    pty.link_as_com(scratch, COM)
    fd = os.open(pty.device_end, os.O_RDWR | os.O_NOCTTY)
    srv = fins_plc.HostLinkServer(plc, fd)
    yield srv
    srv.close()
    os.close(fd)


@pytest.fixture
def sem():
    s = PortSem(SEM_KEY)
    yield s
    s.remove()


def serial_unit(unit, address=RTU, timeout=300, tries=2):
    r = unit.configure(address, ff.rtu_file(address, POLLS, ff.serial_circuit(COM, key=SEM_KEY), timeout=timeout, tries=tries,
                                            extra=(0, 0, 0, 0, 0)))
    assert not r.refused, unit.log_tail()
    return unit


def test_dm_read_in_fa_frames(unit, line, plc, sem):
    serial_unit(unit)
    plc.words[DM][100:103] = [0x1234, 0xABCD, 7]
    good(unit, unit.poll(1), CMD_POLL)
    assert line.frames[0][:6] == b"@01FA0" and line.frames[0][6:-4] == b"800000010101820064000003"
    assert unit.points(DM_BASE, 3) == [(0x1234, True), (0xABCD, True), (7, True)]
    assert sem.value() == 1, "the port's semaphore was not given back"


@pytest.mark.parametrize("knob,value,index,code", [
    ("hl_noise", b"\x11\x22zz", 1, None),   # dropped before the "@"
    ("hl_extra_at", True, 1, None),         # "@0" then the real frame
    ("hl_bad_fcs", True, 1, 10),
    ("hl_end", 0xDE, 1, 10),
    ("hl_end", 0x13, 1, None),              # another end code: the words still count
    ("hl_no_cr", True, 2, 10),              # 132 characters end it; its FCS is not there
    ("silent", True, 1, 5),
])
def test_receiver_rules(unit, line, plc, sem, knob, value, index, code):
    serial_unit(unit)
    plc.words[DM][100:103] = [5, 6, 7]
    setattr(plc, knob, value)
    r = unit.poll(index)
    if code is None:
        good(unit, r, CMD_POLL)
        assert [v for v, _ in unit.points(DM_BASE, 3)] == [5, 6, 7]
    else:
        assert error_code(r) == code, unit.log_tail()
    assert sem.value() == 1


def test_port_that_cannot_open_fails_the_rtu_not_the_master(unit, scratch):
    r = unit.configure(RTU, ff.rtu_file(RTU, POLLS, ff.serial_circuit(COM + 1)))
    assert not r.refused
    assert error_code(unit.poll(1)) == 7
    assert error_code(unit.poll(1)) == 7
    assert unit.master.proc.poll() is None


def test_second_master_waits_for_the_first_ones_reply(scratch, programs, plc, line, sem):
    plc.reset()
    a = Unit(scratch, rtus=(1, 2), name="OMRNFN01")
    b = Unit(scratch, db=a.db, name="OMRNFN02")
    serial_unit(a, 1, timeout=1500, tries=1)
    serial_unit(b, 2, timeout=1500)
    plc.words[DM][100:103] = [1, 2, 3]
    # The port taken elsewhere: nothing goes out until it is given back.
    sem.op(-1)
    send_to(a.master.qid, Msg(MT_REQUEST, CMD_POLL, a.client.id, struct.pack("<HHi", 1, 1, a.db.module.qid)))
    time.sleep(0.4)
    assert line.frames == []
    sem.op(1)
    good(a, a.client.recv(MT_REQUEST, 5.0), CMD_POLL)
    # While the first master waits for its (missing) answer, the second one's request stays back.
    plc.silent = True
    n = len(line.frames)
    send_to(a.master.qid, Msg(MT_REQUEST, CMD_POLL, a.client.id, struct.pack("<HHi", 1, 1, a.db.module.qid)))
    assert wait_until(lambda: len(line.frames) == n + 1, 3.0)
    send_to(b.master.qid, Msg(MT_REQUEST, CMD_POLL, b.client.id, struct.pack("<HHi", 2, 1, a.db.module.qid)))
    time.sleep(0.4)
    assert len(line.frames) == n + 1, "the second master wrote while the first one waited for its reply"
    plc.silent = False
    assert error_code(a.client.recv(MT_REQUEST, 10.0)) == 5
    good(b, b.client.recv(MT_REQUEST, 10.0), CMD_POLL)
    assert line.frames[-1][1:3] == b"02"
    assert sem.value() == 1


def test_node_status_and_pass_through(unit, line, plc, sem):
    serial_unit(unit)
    plc.words[DM][100:103] = [1, 2, 3]
    good(unit, unit.poll(1), CMD_POLL)
    r = unit.ask(CMD_NODE_STAT, struct.pack("<HH", RTU, 0), mtype=MT_CONTROL)
    assert r is not None and r.length == 95
    port, = struct.unpack_from("<i", r.payload, 32)
    assert port == COM
    # Pass-through: the bytes as given, the answer as it came.
    frame = line_frame(b"80000001" + b"0101820064000003")
    r = unit.ask(CMD_PASS_THRU, struct.pack("<iI", RTU, len(frame)) + frame)
    good(unit, r, CMD_PASS_THRU)
    n, = struct.unpack_from("<I", r.payload, 4)
    assert r.payload[8:8 + n].startswith(b"@01FA00") and r.payload[8 + n - 2:8 + n] == b"*\r"
    # A length beyond the bytes the request holds is refused; nothing goes out.
    k = len(line.frames)
    assert error_code(unit.ask(CMD_PASS_THRU, struct.pack("<iI", RTU, 500) + frame)) == 5
    time.sleep(0.2)
    assert len(line.frames) == k


def line_frame(text):
    body = b"@01FA0" + text
    return body + fins_plc.fcs(body) + b"*\r"
