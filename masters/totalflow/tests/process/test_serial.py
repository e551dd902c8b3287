"""TotalflowPoller on a serial line: the wake-up preamble, the port's
semaphore set held from a request's first byte to the end of its reply and
given back after every kind of end, and a port that cannot be opened."""
import ctypes
import os
import struct

import pytest

from saltrune_test import totalflow_db2
from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA


import tf_files as tf
from conftest import R32_BASE, RTU, error_code, good

COM = 4
SEM_KEY = 0x544F5446
IPC_CREAT, SETVAL, GETVAL = 0o1000, 16, 12
_libc = ctypes.CDLL(None, use_errno=True)

POLLS = [
    tf.poll(0, "0.10.0", 3, r32=R32_BASE),
    tf.poll(0, "0.10.100", 10, r32=R32_BASE + 30),
]


class SemBuf(ctypes.Structure):
    _fields_ = [("num", ctypes.c_ushort), ("op", ctypes.c_short), ("flg", ctypes.c_short)]


class PortSem:
    """The root's COM-port semaphore set as the masters find it (2 semaphores, 0 the port's)."""

    def __init__(self):
        self.id = _libc.semget(SEM_KEY, 2, IPC_CREAT | 0o666)
        assert self.id >= 0
        _libc.semctl(self.id, 0, SETVAL, 1)

    def value(self):
        return _libc.semctl(self.id, 0, GETVAL)

    def op(self, v, nowait=False):
        b = SemBuf(0, v, 0o4000 if nowait else 0)  # IPC_NOWAIT
        return _libc.semop(self.id, ctypes.byref(b), 1) == 0

    def remove(self):
        _libc.semctl(self.id, 0, 0)  # IPC_RMID


@pytest.fixture
def sem():
    s = PortSem()
    yield s
    s.remove()


@pytest.fixture
def line(pty, scratch, device):
    pty.link_as_com(scratch, COM)
    fd = os.open(pty.device_end, os.O_RDWR | os.O_NOCTTY)
    srv = totalflow_db2.SerialDevice(device, fd)
    yield srv
    srv.close()
    os.close(fd)


def f32(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def test_preamble_and_port_semaphore(unit, line, device, sem):
    device.registers[(0, 10)] = ("<f", [float(k) for k in range(120)])
    r = unit.configure(RTU, tf.rtu_file(RTU, POLLS, tf.serial_circuit(COM, key=SEM_KEY), tries=1,
                                        extra=tf.station(link=2, baud=9600)))
    assert not r.refused, unit.log_tail()
    good(unit, unit.poll(1), CMD_POLL)
    req = device.requests[-1]
    assert req.copies == 121, "link time 2 s at 9600 baud: the header 121 times"
    assert unit.points(R32_BASE + 1, 1)[0][0] == f32(1.0)
    assert sem.value() == 1, "given back after a reply"

    device.nak = 126
    assert error_code(unit.poll(1)) == 11
    assert sem.value() == 1, "given back after a NAK"
    device.nak = None

    good(unit, unit.write(R32_BASE + 31, [f32(4.5)]), CMD_WRITE_DATA)
    assert [q.kind for q in device.requests[-2:]] == ["write", "payload"]
    assert device.registers[(0, 10)][1][101] == 4.5
    assert sem.value() == 1, "given back after the confirms"

    device.silent = True
    assert error_code(unit.poll(2)) == 11
    assert sem.value() == 1, "given back after a time-out"
    assert device.errors == []


def test_port_that_will_not_open(unit, device):
    r = unit.configure(RTU, tf.rtu_file(RTU, POLLS, tf.serial_circuit(9), tries=1))
    assert not r.refused, unit.log_tail()
    assert error_code(unit.poll(1)) == 7
    assert error_code(unit.poll(1)) == 7, "tried again at the next request"
    assert unit.master.proc.poll() is None


def poll_request(station=b"WELL7     ", code=b"RDCD", app=0, array=10, reg=0, count=2):
    """A register-set poll as a host would pass it through."""
    h = b"\xff\x01" + station + b"X\xff"
    h += struct.pack(">H", totalflow_db2.crc16(h[1:], totalflow_db2.crc16(code)))
    single = bytes([3, 0, 0xFC, 0xFF, 0, 0, 1])
    single += struct.pack("<H", totalflow_db2.crc16(single))
    return h + totalflow_db2.SYNC + single + totalflow_db2.block(bytes([0, 2, app, array]) + struct.pack("<HHH", reg, count, 0))


def test_pass_through_bounded_by_the_request(unit, line, device, sem):
    from saltrune_test.commands import CMD_PASS_THRU
    device.registers[(0, 10)] = ("<f", [1.0, 2.0])
    r = unit.configure(RTU, tf.rtu_file(RTU, POLLS, tf.serial_circuit(COM, key=SEM_KEY), tries=1))
    assert not r.refused, unit.log_tail()
    frame = poll_request()
    # The length word claims far more than the request holds: only its bytes go out.
    rep = good(unit, unit.ask(CMD_PASS_THRU, struct.pack("<iI", RTU, 4000) + frame), CMD_PASS_THRU)
    n = struct.unpack_from("<I", rep.payload, 4)[0]
    answer = rep.payload[8:8 + n]
    assert answer[:11] == b"\x01WELL7     " and answer[-10:-2] == struct.pack("<2f", 1.0, 2.0)
    assert device.requests[-1].kind == "poll" and device.errors == []
    assert sem.value() == 1


def test_port_held_by_another_process(unit, line, device, sem):
    import threading
    import time
    device.registers[(0, 10)] = ("<f", [1.0, 2.0, 3.0])
    r = unit.configure(RTU, tf.rtu_file(RTU, POLLS, tf.serial_circuit(COM, key=SEM_KEY), tries=1))
    assert not r.refused, unit.log_tail()
    assert sem.op(-1, nowait=True), "the test takes the port first"
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", unit.poll(1)))
    t.start()
    time.sleep(0.5)
    assert device.requests == [], "nothing goes on the line while another process holds the port"
    assert sem.op(1)
    t.join(10)
    good(unit, out.get("r"), CMD_POLL)
    assert sem.op(-1, nowait=True), "the master gave the port back at the end of its reply"
    assert sem.op(1)
