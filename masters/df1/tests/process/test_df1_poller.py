"""Df1Poller against the scripted DF1 slave on a pty: the exact frames on
the line, the values in the point database, writes in the PLC's table, the
command log and the control thread."""
import re
import struct
import time

import pytest

from conftest import (BITS_AT, BITS_POLL, LOG_AT, PART_POLLS, RTU, THOUSAND_AT, THOUSAND_POLL, WORDS_AT, WORDS_POLL,
                      check_part_word_writes)
from saltrune_test import modbus as rig
from saltrune_test.commands import (CMD_GET_DIAG, CMD_NODE_STAT, CMD_POLL, CMD_SET_DIAG, CMD_TERMINATE,
                                    MSG_REPLY, TERMINATE_MAGIC)
from saltrune_test.harness import Msg, queue_exists, send_to, wait_until
from saltrune_test.commands import MT_CONTROL


def wait_for(cond, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def messages(slave):
    """PCCC requests the slave received, as hex."""
    return [bytes(m).hex(" ") for m in slave.requests]


def test_first_poll_identifies_then_reads_the_words(make_unit):
    unit, slave = make_unit("full", "bcc")
    slave.table.set_words(7, 0, list(range(100, 110)))
    r = unit.poll(RTU, WORDS_POLL)
    assert rig.is_good(r), (r, unit.log_tail())
    assert r.cmd == CMD_POLL | MSG_REPLY
    assert r.length == 16
    assert struct.unpack_from("<i", r.payload, 4)[0] == 1  # new data
    # Diagnostic Status with TNS 0 first, exactly as framed on the line.
    assert slave.rx_bytes().startswith(bytes.fromhex("10 02 05 01 06 00 00 00 03 10 03 f1"))
    reqs = messages(slave)
    assert reqs[0] == "05 01 06 00 00 00 03"
    assert reqs[1] == "05 01 0f 00 01 00 68 00 00 0a 00 07 00 07 00 0a 00"
    assert [v for v, _ in unit.points(RTU, WORDS_AT, 10)] == list(range(100, 110))
    # Identified now: the next poll goes straight to the read.
    r = unit.poll(RTU, WORDS_POLL)
    assert rig.is_good(r) and struct.unpack_from("<i", r.payload, 4)[0] == 0
    assert len(slave.requests) == 3


@pytest.mark.parametrize("duplex,check", [("full", "bcc"), ("full", "crc"), ("half", "bcc"), ("half", "crc")])
def test_poll_on_every_link_form(make_unit, duplex, check):
    unit, slave = make_unit(duplex, check)
    slave.table.set_words(7, 0, [0x1010, 2, 3])  # a data byte 0x10 goes out doubled
    r = unit.poll(RTU, WORDS_POLL)
    assert rig.is_good(r), (r, unit.log_tail())
    assert [v for v, _ in unit.points(RTU, WORDS_AT, 3)] == [0x1010, 2, 3]
    rx = slave.rx_bytes()
    if duplex == "half":
        assert bytes.fromhex("10 05 05 fb") in rx  # the poll of station 5
        assert rx.startswith(bytes.fromhex("10 01 05 10 02"))
    else:
        assert rx.startswith(bytes.fromhex("10 02 05 01 06"))


def test_nak_on_every_try_is_error_5(make_unit):
    unit, slave = make_unit("full", "bcc", mode="nak")
    r = unit.poll(RTU, WORDS_POLL)
    assert rig.error_code(r) == 5
    assert r.length == 16


def test_a_port_that_cannot_be_opened_fails_with_7_then_opens(make_unit, scratch, line):
    unit, slave = make_unit("full", "bcc", link=False)
    r = unit.poll(RTU, WORDS_POLL)
    assert rig.error_code(r) == 7, unit.log_tail()
    line.link_as_com(scratch, 1)
    r = unit.poll(RTU, WORDS_POLL)
    assert rig.is_good(r), unit.log_tail()


def test_slc_bit_write_keeps_the_other_bits(make_unit):
    unit, slave = make_unit("full", "bcc", model="slc503")
    slave.table.set_words(3, 0, [0xA5A5, 0x0F0F])
    assert rig.is_good(unit.poll(RTU, BITS_POLL))
    # Bit 1 of B3:0 on, bit 2 of B3:1 off.
    r = unit.write(RTU, BITS_AT + 1, [1])
    assert rig.is_good(r), unit.log_tail()
    assert r.length == 24
    r = unit.write(RTU, BITS_AT + 16 + 2, [0])
    assert rig.is_good(r), unit.log_tail()
    assert slave.table.words(3)[:2] == [0xA5A7, 0x0F0B]
    assert all(m.split()[6] == "ab" for m in messages(slave)[-2:])


@pytest.mark.parametrize("model,masked", [("slc503", 0xAB), ("plc5", 0x26)], ids=["slc503", "plc5"])
def test_bit_writes_into_part_words_reach_the_plc_and_keep_the_bits_outside_the_records(make_unit, model, masked):
    unit, slave = make_unit("full", "bcc", model=model)
    check_part_word_writes(unit, slave.table, PART_POLLS, lambda: slave.requests[-1][6], masked)


def test_command_log_lines_and_wrap(make_unit):
    unit, slave = make_unit("full", "bcc")
    assert rig.is_good(unit.poll(RTU, BITS_POLL))
    for _ in range(4):
        assert rig.is_good(unit.write(RTU, 120, [1, 0, 1]))
    # The log line may follow the reply by a moment.
    def logged():
        return [l for l in unit.log_lines() if "Logging <" in l]
    wait_until(lambda: len(logged()) >= 4, 3)
    lines = logged()
    assert len(lines) == 4, unit.log_tail()
    got = [re.search(r"Logging <(.*)> to (\d+)", l).groups() for l in lines]
    assert [int(a) for _, a in got] == [LOG_AT, LOG_AT + 1, LOG_AT + 2, LOG_AT]
    for text, _ in got:
        assert len(text) == 32
        assert re.fullmatch(r"\d{4} \d{6} 00120x03 101      ;\)", text), text


def test_thousand_bits_reach_the_database_in_two_batches(make_unit):
    unit, slave = make_unit("full", "bcc")
    words = [(0x5555 if i % 2 else 0x00FF) for i in range(63)]
    slave.table.set_words(9, 0, words)
    r = unit.poll(RTU, THOUSAND_POLL)
    assert rig.is_good(r), unit.log_tail()
    want = [(words[i // 16] >> (i % 16)) & 1 for i in range(1000)]
    got = []
    for at in range(0, 1000, 250):  # what one answer of the database holds
        got += [v for v, _ in unit.points(RTU, THOUSAND_AT + at, 250)]
    assert got == want
    # The answer can come before the lines are in the log file.
    lines = ("Wrote 1st Batch of 800 Bools @%d RTU=%d" % (THOUSAND_AT, RTU),
             "Writing 200 Remainder BOOLS to %d" % (THOUSAND_AT + 800))
    assert wait_until(lambda: all(l in "\n".join(unit.log_lines()) for l in lines), 2.0), unit.log_tail()


def test_control_thread(make_unit):
    unit, slave = make_unit("full", "bcc")
    r = unit.control(CMD_NODE_STAT, struct.pack("<i", RTU))
    assert r is not None and not r.refused
    assert r.length == 95
    r = unit.control(CMD_SET_DIAG, bytes([0x09, 0, 0, 0]))
    assert r is not None and not r.refused
    r = unit.control(CMD_GET_DIAG, struct.pack("<i", 0))
    assert struct.unpack_from("<I", r.payload, 0)[0] & 0xFF == 6
    r = unit.control(CMD_TERMINATE, struct.pack("<I", TERMINATE_MAGIC ^ 1))
    assert r is not None and r.refused
    assert struct.unpack_from("<i", r.payload, 0)[0] == -99
    assert rig.is_good(unit.poll(RTU, WORDS_POLL))
    # The right guard stops it even without a queue to answer.
    send_to(unit.master.qid, Msg(MT_CONTROL, CMD_TERMINATE, -1, struct.pack("<I", TERMINATE_MAGIC)))
    assert wait_for(lambda: unit.master.proc.poll() is not None, 6.0), unit.log_tail()
    assert not queue_exists(unit.master.qid)
