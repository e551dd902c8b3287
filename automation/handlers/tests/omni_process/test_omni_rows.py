"""ReportProc's OMNI rows against a real PointDatabase, ScanScheduler and
ModbusPoller polling a pymodbus OMNI flow computer over Modbus/TCP: the
archive walk, an alarm row and a miscellaneous row, checked in the
device's write log and in the rows' log lines.

The scheduler polls the trigger and command registers (poll 1) every
second; the data registers and change markers (poll 2) only when a row
asks for that scan, its scan record named by poll index in Parm1."""
import os
import re
import struct
import subprocess

import pytest

from saltrune_test import modbus as mb
from saltrune_test import omni_archive_device as od
from saltrune_test import scan as sr
from saltrune_test import uff_builder as ub
from saltrune_test.commands import CMD_SET_DIAG, CMD_TERMINATE, MT_CONTROL, TERMINATE_MAGIC
from saltrune_test.devices import Farm
from saltrune_test.harness import (
    CMD_CONFIGURE, MSG_REPLY, MT_CONFIGURE, Msg, NameServer, free_port, program_path, send_to, temp_folder,
    wait_until,
)

RTU = 5
SPEED = 4  # ReportProc's clock: its start-up waits and the rows' deadlines
FMT_32_HIGH_FIRST = 12  # two registers a point, high word first
TRIGGER_POINTS = (40101, 30)
DATA_POINTS = (40201, 12)
SINT32 = 5


def channel_uff(tcp_port):
    polls = (ub.modbus_poll(TRIGGER_POINTS[0], FMT_32_HIGH_FIRST, TRIGGER_POINTS[1], TRIGGER_POINTS[0])
             + ub.modbus_poll(DATA_POINTS[0], FMT_32_HIGH_FIRST, DATA_POINTS[1], DATA_POINTS[0]))
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=tcp_port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=500, entries=[(RTU, 1)])),
        ("os0101%06d" % RTU, ub.rtu_obj(name="OMNI5", address=RTU, protocol=14, retries=0, polls=polls)),
        ("rt0101%06d" % RTU, ub.rtdb_obj([(TRIGGER_POINTS[1], SINT32, TRIGGER_POINTS[0]),
                                          (DATA_POINTS[1], SINT32, DATA_POINTS[0])])),
    ])


class Unit:
    def __init__(self, s):
        self.s = s
        self.work = temp_folder("omni-rows-")
        self.farm = Farm({"tcp": ("tcp", free_port())}, (RTU,), size=300)
        self.omni = od.OmniDevice(self.farm, RTU)
        self.channel = NameServer({}, launcher=True)
        self.root = NameServer({"Channel01": self.channel.id}, launcher=True)
        s.servers += [self.channel, self.root]
        s.write_core_msqid(self.root.id)
        tree = mb.compile_uff(os.path.join(self.work, "uff"), channel_uff(self.farm.specs["tcp"][1]),
                              ("DBM.1.cfg", "ModbusPoller%05d.1.cfg" % RTU))
        body = open(os.path.join(tree, "DBM.1.cfg"), "rb").read()[4:]
        self.dbm = self.start_module("POINT_DATABASE", "DBM", "CHN01DBM", "DBM.1.cfg", body)
        # Poll 1 every second, poll 2 only on request: scan records 0 and 1.
        scans = [sr.scan_record(RTU, 1, 1, sr.ACTIVE), sr.scan_record(RTU, 2, 3600, 0)]
        self.scan = self.start_module("SCAN_SCHEDULER", "SCAN", "CHN01SCN", "SCAN.1.cfg",
                                      sr.table_body([sr.rtu_record(RTU)], scans), env=s.env(TZ="UTC"))
        rtu = open(os.path.join(tree, "ModbusPoller%05d.1.cfg" % RTU), "rb").read()[4:]
        self.poller = self.start_module("MODBUS_POLLER", "ModbusPoller", "MBQURY01",
                                        "ModbusPoller%05d.1.cfg" % RTU, rtu, level="6")
        self.channel.names["Rtu%05d" % RTU] = self.poller.qid

    def start_module(self, var, service, logname, name, body, level="4", env=None):
        ln = self.channel
        m = self.s.start(program_path(var), args=[str(ln.id), service, level, logname], env=env)
        assert wait_until(lambda: service in ln.registered, 5.0), "\n".join(m.log()[-20:])
        m.qid = ln.registered[service]
        folder = self.s.path("/usr/saltrune/config/Channel01")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(struct.pack("<HH", 1, 1) + body)
        send_to(m.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, ln.id, path.encode() + b"\0", len(path) + 22))
        got = ln.wait(lambda r: r.mtype == MT_CONFIGURE and r.reply_id == m.qid)
        assert got is not None and got.cmd == CMD_CONFIGURE | MSG_REPLY, "\n".join(m.log()[-20:])
        if service in ("DBM", "SCAN"):
            ln.names[service] = m.qid
        return m

    def report_proc(self, *rows, speed=SPEED):
        cfg = self.s.path("/usr/saltrune/config/ReportProc.1.cfg")
        subprocess.run([os.environ["HANDLER_ROWS"], cfg, "200", *rows], check=True)
        m = self.s.start(os.environ["REPORT_PROC"], service="ReportProc", level="5", logname="REPTPROC",
                         env=self.s.env(speed=speed))
        assert self.s.register(m) is not None, m.log()
        assert self.s.configure(m, cfg) is not None, m.log()
        # Every row's lines, level 5.
        send_to(m.qid, Msg(MT_CONTROL, CMD_SET_DIAG, self.s.parent.id, bytes([5, 0, 0, 0])))
        r = self.s.parent.recv(MT_CONTROL, 5.0)
        assert r is not None and r.cmd == CMD_SET_DIAG | MSG_REPLY, m.log()
        self.rp = m
        return m

    def lines(self, pattern):
        return [ln for ln in self.rp.log() if re.search(pattern, ln)]

    def close(self):
        if getattr(self, "rp", None) is not None and self.rp.proc.poll() is None:
            send_to(self.rp.qid, Msg(MT_CONTROL, CMD_TERMINATE, self.s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
            try:
                self.rp.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.farm.close()


@pytest.fixture
def unit(scratch):
    u = Unit(scratch)
    yield u
    u.close()


def row(typ, rpt, data, trgr, trval, twrp, run, parm1, parm2, inhbt):
    return ",".join(str(v) for v in (1, RTU, typ, -1, rpt, data, 0, trgr, trval, 0, twrp, run, parm1, parm2, inhbt))


def test_archive_walk_alarm_and_miscellaneous_rows(unit):
    o = unit.omni
    o.put(od.ARCH_TRG, 10, 7, 4)            # Max, Curr, Reqst
    o.put(od.EVT_TS, 0, 0)                  # no event yet
    o.put(od.EVT_MARK, 0x500)
    o.put(od.MISC_TRG, 0, 0, 0, 0, 0)
    o.put(od.MISC_MARK, 0x700)
    unit.report_proc(
        row(0, 1000, od.ARCH_DATA, od.ARCH_TRG, 0, 0, 0, -2, 0, 0),
        row(21, 1001, 0, od.EVT_TS, od.EVT_MARK, od.EVT_CMD, od.EVT_RUN, -2, 77, od.EVT_INH),
        row(24, 1002, 0, od.MISC_TRG, od.MISC_MARK, od.MISC_CMD, 0, -2, 0, od.MISC_INH),
    )
    # Archive: records 5, 6, 7 asked for in turn, each reported once.
    assert wait_until(lambda: len(unit.lines(r"<<< STATE_03 <1> >>> Row=1")) >= 3, 40.0), \
        (o.writes, "\n".join(unit.rp.log()[-60:]))
    assert o.writes_to(od.ARCH_TRG + 2) == [5, 6, 7], o.writes
    assert unit.lines(r"Scan Record Rtu\(5\) is Record\(1\) RP_Row=1"), unit.rp.log()[-40:]
    got = [ln.split("Got 8 Values ")[1].split(" Row")[0] for ln in unit.lines(r"Got 8 Values .* Row=1")]
    for n in (5, 6, 7):
        assert "/".join("%x" % v for v in od.record(n)[:5]) in got, got
    reported = unit.lines(r"Could not find Report-1000 Row=1")
    assert len(reported) == 3, reported
    assert unit.rp.proc.poll() is None

    # Nothing new: no more requests.
    assert not o.writes_to(od.EVT_CMD) and not o.writes_to(od.MISC_CMD)

    # An event: Parm2 into Run, then the command of type 21, one report.
    o.put(od.EVT_TS, 1700000100, 250)
    assert wait_until(lambda: len(unit.lines(r"Could not find Report-1001 Row=2")) >= 1, 30.0), \
        (o.writes, "\n".join(unit.rp.log()[-60:]))
    evt = [(p, v) for p, v in o.writes if p in (od.EVT_RUN, od.EVT_CMD)]
    assert evt == [(od.EVT_RUN, 77), (od.EVT_CMD, 32)], o.writes
    # The database copy read busy until a poll brought the device's 0.
    busy = unit.lines(r"ACK-Reg-Busy\?=\d+ Row=2")
    assert "=999 " in busy[0] and "=0 " in busy[-1], busy

    # A miscellaneous report time: the code of type 24, done when bits 19..23 clear.
    o.put(od.MISC_TRG, 1700000200, 1, 0, 0, 0)
    assert wait_until(lambda: len(unit.lines(r"Could not find Report-1002 Row=3")) >= 1, 30.0), \
        (o.writes, "\n".join(unit.rp.log()[-60:]))
    assert o.writes_to(od.MISC_CMD) == [0x200000], o.writes
    acks = unit.lines(r"ACK Reg=[0-9a-f]+ == 0x0F00000\? OldCRC=700 Row=3")
    assert "ACK Reg=f80000 " in acks[0] and "ACK Reg=0 " in acks[-1], acks
    assert unit.lines(r"Jump to STATE_01!!! Row=3")

    # Settled: each report once, the inhibit registers free again.
    wait_until(lambda: False, 4.0)
    assert len(unit.lines(r"Could not find Report-1001 Row=2")) == 1
    assert len(unit.lines(r"Could not find Report-1002 Row=3")) == 1
    assert len(unit.lines(r"Could not find Report-1000 Row=1")) == 3
    # The inhibit registers were set in the database only.
    assert not o.writes_to(od.EVT_INH) and not o.writes_to(od.MISC_INH), o.writes
    assert not [w for w in o.writes if w[0] == "odd"], o.writes

    # The alarm row inhibited by its device: a new event waits for the release.
    o.put(od.EVT_INH, 1)
    o.put(od.EVT_TS, 1700000300, 0)
    assert wait_until(lambda: unit.lines(r"Omni7k-evnt Inhibitted@%d Row=2" % od.EVT_INH), 10.0), unit.rp.log()[-30:]
    wait_until(lambda: False, 2.0)
    assert o.writes_to(od.EVT_CMD) == [32], o.writes
    o.put(od.EVT_INH, 0)
    assert wait_until(lambda: len(unit.lines(r"Could not find Report-1001 Row=2")) == 2, 30.0), \
        (o.writes, "\n".join(unit.rp.log()[-40:]))
    assert o.writes_to(od.EVT_CMD) == [32, 32], o.writes
    if os.environ.get("OMNI_SHOW"):
        print("\n".join(l for l in unit.rp.log() if "Row=" in l))


def test_archive_request_never_taken_times_out_and_is_asked_again(unit):
    """120 s of the module's clock, 15 s here."""
    o = unit.omni
    o.takes_requests = False
    o.put(od.ARCH_TRG, 10, 7, 4)
    unit.report_proc(row(0, 1000, od.ARCH_DATA, od.ARCH_TRG, 0, 0, 0, -2, 0, 0), speed=8)
    assert wait_until(lambda: o.writes_to(od.ARCH_TRG + 2) == [5], 20.0), (o.writes, unit.rp.log()[-30:])
    assert wait_until(lambda: unit.lines(r"Timed out waiting for Trigger 5 vs 4 Row=1"), 30.0), unit.rp.log()[-30:]
    # The unchanged request register read again: the same record asked for.
    assert wait_until(lambda: o.writes_to(od.ARCH_TRG + 2) == [5, 5], 10.0), (o.writes, unit.rp.log()[-30:])
    assert not unit.lines(r"Could not find Report-1000")
    assert o.get(od.ARCH_TRG + 2) == 4
