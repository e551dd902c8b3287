"""Polls seen by the master of RTU 1: their form, one at a time, intervals
and table order."""

import struct
import time

from saltrune_test.harness import MT_REQUEST
from saltrune_test import scan as sr
from saltrune_test.scan import ACTIVE, STATUS


def test_poll_request_form_and_one_outstanding(make_channel):
    ch = make_channel([sr.rtu_record(1)],
                      [sr.scan_record(1, 1, 1, ACTIVE | STATUS), sr.scan_record(1, 2, 1, ACTIVE | STATUS)])
    p = ch.poll()
    assert p is not None, ch.scan.log()
    assert (p.mtype, p.cmd, p.length, p.reply_id) == (MT_REQUEST, 0x2000, 16, ch.scan.qid)
    assert struct.unpack_from("<HHi", p.payload, 0) == (1, 1, ch.dbm.qid)
    assert ch.ns.asked[:2] == ["Rtu00001", "DBM"]
    # Unanswered: nothing more is sent, however many seconds pass.
    assert ch.poll(timeout=2.5) is None
    ch.answer(p)
    q = ch.poll()
    assert q is not None and struct.unpack_from("<HH", q.payload, 0) == (1, 2)


def test_prompt_replies_follow_intervals_in_table_order(make_channel):
    ch = make_channel([sr.rtu_record(1)],
                      [sr.scan_record(1, 1, 2, ACTIVE | STATUS), sr.scan_record(1, 2, 4, ACTIVE | STATUS)])
    seen = []
    deadline = time.monotonic() + 9.5
    while time.monotonic() < deadline:
        p = ch.poll(timeout=0.2)
        if p is None:
            continue
        seen.append((time.monotonic(), struct.unpack_from("<H", p.payload, 2)[0]))
        ch.answer(p)
    order = [k for _, k in seen]
    # Schedule times 1, 3, 5, 7 ...: both, first, both, first ...
    pattern = ([1, 2, 1] * 10)[:len(order)]
    assert len(order) >= 6 and order == pattern, order
    # The first round waits for the first tick; from then on every 2 s.
    firsts = [t for t, k in seen if k == 1][1:]
    assert all(b - a > 1.5 for a, b in zip(firsts, firsts[1:])), firsts
