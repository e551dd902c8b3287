"""Replies and what they change: RTU status, counters, the quality of the
RTU's points and time stamps in the real point database."""

import calendar
import struct
import time

import pytest

from saltrune_test import dbm as dbm_rig
from saltrune_test.harness import wait_until
from saltrune_test import scan as sr
from saltrune_test.scan import ACTIVE, STAMP_ON_GOOD, STATUS


def one_entry(make_channel):
    ch = make_channel([sr.rtu_record(1)], [sr.scan_record(1, 1, 1, ACTIVE | STATUS)])
    ch.db.write(1, [(10, 2, dbm_rig.words(5, 6))])
    assert ch.quality(10)
    return ch


def test_good_reply_updates_node_stat(make_channel):
    ch = one_entry(make_channel)
    before = ch.node_stat()
    assert before[1] == 6 and before[3] == 0
    ch.answer(ch.poll())
    st = ch.node_stat()
    assert st[3] == 1
    # Reported up once two rounds have passed while it was up.
    for _ in range(2):
        ch.answer(ch.poll())
    st = ch.node_stat()
    assert st[1] == 0 and st[0] & 0xFFFF == 1 and st[3] == 3
    assert abs(st[2] - time.time()) < 10
    assert ch.quality(10)


@pytest.mark.parametrize("code,state,counter", [(5, 2, 4), (10, 3, 5), (11, 4, 6)])
def test_error_reply_moves_counter_state_and_marks_points_bad(make_channel, code, state, counter):
    ch = one_entry(make_channel)
    ch.fail(ch.poll(), code)
    assert wait_until(lambda: ch.node_stat()[counter] == 1), ch.node_stat()
    st = ch.node_stat()
    assert st[1] == state
    assert [st[k] for k in range(3, 9) if k != counter] == [0] * 5
    assert wait_until(lambda: not ch.quality(10)), ch.dbm.log()[-5:]
    assert not ch.quality(11)
    # Scanning goes on after the failure.
    assert ch.poll() is not None


def test_result_8_changes_nothing(make_channel):
    ch = one_entry(make_channel)
    before = ch.node_stat()
    ch.answer(ch.poll(), 8)
    nxt = ch.poll()
    assert nxt is not None  # the channel is free again
    assert ch.node_stat() == before
    assert ch.quality(10)


def test_time_stamps_land_in_the_database(make_channel):
    ch = make_channel([sr.rtu_record(1)], [
        sr.scan_record(1, 1, 60, ACTIVE | STATUS | STAMP_ON_GOOD, addr=300, fmt=3),
        sr.scan_record(1, 2, 60, ACTIVE | STAMP_ON_GOOD, addr=310, fmt=2),
    ])
    t0 = int(time.time())
    ch.answer(ch.poll())
    ch.answer(ch.poll())
    t1 = int(time.time()) + 1

    def values(addr, n):
        r = ch.db.read(1, addr, n)
        return struct.unpack_from("<%dI" % n, r.payload, 12)

    assert wait_until(lambda: values(300, 6)[0] != 0), ch.scan.log()[-5:]
    stamp = calendar.timegm(tuple(values(300, 6)) + (0, 0, 0))
    assert t0 <= stamp <= t1
    assert wait_until(lambda: values(310, 2)[0] != 0)
    lo, hi = values(310, 2)
    assert lo < 0x10000 and hi < 0x10000
    secs = lo | (hi << 16)
    assert t0 - 315532800 <= secs <= t1 - 315532800
    assert ch.quality(300) and ch.quality(310)
