"""A connection process on its control queue: statistics, the diagnostic
level, the terminate guard."""

import struct

from saltrune_test.harness import (CMD_GET_DIAG, CMD_MOD_STAT, CMD_SET_DIAG, CMD_TERMINATE, MSG_REPLY,
                                   MT_CONTROL, Msg, Queue, TERMINATE_MAGIC, queue_exists, send_to, wait_until)
from tserv_rig import HALF, recv_exact, sees_eof, settings


def ask(qid, cmd, payload=b"", timeout=5):
    q = Queue()
    try:
        send_to(qid, Msg(MT_CONTROL, cmd, q.id, payload))
        return q.recv(MT_CONTROL, timeout=timeout)
    finally:
        q.remove()


def test_statistics_diagnostic_level_and_terminate(rig):
    line = rig.line(1)
    rig.start([(0, 1, settings())], flags=HALF)
    with rig.connect() as s:
        qid = rig.child("TtyServer011")
        assert qid is not None, rig.log_text()
        s.sendall(b"hello")
        assert line.read_for(b"hello") == b"hello"
        line.write(b"world!")
        assert recv_exact(s, 6) == b"world!"

        # The counters of a send are taken once the send has returned, which
        # may be a moment after the peer has the bytes.
        stats = {}

        def counted():
            stats["m"] = ask(qid, CMD_MOD_STAT)
            m = stats["m"]
            return m is not None and struct.unpack_from("<6I", m.payload, 0)[4] == 1

        wait_until(counted, 5)
        m = stats["m"]
        assert m is not None and m.cmd & MSG_REPLY and not m.refused
        assert m.length == 48
        word0, b_in, b_out, n_in, n_out, zero = struct.unpack_from("<6I", m.payload, 0)
        assert (word0, b_in, b_out, n_in, n_out, zero) == (0, 5, 6, 1, 1, 0)
        assert m.payload[24:28] == bytes([127, 0, 0, 1])
        last_in, last_out = struct.unpack_from("<II", m.payload, 28)
        assert last_in > 0 and last_out >= last_in

        assert ask(qid, CMD_SET_DIAG, struct.pack("<i", 9)) is not None
        assert ask(qid, CMD_GET_DIAG).word(0) == 6

        # A wrong guard is logged and not answered; the right one stops.
        assert ask(qid, CMD_TERMINATE, struct.pack("<I", 0x1234), timeout=0.5) is None
        assert rig.wait_log("BAD Magic Number 0x1234"), rig.log_text()
        send_to(qid, Msg(MT_CONTROL, CMD_TERMINATE, rig.scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
        assert rig.wait_log("Stopping for Reconfigure")
        assert sees_eof(s, timeout=10)
        assert wait_until(lambda: not queue_exists(qid), 10)
