"""Plc2Poller on a half-duplex line: raw DLE ENQ polls answered by DLE EOT
or by a PLC-2's unsolicited write, and the spy that answers polls from
frames another master's line carries."""
import struct
import time

import pytest

from conftest import (ACK, BITS_AT, COM, DLE, ENQ, EOT, FLAG_NEW, FLAG_SPY, OWN, RTU, WORDS_AT, error_code, good,
                      plc2_file, poll_rec, soh_frame, spy_section, stx_frame)
from saltrune_test import modbus as rig
from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA
from saltrune_test.devices import PtyPair
from saltrune_test.df1_slave import Df1Slave


RAW_POLL = bytes([DLE, ENQ, RTU, (-RTU) & 0xFF])
ADDR = int("20", 8) * 2   # PLC-2 byte address of the octal word address 020


def raw_table():
    return [poll_rec("010", 0, 254, 1, 0, WORDS_AT + 100),
            poll_rec("020", 0, 2, 2, 20, BITS_AT)]


def configure(unit, data):
    r = unit.configure(RTU, data)
    assert not r.refused, unit.log_tail()


def plc_answering(line, answer):
    """On each raw poll of the RTU the PLC sends answer(); once the gateway's
    write reply is in, it acknowledges it."""
    seen = bytearray()

    def on_rx(b):
        seen.extend(b)
        if RAW_POLL in seen:
            del seen[:seen.index(RAW_POLL) + 4]
            line.write(answer())
        elif bytes([DLE, 0x03]) in seen and bytes([DLE, 0x01]) in seen:
            seen.clear()
            line.write(bytes([DLE, ACK]))
    line.on_rx = on_rx


def test_raw_poll_answered_by_eot_is_good_and_writes_nothing(unit, line):
    configure(unit, plc2_file(raw_table()))
    plc_answering(line, lambda: bytes([DLE, EOT]))
    good(unit, unit.poll(1), CMD_POLL)
    got = line.take()
    assert got.startswith(RAW_POLL) and got.count(bytes([DLE, ENQ])) == 1
    assert not any(v for v, _ in unit.points(BITS_AT, 20))


def test_unsolicited_write_is_acknowledged_answered_and_mapped(unit, line):
    configure(unit, plc2_file(raw_table()))
    write = stx_frame([OWN, RTU, 0x08, 0x00, 0x34, 0x12, ADDR & 0xFF, ADDR >> 8] + list(struct.pack("<HH", 0x8001, 0x000A)))
    plc_answering(line, lambda: write)
    good(unit, unit.poll(1), CMD_POLL)
    got = line.take()
    reply = bytes([DLE, 0x01, RTU, DLE, 0x02, RTU, OWN, 0x48, 0x00, 0x34, 0x12, DLE, 0x03])
    reply += bytes([(-sum([RTU, RTU, OWN, 0x48, 0x00, 0x34, 0x12])) & 0xFF])
    assert got == RAW_POLL + bytes([DLE, ACK]) + reply
    want = [127 if (0x8001 >> i) & 1 else 0 for i in range(16)] + [127 if (0x000A >> i) & 1 else 0 for i in range(4)]
    assert [v for v, _ in unit.points(BITS_AT, 20)] == want


def test_a_write_from_another_station_gets_no_acknowledgement(unit, line):
    configure(unit, plc2_file(raw_table(), tries=1))
    write = stx_frame([OWN, RTU + 1, 0x08, 0x00, 0x34, 0x12, ADDR & 0xFF, ADDR >> 8, 1, 0])
    plc_answering(line, lambda: write)
    assert error_code(unit.poll(1)) == 5
    got = line.take()
    assert bytes([DLE, ACK]) not in got
    assert unit.wait_log("IGNORE wrong PLC(6 vs 5) Unsolicited Write(8)")


def test_spy_answers_from_the_capture_sends_nothing_and_goes_stale(unit, line):
    polls = [poll_rec("020", 0, 0, 3, 3, WORDS_AT), poll_rec("030", 0, 0, 146, 146, WORDS_AT + 10)]
    configure(unit, plc2_file(polls, flags=FLAG_NEW | FLAG_SPY, tail=spy_section([(RTU, 1), (RTU, 2)], ttl=1)))
    assert unit.wait_log("RTUs started for Spying")
    # Another master writes to the PLC, the PLC reports to its host (our station number).
    other = soh_frame(RTU, [RTU, 9, 0x08, 0x00, 0x01, 0x00, 0x00, 0x01, 9, 9])
    report = stx_frame([OWN, RTU, 0x08, 0x00, 0x02, 0x00, ADDR & 0xFF, ADDR >> 8, 11, 0, 22, 0, 33, 0])
    addr2 = int("30", 8) * 2
    big = stx_frame([OWN, RTU, 0x08, 0x00, 0x03, 0x00, addr2 & 0xFF, addr2 >> 8] + [7] * 292)
    for f in (other, bytes([DLE, ACK]), report, bytes([DLE, ACK]), big):
        line.write(f)
        time.sleep(0.05)
    assert unit.wait_log("SPY Saving 267 bytes")
    good(unit, unit.poll(1), CMD_POLL)
    assert [v for v, _ in unit.points(WORDS_AT, 3)] == [11, 22, 33]
    unit.poll(2)
    assert unit.wait_log("Poll[2] Spy Match, 267 bytes")
    time.sleep(2.2)
    assert error_code(unit.poll(1)) == 5
    assert unit.wait_log("Stale data")
    assert line.take() == b""


@pytest.fixture
def plc2_slave(scratch):
    """A half-duplex PLC-2 on the line, answering the gateway itself."""
    pty = PtyPair(rig.scratch_dir())
    pty.link_as_com(scratch, COM)
    slave = Df1Slave(pty.device_end, duplex="half", station=RTU, model="plc2").start()
    yield slave
    slave.stop()
    pty.close()


def test_writes_to_a_spy_rtu_are_answered_while_the_spy_listens(unit, plc2_slave):
    """The spy thread reads the same port: it stands aside while the main
    thread waits for the identification's and the write's link answers."""
    polls = [poll_rec("020", 0, 0, 3, 3, WORDS_AT)]
    configure(unit, plc2_file(polls, flags=FLAG_NEW | FLAG_SPY, tail=spy_section([(RTU, 1)], ttl=1)))
    assert unit.wait_log("RTUs started for Spying")
    for i in range(6):
        good(unit, unit.write(WORDS_AT + 1, [100 + i]), CMD_WRITE_DATA)
        assert plc2_slave.table.plc2[ADDR + 2:ADDR + 4] == struct.pack("<H", 100 + i)
    # Each write is identified first (only a good poll clears that), and no
    # frame went twice for want of a link answer the spy took.
    assert [q[2] for q in plc2_slave.requests] == [0x06, 0x08] * 6
    assert not any("FAIL WRITE" in line for line in unit.master.log())
