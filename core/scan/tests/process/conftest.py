import struct

import pytest

from saltrune_test.harness import (
    CMD_CONFIGURE, MSG_ERROR, MSG_REPLY, MT_CONFIGURE, MT_REGISTER, MT_REQUEST, Msg, NameServer, Queue,
    program_path, send_to,
)
from saltrune_test import dbm as dbm_rig
from saltrune_test import scan as scan_rig
from saltrune_test.fixtures import scratch  # noqa: F401


def points_node():
    """Node 1 of the channel's database: plain values and stamp places."""
    n = dbm_rig.Node(1)
    n.rec(dbm_rig.UINT16, 10, 8, dbm_rig.EN0)
    n.rec(dbm_rig.UINT32, 300, 8, dbm_rig.EN0)
    n.rec(dbm_rig.UINT32, 310, 4, dbm_rig.EN0)
    return n


class Channel:
    """One channel as the launcher would start it: a real point database
    "DBM", a test queue standing for the master of RTU 1, and the scan
    scheduler whose parent is a name server the test runs."""

    def __init__(self, scratch, rtus, scans, level="4", body=None):
        self.scratch = scratch
        self.dbm = scratch.start(program_path("POINT_DATABASE"), service="DBM", logname="DBM")
        assert scratch.register(self.dbm) is not None, self.dbm.log()
        cfg = scratch.write_config("Channel01/DBM.1.cfg", 1, 1, dbm_rig.config_body([points_node()]))
        assert scratch.configure(self.dbm, cfg) is not None, self.dbm.log()
        self.db = dbm_rig.Client(scratch, self.dbm)
        self.master = Queue()
        scratch.queues.append(self.master)
        self.ns = NameServer({"DBM": self.dbm.qid, "Rtu00001": self.master.id})
        scratch.servers.append(self.ns)
        self.client = Queue()
        scratch.queues.append(self.client)
        args = [str(self.ns.id), "SCAN", level, "CHN01SCN"]
        self.scan = scratch.start(program_path("SCAN_SCHEDULER"), args=args, env=scratch.env(TZ="UTC"))
        reg = self.ns.queue.recv(MT_REGISTER, 5.0)
        assert reg is not None and reg.text() == "SCAN", self.scan.log()
        self.scan.qid = reg.reply_id
        path = scratch.write_config("Channel01/SCAN.1.cfg", 1, 1, body if body is not None else scan_rig.table_body(rtus, scans))
        raw = path.encode() + b"\0"
        send_to(self.scan.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, self.ns.id, raw, len(path) + 22))
        assert self.ns.queue.recv(MT_CONFIGURE, 5.0) is not None, self.scan.log()

    def poll(self, timeout=5.0):
        """The next PollRequest the master receives, or None."""
        return self.master.recv(MT_REQUEST, timeout)

    def answer(self, poll, result=0):
        rtu, index = struct.unpack_from("<HH", poll.payload, 0)
        send_to(poll.reply_id, Msg(MT_REQUEST, scan_rig.CMD_POLL | MSG_REPLY, self.master.id,
                                   struct.pack("<HHi", rtu, index, result), 16))

    def fail(self, poll, code):
        send_to(poll.reply_id, Msg(MT_REQUEST, scan_rig.CMD_POLL | MSG_REPLY | MSG_ERROR, self.master.id,
                                   struct.pack("<i", code) + poll.payload[:4], 16))

    def ask(self, cmd, payload=b"", mtype=MT_REQUEST, timeout=5.0):
        send_to(self.scan.qid, Msg(mtype, cmd, self.client.id, payload))
        return self.client.recv(mtype, timeout)

    def node_stat(self, rtu=1):
        r = self.ask(scan_rig.CMD_NODE_STAT, struct.pack("<i", rtu))
        assert r is not None and not r.refused, self.scan.log()[-10:]
        assert r.length == 48
        return scan_rig.node_stat(r.payload)

    def quality(self, addr):
        d, _ = self.db.typed(1, addr)[0]
        return bool(d & dbm_rig.QUALITY)


@pytest.fixture
def make_channel(scratch):
    def make(rtus, scans, **kw):
        return Channel(scratch, rtus, scans, **kw)
    return make
