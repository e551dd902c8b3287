"""TanoPoller over the board's PIC modem: the shared modem driver talking to
the scripted co-processor on a pty, a TANO RTU behind its bit stream. The
poll leaves in the record's bit order, the reply is cut out of the bits by
its CRC (also behind a stray byte, also while the RTU keeps its carrier),
a silent co-processor is a modem that is not ready, two RTUs on the
modem share one descriptor and one port semaphore, a pass-through goes out
over the modem without taking a reply, and clearing the statistics clears
modem RTUs as well as serial ones."""

import ctypes
import os
import struct

import pytest

from saltrune_test.commands import CMD_POLL
from saltrune_test.devices import PtyPair
from saltrune_test.fake_pic import FakePic, TanoBehindPic
from saltrune_test.harness import MT_CONTROL, wait_until

import tano_files as tf
from conftest import COM, REG_BASE, RTU, error_code, good

PIC_COM = 9
SEM_KEY = 0x54414E4F
CMD_NODE_STAT, CMD_CLEAR_STATS = 2, 0x2009
IPC_CREAT, SETVAL, GETVAL = 0o1000, 16, 12
_libc = ctypes.CDLL(None, use_errno=True)
POLLS = [tf.poll(9, 1, REG_BASE, 4, 2, fmt=2)]


def reverse(b):
    return int(f"{b:08b}"[::-1], 2)


@pytest.fixture
def modem(scratch):
    os.makedirs(scratch.path("/tmp/pic"), exist_ok=True)
    pair = PtyPair(scratch.path("/tmp/pic"))
    pair.link_as_com(scratch, PIC_COM)
    made = []

    def make(**opts):
        fake = FakePic(pair.device_end, **opts).start()
        made.append(fake)
        return fake

    yield make
    for f in made:
        f.stop()
    pair.close()


@pytest.fixture
def sem():
    sid = _libc.semget(SEM_KEY, 2, IPC_CREAT | 0o666)
    assert sid >= 0
    _libc.semctl(sid, 0, SETVAL, 1)
    yield sid
    _libc.semctl(sid, 0, 0)


def configure(unit, address=RTU, msb_first=True, timeout=300):
    r = unit.configure(address, tf.rtu_file(address, POLLS, tf.pic_circuit(PIC_COM, key=SEM_KEY,
                                                                           tx_lsb_first=0 if msb_first else 1),
                                            timeout=timeout, tries=1))
    assert not r.refused, unit.log_tail()


@pytest.mark.parametrize("msb_first", [True, False])
def test_poll_bits_in_record_order_and_reply_found(unit, modem, sem, msb_first):
    rtu = TanoBehindPic(RTU, msb_first=msb_first)
    modem(behind=rtu)
    configure(unit, msb_first=msb_first)
    rtu.data[1] = bytes.fromhex("3412 7856")
    good(unit, unit.poll(1), CMD_POLL)
    assert rtu.frames[0] == bytes.fromhex("01050109006A9C"), rtu.frames
    raw = rtu.raw[0][:7]
    want = bytes.fromhex("01050109006A9C")
    assert raw == (bytes(reverse(b) for b in want) if msb_first else want)
    assert unit.points(REG_BASE, 2) == [(0x1234, True), (0x5678, True)]
    assert _libc.semctl(sem, 0, GETVAL) == 1, "the port semaphore is given back"
    # A stray byte in front, then an RTU that keeps its carrier on.
    rtu.prefix = b"\x55"
    rtu.data[1] = bytes.fromhex("0100 0200")
    good(unit, unit.poll(1), CMD_POLL)
    assert unit.points(REG_BASE, 2) == [(1, True), (2, True)]
    rtu.prefix = b""
    rtu.hold_carrier = True
    rtu.data[1] = bytes.fromhex("0300 0400")
    good(unit, unit.poll(1), CMD_POLL)
    assert unit.points(REG_BASE, 2) == [(3, True), (4, True)]
    rtu.silent = True
    assert error_code(unit.poll(1)) == 5


def test_two_rtus_share_the_modem_port(unit, modem, sem):
    rtu = TanoBehindPic(RTU)
    modem(behind=rtu)
    configure(unit, RTU)
    configure(unit, 6)
    rtu.data[1] = bytes.fromhex("0100 0200")
    good(unit, unit.poll(1), CMD_POLL)
    assert error_code(unit.poll(1, rtu=6)) == 5   # nobody answers for RTU 6
    st = unit.ask(CMD_NODE_STAT, struct.pack("<i", 6), mtype=MT_CONTROL)
    assert struct.unpack_from("<i", st.payload, 4)[0] == 0, "RTU 6 has the port open"
    com = os.path.realpath(unit.scratch.path("/dev/obncomm%d" % PIC_COM))
    fds = [os.path.realpath(os.path.join(f"/proc/{unit.master.proc.pid}/fd", x))
           for x in os.listdir(f"/proc/{unit.master.proc.pid}/fd")]
    assert fds.count(com) == 1, fds
    assert _libc.semctl(sem, 0, GETVAL) == 1


def test_silent_modem_is_not_ready(unit, modem, sem):
    modem(mute=True)
    configure(unit)
    r = unit.ask(CMD_POLL, struct.pack("<HHi", RTU, 1, unit.db.module.qid), timeout=60)
    assert error_code(r) == 5
    # the line can reach the log just after the reply
    needle = "PIC Modem not Ready on COM%d" % PIC_COM
    assert wait_until(lambda: needle in unit.log_tail(4000), 5.0), unit.log_tail(2000)


def test_pass_through_goes_out_over_the_modem(unit, modem, sem):
    rtu = TanoBehindPic(RTU)
    fake = modem(behind=rtu)
    configure(unit)
    frame = bytes.fromhex("01050109006A9C")
    # Sent, no reply taken (though the RTU answers), the port given back.
    assert error_code(unit.pass_thru(frame)) == 5
    assert wait_until(lambda: rtu.frames, 5) == [frame]
    assert wait_until(lambda: fake.delivered, 5), "the RTU's answer comes after the request has ended"
    assert "Invalid poll request to RTU %d" % RTU in unit.log_tail(20)
    assert _libc.semctl(sem, 0, GETVAL) == 1
    rtu.data[1] = bytes.fromhex("0100 0200")
    good(unit, unit.poll(1), CMD_POLL)
    assert unit.points(REG_BASE, 2) == [(1, True), (2, True)]


def test_clear_stats_clears_serial_and_modem_rtus(unit, modem, sem, rtu):
    behind = TanoBehindPic(6)
    modem(behind=behind)
    r = unit.configure(RTU, tf.rtu_file(RTU, POLLS, tf.serial_circuit(COM)))
    assert not r.refused, unit.log_tail()
    configure(unit, 6)
    rtu.data[1] = behind.data[1] = bytes.fromhex("0100 0200")

    def counters(address):
        st = unit.ask(CMD_NODE_STAT, struct.pack("<i", address), mtype=MT_CONTROL)
        assert st is not None and not st.refused, unit.log_tail()
        return struct.unpack_from("<5i", st.payload, 8)   # last tries, tries, polls, life tries, life polls

    for address in (RTU, 6):
        good(unit, unit.poll(1, rtu=address), CMD_POLL)
        good(unit, unit.poll(1, rtu=address), CMD_POLL)
        assert counters(address)[1:3] == (2, 2), address
        r = unit.ask(CMD_CLEAR_STATS, struct.pack("<HH", address, 0), mtype=MT_CONTROL)
        assert r is not None and not r.refused, unit.log_tail()
        _, tries, polls, life_tries, life_polls = counters(address)
        assert (tries, polls) == (0, 0), address
        assert (life_tries, life_polls) == (2, 2), "the lifetime counters stay"
