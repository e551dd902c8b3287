"""The host-link files from a compiled UFF: a serial Modbus slave and a
Modbus/TCP slave, each with one attachment, checked byte by byte and then
served by the real ModbusSlave (on a socat pty pair) and MbTcpSlaved, with a
real PointDatabase behind channel 1 and mbpoll as the host."""
import os
import re
import select
import signal
import struct
import subprocess
import tty

import pytest

from saltrune_test import uff_builder as ub

from saltrune_test.harness import Queue, program_path, wait_until
from saltrune_test import dbm as rig
from saltrune_test import host as host_rig

CHANNEL, RTU, COM = 1, 17, 1
SERIAL_UNIT, TCP_UNIT = 5, 7
VALUES = list(range(300, 310))


def satt(unit, channel, rtu):
    return struct.pack("<Hh", unit, 2) + struct.pack("<HH", channel, rtu)


def slave_uff(tcp_port):
    return ub.build([
        ("system", ub.system_obj(number=3, name="HOSTLINK")),
        ("port01", ub.port_obj(baud=9600)),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", entries=[(RTU, 1)])),
        ("os0100000017", ub.rtu_obj(name="RTU17", address=RTU, protocol=14,
                                    polls=ub.modbus_poll(0, 0x80, 10, 40001))),
        ("rt0100000017", ub.rtdb_obj([(10, 4, 40001)])),
        ("comslave01", struct.pack("<Hh", 22, COM)),           # 16-bit values, little-endian
        ("satt0101", satt(SERIAL_UNIT, CHANNEL, RTU)),
        ("mbtcpslv02", struct.pack("<HHH", 2021, tcp_port, 60)),  # Modbus/TCP framing, 16-bit
        ("satt0201", satt(TCP_UNIT, CHANNEL, RTU)),
    ])


def records(path):
    out = subprocess.run([program_path("LAUNCH_RECORDS"), path], capture_output=True, text=True, check=True).stdout
    return [line.split("|") for line in out.splitlines()]


def values_of(out):
    return dict((int(a), int(v)) for a, v in re.findall(r"\[(\d+)\]:\s+(-?\d+)", out.stdout))


@pytest.fixture
def compiled(scratch):
    """The tree compiled into the scratch unit's configuration directory."""
    config = scratch.path("/usr/saltrune/config")
    tcp_port = host_rig.free_port()
    with open(os.path.join(config, "ORLO.UFF"), "wb") as f:
        f.write(slave_uff(tcp_port))
    env = dict(os.environ, SALTRUNE_ROOT=scratch.root)
    r = subprocess.run([program_path("UFF_COMPILER"), "-f", "ORLO.UFF", "-N"], cwd=config, env=env,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    return config, tcp_port


def test_compiled_slave_files(compiled):
    config, tcp_port = compiled
    settings = struct.pack("<I8i", 9600, 1, 8, 0, 0, 0, 0, 0, 0)
    serial = open(os.path.join(config, "ModbusSlave01.1.cfg"), "rb").read()
    assert serial == struct.pack("<HHI", 1, 1, COM) + settings + struct.pack("<II", 0x01, 8) + \
        struct.pack("<iHH", SERIAL_UNIT, CHANNEL, RTU)
    tcp = open(os.path.join(config, "MbTcpSlave02d.5.cfg"), "rb").read()
    assert tcp == struct.pack("<HHIIII", 1, 1, tcp_port, 60, 0x11, 8) + struct.pack("<iHH", TCP_UNIT, CHANNEL, RTU)

    root = records(os.path.join(config, "Launch.conf"))
    assert ["32", "ModbusSlave??.1.cfg", "ModbusSlave", "MBCSLV%02d", "0", "4"] in root
    assert ["32", "MbTcpSlave??d.*.cfg", "MbTcpSlaved", "MBNSL%02dd", "0", "4"] in root
    log = open(os.path.join(config, "UffCompiler.dbg"), errors="replace").read()
    assert "Found COM1 for ComSlave01" in log
    assert "RTU(17) on Chan(1) not found" not in log


class Unit:
    """Channel 1's point database, the names the slaves ask for, and the
    slaves started from the compiled files."""

    def __init__(self, scratch, config):
        self.scratch = scratch
        self.config = config
        self.tcp = None
        self.socat = None
        self.host = None
        self.dbm = scratch.start(program_path("POINT_DATABASE"), service="DBM", logname="DBM")
        assert scratch.register(self.dbm) is not None, self.dbm.log()
        # Channel 1's database as the compiler wrote it.
        path = os.path.join(config, "Channel%02d" % CHANNEL, "DBM.1.cfg")
        assert scratch.configure(self.dbm, path) is not None, self.dbm.log()
        own = Queue()
        scratch.queues.append(own)
        rig.Client(scratch, self.dbm, own).write(RTU, [(40001, 10, struct.pack("<10I", *VALUES))])
        host_rig.serve_channel(scratch, CHANNEL, {"DBM": self.dbm.qid}, {"DBM": self.dbm.qid})

    def serial_slave(self):
        os.makedirs(self.scratch.path("/dev"), exist_ok=True)
        self.host = self.scratch.path("/host")
        self.socat = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=" + self.scratch.path("/dev/obncomm%d" % COM),
             "pty,raw,echo=0,link=" + self.host],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: os.path.exists(self.host) and
                          os.path.exists(self.scratch.path("/dev/obncomm%d" % COM)))
        # The slave greets the line with one "$"; the host takes it before polling.
        fd = os.open(self.host, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(fd)
            slave = self.scratch.start(program_path("MODBUS_SLAVE"), service="ModbusSlave01", logname="MBCSLV01")
            assert self.scratch.register(slave) is not None, slave.log()
            assert self.scratch.configure(slave, os.path.join(self.config, "ModbusSlave01.1.cfg")) is not None, \
                slave.log()
            assert slave.wait_log("Monitoring slave on com %d" % COM), slave.log()
            got = b""
            while not got and select.select([fd], [], [], 2.0)[0]:
                got = os.read(fd, 16)
        finally:
            os.close(fd)
        assert got == b"$", got
        return slave

    def tcp_slave(self, port):
        self.tcp = CompiledTcpSlave(self.scratch, os.path.join(self.config, "MbTcpSlave02d.5.cfg"), port)
        return self.tcp.daemon

    def close(self):
        if self.tcp:
            self.tcp.close()
        if self.socat:
            self.socat.send_signal(signal.SIGTERM)
            self.socat.wait(timeout=5)


class CompiledTcpSlave(host_rig.TcpSlave):
    """MbTcpSlaved from the compiled file; its connection processes are
    tracked and cleaned up as the host links' own tests do."""

    def __init__(self, scratch, path, port):
        self.scratch = scratch
        self.port = port
        self.children = {}
        self.daemon = scratch.start(program_path("MBTCP_SLAVED"), service="MbTcpSlave02d", logname="MBNSL02d")
        assert scratch.register(self.daemon) is not None, self.daemon.log()
        assert scratch.configure(self.daemon, path) is not None, self.daemon.log()
        assert self.daemon.wait_log("TCP daemon listening on port %d" % port), self.daemon.log()


@pytest.fixture
def unit(scratch, compiled):
    u = Unit(scratch, compiled[0])
    yield u, compiled[1]
    u.close()


def test_serial_slave_serves_from_its_compiled_file(unit):
    u, _ = unit
    slave = u.serial_slave()
    out = subprocess.run(["mbpoll", "-m", "rtu", "-b", "9600", "-P", "none", "-a", str(SERIAL_UNIT), "-t", "4",
                          "-r", "1", "-c", "10", "-1", "-o", "1", u.host], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stdout + out.stderr + "\n".join(slave.log())
    assert values_of(out) == {i + 1: v for i, v in enumerate(VALUES)}


def test_tcp_slave_serves_from_its_compiled_file(unit):
    u, port = unit
    daemon = u.tcp_slave(port)
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(TCP_UNIT), "-t", "4", "-r", "1",
                          "-c", "10", "-1", "-o", "2", "127.0.0.1"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stdout + out.stderr + "\n".join(daemon.log())
    assert values_of(out) == {i + 1: v for i, v in enumerate(VALUES)}
