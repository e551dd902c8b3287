import os
import struct

import pytest

from saltrune_test import dbm
from saltrune_test.devices import PtyPair
from saltrune_test.harness import (
    CMD_CONFIGURE, MSG_ERROR, MSG_REPLY, MT_CONFIGURE, MT_REGISTER, MT_REQUEST, Msg, NameServer, Queue, Scratch,
    close_showing_logs, program_path, send_to,
)
from saltrune_test.commands import CMD_PASS_THRU, CMD_POLL, CMD_WRITE_DATA

import fins_files
import fins_sim

RTU = 1
TRIES = 2
TIMEOUT_MS = 300
DM_BASE = 40001      # UINT16 points
BIT_BASE = 1         # BOOLEAN points
LONG_BASE = 42001    # UINT32 points
CODE_REG = 30500


@pytest.fixture(scope="session")
def programs():
    for var in ("FINS_POLLER", "POINT_DATABASE"):
        program_path(var)


@pytest.fixture(scope="session")
def plc():
    return fins_sim.Plc()


@pytest.fixture(scope="session")
def udp_plc(plc):
    s = fins_sim.UdpServer(plc)
    yield s
    s.close()


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    close_showing_logs(s)


def nodes(rtus):
    out = []
    for rtu in rtus:
        n = dbm.Node(rtu)
        n.rec(dbm.BOOLEAN, BIT_BASE, 64)
        n.rec(dbm.UINT16, CODE_REG, 1)
        n.rec(dbm.UINT16, DM_BASE, 200)
        n.rec(dbm.UINT32, LONG_BASE, 8)
        out.append(n)
    return out


class Unit:
    """A point database and a FinsPoller, the test acting as the channel
    launcher (it registers the master and answers its look-up of "SCAN")."""

    def __init__(self, scratch, rtus=(RTU,), level="6", db=None, name="OMRNFN01"):
        self.scratch = scratch
        self.scan = self._queue()
        self.client = self._queue()
        if db is None:
            scratch.root_server({})
        self.launcher = NameServer({"SCAN": self.scan.id})
        scratch.servers.append(self.launcher)
        self.db = db or dbm.Dbm(scratch, os.environ["POINT_DATABASE"], dbm.config_body(nodes(rtus)))
        self.master = scratch.start(os.environ["FINS_POLLER"],
                                    args=[str(self.launcher.id), "FinsPoller", level, name])
        reg = self.launcher.queue.recv(MT_REGISTER, 5.0)
        assert reg is not None, self.log_tail()
        self.master.qid = reg.reply_id

    def _queue(self):
        q = Queue()
        self.scratch.queues.append(q)
        return q

    def log_tail(self, n=60):
        return "\n".join(self.master.log()[-n:])

    def configure(self, address, data, channel=1):
        path = self.scratch.path("/usr/saltrune/config/Channel%02d/FinsPoller%05d.1.cfg" % (channel, address))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        raw = path.encode() + b"\0"
        send_to(self.master.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, self.launcher.id, raw, len(path) + 22))
        r = self.launcher.queue.recv(MT_CONFIGURE, 5.0)
        assert r is not None, self.log_tail()
        return r

    def ask(self, cmd, body, mtype=MT_REQUEST, timeout=None, length=None):
        wait = timeout if timeout is not None else TRIES * (TIMEOUT_MS / 1000 + 1) + 5
        send_to(self.master.qid, Msg(mtype, cmd, self.client.id, body, length))
        return self.client.recv(mtype, wait)

    def poll(self, index, rtu=RTU):
        return self.ask(CMD_POLL, struct.pack("<HHi", rtu, index, self.db.module.qid))

    def write(self, addr, values, rtu=RTU):
        return self.ask(CMD_WRITE_DATA, struct.pack("<iii", rtu, addr, len(values))
                        + b"".join(struct.pack("<i", v) for v in values))

    def points(self, addr, count, rtu=RTU):
        """(value, quality) of points read back from the database."""
        return [(v, bool(d & dbm.QUALITY)) for d, v in self.db.client.typed(rtu, addr, count)]


def error_code(reply):
    assert reply is not None, "no reply"
    assert reply.cmd & MSG_ERROR, f"expected an error reply, got {reply.cmd:#x}"
    return struct.unpack_from("<i", reply.payload, 0)[0]


def good(unit, reply, cmd):
    assert reply is not None, "no reply:\n" + unit.log_tail()
    assert reply.cmd == cmd | MSG_REPLY, f"cmd {reply.cmd:#x} word {reply.word(0)}:\n{unit.log_tail()}"
    return reply


@pytest.fixture
def unit(programs, scratch, plc):
    plc.reset()
    return Unit(scratch)


@pytest.fixture
def pty(scratch):
    p = PtyPair(scratch.path("/tmp"))
    yield p
    p.close()
