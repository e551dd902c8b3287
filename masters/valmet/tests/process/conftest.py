import os
import shutil
import struct
import tempfile

import pytest

from saltrune_test.devices import PtyPair, RawResponder, RawTcpResponder
from saltrune_test.harness import (
    CMD_CONFIGURE, MSG_REPLY, MT_CONFIGURE, MT_CONTROL, MT_REGISTER, MT_REQUEST, Msg, NameServer, Queue,
    program_path, send_to,
)
from saltrune_test.modbus import CMD_POLL, CMD_READ_TYPED, CMD_WRITE_DATA, CMD_PASS_THRU, compile_uff


from saltrune_test.fixtures import scratch  # noqa: F401
from saltrune_test.valmet_channel import (  # noqa: F401 - the tests take them from here too
    AI_BASE, AI_POLL, COM_PORT, COUNT_POINT, DI_BASE, DI_POLL, DO_EXECUTE, DO_SELECT, DUMP_BASE, DUMP_POLL,
    FRZ_ADDRESS, FRZ_POLL, QUALITY, SERIAL_RTU, TCP_RTU, TIMEOUT_MS, TRIES, channel_uff, rtu_file_name,
    series5_extra, series5_poll,
)
from saltrune_test.valmet_series5 import Series5Rtu


def payload(reply):
    return reply.payload[:max(reply.length - 8, 0)]


def error_code(reply):
    assert reply is not None, "no reply"
    assert reply.refused, f"expected an error reply, got {reply.cmd:#x} {payload(reply).hex()}"
    return struct.unpack_from("<i", reply.payload, 0)[0]


class Unit:
    """A point database and ValmetPoller started, the test as the channel launcher."""

    def __init__(self, scratch, channel_dir, level="6"):
        self.scratch = scratch
        cfg = scratch.path("/usr/saltrune/config/Channel01")
        shutil.copytree(channel_dir, cfg)
        self.cfg = cfg
        self.scan = self._queue()
        self.client = self._queue()
        scratch.root_server({})
        self.launcher = NameServer({"SCAN": self.scan.id})
        scratch.servers.append(self.launcher)
        self.dbm = scratch.start(os.environ["POINT_DATABASE"], service="DBM", level="4", logname="CHN01DBM")
        if scratch.register(self.dbm) is None:
            pytest.fail("PointDatabase did not register: " + "\n".join(self.dbm.log()[-20:]))
        if scratch.configure(self.dbm, os.path.join(cfg, "DBM.1.cfg")) is None:
            pytest.fail("PointDatabase did not take DBM.1.cfg: " + "\n".join(self.dbm.log()[-20:]))
        self.master = scratch.start(os.environ["VALMET_POLLER"],
                                    args=[str(self.launcher.id), "ValmetPoller", level, "VALMET01"])
        reg = self.launcher.queue.recv(MT_REGISTER, 5.0)
        if reg is None:
            pytest.fail("ValmetPoller did not register: " + self.log_tail())
        self.master.qid = reg.reply_id

    def _queue(self):
        q = Queue()
        self.scratch.queues.append(q)
        return q

    def log_tail(self, n=50):
        return "\n".join(self.master.log()[-n:])

    def rtu_file(self, rtu):
        return os.path.join(self.cfg, rtu_file_name(rtu))

    def patch_flags(self, rtu, add):
        """Adds bits to the flags word of an RTU's file (behind header, address, name and three words)."""
        path = self.rtu_file(rtu)
        data = bytearray(open(path, "rb").read())
        flags = struct.unpack_from("<I", data, 36)[0]
        struct.pack_into("<I", data, 36, flags | add)
        open(path, "wb").write(bytes(data))

    def configure(self, path, timeout=5.0):
        raw = path.encode() + b"\0"
        send_to(self.master.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, self.launcher.id, raw, len(path) + 22))
        return self.launcher.queue.recv(MT_CONFIGURE, timeout)

    def configure_all(self, rtus=(SERIAL_RTU, TCP_RTU)):
        for rtu in rtus:
            r = self.configure(self.rtu_file(rtu))
            assert r is not None and r.cmd == CMD_CONFIGURE | MSG_REPLY, self.log_tail()

    def ask(self, cmd, body, mtype=MT_REQUEST, timeout=None):
        wait = timeout if timeout is not None else TRIES * 2 * (TIMEOUT_MS / 1000 + 1) + 5
        send_to(self.master.qid, Msg(mtype, cmd, self.client.id, body))
        return self.client.recv(mtype, wait)

    def poll(self, rtu, index, **kw):
        return self.ask(CMD_POLL, struct.pack("<HHi", rtu, index, self.dbm.qid), **kw)

    def write(self, rtu, addr, values, count=None, **kw):
        n = len(values) if count is None else count
        return self.ask(CMD_WRITE_DATA, struct.pack("<iii", rtu, addr, n)
                        + b"".join(struct.pack("<i", v) for v in values), **kw)

    def pass_thru(self, rtu, frame, **kw):
        return self.ask(CMD_PASS_THRU, struct.pack("<iI", rtu, len(frame)) + frame, **kw)

    def control(self, cmd, body=b"", timeout=5.0):
        return self.ask(cmd, body, mtype=MT_CONTROL, timeout=timeout)

    def points(self, rtu, addr, count):
        send_to(self.dbm.qid, Msg(MT_REQUEST, CMD_READ_TYPED, self.client.id, struct.pack("<iii", rtu, addr, count)))
        r = self.client.recv(MT_REQUEST, 5.0)
        assert r is not None and not r.refused, (r, self.dbm.log()[-10:])
        out = []
        for k in range(count):
            d, v = struct.unpack_from("<II", r.payload, 12 + 8 * k)
            out.append((v, bool(d & QUALITY)))
        return out


@pytest.fixture(scope="session")
def programs():
    for var in ("VALMET_POLLER", "POINT_DATABASE", "UFF_COMPILER"):
        program_path(var)


@pytest.fixture(scope="session")
def line():
    folder = tempfile.mkdtemp(prefix="valmet-line-")
    pty = PtyPair(folder)
    yield pty
    pty.close()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def rtus(line):
    """The serial RTU on the pty's device end, the TCP RTU on a loopback listener."""
    serial = Series5Rtu(SERIAL_RTU, lrc=False)
    tcp = Series5Rtu(TCP_RTU, lrc=True)
    serial_end = serial.serve(RawResponder(line.device_end))
    tcp_end = tcp.serve(RawTcpResponder())
    yield {SERIAL_RTU: serial, TCP_RTU: tcp, "tcp_port": tcp_end.port, "tcp_end": tcp_end}
    serial_end.close()
    tcp_end.stop()


@pytest.fixture(scope="session")
def channel(programs, rtus):
    folder = tempfile.mkdtemp(prefix="valmet-uff-")
    yield compile_uff(os.path.join(folder, "uff"), channel_uff(rtus["tcp_port"]),
                      ("DBM.1.cfg", rtu_file_name(SERIAL_RTU), rtu_file_name(TCP_RTU)))
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def unit(scratch, channel, rtus, line):
    for r in (SERIAL_RTU, TCP_RTU):
        rtus[r].reset()
    line.link_as_com(scratch, COM_PORT)
    return Unit(scratch, channel)


@pytest.fixture
def running(unit):
    unit.configure_all()
    return unit
