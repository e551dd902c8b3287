"""Pieces the host links' process tests and the slave load run share: a
channel point database holding registers, the channel's names served as
the root and a channel launcher would, ModbusSlave on a COM port, and
MbTcpSlaved as a TCP daemon whose connection processes are tracked and
cleaned up."""

import os
import re
import signal
import socket
import struct
import time

from . import dbm as dbm_rig
from .harness import MT_REGISTER, NameServer, free_port, program_path, queue_key, queue_remove  # noqa: F401

FLAG_MBAP = 0x10


def mbpoll_values(out):
    """{register: value} of what mbpoll printed ("[1]: 100" lines)."""
    return dict((int(a), int(v)) for a, v in re.findall(r"\[(\d+)\]:\s+(-?\d+)", out.stdout))


def point_database(scratch, rtu, records, values=(), level="4"):
    """A started, configured PointDatabase with one node: records are
    (type, address, count); values (address, [uint32...]) are written."""
    dbm = scratch.start(program_path("POINT_DATABASE"), service="DBM", logname="DBM", level=level)
    assert scratch.register(dbm) is not None, dbm.log()
    node = dbm_rig.Node(rtu)
    for ptype, addr, count in records:
        node.rec(ptype, addr, count)
    path = scratch.write_config("DBM.1.cfg", 1, 1, dbm_rig.config_body([node]))
    assert scratch.configure(dbm, path) is not None, dbm.log()
    if values:
        db = dbm_rig.Client(scratch, dbm)
        db.write(rtu, [(addr, len(v), struct.pack("<%dI" % len(v), *v)) for addr, v in values])
    return dbm


def serve_channel(scratch, channel, names, root_names=None):
    """The channel launcher's name table and the root naming it; returns
    the launcher's NameServer (its names dict may grow later)."""
    chan = NameServer(names)
    scratch.servers.append(chan)
    root = {"Channel%02d" % channel: chan.id}
    root.update(root_names or {})
    scratch.root_server(root)
    return chan


def attachments(atts, byte_count=None):
    """The stored attachment list: byte count (as given, else the true
    one), then (address, channel, RTU)."""
    body = b"".join(struct.pack("<iHH", *a) for a in atts)
    return struct.pack("<I", len(body) if byte_count is None else byte_count) + body


def serial_settings(baud=9600, mode=0):
    """SerialSettings: baud, stop, data bits, parity on, even, stick,
    handshake mode, pre- and post-send delay."""
    return struct.pack("<I8i", baud, 1, 8, 0, 0, 0, mode, 0, 0)


def serial_slave(scratch, com, atts, flags=0, mode=0, level="6", attachment_bytes=None):
    """ModbusSlave started and configured on <root>/dev/obncomm<com>, which
    must exist; returns the module once it monitors the port (with a true
    attachment count)."""
    slave = scratch.start(program_path("MODBUS_SLAVE"), service="ModbusSlave01", logname="MBSLAVE", level=level)
    assert scratch.register(slave) is not None, slave.log()
    body = struct.pack("<I", com) + serial_settings(mode=mode) + struct.pack("<I", flags)
    body += attachments(atts, attachment_bytes)
    path = scratch.write_config("ModbusSlave01.1.cfg", 1, 1, body)
    assert scratch.configure(slave, path) is not None, slave.log()
    if attachment_bytes is None:
        assert slave.wait_log("Monitoring slave on com %d" % com), slave.log()
    return slave


class TcpSlave:
    """MbTcpSlaved listening on a free loopback port, its connection
    processes recorded as they register with the test's parent queue."""

    def __init__(self, scratch, atts, idle=30, flags=FLAG_MBAP, suffix=5, bind=None, level="5",
                 attachment_bytes=None, env=None):
        self.scratch = scratch
        self.port = free_port()
        self.children = {}  # service name -> queue id
        extra = dict(env or {})
        if bind:
            extra["SALTRUNE_DAEMON_BIND"] = bind
        env = scratch.env(**extra) if extra else None
        self.daemon = scratch.start(program_path("MBTCP_SLAVED"), service="MbTcpSlave01d", logname="MBTSL01d",
                                    level=level, env=env)
        assert scratch.register(self.daemon) is not None, self.daemon.log()
        body = struct.pack("<III", self.port, idle, flags) + attachments(atts, attachment_bytes)
        path = scratch.write_config("MbTcpSlave01d.%d.cfg" % suffix, 1, 1, body)
        assert scratch.configure(self.daemon, path) is not None, self.daemon.log()
        assert self.daemon.wait_log("TCP daemon listening on port %d" % self.port), self.daemon.log()

    def connect(self, host="127.0.0.1"):
        return socket.create_connection((host, self.port), timeout=5)

    def _take_registrations(self, wait):
        m = self.scratch.parent.recv(MT_REGISTER, timeout=wait)
        if m is not None:
            self.children[m.text()] = m.reply_id
        return m

    def child(self, name, timeout=5.0):
        """The queue a connection process registered under name."""
        deadline = time.monotonic() + timeout
        while name not in self.children and time.monotonic() < deadline:
            self._take_registrations(0.2)
        return self.children.get(name)

    def take_registrations(self):
        """Takes the registrations waiting, as the root would; a test that
        opens many connections calls it so the parent queue never fills."""
        while self._take_registrations(0) is not None:
            pass

    def close(self):
        """Kills the connection processes still running and removes their
        queues (a killed process leaves its queue behind)."""
        while self._take_registrations(0.05) is not None:
            pass
        for qid in self.children.values():
            try:
                os.kill(queue_key(qid), signal.SIGKILL)
            except (ProcessLookupError, TypeError, OSError):
                pass
            queue_remove(qid)
