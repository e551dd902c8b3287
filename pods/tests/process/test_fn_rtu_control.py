"""RTU, channel, quality and RBE control from running pods against real
peers: channel 1's RTU 5 is a pymodbus server behind ModbusPoller, scanned
by channel 1's real ScanScheduler; PodMaster's virtual RTU 1 on channel 2
runs the pods on polls of type 770 and forwards the device's registers.
Channel 3's "SCAN" and "DBM" are the namespace's queue 0, where the test
reads what the pods sent."""
import struct
import threading

import pytest

from saltrune_test import dbm as db
from saltrune_test import pods as rig
from saltrune_test import scan as sr
from saltrune_test.harness import (
    CMD_NODE_STAT, MSG_REPLY, MT_REQUEST, Msg, send_to, wait_until,
)

from virtual_chain import SRC_CH, SRC_RTU, Chain, fwd

VRTU = 1
A = rig.ALIAS_BIT
INT = rig.OPER_INTEGER
S32 = db.SINT32  # the results' CastAs
MT_CONTROL = 4000
ZERO_CH = 3  # the channel whose scheduler and database are queue 0

# Registers of the virtual RTU in channel 2's database.
ONE, ZERO, CH1, CH3, BAD = 500, 501, 502, 503, 504
CFG_SET = 510      # SetRtuVal: channel, RTU, status value
CFG_SCAN = 514     # ScnChnROW: channel 1, row 1
CFG_SCAN3 = 516    # ScnChnROW: channel 3, row 2
CFG_RBE = 518      # CtrlRBEs: channel 3, RTU 11, class 7, mode 9
MARK_BAD, MARK_GOOD = 540, 541
OUT = 550          # results, one register per pod
FWD_DST = 40001

PODS = {
    "rtu state": [rig.row(CH1, "CkRtuStat", INT, SRC_RTU, OUT + 1, S32)],
    "unknown rtu": [rig.row(CH1, "CkRtuStat", INT, 77, OUT + 2, S32)],
    "stop channel": [rig.row(CH1, "ChanCtrl", INT, 0, OUT + 3, S32)],
    "restart channel": [rig.row(CH1, "ChanCtrl", INT, 1, OUT + 4, S32)],
    "scan row": [rig.row(ONE, "ScnChnROW", INT, CFG_SCAN, OUT + 5, S32)],
    "set rtu value": [rig.row(ONE, "SetRtuVal", INT, CFG_SET, OUT + 6, S32)],
    "stop channel 3": [rig.row(CH3, "ChanCtrl", INT, 0, OUT + 7, S32)],
    "scan row 3": [rig.row(ONE, "ScnChnROW", INT, CFG_SCAN3, OUT + 8, S32)],
    "rbe control 3": [rig.row(ONE, "CtrlRBEs", INT, CFG_RBE, OUT + 9, S32)],
    "rtu state 3": [rig.row(CH3, "CkRtuStat", INT, SRC_RTU, OUT + 10, S32)],
    "bad quality on": [rig.row(BAD, "SetQualty", INT, MARK_BAD, OUT + 11, S32)],
    "good quality on": [rig.row(ONE, "SetQualty", INT, MARK_GOOD, OUT + 12, S32)],
    "ignore quality": [rig.row(ONE, "IgnrQualt", INT, 1, OUT + 13, S32)],
    "honour quality": [rig.row(ONE, "IgnrQualt", INT, 0, OUT + 14, S32)],
    # The name, four characters to a SINT32 register.
    "rtu name": [rig.row(CH1, "Rtu NAME", INT, SRC_RTU, OUT + 15, S32)],
}
NAMES = list(PODS)
FWD_INDEX = len(PODS) + 1  # the read-forward record after the pod polls


def pod_index(name):
    return NAMES.index(name) + 1


@pytest.fixture
def ctl(scratch, monkeypatch, queue_zero):
    section = rig.pod_section([rig.pod(A | (k + 1), rows) for k, rows in enumerate(PODS.values())])
    add_rtu = rig.PodMaster.add_rtu
    monkeypatch.setattr(rig.PodMaster, "add_rtu",
                        lambda self, address, polls=(), **kw: add_rtu(self, address, polls, section=section, **kw))
    polls = [rig.pod_poll(k + 1) for k in range(len(PODS))] + [fwd(40001, 5, 4, FWD_DST)]
    c = Chain(scratch, [(VRTU, polls, 0)], [(db.SINT32, 500, 80), (db.UINT16, 40001, 8)])
    try:
        c.pm.channel_launcher(ZERO_CH, {"SCAN": queue_zero.id, "DBM": queue_zero.id})
        c.write_db(c.dbm2, VRTU, 500, [1, 0, SRC_CH, ZERO_CH, 0])
        c.write_db(c.dbm2, VRTU, CFG_SET, [SRC_CH, SRC_RTU, 9, 0])
        c.write_db(c.dbm2, VRTU, CFG_SCAN, [SRC_CH, 1, ZERO_CH, 2, ZERO_CH, 11, 7, 9])
        c.write_db(c.dbm2, VRTU, MARK_BAD, [0, 0])
        c.invalidate(c.dbm2, VRTU, BAD, 1)
        c.zero = queue_zero
        yield c
    finally:
        c.close()


def run(c, name):
    """Runs the pod on its poll; its result register."""
    assert c.pm.poll(VRTU, pod_index(name)) is not None, c.pm.log_tail()
    return struct.unpack("<i", struct.pack("<I", c.values(c.dbm2, VRTU, OUT + pod_index(name), 1)[0]))[0]


def scheduler_status(c, scan, rtu):
    send_to(scan.qid, Msg(MT_REQUEST, CMD_NODE_STAT, c.client.id, struct.pack("<i", rtu)))
    r = c.client.recv(MT_REQUEST, 10.0)
    assert r is not None, scan.log()[-20:]
    return r if r.refused else sr.node_stat(r.payload)


def poller_counters(c):
    """Tries and polls since the last clear of RTU 5 at ModbusPoller."""
    send_to(c.poller.qid, Msg(MT_CONTROL, CMD_NODE_STAT, c.client.id, struct.pack("<i", SRC_RTU)))
    r = c.client.recv(MT_CONTROL, 10.0)
    assert r is not None, c.poller.log()[-20:]
    return struct.unpack_from("<ii", r.payload, 12)


def modbus_reads(c):
    return sum(1 for r in c.farm.requests if r[2] == 3)


def test_a_scan_row_runs_now_although_its_interval_is_a_minute(ctl):
    c = ctl
    scan = c.pm.start_scan(sr.table_body([sr.rtu_record(SRC_RTU)], [sr.scan_record(SRC_RTU, 1, 60, sr.ACTIVE)]),
                           channel=SRC_CH)
    # The entry's first scan comes with the start; the next is a minute away.
    assert wait_until(lambda: scheduler_status(c, scan, SRC_RTU)[3] >= 1, 10), scan.log()[-20:]
    seen = modbus_reads(c)
    assert run(c, "scan row") == 0
    assert wait_until(lambda: modbus_reads(c) > seen, 2.0), (c.farm.requests, scan.log()[-20:], c.pm.log_tail())
    assert run(c, "rtu state") == 0
    assert run(c, "unknown rtu") == 2


def test_a_channels_scans_are_stopped_asked_about_and_restarted(ctl):
    c = ctl
    scan = c.pm.start_scan(sr.table_body([sr.rtu_record(SRC_RTU)], [sr.scan_record(SRC_RTU, 1, 1, sr.ACTIVE)]),
                           channel=SRC_CH)
    assert wait_until(lambda: scheduler_status(c, scan, SRC_RTU)[3] >= 2, 10), scan.log()[-20:]
    assert run(c, "stop channel") == 0
    assert wait_until(lambda: scheduler_status(c, scan, SRC_RTU)[1] == 5, 5), scan.log()[-20:]
    assert run(c, "rtu state") == 5
    good = scheduler_status(c, scan, SRC_RTU)[3]
    assert run(c, "restart channel") == 1
    # After the entry's delay the scans go on and the RTU is good again.
    assert wait_until(lambda: scheduler_status(c, scan, SRC_RTU)[3] > good, 10), scan.log()[-20:]
    assert wait_until(lambda: run(c, "rtu state") == 0, 5), scan.log()[-20:]


def test_set_rtu_value_is_counted_at_scan_and_clears_the_masters_counters(ctl):
    c = ctl
    scan = c.pm.start_scan(sr.table_body([sr.rtu_record(SRC_RTU)], [sr.scan_record(SRC_RTU, 1, 600, 0)]),
                           channel=SRC_CH)
    c.poll_source()
    c.poll_source()
    assert poller_counters(c)[1] >= 2
    failed = scheduler_status(c, scan, SRC_RTU)[4]
    assert run(c, "set rtu value") == 0
    assert wait_until(lambda: scheduler_status(c, scan, SRC_RTU)[1] == 9, 5), scan.log()[-20:]
    assert scheduler_status(c, scan, SRC_RTU)[4] == failed + 1
    assert wait_until(lambda: poller_counters(c) == (0, 0), 5), (poller_counters(c), c.pm.log_tail(), c.poller.log()[-20:])


def test_queue_zero_is_a_channels_scheduler_and_database(ctl):
    """Queue id 0 is a queue like any other: the requests arrive there."""
    c = ctl
    cases = [
        ("stop channel 3", 0, (1888, 0x2008, -1, struct.pack("<i", 0))),
        ("scan row 3", 0, (1949, 0x2001, -1, struct.pack("<i", 1))),
        ("rbe control 3", 0, (1949, 0x2015, -1, struct.pack("<iii", 11, 3, 2))),
    ]
    for name, result, (mtype, cmd, reply, body) in cases:
        assert run(c, name) == result, (name, c.pm.log_tail())
        m = c.zero.recv(0, 5.0)
        assert m is not None, (name, c.pm.log_tail())
        assert (m.mtype, m.cmd, m.reply_id, bytes(m.payload[:len(body)])) == (mtype, cmd, reply, body), name

    # CkRtuStat waits for the answer from queue 0.
    def answer():
        q = c.zero.recv(1949, 10.0)
        if q is not None:
            send_to(q.reply_id, Msg(1949, CMD_NODE_STAT | MSG_REPLY, c.zero.id,
                                    struct.pack("<iii6I", SRC_RTU, 5, 0, 0, 0, 0, 0, 0, 0)))
    t = threading.Thread(target=answer)
    t.start()
    try:
        assert run(c, "rtu state 3") == 5, c.pm.log_tail()
    finally:
        t.join()


def test_bad_quality_is_passed_on_and_the_ignore_flag_lets_it_through(ctl):
    c = ctl
    assert run(c, "bad quality on") == -1
    assert run(c, "good quality on") == 0
    assert c.points(c.dbm2, VRTU, MARK_BAD, 2) == [(0, False), (0, True)]

    # The device's third register changes and goes bad in channel 1.
    c.farm.set_hr(SRC_RTU, 0, [11, 12, 13, 14])
    c.poll_source()
    assert c.pm.poll(VRTU, FWD_INDEX) is not None
    assert wait_until(lambda: c.values(c.dbm2, VRTU, FWD_DST, 4) == [11, 12, 13, 14], 10), c.pm.log_tail()
    c.write_db(c.dbm1, SRC_RTU, 40003, [999])
    c.invalidate(c.dbm1, SRC_RTU, 40003, 1)
    assert run(c, "ignore quality") == 0
    assert c.pm.poll(VRTU, FWD_INDEX) is not None
    assert wait_until(lambda: c.values(c.dbm2, VRTU, FWD_DST + 2, 1) == [999], 10), c.pm.log_tail()
    assert c.points(c.dbm2, VRTU, FWD_DST + 2, 1)[0][1]
    # Honoured again: the bad value is not copied, its destination marked invalid.
    c.write_db(c.dbm1, SRC_RTU, 40003, [555])
    c.invalidate(c.dbm1, SRC_RTU, 40003, 1)
    assert run(c, "honour quality") == 0
    assert c.pm.poll(VRTU, FWD_INDEX) is not None
    assert wait_until(lambda: not c.points(c.dbm2, VRTU, FWD_DST + 2, 1)[0][1], 10), c.pm.log_tail()
    assert c.values(c.dbm2, VRTU, FWD_DST + 2, 1) == [999]


def test_rtu_name_comes_from_the_modbus_master_of_that_channel(ctl):
    """Channel 1's ModbusPoller answers for its RTU 5 with the name its
    configuration gives it."""
    c = ctl
    run(c, "rtu name")
    assert struct.pack("<I", c.values(c.dbm2, VRTU, OUT + 15, 1)[0]) == b"SRC5", c.pm.log_tail()
