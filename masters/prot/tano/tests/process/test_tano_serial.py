"""TanoPoller on a serial line: the real master configured from RTU files,
polling the scripted TANO RTU over a socat pty pair, writing into a real
point database: the frames on the line, replies found behind noise,
writes, triggers, the status time, refused freezes and pulses, the node
status of a PIC RTU and the technicians' FakeTano.txt."""

import os
import struct
import time

from saltrune_test import dbm
from saltrune_test import tano_rtu
from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA
from saltrune_test.harness import MT_CONTROL, wait_until

import tano_files as tf
from conftest import BIT_BASE, COM, REG_BASE, RTU, STATUS_AT, TRIES, error_code, good

CMD_FREEZE, CMD_PULSE, CMD_NODE_STAT = 0x2050, 0x2051, 2

POLLS = [
    tf.poll(9, 1, REG_BASE, 4, 2, fmt=2, status=STATUS_AT),   # 1: two words, with the poll time
    tf.poll(255, 1, BIT_BASE, 1, 10),                          #    and ten bits behind them
    tf.poll(9, 2, REG_BASE + 10, 4, 1, fmt=2, trigger=REG_BASE + 50, trigger_value=0),  # 3: while 0, skipped
    tf.poll(17, 1, REG_BASE + 20, 4, 10),                      # 4: analogue writes
    tf.poll(254, 1, REG_BASE + 40, 4, 5),                      # 5: writes acknowledged, not sent
]


def configure(unit, polls=POLLS, address=RTU, circuit=None, **kw):
    r = unit.configure(address, tf.rtu_file(address, polls, circuit or tf.serial_circuit(COM), tries=TRIES, **kw))
    assert not r.refused, unit.log_tail()


def sent(rtu):
    with rtu.lock:
        return list(rtu.requests)


def test_poll_frame_values_status_time_and_fake_file(unit, rtu, scratch):
    configure(unit)
    rtu.data[1] = bytes.fromhex("3412 7856") + bytes([0x05, 0x02])
    r = good(unit, unit.poll(1), CMD_POLL)
    assert r.word(1) in (0, 1)
    assert sent(rtu)[0] == bytes.fromhex("01050109006A9C")
    assert unit.points(REG_BASE, 2) == [(0x1234, True), (0x5678, True)]
    assert [v for v, _ in unit.points(BIT_BASE, 10)] == [1, 0, 1, 0, 0, 0, 0, 0, 0, 1]
    lo, hi = [v for v, _ in unit.points(STATUS_AT, 2)]
    since_1980 = int(time.time() - time.timezone) - 315532800
    assert abs((hi << 16 | lo) - since_1980) < 10
    # Silence: the poll fails, its time is 0 and its points invalid.
    rtu.silent = True
    assert error_code(unit.poll(1)) == 5
    assert [v for v, _ in unit.points(STATUS_AT, 2)] == [0, 0]
    assert unit.points(REG_BASE, 1) == [(0x1234, False)]
    with open(scratch.path("/tmp/saltrune/FakeTano.txt"), "rb") as f:
        fake = f.read()
    assert len(fake) == 40 and fake[:2] == b"\x01\x01" and fake[-2:] == b"\xc4\xe3"


def test_reply_found_behind_noise_foreign_address_and_bad_crc(unit, rtu):
    configure(unit)
    rtu.data[1] = bytes.fromhex("0100 0200 0000")
    bad = bytearray(tano_rtu.frame(RTU, 1, 0x89, bytes(6)))
    bad[6] ^= 0xFF
    for prefix in (b"\x55\x01\x07\x01", tano_rtu.frame(6, 1, 0x89, bytes(6)), bytes(bad), b"\x01\x05\x01\x83"):
        rtu.prefix = prefix
        good(unit, unit.poll(1), CMD_POLL)
        assert unit.points(REG_BASE, 2) == [(1, True), (2, True)], prefix.hex()


def test_writes(unit, rtu):
    configure(unit)
    good(unit, unit.write(REG_BASE + 24, [0x1234]), CMD_WRITE_DATA)
    assert sent(rtu)[-1] == bytes.fromhex("01050111033412 04 25F7".replace(" ", ""))
    # Outside every record: the default record, once for a good reply.
    n = len(sent(rtu))
    good(unit, unit.write(12, [1]), CMD_WRITE_DATA)
    assert sent(rtu)[n:] == [bytes.fromhex("010500110 10BDD83".replace(" ", ""))]
    # A coil off is never sent and never answered as done.
    n = len(sent(rtu))
    assert error_code(unit.write(12, [0])) == 5
    assert wait_until(lambda: "SKIPPING Modbus Coil DE-energize to TANO" in unit.log_tail(2000), 2.0)
    good(unit, unit.write(REG_BASE + 41, [7]), CMD_WRITE_DATA)   # function 254: acknowledged here
    # A write that finds no reply fails; it does not take the last poll's length.
    rtu.silent = True
    assert error_code(unit.write(REG_BASE + 24, [1])) == 5
    assert len(sent(rtu)) == n + 1


def test_trigger_freeze_pulse_and_pic_node_status(unit, rtu):
    configure(unit)
    configure(unit, address=6, circuit=tf.pic_circuit(9))
    r = good(unit, unit.poll(3), CMD_POLL)
    assert r.word(1) == 8 and not sent(rtu)
    unit.db.client.write(RTU, [(REG_BASE + 50, 1, dbm.words(1))])
    rtu.data[2] = bytes.fromhex("0900")
    good(unit, unit.poll(3), CMD_POLL)
    assert unit.points(REG_BASE + 10, 1) == [(9, True)]
    n = len(sent(rtu))
    assert error_code(unit.ask(CMD_FREEZE, struct.pack("<i", RTU))) == 10
    # The count is the third word after the RTU; a word behind the request is no part of it.
    for count, behind, logged in ((1, -1, "Pnt=1 Num=2 iCnt=1 On=100 Off=200"),
                                  (-1, 0, "Cannot send a TRIP pulse in Quantum Protocol")):
        assert error_code(unit.ask(CMD_PULSE, struct.pack("<7i", RTU, 1, 2, count, 100, 200, behind))) == 10
        # The answer can come before the line is in the log file.
        assert wait_until(lambda: logged in unit.log_tail(4), 2.0), (count, unit.log_tail(4))
    assert len(sent(rtu)) == n
    st = unit.ask(CMD_NODE_STAT, struct.pack("<i", 6), mtype=MT_CONTROL)
    assert st is not None and not st.refused, unit.log_tail()
    assert struct.unpack_from("<i", st.payload, 28)[0] == 7      # message offset 40
    assert struct.unpack_from("<i", st.payload, 32)[0] == 9      # its COM port
