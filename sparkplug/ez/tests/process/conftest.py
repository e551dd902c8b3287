"""Fixtures of the EZ module's process tests: the real SparkplugEz in a
scratch root as a module of the test, a stand-in root that answers name
look-ups and runs system commands with the unit's shell, a channel with its
RTU task, the PellarLink double, and two mosquitto brokers on one port of
two loopback addresses (the module's slots share the port)."""
import os
import socket
import struct
import subprocess
import threading

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.harness import (
    CMD_FIND_NAME, CMD_GET_CFG_NAME, CMD_SYS_CMD, MSG_ERROR, MSG_REPLY, IpcError, Msg, Queue,
    kill_processes_of, program_path, send_to, word,
)
from saltrune_test.fixtures import scratch_fixture

CHANNEL, RTU = 1, 5
RTU_NAME = "Pump5"
SERIAL = "EZ-unit.7"
CLIENT_ID = "EZ_unit_7"
ACCOUNT, PASSWORD = "edge", "Vu7-pw-Q9x"
HOST_A, HOST_B = "localhost", "127.0.0.2"
ADDR_A, ADDR_B = "127.0.0.1", "127.0.0.2"
SERVICE, LOGNAME = "SparkplugBEz", "SPARKBEZ"

KEYS = ["RTU_CHANNEL", "RTU_ADDRESS", "RBE_INDEX", "RBE_MS_PACE", "GROUP_NAME", "STATE_TOPIC", "ONLY_TAGNAMES",
        "ACCOUNT", "PASSWORD", "CONNECT_DELAY", "CLIENT_ID", "MQTT_KEEP_ALIVE", "MQTT_PORT", "MQTT_HOSTS",
        "BROKER_INDEX", "NODE_NAME", "MSQID_SCAN", "MSQID_DBM", "MSQID_RTU", "RTU_NAME", "MSQID_PARENT"]


def _text(s, width):
    return s.encode().ljust(width, b"\0")


def ez_record(port, brokers, delay=2, keepalive=10):
    """The 594-byte record of SparkplugBEz.1.cfg."""
    body = struct.pack("<HHHi", CHANNEL, RTU, 1, 1000)
    body += _text("Plant", 64) + _text("STATE/scada1", 64) + struct.pack("<H", 0)
    body += _text(ACCOUNT, 64) + _text(PASSWORD, 64)
    body += struct.pack("<HHH", port, keepalive, delay)
    for k in range(4):
        body += _text(brokers[k] if k < len(brokers) else "", 80)
    assert len(body) == 594
    return body


class AddressBroker(mq.Broker):
    """mosquitto on a given address and port (Broker picks its own port on
    127.0.0.1)."""

    def __init__(self, address, port):  # noqa: super().__init__ would pick a port
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="saltrune-mosquitto-")
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        self.proc = None
        self.users = None
        self.address, self.port = address, port
        self._write_conf()
        if not self._start():
            self.close()
            raise AssertionError("mosquitto did not start on %s:%d" % (address, port))

    def _write_conf(self):
        super()._write_conf()
        with open(self.conf) as f:
            text = f.read()
        with open(self.conf, "w") as f:
            f.write(text.replace("listener %d 127.0.0.1" % self.port, "listener %d %s" % (self.port, self.address)))


def _port_free_on_both():
    for _ in range(20):
        with socket.socket() as a:
            a.bind((ADDR_A, 0))
            port = a.getsockname()[1]
        try:
            with socket.socket() as b:
                b.bind((ADDR_B, port))
            return port
        except OSError:
            continue
    raise AssertionError("no port free on both loopback addresses")


@pytest.fixture
def brokers():
    port = _port_free_on_both()
    a = AddressBroker(ADDR_A, port)
    try:
        b = AddressBroker(ADDR_B, port)
    except BaseException:
        a.close()
        raise
    yield a, b
    for x in (a, b):
        print("---- broker %s log\n%s" % (x.address, x.log()[-3000:]))
        x.close()


class StandInRoot:
    """The root as the module sees it: answers CMD_FIND_NAME (on whatever
    type it came) from a table and runs CMD_SYS_CMD with the unit's shell in
    its bin folder, answering once the command has ended. With run False a
    command is answered but not run."""

    def __init__(self, scratch, names):
        self.scratch = scratch
        self.queue = Queue()
        self.id = self.queue.id
        self.names = dict(names)
        self.commands = []
        self.run = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                m = self.queue.recv_blocking(0)
            except IpcError:
                return
            if m.cmd == CMD_FIND_NAME:
                name = m.text()
                if name in self.names:
                    reply = Msg(m.mtype, CMD_FIND_NAME | MSG_REPLY, self.id, word(self.names[name]))
                else:
                    reply = Msg(m.mtype, CMD_FIND_NAME | MSG_REPLY | MSG_ERROR, self.id, word(2))
            elif m.cmd == CMD_SYS_CMD:
                cmd = m.text()
                self.commands.append((m.mtype, cmd))
                if self.run and cmd:
                    subprocess.run(["/bin/sh", "-c", cmd], cwd=self.scratch.bindir, env=self.scratch.env(),
                                   stdin=subprocess.DEVNULL, timeout=30)
                reply = Msg(m.mtype, CMD_SYS_CMD | MSG_REPLY, self.id, word(0))
            else:
                continue
            if m.reply_id >= 0:
                try:
                    send_to(m.reply_id, reply)
                except IpcError:
                    pass

    def close(self):
        self.queue.remove()
        self._thread.join(timeout=2)


class RtuTask:
    """Answers CMD_GET_CFG_NAME with the RTU's name."""

    def __init__(self):
        self.queue = Queue()
        self.id = self.queue.id
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                m = self.queue.recv_blocking(0)
            except IpcError:
                return
            if m.cmd == CMD_GET_CFG_NAME and m.reply_id >= 0:
                try:
                    send_to(m.reply_id, Msg(m.mtype, CMD_GET_CFG_NAME | MSG_REPLY, self.id, RTU_NAME.encode() + b"\0"))
                except IpcError:
                    pass

    def close(self):
        self.queue.remove()
        self._thread.join(timeout=2)


class EzSite:
    """The scratch root around one SparkplugEz."""

    def __init__(self, scratch, brokers):
        self.s = scratch
        self.a, self.b = brokers
        self.port = self.a.port
        self.s.install("PellarLink", program_path("PELLAR_LINK_DOUBLE"))
        with open(os.path.join(self.s.bindir, ".serial"), "w") as f:
            f.write(SERIAL + " board 2\n")
        self.dbm, self.scan, self.rtu = Queue(), Queue(), RtuTask()
        self.s.queues += [self.dbm, self.scan]
        self.channel = StandInRoot(scratch, {"DBM": self.dbm.id, "SCAN": self.scan.id, "Rtu%05d" % RTU: self.rtu.id})
        self.root = StandInRoot(scratch, {"Channel%02d" % CHANNEL: self.channel.id})
        self.s.write_core_msqid(self.root.id)
        self.pellar = self.s.path("/tmp/saltrune/Pellar.txt")
        self.events_path = self.pellar + ".events"
        self.module = None

    def start(self, brokers=(HOST_A, HOST_B), delay=2):
        cfg = self.s.write_config("SparkplugBEz.1.cfg", 1, 1, ez_record(self.port, list(brokers), delay))
        self.module = self.s.start(program_path("SPARKPLUG_EZ"), service=SERVICE, level="6", logname=LOGNAME)
        assert self.s.register(self.module) is not None, self.module.log()
        assert self.s.configure(self.module, cfg) is not None, self.module.log()
        return self.module

    def events(self):
        try:
            with open(self.events_path) as f:
                return [l.rstrip("\n") for l in f]
        except FileNotFoundError:
            return []

    def starts(self):
        """(host, index) of every client start, from the double's events."""
        out = []
        for e in self.events():
            if e.startswith("start "):
                kv = dict(p.split("=", 1) for p in e.split()[1:])
                out.append((kv["host"], int(kv["index"])))
        return out

    def pellar_lines(self):
        with open(self.pellar) as f:
            return f.read().split("\n")

    def close(self):
        kill_processes_of(self.s.root)
        for x in (self.root, self.channel, self.rtu):
            x.close()


scratch = scratch_fixture(log_lines=300)


@pytest.fixture
def site(scratch, brokers):
    st = EzSite(scratch, brokers)
    yield st
    print("---- client events\n" + "\n".join(st.events()))
    st.close()
