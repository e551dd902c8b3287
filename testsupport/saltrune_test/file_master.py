"""A field master started by hand on RTU files the test writes itself: a
point database, the master, and the test acting as the channel launcher
(it registers the master and answers its look-up of "SCAN") and as the
scan scheduler and host."""
import os
import struct

from saltrune_test import dbm
from saltrune_test.commands import CMD_PASS_THRU, CMD_POLL, CMD_WRITE_DATA
from saltrune_test.harness import (
    CMD_CONFIGURE, MSG_REPLY, MT_CONFIGURE, MT_REGISTER, MT_REQUEST, Msg, NameServer, Queue, send_to,
)


class FileUnit:
    """program_var names the environment variable with the master's path;
    service is its program name (also its RTU files' prefix). The default
    wait of a request covers tries x (time-out + 1 s) + 5 s. With speed, the
    master runs on a clock that many times faster."""

    check_configure = False  # a configure answer must be good

    def __init__(self, scratch, program_var, service, logname, nodes, rtu, tries, timeout_ms, level="6", db=None,
                 speed=None):
        self.scratch = scratch
        self.service = service
        self.rtu = rtu
        self.wait_s = tries * (timeout_ms / 1000 + 1) + 5
        self.scan = self._queue()
        self.client = self._queue()
        if db is None:
            scratch.root_server({})
        self.launcher = NameServer({"SCAN": self.scan.id})
        scratch.servers.append(self.launcher)
        self.db = db or dbm.Dbm(scratch, os.environ["POINT_DATABASE"], dbm.config_body(nodes))
        self.master = scratch.start(os.environ[program_var], args=[str(self.launcher.id), service, level, logname],
                                     env=scratch.env(speed=speed))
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
        path = self.scratch.path("/usr/saltrune/config/Channel%02d/%s%05d.1.cfg" % (channel, self.service, address))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        raw = path.encode() + b"\0"
        send_to(self.master.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, self.launcher.id, raw, len(path) + 22))
        r = self.launcher.queue.recv(MT_CONFIGURE, 5.0)
        assert r is not None, self.log_tail()
        if self.check_configure:
            assert r.cmd == CMD_CONFIGURE | MSG_REPLY, self.log_tail()
        return r

    def ask(self, cmd, body, mtype=MT_REQUEST, timeout=None, length=None):
        send_to(self.master.qid, Msg(mtype, cmd, self.client.id, body, length))
        return self.client.recv(mtype, timeout if timeout is not None else self.wait_s)

    def poll(self, index, rtu=None):
        return self.ask(CMD_POLL, struct.pack("<HHi", self.rtu if rtu is None else rtu, index, self.db.module.qid))

    def write(self, addr, values, rtu=None):
        return self.ask(CMD_WRITE_DATA, struct.pack("<iii", self.rtu if rtu is None else rtu, addr, len(values))
                        + b"".join(struct.pack("<i", v) for v in values))

    def pass_thru(self, frame, rtu=None):
        return self.ask(CMD_PASS_THRU, struct.pack("<iI", self.rtu if rtu is None else rtu, len(frame)) + frame)

    def points(self, addr, count, rtu=None):
        """(value, quality) of points read back from the database."""
        return [(v, bool(d & dbm.QUALITY)) for d, v in self.db.client.typed(self.rtu if rtu is None else rtu, addr, count)]


def error_code(reply):
    assert reply is not None, "no reply"
    assert reply.refused, f"expected an error reply, got {reply.cmd:#x}"
    return struct.unpack_from("<i", reply.payload, 0)[0]


def good(unit, reply, cmd):
    assert reply is not None, "no reply:\n" + unit.log_tail()
    assert reply.cmd == cmd | MSG_REPLY, f"cmd {reply.cmd:#x} word {reply.word(0)}:\n{unit.log_tail()}"
    return reply
