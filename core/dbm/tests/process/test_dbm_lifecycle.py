"""Node locks, damaged configuration, requests without a reply queue and
the end of the process."""

import errno
import struct

from saltrune_test import dbm as rig
from saltrune_test.dbm import words
from saltrune_test.harness import (
    CMD_MOD_STAT, CMD_TERMINATE, MSG_ERROR, MT_CONTROL, MT_REQUEST, IpcError, Msg, TERMINATE_MAGIC,
    msg_send, queue_exists, queue_remove, send_to,
)


def fill(queue):
    """Fills a queue until not even a one-byte message fits."""
    for size in (4000, 256, 16, 1):
        for _ in range(100000):
            try:
                msg_send(queue.id, 9, b"\0" * size)
            except IpcError as e:
                assert e.errno == errno.EAGAIN
                break
        else:
            raise AssertionError("queue never filled")


def test_lock_refuses_others_until_the_holder_is_gone(dbm):
    a, b = dbm.other(), dbm.other()
    assert a.ok(rig.CMD_LOCK_DB, words(2)).word(0) == 2
    # Held by another module: busy, not "not found".
    assert b.error(rig.CMD_READ_DATA, words(2, 10, 1)) == 4
    assert b.error(rig.CMD_NODE_STAT, words(2)) == 4
    a.ok(rig.CMD_READ_DATA, words(2, 10, 1))
    assert a.ok(rig.CMD_LOCK_DB, words(2)).word(0) == 2  # the holder may lock again
    # Other nodes and the control codes stay open to everybody.
    b.ok(rig.CMD_READ_DATA, words(1, 100, 1))
    b.ok(CMD_MOD_STAT, b"", mtype=MT_CONTROL)

    # While A's queue exists B is refused, and A sees the probe.
    assert b.error(rig.CMD_LOCK_DB, words(2)) == 4
    probe = a.queue.recv(0, timeout=2.0)
    assert probe is not None and (probe.cmd, probe.reply_id) == (CMD_MOD_STAT, dbm.module.qid)
    # A full queue refuses the probe but is not gone: still refused.
    fill(a.queue)
    assert b.error(rig.CMD_LOCK_DB, words(2)) == 4

    a.queue.remove()
    assert b.ok(rig.CMD_LOCK_DB, words(2)).word(0) == 2
    b.ok(rig.CMD_READ_DATA, words(2, 10, 1))
    c = dbm.other()
    assert c.error(rig.CMD_READ_DATA, words(2, 10, 1)) == 4
    b.ok(rig.CMD_UNLOCK_DB, words(2))
    c.ok(rig.CMD_READ_DATA, words(2, 10, 1))


def test_damaged_configuration_keeps_the_good_nodes(make_dbm):
    good1 = rig.Node(5).rec(rig.UINT16, 1, 3)
    miscounted = rig.Node(8).rec(rig.UINT16, 1, 3)
    good2 = rig.Node(6).rec(rig.UINT16, 1, 3)
    cut = rig.Node(7).rec(rig.UINT16, 1, 3).rec(rig.UINT16, 10, 3)
    # Entry 1 claims more points than its records give; entry 3 stops in the
    # middle of its records.
    body = (struct.pack("<I", 4) + good1.encode() + miscounted.encode(points=5) + good2.encode()
            + cut.encode()[:16])
    d = make_dbm(body)
    assert d.module.wait_log("DB entry 3 config failed.")
    assert d.module.wait_log("DB entry 1 config failed.")
    c = d.client
    c.write(5, [(1, 3, words(1, 2, 3))])
    assert c.read(5, 1, 3).payload[12:] == words(1, 2, 3)
    c.ok(rig.CMD_READ_DATA, words(6, 1, 3))
    for rtu in (7, 8):
        assert c.error(rig.CMD_READ_DATA, words(rtu, 1, 1)) == 2
    assert d.module.proc.poll() is None


def test_requests_without_reply_queue_are_carried_out_silently(dbm):
    c = dbm.client
    qid = dbm.module.qid
    send_to(qid, Msg(rig.MT_DBM_WRITE, rig.CMD_WRITE_DATA, -1, rig.write_req(1, [(100, 2, words(5, 6))])))
    send_to(qid, Msg(MT_REQUEST, rig.CMD_READ_DATA, -1, words(1, 100, 2)))
    send_to(qid, Msg(MT_REQUEST, 0x14, -1, words(1)))
    assert c.read(1, 100, 2).payload[12:] == words(5, 6)
    assert c.typed(1, 100)[0][0] & rig.QUALITY
    # The scan scheduler's form: type 2, reply -1, length 28.
    send_to(qid, Msg(rig.MT_DBM_WRITE, rig.CMD_SET_QUALITY, -1, words(1, 0, -1, 0), length=28))
    assert not c.typed(1, 100)[0][0] & rig.QUALITY
    assert not c.typed(1, 1000)[0][0] & rig.QUALITY
    assert c.queue.recv(0, timeout=0.2) is None


def test_terminate_needs_the_guard_and_removes_the_queue(dbm):
    c, m = dbm.client, dbm.module
    assert c.error(CMD_TERMINATE, words(0x1234), mtype=MT_CONTROL) == -99
    assert m.wait_log("BAD Magic Number 0x1234")
    assert m.proc.poll() is None
    before = len(m.log())
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, c.queue.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.wait_exit() == 0
    assert not queue_exists(m.qid)
    # An orderly stop logs nothing above notice: at level 4 nothing at all.
    assert m.log()[before:] == [], m.log()
    assert c.queue.recv(0, timeout=0.2) is None


def test_removed_queue_ends_the_process(dbm):
    queue_remove(dbm.module.qid)
    assert dbm.module.wait_exit() == 0


def test_serves_every_type_in_arrival_order_and_drops_oversize_once(dbm):
    c, m = dbm.client, dbm.module
    # Larger than any receive takes: dropped and logged, the queue goes on.
    msg_send(m.qid, MT_REQUEST, struct.pack("<Ii", rig.CMD_READ_DATA, c.queue.id) + bytes(4200))
    for mtype in (MT_CONTROL, MT_REQUEST, rig.MT_DBM_WRITE):
        cmd = CMD_MOD_STAT if mtype == MT_CONTROL else rig.CMD_READ_DATA
        send_to(m.qid, Msg(mtype, cmd, c.queue.id, words(1, 100, 1)))
    got = [c.queue.recv(0, timeout=5.0) for _ in range(3)]
    assert [g.mtype for g in got if g] == [MT_CONTROL, MT_REQUEST, rig.MT_DBM_WRITE]
    assert c.queue.recv(0, timeout=0.2) is None
    assert sum("Dropped oversize message" in line for line in m.log()) == 1
