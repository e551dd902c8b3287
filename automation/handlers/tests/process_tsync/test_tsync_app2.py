"""ReportProc against a real PointDatabase, ScanScheduler and ModbusPoller
polling one pymodbus device over Modbus/TCP, on a clock that starts at
2024-03-05 14:07:09 and runs four times faster: the device's clock set on
request and once in the daily minute, and the AutoPILOT PRO rows' reports
from its trigger pairs and events buffer. No init folder: the master XML
template cannot be written, so the template rows stay with their handlers."""
import datetime
import glob
import os
import struct
import subprocess
import time

from saltrune_test import dbm as dbm_rig
from saltrune_test import modbus as mb
from saltrune_test import scan as sr
from saltrune_test import uff_builder as ub
from saltrune_test.commands import CMD_SET_DIAG, CMD_TERMINATE, MT_CONTROL, TERMINATE_MAGIC
from saltrune_test.devices import Farm
from saltrune_test.harness import (
    CMD_CONFIGURE, MSG_REPLY, MT_CONFIGURE, Msg, NameServer, free_port, program_path, send_to, temp_folder,
    wait_until,
)

RTU = 5
SPEED = 4
START = datetime.datetime(2024, 3, 5, 14, 7, 9)
N16 = 90  # 16-bit points 40001..40090 = device registers 0..89
REPORTS = "/tmp/saltrune/Reports"

# Rows: CH,RTU,TYP,COMS,RPT,DATA,MOD,TRGR,TRVAL,ADJ,TWRP,RUN,PARM1,PARM2
ROWS = [
    "1,5,96,-1,0,40011,0,40001,0,0,0,99,0,0",     # 1 request at 40001, values at 40011
    "1,5,96,-1,0,40021,-5,40002,0,0,0,99,0,0",    # 2 the same five hours back
    "1,5,98,-1,0,40031,0,40003,0,0,0,14,8,0",     # 3 daily at 14:08, every day
    "1,5,97,-1,0,40041,0,40004,1,0,0,99,0,0",     # 4 DF1 layout, request value 1
    "1,5,95,-1,0,40101,0,40005,0,0,0,99,0,0",     # 5 two floats into the 32-bit points
    "1,5,4,-1,1,0,0,40051,0,0,0,0,0,0",           # 6 archive pair 40051/40052
    "1,5,42,-1,2,0,0,40053,0,0,0,0,0,0",          # 7 quality pair 40053/40054
    "1,5,32,-1,10,40061,0,40055,40058,0,40059,3,2,0",  # 8 events: counts 40055.., buffer 40061..
]


def reg(point):
    return point - 40001


def uff(port):
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=500, entries=[(RTU, 1)])),
        ("os0101%06d" % RTU, ub.rtu_obj(name="APP5", address=RTU, protocol=14, retries=0,
                                        polls=ub.modbus_poll(40001, 4, N16, 40001)
                                        + ub.modbus_poll(40101, 12, 2, 40101))),  # register pairs, high first
        ("rt0101%06d" % RTU, ub.rtdb_obj([(N16, 4, 40001), (2, 6, 40101)])),
    ])


def pad(b, n):
    return b.ljust(n, b"\0")[:n]


def report_definition(name, fields):
    """preportNNN, text output (mode 5), no publisher: (offset, name) fields,
    the offset counted from the row's Data."""
    table = b""
    for offset, fname in fields:
        table += struct.pack("<iHHH", offset, 1, 4, 0) + pad(fname, 32) + pad(b"", 12) + pad(b"", 48) + \
            struct.pack("<i", 0)
    head = pad(name, 128) + struct.pack("<H", 5) + pad(b"", 32) + pad(b"", 128) + struct.pack("<H", 4)
    return head + struct.pack("<I", len(table)) + table


class Channel:
    """Channel 1 as its launcher would start it: database, scheduler polling
    the device every second, the Modbus master."""

    def __init__(self, s, farm):
        self.s = s
        self.work = temp_folder("tsync-rig-")
        self.ln = NameServer({}, launcher=True)
        s.servers.append(self.ln)
        tree = mb.compile_uff(os.path.join(self.work, "uff"), uff(farm.specs["tcp"][1]),
                              ("DBM.1.cfg", "ModbusPoller%05d.1.cfg" % RTU))
        with open(os.path.join(tree, "DBM.1.cfg"), "rb") as f:
            self.dbm = self.start("POINT_DATABASE", "DBM", "CHN01DBM", "DBM.1.cfg", f.read()[4:])
        scans = sr.table_body([sr.rtu_record(RTU)], [sr.scan_record(RTU, 1, 1, sr.ACTIVE)])
        self.scan = self.start("SCAN_SCHEDULER", "SCAN", "CHN01SCN", "SCAN.1.cfg", scans, env=s.env(TZ="UTC"))
        with open(os.path.join(tree, "ModbusPoller%05d.1.cfg" % RTU), "rb") as f:
            self.poller = self.start("MODBUS_POLLER", "ModbusPoller", "MBQURY01", "ModbusPoller%05d.1.cfg" % RTU,
                                     f.read()[4:])
        self.ln.names["Rtu%05d" % RTU] = self.poller.qid

    def start(self, var, service, logname, name, body, env=None):
        m = self.s.start(program_path(var), args=[str(self.ln.id), service, "4", logname], env=env)
        assert wait_until(lambda: service in self.ln.registered, 5.0), m.log()
        m.qid = self.ln.registered[service]
        path = self.s.write_config("Channel01/" + name, 1, 1, body)
        send_to(m.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, self.ln.id, path.encode() + b"\0", len(path) + 22))
        got = self.ln.wait(lambda r: r.mtype == MT_CONFIGURE and r.reply_id == m.qid)
        assert got is not None and got.cmd == CMD_CONFIGURE | MSG_REPLY, m.log()
        if service in ("DBM", "SCAN"):
            self.ln.names[service] = m.qid
        return m


def fake_now(t0):
    return START + datetime.timedelta(seconds=SPEED * (time.monotonic() - t0))


def writes_at(farm, point):
    return [v for u, fc, a, v in list(farm.writes) if u == RTU and a == reg(point)]


def f32(hi, lo):
    return struct.unpack(">f", struct.pack(">HH", hi, lo))[0]


def ask(s, qid, cmd, payload=b"", timeout=5.0):
    send_to(qid, Msg(MT_CONTROL, cmd, s.parent.id, payload))
    return s.parent.recv(MT_CONTROL, timeout)


def publishes(m, row):
    return [l for l in m.log() if "Publishing " in l and l.endswith("Row=%d" % row)]


def test_time_sync_and_autopilot_rows(scratch):
    s = scratch
    farm = Farm({"tcp": ("tcp", free_port())}, (RTU,), size=200)
    try:
        run(s, farm)
    finally:
        farm.close()


def run(s, farm):
    # The device asks for the time on rows 1, 2, 4 and 5.
    for point, v in ((40001, 1), (40002, 1), (40004, 1), (40005, 1)):
        farm.set_hr(RTU, reg(point), [v])
    # Archive pair of signature 0; quality pair 7/3.
    farm.set_hr(RTU, reg(40051), [0x1234, 0x1234, 7, 3])
    # 60 bytes of events: three of ten registers, the second with bit 3 of word 2.
    for k, (mask, word2) in enumerate(((0x1, 0), (0x1, 0x8), (0x10, 0x7))):
        farm.set_hr(RTU, reg(40061) + 10 * k, [mask, 1001 + 1000 * k, word2] + [k] * 7)
    farm.set_hr(RTU, reg(40055), [60, 0, 77])

    chan = Channel(s, farm)
    root = NameServer({"Channel01": chan.ln.id}, launcher=True)
    s.servers.append(root)
    s.write_core_msqid(root.id)
    os.makedirs(s.path(REPORTS), exist_ok=True)
    assert not os.path.exists(s.path("/usr/saltrune/config/init.vexil"))
    cfgdir = s.path("/usr/saltrune/config")
    for n, name, fields in ((1, b"arch", [(40051, b"arch")]), (2, b"qual", [(40053, b"qual")]),
                            (10, b"ev${TIME}", [(1, b"lo")]), (11, b"evhi${TIME}", [(1, b"HI")])):
        with open(os.path.join(cfgdir, "preport%03d" % n), "wb") as f:
            f.write(report_definition(name, fields))
    cfg = os.path.join(cfgdir, "ReportProc.1.cfg")
    subprocess.run([os.environ["HANDLER_ROWS"], cfg, "1000", "--dir=" + REPORTS] + ROWS, check=True)

    env = s.env(speed=SPEED, TZ="UTC")
    env["FAKETIME"] = "@%s x%d" % (START.strftime("%Y-%m-%d %H:%M:%S"), SPEED)
    t0 = time.monotonic()
    m = s.start(os.environ["REPORT_PROC"], service="ReportProc", level="6", logname="REPTPROC", env=env)
    assert s.register(m) is not None, m.log()
    assert s.configure(m, cfg) is not None, m.log()
    # The rows' own lines (category = row number) at level 6.
    for row in range(1, len(ROWS) + 1):
        r = ask(s, m.qid, CMD_SET_DIAG, bytes([6, 2, row, 0]))
        assert r is not None and r.cmd == CMD_SET_DIAG | MSG_REPLY, m.log()

    # -- requests: each layout written, then the request register cleared
    assert wait_until(lambda: all(writes_at(farm, p) for p in (40011, 40021, 40041, 40101))
                      and farm.hr(RTU, 0, 5) == [0, 0, 0, 0, 0], 30.0), (farm.writes, m.log()[-60:])
    late = fake_now(t0)
    h, mi, sec, mo, day, yy = writes_at(farm, 40011)[0]
    got = datetime.datetime(2000 + yy, mo, day, h, mi, sec)
    assert START <= got <= late, (got, late)
    h2, mi2, sec2, mo2, day2, yy2 = writes_at(farm, 40021)[0]
    assert (h2, mo2, day2, yy2) == (h - 5, 3, 5, 24), writes_at(farm, 40021)
    y, mo, day, h, mi, sec, one = writes_at(farm, 40041)[0]
    assert (y, mo, day, one) == (2024, 3, 5, 1) and START <= datetime.datetime(y, mo, day, h, mi, sec) <= late
    assert len(writes_at(farm, 40101)[0]) == 4, [w for w in farm.writes if w[2] >= 100]
    hi1, lo1, hi2, lo2 = writes_at(farm, 40101)[0]
    assert f32(hi1, lo1) == 30524.0
    hhmmss = f32(hi2, lo2)
    assert hhmmss == int(hhmmss) and 140709 <= hhmmss < 150000, hhmmss
    # The acknowledgements: TrVal (0) into the OMNI registers, 0 for DF1.
    for p in (40001, 40002, 40004, 40005):
        assert [0] in writes_at(farm, p), (p, farm.writes)
    assert not writes_at(farm, 40003)

    # -- AutoPILOT: three event reports, the second under Rpt+1; no archive report
    assert wait_until(lambda: len(publishes(m, 8)) >= 3, 20.0), m.log()[-80:]
    assert m.wait_log("NOT End of EVENTS BUFFER 40 Bytes @-40071 Row=8", 1), m.log()
    assert m.wait_log("NOT End of EVENTS BUFFER 20 Bytes @-40081 Row=8", 1), m.log()
    names = sorted(glob.glob(s.path(REPORTS) + "/ev*"), key=os.path.getmtime)
    texts = [open(n).read() for n in names]
    assert [t.split("=")[0] for t in texts] == ["lo", "HI", "lo"], (names, texts)
    # The first event's values are the device's own there (the later ones
    # the next poll may already have put back).
    assert texts[0].startswith("lo=1001\n"), texts
    # The acknowledgement: the device empties its buffer and says 60 bytes.
    farm.set_hr(RTU, reg(40055), [0, 60])
    assert m.wait_log("ACK Reply detected 60 bytes. Reset for next Events Row=8", 10), m.log()[-60:]
    farm.set_hr(RTU, reg(40056), [0])
    assert len(publishes(m, 8)) == 3

    assert len(publishes(m, 7)) == 1, publishes(m, 7)
    assert not publishes(m, 6)
    farm.set_hr(RTU, reg(40051), [5, 1])
    assert wait_until(lambda: len(publishes(m, 6)) == 1, 10.0), m.log()[-40:]
    farm.set_hr(RTU, reg(40051), [4, 0])
    assert m.wait_log("Got two Values 4/0 Row=6", 10), m.log()[-40:]
    n = len(m.log())
    assert wait_until(lambda: sum("Got two Values 4/0 Row=6" in l for l in m.log()[n:]) >= 3, 10.0)
    assert len(publishes(m, 6)) == 1, publishes(m, 6)
    assert open(s.path(REPORTS + "/arch")).read().startswith("arch=5")

    # -- the daily row: once in 14:08, with that minute's values
    wait_s = (datetime.datetime(2024, 3, 5, 14, 9, 8) - START).total_seconds() / SPEED - (time.monotonic() - t0)
    if wait_s > 0:
        time.sleep(wait_s)
    daily = writes_at(farm, 40031)
    assert len(daily) == 1, (daily, m.log()[-40:])
    assert daily[0][:5] == [2024, 3, 5, 14, 8], daily

    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.proc.wait(timeout=10) == 0, m.log()
