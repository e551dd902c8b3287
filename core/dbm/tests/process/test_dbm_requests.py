"""The point database's request loop seen from its queue: registration,
control codes, look-ups, reads and writes."""

import struct
import time

import pytest

from saltrune_test import dbm as rig
from saltrune_test.dbm import words
from saltrune_test.harness import (
    CMD_GET_DIAG, CMD_GET_DIAG_NAME, CMD_MOD_STAT, CMD_REGISTER, CMD_SET_DIAG, MSG_REPLY,
    MT_CONTROL, MT_REGISTER, MT_REQUEST, Msg, send_to,
)


def test_registers_as_dbm_and_serves_control_codes(dbm):
    assert (dbm.reg.mtype, dbm.reg.cmd, dbm.reg.text()) == (MT_REGISTER, CMD_REGISTER, "DBM")
    c = dbm.client
    r = c.ok(CMD_MOD_STAT, b"", mtype=MT_CONTROL)
    assert (r.word(0), r.length, r.reply_id) == (0, 16, dbm.module.qid)
    r = c.ok(CMD_GET_DIAG_NAME, b"", mtype=MT_CONTROL)
    assert (r.payload, r.length) == (b"DBM", 15)

    def set_diag(level, mode, rtu=0):
        return c.ask(CMD_SET_DIAG, struct.pack("<BBH", level, mode, rtu), mtype=MT_CONTROL)

    def get_diag():
        return c.ok(CMD_GET_DIAG, b"", mtype=MT_CONTROL).word(0) & 0xFFFFFFFF

    # Level clamped to 2..6; the flags tell none / some of the nodes logged.
    for level, mode, rtu, expect in [(9, 0, 0, 6), (0, 0, 0, 2), (5, 1, 0, 5 | 0x80000000),
                                     (5, 2, 2, 5 | 0x40000000), (5, 0, 0, 5), (4, 3, 1, 4 | 0x40000000)]:
        r = set_diag(level, mode, rtu)
        assert not r.refused and r.payload[:4] == struct.pack("<BBH", level, mode, rtu)
        assert get_diag() == expect, (level, mode, rtu)
    r = set_diag(4, 2, 77)
    assert r.refused and r.word(0) == 2


def test_unknown_codes_and_stray_replies(dbm):
    c = dbm.client
    # A reply-flagged message is dropped; the next request is the next answer.
    send_to(dbm.module.qid, Msg(MT_REQUEST, rig.CMD_READ_DATA | MSG_REPLY, c.queue.id, words(1, 100, 1)))
    assert c.error(0x14, words(1)) == 1
    assert c.error(0x2014, words(1)) == 1
    assert c.error(0x2014, words(77)) == 2
    # Codes compare as a whole: an extra flag bit makes a known code unknown.
    assert c.error(rig.CMD_READ_DATA | 0x10000, words(1, 100, 1)) == 1
    assert c.queue.recv(0, timeout=0.2) is None


def test_unknown_node_is_error_2_with_log(dbm):
    c = dbm.client
    for cmd, payload in [(rig.CMD_READ_DATA, words(77, 100, 1)), (rig.CMD_WRITE_DATA, rig.write_req(77, [])),
                         (rig.CMD_GET_INFO, words(77, 100))]:
        assert c.error(cmd, payload) == 2
    assert dbm.module.wait_log("Requested node 77 not found.")
    assert c.error(rig.CMD_NODE_STAT, words(78)) == 2
    assert dbm.module.wait_log("Requested node 78 not found.")


def test_a_client_that_keeps_asking_for_missing_nodes_is_logged_once_per_node(make_dbm, scratch):
    interval_s = 1.5
    dbm = make_dbm(env=scratch.env(SALTRUNE_DIAG_RATE_MS=str(int(interval_s * 1000))))
    c = dbm.client
    started = time.monotonic()
    for _ in range(150):
        for node in (77, 78):
            assert c.error(rig.CMD_READ_DATA, words(node, 100, 1)) == 2
    assert dbm.module.wait_log("Requested node 78 not found.")

    def lines(node):
        return [l for l in dbm.module.log() if "Requested node %d not found." % node in l]
    if time.monotonic() - started < interval_s:
        assert len(lines(77)) == 1 and len(lines(78)) == 1, dbm.module.log()[-10:]
    time.sleep(max(0.0, started + interval_s + 0.2 - time.monotonic()))
    assert c.error(rig.CMD_NODE_STAT, words(77)) == 2
    assert dbm.module.wait_log("more)")
    counted = lines(77)[-1]
    assert counted.endswith(" more)"), counted
    # Every request is in a line or in a count.
    held = [int(l.rsplit("(", 1)[1].split()[0]) for l in lines(77) if l.endswith(" more)")]
    assert len(lines(77)) + sum(held) == 151, lines(77)


def test_info_next_and_cross_references(dbm):
    c = dbm.client
    r = c.ok(rig.CMD_GET_INFO, words(1, 105))
    assert [r.word(k) for k in range(8)] == [1, 105, rig.UINT16, 100, 109, 99, 110, 4]
    r = c.ok(rig.CMD_GET_INFO, words(1, 400))
    assert (r.word(2), r.word(7)) == (rig.UTF, 64)
    assert c.ok(rig.CMD_GET_NEXT, words(1, 101, rig.REAL32)).word(0) == 110
    assert c.error(rig.CMD_GET_NEXT, words(1, 111, rig.REAL32)) == 2
    assert c.ok(rig.CMD_XREF, words(3, 1)).payload[:4] == struct.pack("<HH", 3, 7)
    assert c.error(rig.CMD_XREF, words(3, 2)) == 2
    assert c.error(rig.CMD_XREF, words(2, 10)) == 1


def test_write_then_read_raw_and_typed(dbm):
    c = dbm.client
    # The acknowledgement travels on the request's own message type.
    r = c.ok(rig.CMD_WRITE_DATA, rig.write_req(1, [(100, 3, words(11, 22, 0x12345))]), mtype=rig.MT_DBM_WRITE)
    assert (r.mtype, r.cmd, r.length, r.word(0), r.word(1)) == (rig.MT_DBM_WRITE, 0xC001, 24, 1, 3)
    # The node keeps when, where and how much the last changing write was.
    stat = c.node_stat(1)
    assert stat[0] & 0xFFFF == 1 and stat[0] & 0x80000000  # category on
    assert stat[1] > 0 and stat[2:4] == [100, 3]
    r = c.ok(rig.CMD_READ_DATA, words(1, 100, 3))
    # UINT16 keeps the low 16 bits.
    assert r.payload == words(1, 100, 3, 11, 22, 0x2345) and r.length == 36
    got = c.typed(1, 100, 3)
    assert [d & 0x1F for d, _ in got] == [rig.UINT16] * 3
    assert all(d & rig.QUALITY for d, _ in got)
    assert [(d >> 12) & 0x3FFFF for d, _ in got] == [100, 101, 102]
    assert [v for _, v in got] == [11, 22, 0x2345]
    # Not written: quality still clear.
    assert not c.typed(1, 103)[0][0] & rig.QUALITY
    # The second block fails: error 2, the first block's count, length 28.
    r = c.ask(rig.CMD_WRITE_DATA, rig.write_req(1, [(100, 2, words(1, 2)), (150, 1, words(3))]))
    assert (r.refused, r.word(0), r.word(1), r.length) == (True, 2, 2, 28)
    assert dbm.module.wait_log("Error writing 1 data to database@150")


@pytest.mark.parametrize("cmd,addr,count,points,width", [
    (rig.CMD_READ_DATA, 1000, 2000, 1008, 4),   # one reply's worth of raw values
    (rig.CMD_READ_TYPED, 1000, 2000, 504, 8),   # and of typed slots
    (rig.CMD_READ_DATA, 2997, 10, 3, 4),        # cut at the node's end
])
def test_read_larger_than_a_reply_is_cut_with_error_9(dbm, cmd, addr, count, points, width):
    r = dbm.client.ask(cmd, words(1, addr, count))
    assert r.refused and r.word(0) == 9
    assert (r.word(1), r.word(2)) == (addr, count)
    assert len(r.payload) == 12 + points * width
    assert dbm.module.wait_log("Request too large, truncated")
