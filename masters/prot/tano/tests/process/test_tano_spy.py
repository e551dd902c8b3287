"""A listen-only TANO RTU: another master's polls and the RTU's replies on
the line, heard by the spy thread, handed to the poll step while fresh,
stale after their time-to-live; both spy section forms."""

import os
import time

import pytest

from saltrune_test import tano_rtu
from saltrune_test.commands import CMD_POLL
from saltrune_test.harness import wait_until

import tano_files as tf
from conftest import COM, REG_BASE, RTU, error_code, good

TTL = 3  # seconds of ticks; long enough for the polls below on a loaded machine
POLLS = [
    tf.poll(9, 1, REG_BASE, 4, 2, fmt=2),
    tf.poll(9, 2, REG_BASE + 10, 4, 2, fmt=2),
]


def other_master(fd, b2, data):
    """Another master's poll and the RTU's answer, as they pass on the line."""
    os.write(fd, tano_rtu.request(RTU, b2, 9, b"\x00") + tano_rtu.frame(RTU, b2, 0x89, data))


@pytest.mark.parametrize("two_properties", [False, True])
def test_spied_replies_fresh_then_stale(unit, line, two_properties):
    spy = tf.spy_section(TTL, 30, [(RTU, 1, 0, 0), (RTU, 2, 0, 0)], two_properties=two_properties)
    r = unit.configure(RTU, tf.rtu_file(RTU, POLLS, tf.serial_circuit(COM), flags=tf.LISTEN_ONLY, tries=1, tail=spy))
    assert not r.refused, unit.log_tail()
    assert wait_until(lambda: "SPY Opened Serial port" in unit.log_tail(2000), 5.0), unit.log_tail()
    if two_properties:
        assert "ChannelSpy object with two properties" in unit.log_tail(2000)
    # Nothing heard yet: the poll fails and nothing goes on the line.
    assert error_code(unit.poll(2)) == 5
    # Two replies back to back are both taken.
    os.write(line, tano_rtu.frame(RTU, 1, 0x89, bytes.fromhex("01000200")) +
             tano_rtu.frame(RTU, 2, 0x89, bytes.fromhex("0300 0400")))
    assert wait_until(lambda: unit.log_tail(2000).count("Spy Recv-") >= 2, 3.0), unit.log_tail()
    good(unit, unit.poll(2), CMD_POLL)
    assert unit.points(REG_BASE + 10, 2) == [(3, True), (4, True)]
    good(unit, unit.poll(1), CMD_POLL)
    assert unit.points(REG_BASE, 2) == [(1, True), (2, True)]
    # A fresher answer behind another master's poll replaces it.
    other_master(line, 2, bytes.fromhex("0500 0600"))
    assert wait_until(lambda: unit.log_tail(2000).count("Spy Recv-") >= 3, 3.0), unit.log_tail()
    good(unit, unit.poll(2), CMD_POLL)
    assert unit.points(REG_BASE + 10, 2) == [(5, True), (6, True)]
    time.sleep(TTL + 2.2)
    assert error_code(unit.poll(2)) == 10
