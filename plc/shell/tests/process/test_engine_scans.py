"""PLC programs driving channel 1 through the library: a real ScanScheduler
scanning RTUs 5 and 6, which ModbusPoller (configured from files compiled
by the real compiler) polls on pymodbus devices, and a real PointDatabase
holding their points. The program calls RTUSCAN, HISCAN, SETOSVAL and
LINUXRBE when the test sets their trigger through the workbench link."""
import struct
import threading

import pytest

from saltrune_test import dbm as db
from saltrune_test import plc_link as pl
from saltrune_test import pods
from saltrune_test import scan as sr
from saltrune_test import uff_builder as ub
from saltrune_test.devices import Farm
from saltrune_test.harness import (
    CMD_CONFIGURE, CMD_FIND_NAME, CMD_NODE_STAT, CMD_WRITE_DATA, MSG_ERROR, MSG_REPLY, MT_CONFIGURE, MT_REQUEST,
    IpcError, Msg, free_port, program_path, send_to, wait_until, word,
)
from saltrune_test.modbus import compile_uff
from saltrune_test.plc_engine import LINUX_3, SystemCommandRoot, identify_until_up
from saltrune_test.plc_image import PlcImage

CH = 1
RTUS = (5, 6)
UNSERVED = 9
MT_CONTROL = 4000
MT_FIND_CHANNEL_ROOT = 2876  # the library's own look-up of a channel at the root
RBE_AT, RBE_N = 100, 10
B, A = pl.BOOLEAN, pl.ANALOG


def channel_uff(port):
    """Channel 1: RTUs 5 and 6 on Modbus/TCP, one poll of four registers each."""
    objs = [("system", ub.system_obj()),
            ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=port, ttl=60)),
            ("mastchan01", ub.mastchan_obj(timeout=500, entries=[(r, 1) for r in RTUS]))]
    for r in RTUS:
        objs.append(("os01010000%02d" % r, ub.rtu_obj(name="RTU%d" % r, address=r, protocol=14, retries=0,
                                                      polls=ub.modbus_poll(40001, 4, 4, 40001))))
        objs.append(("rt01010000%02d" % r, ub.rtdb_obj([(4, 4, 40001)])))
    return ub.build(objs)


class Channel(pods.PodMaster):
    """The root and channel 1's launcher of PodMaster's rig, without PodMaster."""

    def __init__(self, scratch, root):
        self.scratch, self.channel, self.root, self.launchers = scratch, CH, root, {}
        self.launcher = self.channel_launcher(CH)
        self.client = self._queue()


def serve_channel_lookups(root):
    """The root's answers to the library's private look-up of "Channel%02d"."""
    def loop():
        while True:
            try:
                m = root.queue.recv_blocking(MT_FIND_CHANNEL_ROOT)
            except IpcError:
                return
            qid = root.names.get(m.text())
            reply = Msg(m.mtype, CMD_FIND_NAME | MSG_REPLY, root.id, word(qid)) if qid is not None else \
                Msg(m.mtype, CMD_FIND_NAME | MSG_REPLY | MSG_ERROR, root.id, word(2))
            try:
                send_to(m.reply_id, reply)
            except IpcError:
                pass
    threading.Thread(target=loop, daemon=True).start()


def application():
    """Begin program REQ: each trigger GOn, when set, runs one call with CH,
    RTU, VAL, ADDR and CNT into RESn, then clears itself."""
    img = PlcImage("SCANS", cycle_ms=50)
    for name in ("GO1", "GO2", "GO3", "GO4", "OFF"):
        img.boolean(name)
    for name in ("CH", "RTU", "VAL", "ADDR", "CNT"):
        img.analog(name)
    for k in range(1, 5):
        img.analog("RES%d" % k, init=12345)
    for number, name in enumerate(("HISCAN", "SETOSVAL", "LINUXRBE"), start=1):
        img.user_function(name, number=number)
    img.block("RTUSCAN", instances=1, number=1)
    p = img.program("REQ", kind="begin")
    calls = [
        lambda: p.emit("PUSHI", "CH").emit("PUSHI", "RTU").emit("FBCALL", "RTUSCAN", 1)
                 .emit("FBOI", "RES1", 0, "RTUSCAN", 1),
        lambda: p.emit("PUSHI", "CH").emit("UCALLI", "RES2", "HISCAN"),
        lambda: p.emit("PUSHI", "CH").emit("PUSHI", "RTU").emit("PUSHI", "VAL").emit("UCALLI", "RES3", "SETOSVAL"),
        lambda: p.emit("PUSHI", "CH").emit("PUSHI", "RTU").emit("PUSHI", "ADDR").emit("PUSHI", "CNT")
                 .emit("UCALLI", "RES4", "LINUXRBE"),
    ]
    for k, call in enumerate(calls, start=1):
        p.emit("JF", "GO%d" % k, "skip%d" % k)
        call()
        p.emit("MOVB", "GO%d" % k, "OFF")
        p.label("skip%d" % k)
    p.emit("END")
    return img


@pytest.fixture
def rig(scratch, module_plc, pty):
    farm = Farm({"tcp": ("tcp", free_port())}, RTUS, size=100)
    try:
        root = SystemCommandRoot(scratch)
        serve_channel_lookups(root)
        ch = Channel(scratch, root)
        node = []
        for r in RTUS:
            n = db.Node(r)
            n.rec(db.SINT32, RBE_AT, RBE_N + 5, db.EN1)
            n.rec(db.UINT16, 40001, 4)
            node.append(n)
        ch.dbm = ch.start_dbm(db.config_body(node))
        folder = compile_uff(scratch.path("/build"), channel_uff(farm.specs["tcp"][1]),
                             ["ModbusPoller%05d.1.cfg" % r for r in RTUS])
        ch.poller = start_poller(scratch, ch, folder)
        ch.scan = ch.start_scan(sr.table_body([sr.rtu_record(r) for r in RTUS],
                                              [sr.scan_record(r, 1, 600, sr.ACTIVE) for r in RTUS]), level="6")
        # The start's first scans; the next are ten minutes away.
        for r in RTUS:
            assert wait_until(lambda: scheduler(ch, r)[3] >= 1, 10), (scheduler(ch, r), ch.poller.log()[-20:])
        # The PLC discovers the channel's names three seconds after its start.
        ch.plc = module_plc(LINUX_3 | 3)
        client = pl.LinkClient(pty.device_end, slave=1, timeout=2.0)
        identify_until_up(client)
        ch.img = application()
        assert client.download(ch.img.build()) == 0
        assert client.service(pl.link_application(1)).status == 0
        assert wait_until(lambda: client.identify().running, 10), "the application did not start"
        ch.link = client
        yield ch
        client.close()
    finally:
        farm.close()


def start_poller(scratch, ch, folder):
    ln = ch.launcher
    m = scratch.start(program_path("MODBUS_POLLER"), args=[str(ln.id), "ModbusPoller", "6", "MBQURY01"])
    qid = ln.registration("ModbusPoller")
    assert qid is not None, m.log()[-20:]
    m.qid = qid
    for r in RTUS:
        path = "%s/ModbusPoller%05d.1.cfg" % (folder, r)
        send_to(qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, ln.id, path.encode() + b"\0", len(path) + 22))
        got = ln.wait(lambda x: x.mtype == MT_CONFIGURE and x.reply_id == qid)
        assert got is not None and not got.refused, m.log()[-20:]
        ln.names["Rtu%05d" % r] = qid
    return m


def ask(ch, qid, cmd, body, mtype=MT_REQUEST):
    send_to(qid, Msg(mtype, cmd, ch.client.id, body))
    r = ch.client.recv(mtype, 10.0)
    assert r is not None, "no answer to %#x" % cmd
    return r


def scheduler(ch, rtu):
    """The scheduler's status of the RTU: RTU, state, last poll time, counters."""
    return sr.node_stat(ask(ch, ch.scan.qid, CMD_NODE_STAT, struct.pack("<i", rtu)).payload)


def poller_counters(ch, rtu):
    """Tries and polls of the RTU at ModbusPoller since its last clear."""
    return struct.unpack_from("<ii", ask(ch, ch.poller.qid, CMD_NODE_STAT, struct.pack("<i", rtu), MT_CONTROL).payload, 12)


def call(ch, k, **inputs):
    """Sets the inputs, runs call k once, returns RESk."""
    n = ch.img.number
    for name, v in inputs.items():
        assert ch.link.service(pl.write_analog(n(name), v)).status == 0
    assert ch.link.service(pl.write_boolean(n("GO%d" % k), True)).status == 0
    assert wait_until(lambda: read(ch, [(B, n("GO%d" % k))])[0] == 0, 10), "call %d did not run" % k
    v = read(ch, [(A, n("RES%d" % k))])[0]
    return struct.unpack("<i", struct.pack("<I", v & 0xFFFFFFFF))[0]


def read(ch, items):
    a = ch.link.service(pl.read_objects(items))
    assert a.status == 0
    return [o.value for o in pl.parse_objects(a.data)]


def good_polls(ch):
    return [scheduler(ch, r)[3] for r in RTUS]


def test_rtuscan_scans_a_served_rtu_and_refuses_one_no_task_serves(rig):
    before = good_polls(rig)
    assert call(rig, 1, CH=CH, RTU=UNSERVED) == 2
    assert call(rig, 1, CH=CH, RTU=RTUS[0]) == 0
    assert wait_until(lambda: scheduler(rig, RTUS[0])[3] > before[0], 5), rig.scan.log()[-20:]
    assert scheduler(rig, RTUS[1])[3] == before[1], "only the RTU asked for"
    # A channel whose scheduler the PLC never found.
    assert call(rig, 1, CH=CH + 1, RTU=RTUS[0]) == 2


def test_hiscan_makes_every_rtu_of_the_channel_due(rig):
    before = good_polls(rig)
    assert call(rig, 2, CH=CH) == 0
    assert wait_until(lambda: all(a > b for a, b in zip(good_polls(rig), before)), 5), rig.scan.log()[-20:]
    assert rig.scan.wait_log("Forced scan all", 2.0)
    assert call(rig, 2, CH=CH + 1) == 2


def test_setosval_records_the_result_and_clears_the_masters_counters(rig):
    rtu = RTUS[0]
    assert poller_counters(rig, rtu)[1] >= 1, rig.poller.log()[-20:]
    failed = scheduler(rig, rtu)[4]
    assert call(rig, 3, CH=CH, RTU=rtu, VAL=1) == 0
    # 1 is reported as poll result 7: a failed poll for the scheduler.
    assert wait_until(lambda: scheduler(rig, rtu)[4] == failed + 1, 5), rig.scan.log()[-20:]
    assert rig.scan.wait_log("Kalvet SetOsVal=7 for RTU-%d" % rtu, 2.0), rig.scan.log()[-20:]
    # Taken by the task's control thread: its counters start again.
    assert wait_until(lambda: poller_counters(rig, rtu) == (0, 0), 5), rig.poller.log()[-20:]
    assert not rig.poller.wait_log("Unknown Cmd", 0.5)
    assert poller_counters(rig, RTUS[1])[1] >= 1, "the other RTU keeps its counters"
    assert call(rig, 3, CH=CH + 1, RTU=rtu, VAL=1) == -8


def test_linuxrbe_counts_the_points_changed_since_the_last_call(rig):
    rtu = RTUS[1]
    n = call(rig, 4, CH=CH, RTU=rtu, ADDR=RBE_AT, CNT=RBE_N)
    assert n >= 0
    assert call(rig, 4, CH=CH, RTU=rtu, ADDR=RBE_AT, CNT=RBE_N) == 0, "nothing changed since"
    # Three inside the range, one just past its end.
    for addr, v in ((100, 11), (102, 22), (109, 33), (110, 44)):
        r = ask(rig, rig.dbm.qid, CMD_WRITE_DATA, db.write_req(rtu, [(addr, 1, struct.pack("<i", v))]))
        assert not r.refused
    assert call(rig, 4, CH=CH, RTU=rtu, ADDR=RBE_AT, CNT=RBE_N) == 3
    assert call(rig, 4, CH=CH, RTU=rtu, ADDR=RBE_AT, CNT=RBE_N) == 0
    assert call(rig, 4, CH=CH + 1, RTU=rtu, ADDR=RBE_AT, CNT=RBE_N) == -8
    assert call(rig, 4, CH=CH, RTU=77, ADDR=RBE_AT, CNT=RBE_N) == -4, "a node the database does not hold"
