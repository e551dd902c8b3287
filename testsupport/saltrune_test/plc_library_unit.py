"""A unit for the PLC library's process tests and load script: the root
(running system commands), two channel launchers answering the look-ups, a
real PointDatabase on each channel, a ScanScheduler and a ModbusPoller on
channel 1 polling a pymodbus device over Modbus/TCP, and a stand-in queue
as the protocol task of an RTU of channel 2. Everything is registered
before PlcEngine starts, so its discovery finds it all.

Channel 1: RTU 5 on ModbusPoller, 10 holding registers of the device
(unit 5, registers 0..9) as points 40001..40010 of node 5.
Channel 2: node 9 with SINT32 points 100..119 (or more) and STRING-32
points 200, 201; RTU 9's task is the queue `task9`."""

import os
import shutil
import struct

from saltrune_test import dbm
from saltrune_test import modbus as mb
from saltrune_test import scan as sr
from saltrune_test import uff_builder as ub
from saltrune_test.devices import Farm
from saltrune_test.harness import (
    CMD_CONFIGURE, MSG_REPLY, MT_CONFIGURE, Msg, NameServer, Queue, free_port,
    program_path, send_to, temp_folder, wait_until,
)
from saltrune_test.plc_engine import SystemCommandRoot

RTU_MB = 5        # channel 1, ModbusPoller, pymodbus unit 5
RTU_STAND = 9     # channel 2, a stand-in task
HR_BASE = 40001   # points of the device's registers 0..
N_HR = 10
HR_POLL = 1
INT_BASE, N_INT = 100, 20
TEXT_BASE = 200


def channel1_uff(tcp_port):
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=tcp_port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=500, entries=[(RTU_MB, 1)])),
        ("os0101%06d" % RTU_MB, ub.rtu_obj(name="TCP5", address=RTU_MB, protocol=14, retries=0,
                                           polls=ub.modbus_poll(40001, 4, N_HR, HR_BASE))),
        ("rt0101%06d" % RTU_MB, ub.rtdb_obj([(N_HR, 4, HR_BASE)])),
    ])


def channel2_dbm(int_points=N_INT):
    text = max(TEXT_BASE, INT_BASE + int_points)
    node = dbm.Node(RTU_STAND).rec(dbm.SINT32, INT_BASE, int_points).rec(dbm.STRING32, text, 2)
    return dbm.config_body([node])


class LibraryUnit:
    def __init__(self, scratch, level="4", int_points=N_INT):
        """int_points: node 9's SINT32 points from 100 (its two STRING-32
        points follow them, at 200 at the earliest)."""
        self.scratch = scratch
        self.work = temp_folder("plc-library-rig-")
        self.devices = Farm({"tcp": ("tcp", free_port())}, (RTU_MB,), size=100)
        self.root = SystemCommandRoot(scratch)
        self.launchers = {}
        for ch in (1, 2):
            ln = NameServer({}, launcher=True)
            scratch.servers.append(ln)
            self.launchers[ch] = ln
            self.root.names["Channel%02d" % ch] = ln.id
        self.client = self._queue()

        tree = mb.compile_uff(os.path.join(self.work, "uff"), channel1_uff(self.devices.specs["tcp"][1]),
                              ("DBM.1.cfg", "ModbusPoller%05d.1.cfg" % RTU_MB))
        with open(os.path.join(tree, "DBM.1.cfg"), "rb") as f:
            body1 = f.read()[4:]
        self.dbm = {1: self.start_module("POINT_DATABASE", "DBM", "CHN01DBM", "DBM.1.cfg", body1, 1, level),
                    2: self.start_module("POINT_DATABASE", "DBM", "CHN02DBM", "DBM.1.cfg", channel2_dbm(int_points), 2, level)}
        # The scheduler knows RTU 5 and never polls it by itself.
        scan_body = sr.table_body([sr.rtu_record(RTU_MB)], [sr.scan_record(RTU_MB, HR_POLL, 3600, sr.NEVER)])
        self.scan = self.start_module("SCAN_SCHEDULER", "SCAN", "CHN01SCN", "SCAN.1.cfg", scan_body, 1, level,
                                      env=scratch.env(TZ="UTC"))
        with open(os.path.join(tree, "ModbusPoller%05d.1.cfg" % RTU_MB), "rb") as f:
            rtu5 = f.read()[4:]
        self.poller = self.start_module("MODBUS_POLLER", "ModbusPoller", "MBQURY01", "ModbusPoller%05d.1.cfg" % RTU_MB,
                                        rtu5, 1, "6")
        self.launchers[1].names["Rtu%05d" % RTU_MB] = self.poller.qid
        self.task9 = self._queue()
        self.launchers[2].names["Rtu%05d" % RTU_STAND] = self.task9.id
        self.db = {ch: dbm.Client(scratch, self.dbm[ch], self.client) for ch in (1, 2)}

    def _queue(self):
        q = Queue()
        self.scratch.queues.append(q)
        return q

    def start_module(self, program_var, service, logname, config_name, body, channel, level, env=None):
        """A module started by the channel's launcher, configured from
        <config folder>/<config_name> (version header and body), entered
        under service in the launcher's names."""
        ln = self.launchers[channel]
        m = self.scratch.start(program_path(program_var), args=[str(ln.id), service, level, logname], env=env)
        assert wait_until(lambda: service in ln.registered, 5.0), \
            f"{service} did not register:\n" + "\n".join(m.log()[-20:])
        m.qid = ln.registered[service]
        folder = self.scratch.path("/usr/saltrune/config/Channel%02d" % channel)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, config_name)
        with open(path, "wb") as f:
            f.write(struct.pack("<HH", 1, 1) + body)
        raw = path.encode() + b"\0"
        send_to(m.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, ln.id, raw, len(path) + 22))
        got = ln.wait(lambda r: r.mtype == MT_CONFIGURE and r.reply_id == m.qid)
        assert got is not None and got.cmd == CMD_CONFIGURE | MSG_REPLY, \
            f"{service} took no configuration:\n" + "\n".join(m.log()[-20:])
        if service in ("DBM", "SCAN"):
            ln.names[service] = m.qid
        return m

    # -- the point databases as a test sets and reads them
    def put(self, channel, rtu, addr, values):
        self.db[channel].write(rtu, [(addr, len(values), b"".join(struct.pack("<i", v) for v in values))])

    def ints(self, channel, rtu, addr, count):
        """(value, quality) of scalar points by a typed read."""
        return [(struct.unpack("<i", struct.pack("<I", v))[0], bool(d & dbm.QUALITY))
                for d, v in self.db[channel].typed(rtu, addr, count)]

    def text32(self, channel, rtu, addr):
        r = self.db[channel].ok(dbm.CMD_READ_TYPED, dbm.words(rtu, addr, 1))
        return bytes(r.payload[16:48])

    def close(self):
        self.devices.close()
        shutil.rmtree(self.work, ignore_errors=True)
