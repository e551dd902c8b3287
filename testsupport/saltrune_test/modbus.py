"""Rig of the Modbus master's process tests: a configuration tree compiled
from a UFF file, the channel's point database and the master itself,
started with the test acting as the channel launcher. The field devices
are the farm of saltrune_test.devices."""

import os
import shutil
import struct
import subprocess

import pytest

from . import uff_builder as ub
from .commands import CMD_NODE_STAT, CMD_PASS_THRU, CMD_POLL, CMD_READ_TYPED, CMD_WRITE_DATA  # noqa: F401
from .devices import Farm, PtyPair  # noqa: F401 - the tests take them from here too
from .harness import modbus_crc as harness_modbus_crc
from .harness import (
    CMD_CONFIGURE, MSG_REPLY, MT_CONFIGURE, MT_CONTROL, MT_REGISTER, MT_REQUEST, Msg,
    NameServer, Queue, free_port, send_to, temp_folder,
)

# Units and addresses of the compiled channel.
TCP_RTU = 1      # Modbus/TCP (MBAP) on the loopback server
SERIAL_RTU = 2   # Modbus RTU on COM1, the pty
COM_PORT = 1
TRIES = 2        # retries 1 in the UFF
TIMEOUT_MS = 500  # the channel's reply time-out

HR_POLL = 1      # poll index of the holding-register record (both RTUs)
COIL_POLL = 2    # poll index of the coil record (TCP RTU)
HR_BASE = 40001  # database address of the register points
COIL_BASE = 1    # database address of the coil points
N_HR, N_COILS = 4, 8

QUALITY = 1 << 5


def channel_devices(serial_path, tcp_port=None):
    """The farm of the compiled channel: unit 1 on Modbus/TCP at tcp_port
    (a free one when not given), unit 2 on the serial line."""
    port = tcp_port or free_port()
    farm = Farm({"tcp": ("tcp", port), "rtu": ("rtu", serial_path)}, (TCP_RTU, SERIAL_RTU), size=100)
    farm.tcp_port = port
    return farm


def channel_uff(tcp_port):
    """One channel: a Modbus/TCP RTU and a Modbus RTU on serial port 1."""
    return ub.build([
        ("system", ub.system_obj()),
        ("port01", ub.port_obj(baud=19200)),
        ("cir0100", struct.pack("<hhhh", 0, COM_PORT, -1, 0)),  # direct serial line on COM1
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=tcp_port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=TIMEOUT_MS, entries=[(TCP_RTU, 1), (SERIAL_RTU, 1)])),
        ("os0101000001", ub.rtu_obj(name="TCP1", address=TCP_RTU, protocol=14, retries=TRIES - 1,
                                    polls=ub.modbus_poll(40001, 4, N_HR, HR_BASE)
                                    + ub.modbus_poll(1, 0, N_COILS, COIL_BASE))),
        ("os0100000002", ub.rtu_obj(name="SER2", address=SERIAL_RTU, protocol=12, retries=TRIES - 1,
                                    polls=ub.modbus_poll(40001, 4, N_HR, HR_BASE))),
        ("rt0101000001", ub.rtdb_obj([(N_HR, 4, HR_BASE), (N_COILS, 0, COIL_BASE)])),
        ("rt0100000002", ub.rtdb_obj([(N_HR, 4, HR_BASE)])),
    ])


def compile_uff(workdir, image, wanted):
    """Compiles a UFF image with the real compiler; returns the Channel01
    folder of the tree, which must hold the wanted files."""
    os.makedirs(workdir, exist_ok=True)
    with open(os.path.join(workdir, "ORLO.UFF"), "wb") as f:
        f.write(image)
    env = dict(os.environ, SALTRUNE_ROOT=os.path.join(workdir, "sysroot"))
    r = subprocess.run([os.environ["UFF_COMPILER"], "-f", "ORLO.UFF", "-N"], cwd=workdir, env=env,
                       capture_output=True, timeout=60)
    out = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        pytest.fail(f"UffCompiler failed ({r.returncode}): {out[-2000:]}")
    ch = os.path.join(workdir, "Channel01")
    for name in wanted:
        if not os.path.isfile(os.path.join(ch, name)):
            dbg = open(os.path.join(workdir, "UffCompiler.dbg"), errors="replace").read()[-2000:]
            pytest.fail(f"the compiler wrote no {name}: {dbg}")
    return ch


def compile_channel(workdir, tcp_port):
    """Compiles the channel with the real compiler; returns the Channel01
    folder of the tree."""
    ch = compile_uff(workdir, channel_uff(tcp_port),
                     ("DBM.1.cfg", "ModbusPoller%05d.1.cfg" % TCP_RTU, "ModbusPoller%05d.1.cfg" % SERIAL_RTU))
    # The serial RTU needs its circuit record, else the file says nothing of COM1.
    serial = open(os.path.join(ch, "ModbusPoller%05d.1.cfg" % SERIAL_RTU), "rb").read()
    if struct.unpack_from("<I", serial, 48)[0] != 1:
        pytest.fail("the serial RTU's file has no serial circuit: " + serial.hex())
    return ch


# ---------------------------------------------------------------- modules

def payload(reply):
    """The reply's payload as the master sent it (send size minus the 8
    bytes of command and reply id that precede it)."""
    return reply.payload[:max(reply.length - 8, 0)]


class Unit:
    """A started point database and master, with a requester queue."""

    def __init__(self, scratch, channel_dir, level="6", program_var="MODBUS_POLLER", service="ModbusPoller",
                 logname="MBQURY01"):
        """program_var names the environment variable of the master program
        (a Modbus-family master with ModbusPoller's queue interface)."""
        self.scratch = scratch
        self.service = service
        cfg = scratch.path("/usr/saltrune/config/Channel01")
        shutil.copytree(channel_dir, cfg)
        self.cfg = cfg
        self.scan = self._queue()
        self.client = self._queue()
        scratch.root_server({})
        # The channel launcher: registers the master, configures it and
        # answers its look-up of "SCAN".
        self.launcher = NameServer({"SCAN": self.scan.id})
        scratch.servers.append(self.launcher)

        self.dbm = scratch.start(os.environ["POINT_DATABASE"], service="DBM", level="4", logname="CHN01DBM")
        if scratch.register(self.dbm) is None:
            pytest.fail("PointDatabase did not register: " + "\n".join(self.dbm.log()[-20:]))
        if scratch.configure(self.dbm, os.path.join(cfg, "DBM.1.cfg")) is None:
            pytest.fail("PointDatabase did not take DBM.1.cfg: " + "\n".join(self.dbm.log()[-20:]))

        self.master = scratch.start(os.environ[program_var],
                                    args=[str(self.launcher.id), service, level, logname])
        reg = self.launcher.queue.recv(MT_REGISTER, 5.0)
        if reg is None:
            pytest.fail(f"{service} did not register: " + self.log_tail())
        assert reg.text() == service, reg.text()
        self.master.qid = reg.reply_id

    def _queue(self):
        q = Queue()
        self.scratch.queues.append(q)
        return q

    def log_tail(self, n=40):
        return "\n".join(self.master.log()[-n:])

    def rtu_file(self, rtu):
        return os.path.join(self.cfg, "%s%05d.1.cfg" % (self.service, rtu))

    def configure(self, path, timeout=5.0):
        """One CMD_CONFIGURE as the launcher sends it; the answer."""
        raw = path.encode() + b"\0"
        send_to(self.master.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, self.launcher.id, raw, len(path) + 22))
        return self.launcher.queue.recv(MT_CONFIGURE, timeout)

    def configure_all(self, rtus=(TCP_RTU, SERIAL_RTU)):
        for rtu in rtus:
            r = self.configure(self.rtu_file(rtu))
            assert r is not None, f"no answer to CMD_CONFIGURE of RTU {rtu}:\n{self.log_tail()}"
            assert r.cmd == (CMD_CONFIGURE | MSG_REPLY), (hex(r.cmd), payload(r).hex(), self.log_tail())

    def ask(self, cmd, body, mtype=MT_REQUEST, timeout=None, reply_q=None):
        """A request and its answer on the reply queue (None: none came)."""
        wait = timeout if timeout is not None else TRIES * (TIMEOUT_MS / 1000 + 1) + 5
        q = reply_q or self.client
        send_to(self.master.qid, Msg(mtype, cmd, q.id, body))
        return q.recv(mtype, wait)

    def poll(self, rtu, index, dbm_qid=None, **kw):
        q = self.dbm.qid if dbm_qid is None else dbm_qid
        return self.ask(CMD_POLL, struct.pack("<HHi", rtu, index, q), **kw)

    def write(self, rtu, addr, values, **kw):
        return self.ask(CMD_WRITE_DATA, struct.pack("<iii", rtu, addr, len(values))
                        + b"".join(struct.pack("<i", v) for v in values), **kw)

    def pass_thru(self, rtu, frame, **kw):
        return self.ask(CMD_PASS_THRU, struct.pack("<iI", rtu, len(frame)) + frame, **kw)

    def control(self, cmd, body=b"", timeout=5.0):
        return self.ask(cmd, body, mtype=MT_CONTROL, timeout=timeout)

    def points(self, rtu, addr, count):
        """(value, quality) of points read back from the database."""
        send_to(self.dbm.qid, Msg(MT_REQUEST, CMD_READ_TYPED, self.client.id,
                                  struct.pack("<iii", rtu, addr, count)))
        r = self.client.recv(MT_REQUEST, 5.0)
        assert r is not None and not r.refused, (r, self.dbm.log()[-10:])
        body = r.payload
        out = []
        for k in range(count):
            # Slots follow the echoed RTU, address and count.
            d, v = struct.unpack_from("<II", body, 12 + 8 * k)
            assert (d >> 12) & 0x3FFFF == addr + k, f"slot {k}: descriptor {d:#x}"
            out.append((v, bool(d & QUALITY)))
        return out


def is_good(reply):
    return reply is not None and not reply.refused


def error_code(reply):
    assert reply is not None, "no reply"
    assert reply.refused, f"expected an error reply, got {reply.cmd:#x} {payload(reply).hex()}"
    return struct.unpack_from("<i", reply.payload, 0)[0]


crc16 = harness_modbus_crc


def rtu_frame(hexbytes):
    body = bytes.fromhex(hexbytes)
    return body + struct.pack("<H", crc16(body))


def scratch_dir():
    return temp_folder("modbus-rig-")
