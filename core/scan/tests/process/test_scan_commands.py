"""Commands served by the scheduler, seen from a client and the master."""

import struct

from saltrune_test.harness import MSG_ERROR, MSG_REPLY, MT_CONTROL, MT_REQUEST, TERMINATE_MAGIC, queue_exists, wait_until
from saltrune_test import scan as sr
from saltrune_test.scan import ACTIVE, STATUS


def word(v):
    return struct.pack("<i", v)


def channel(make_channel):
    return make_channel([sr.rtu_record(1)], [sr.scan_record(1, 1, 1, ACTIVE | STATUS)])


def test_stop_scan_restart_and_clear(make_channel):
    ch = channel(make_channel)
    ch.answer(ch.poll())
    r = ch.ask(sr.CMD_STOP_RTU, word(1))
    assert r.cmd == sr.CMD_STOP_RTU | MSG_REPLY and r.reply_id == ch.scan.qid and r.length == 16
    assert ch.node_stat()[1] == 5
    while (p := ch.poll(timeout=2.5)) is not None:  # a poll already under way
        ch.answer(p)
    # A forced scan polls the stopped RTU once.
    ch.ask(sr.CMD_SCAN_RTU, word(1))
    p = ch.poll()
    assert p is not None
    ch.answer(p)
    assert ch.poll(timeout=2.5) is None
    assert ch.node_stat()[1] == 5
    ch.ask(sr.CMD_RESTART_ALL)
    for _ in range(2):
        p = ch.poll()
        assert p is not None
        ch.answer(p)
    assert wait_until(lambda: ch.node_stat()[1] == 0)
    assert ch.node_stat()[3] >= 3
    ch.ask(sr.CMD_STOP_RTU, word(1))
    while (p := ch.poll(timeout=1.5)) is not None:
        ch.answer(p)
    r = ch.ask(sr.CMD_CLEAR_STATS, word(1))
    assert r.cmd == sr.CMD_CLEAR_STATS | MSG_REPLY
    assert ch.node_stat()[3:] == (0,) * 6


def test_set_rtu_state_is_not_clear_stats(make_channel):
    ch = channel(make_channel)
    ch.answer(ch.poll())
    assert wait_until(lambda: ch.node_stat()[3] == 1)
    from saltrune_test.harness import Msg, send_to
    send_to(ch.scan.qid, Msg(2007, sr.CMD_SET_RTU_STATE, ch.client.id, word(1) + word(3)))
    assert ch.client.recv(2007, timeout=1.0) is None  # never answered
    st = ch.node_stat()
    assert st[1] == 3 and st[3] == 1 and st[5] == 1


def test_unknown_code_and_unknown_rtu(make_channel):
    ch = channel(make_channel)
    r = ch.ask(0x2099, word(1))
    assert r.cmd == 0x2099 | MSG_REPLY | MSG_ERROR and r.word(0) == 1
    r = ch.ask(sr.CMD_NODE_STAT, word(7), mtype=MT_CONTROL)
    assert r.refused and r.word(0) == 2
    assert ch.scan.wait_log("Cmd 0x2099 not supported")


def test_terminate_needs_the_guard(make_channel):
    ch = channel(make_channel)
    r = ch.ask(0, word(0x1234), mtype=MT_CONTROL)
    assert r.refused and r.word(0) == -99
    assert ch.scan.wait_log("BAD Magic Number 0x1234")
    from saltrune_test.harness import Msg, send_to
    send_to(ch.scan.qid, Msg(MT_CONTROL, 0, -1, struct.pack("<I", TERMINATE_MAGIC)))
    assert ch.scan.wait_exit(5) == 0
    assert not queue_exists(ch.scan.qid)
    assert ch.client.recv(MT_CONTROL, timeout=0.5) is None


def test_control_codes_in_the_main_loop(make_channel):
    ch = make_channel([sr.rtu_record(1), sr.rtu_record(2)], [sr.scan_record(1, 1, 1, ACTIVE | STATUS)])
    r = ch.ask(1, mtype=MT_CONTROL)  # CMD_MOD_STAT: RTU 2 never polled, RTU 1 waiting
    assert r.length == 20 and r.word(0) == 0 and r.word(1) > 0
    r = ch.ask(10, mtype=MT_CONTROL)  # CMD_GET_DIAG_NAME
    assert r.text() == "CHN01SCN" and r.length == 12 + len("CHN01SCN")
    r = ch.ask(3, struct.pack("<BBH", 5, 3, 2), mtype=MT_CONTROL)  # level 5, RTU 2 off
    assert not r.refused and r.payload[:4] == struct.pack("<BBH", 5, 3, 2)
    r = ch.ask(4, mtype=MT_CONTROL)
    assert r.word(0) & 0xFFFFFFFF == 5 | 0x40000000
    assert ch.node_stat(2)[0] & 0xFFFFFFFF == 2  # its category is off now
