"""Pods run by polls of type 770 in the real PodMaster, their registers in
the real PointDatabase: flow control as one table (each case its pods, the
registers set before, the polls and the registers they leave), the poll
result a pod overrides as the real ScanScheduler counts it, and pods
compiled from a UFF by the real compiler."""
import os
import struct

import pytest

from saltrune_test import dbm
from saltrune_test import pods as rig
from saltrune_test import scan as sr
from saltrune_test import uff_builder as ub
from saltrune_test.harness import CMD_NODE_STAT, CMD_SCAN_ENTRY, MT_REQUEST, Msg, send_to, wait_until
from saltrune_test.modbus import compile_uff

RTU = 1
REGS, TEXTS = 100, 200  # SINT32 registers 100-199, STRING-256 200-209
INT = rig.OPER_INTEGER
TXT = rig.OPER_MARKED
A = rig.ALIAS_BIT
ONE = REGS  # holds 1: the condition of the rows that must act


def _node():
    return dbm.Node(RTU).rec(dbm.SINT32, REGS, 100).rec(dbm.STRING256, TEXTS, 10)


def add(src, n, dst):
    """A row that leaves src + n at dst (n = 0: a copy)."""
    return rig.row(src, "+ Add", INT, n, dst, 8)


def loop_regs(first, number, start, limit, mode, step):
    return {first: number, first + 1: start, first + 2: limit, first + 3: mode, first + 4: step}


# name: (pods as (number, rows, loop limit), registers set first, pods polled, registers after)
CASES = {
    # The body (a count in slot 5) runs for 1, 2 and 3; the variable ends at 4.
    "for loop 1 to 3": (
        [(A | 1, [rig.row(ONE, "For Loop", INT, 110), add(-5, 1, -5), rig.row(0, "LABEL", TXT, "ENDLOOP0"),
                  add(-5, 0, 120)], 0)],
        {ONE: 1, **loop_regs(110, 0, 1, 3, 1, 1)}, [1], {111: 4, 120: 3}),
    # Start 5 above the limit: the loop is skipped at once.
    "for loop skipped": (
        [(A | 1, [rig.row(ONE, "For Loop", INT, 110), add(ONE, 40, 121), rig.row(0, "LABEL", TXT, "ENDLOOP2"),
                  add(ONE, 1, 122)], 0)],
        {ONE: 1, **loop_regs(110, 2, 5, 3, 1, 1)}, [1], {121: 0, 122: 2, 111: 5}),
    # Row 7 of pod 2 calls pod 5, whose return resumes pod 2 at row 8;
    # every other row leaves its row number + 1.
    "gosub and return": (
        [(A | 2, [add(ONE, k, 130 + k) if k != 7 else rig.row(ONE, "GoSub POD", INT, 5) for k in range(1, 10)], 0),
         (5, [add(ONE, 49, 150), rig.row(ONE, "ReturnPOD", INT, 0), add(ONE, 50, 151)], 0)],
        {ONE: 1}, [2], {131: 2, 136: 7, 137: 0, 138: 9, 139: 10, 150: 50, 151: 0}),
    # Row 5 jumps back 10 rows while the count in slot 6 is below 2: row 1
    # runs again, then the pod goes on.
    "jumprel back 10 from row 5": (
        [(A | 3, [add(-6, 1, -6), rig.row(-6, "< Less?", INT, 2, -7, 8), add(-6, 0, 161), add(-6, 100, 162),
                  rig.row(-7, "JumpRel", INT, -10), add(-6, 0, 160)], 0)],
        {}, [3], {160: 2, 161: 2, 162: 102}),
    # Jumping back for ever: the loop limit of 300 rows stops the run after
    # 100 passes of three rows.
    "loop limit 300": (
        [(A | 4, [add(-8, 1, -8), add(-8, 0, 170), rig.row(ONE, "JumpRel", INT, -2)], 300)],
        {ONE: 1}, [4], {170: 100}),
}


@pytest.fixture
def podrig(pm):
    """Channel 2's database; the set-up of a case: PodMaster's RTU 1 with
    its pods, one pod poll per pod number."""
    module = pm.start_dbm(dbm.config_body([_node()]))
    db = rig.Db(module)

    def setup(pods, regs, polls):
        for addr, v in regs.items():
            db.put(addr, [struct.pack("<i", v)])
        section = rig.pod_section([rig.pod(n, rows, loop_limit=limit) for n, rows, limit in pods])
        numbers = sorted({n & 0x3FFF for n, _, _ in pods if n & A})
        pm.add_rtu(RTU, polls=[rig.pod_poll(n) for n in numbers], section=section)
        return {n: k + 1 for k, n in enumerate(numbers)}

    yield pm, db, setup
    db.close()


def ints(db, addr, count):
    return [struct.unpack("<i", raw)[0] for _, raw in db.values(addr, count)]


@pytest.mark.parametrize("name", list(CASES))
def test_pod_flow(podrig, name):
    pm, db, setup = podrig
    pods, regs, polls, want = CASES[name]
    index = setup(pods, regs, polls)
    for n in polls:
        r = pm.poll(RTU, index[n])
        assert r is not None, pm.log_tail()
    got = {addr: ints(db, addr, 1)[0] for addr in want}
    assert got == want, pm.log_tail()
    if name == "loop limit 300":
        assert pm.module.wait_log("POD(%d)_WARN: Infinite Loop Protection Row=1" % (A | 4))


def test_override_makes_the_polls_answer_error_10_and_scan_counts_them(pm):
    module = pm.start_dbm(dbm.config_body([_node()]))
    db = rig.Db(module)
    try:
        db.put(ONE, [struct.pack("<i", 1)])
        pm.add_rtu(RTU, polls=[rig.pod_poll(6)],
                   section=rig.pod_section([rig.pod(A | 6, [rig.row(ONE, "OvridePOD", INT, 3, 180, 8)])]))
        r = pm.poll(RTU, 1)
        assert rig.error_code(r) == 10
        assert ints(db, 180, 1) == [0]  # the row's slot 0, made 0
        scan = pm.start_scan(sr.table_body([sr.rtu_record(RTU)], [sr.scan_record(RTU, 1, 600, 0)]))
        before = _scan_errors(pm, scan)
        _ask(pm, scan, CMD_SCAN_ENTRY, struct.pack("<i", 0))
        assert wait_until(lambda: _scan_errors(pm, scan) > before, timeout=10.0), "\n".join(scan.log()[-20:])
    finally:
        db.close()


def _ask(pm, module, cmd, body):
    send_to(module.qid, Msg(MT_REQUEST, cmd, pm.client.id, body))
    r = pm.client.recv(MT_REQUEST, 10.0)
    assert r is not None, module.log()[-20:]
    return r


def _scan_errors(pm, scan):
    r = _ask(pm, scan, CMD_NODE_STAT, struct.pack("<i", RTU))
    return sr.node_stat(r.payload)[5]


# ------------------------------------------------------------ from a UFF

def _name_row(src, fn, typ, operand, result, last):
    return (src.encode().ljust(20, b"\0") + bytes([rig.code_of(fn), typ]) + operand.encode().ljust(20, b"\0") +
            result.encode().ljust(20, b"\0") + bytes([last]))


def _vnames(pod, password, aliases):
    table = b"".join(struct.pack("<i", reg) + nm.encode().ljust(20, b"\0") + struct.pack("<I", mode)
                     for reg, nm, mode in aliases)
    return pod.encode().ljust(33, b"\0") + password.encode().ljust(9, b"\0") + struct.pack("<I", len(table)) + table


def _pod_obj(delay, steps, rows):
    return struct.pack("<hhI", delay, steps, len(rows)) + rows


def test_pods_compiled_from_a_uff_run_on_a_poll(scratch):
    """The compiler writes channel 1's IntPoller file with the name pod 12;
    PodMaster runs it on the RTU's pod poll: a For Loop of three passes adds
    the loop variable to a total, which the database then holds."""
    work = scratch.path("/build")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "customer"), "w") as f:
        f.write("ACME\nCOMPILE_POD=1\n")
    rows = (_name_row("START", "For Loop", 0, "40001", "0", 8) +
            _name_row("TOTAL", "+ Add", 1, "40002", "TOTAL", 8) +
            _name_row("-1", "LABEL", 2, "ENDLOOP1", "0", 8))
    image = ub.build([
        ("system", ub.system_obj(number=1, name="PODS", login="op", password="pw")),
        ("cir0100", struct.pack("<hhhh", 21, 0, 0, 0)),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", entries=[(1, 1)])),
        ("os0100000001", ub.rtu_obj(name="IM", address=1, protocol=990, polls=rig.pod_poll(12))),
        ("rt0100000001", ub.rtdb_obj([(20, 5, 40001)])),  # UFF 5: SINT32
        ("vnames0112", _vnames("SUMS", "s3cret", [(40010, "TOTAL", 0), (40011, "START", 0)])),
        ("vnpod0112", _pod_obj(0, 1000, rows)),
    ])
    ch = compile_uff(work, image, ("DBM.1.cfg", "IntPoller00001.1.cfg"))
    pm = rig.PodMaster(scratch, channel=1, internal=True)
    with open(os.path.join(ch, "DBM.1.cfg"), "rb") as f:
        module = pm.start_dbm(f.read()[4:])
    db = rig.Db(module)
    try:
        # The loop registers: number 1, variable from 1, limit 3, mode 1 (<=), step 1.
        for addr, v in {40001: 1, 40002: 1, 40003: 3, 40004: 1, 40005: 1, 40010: 0, 40011: 1}.items():
            db.put(addr, [struct.pack("<i", v)])
        r = pm.configure(os.path.join(ch, "IntPoller00001.1.cfg"))
        assert r is not None and not r.cmd & rig.MSG_ERROR, pm.log_tail()
        assert pm.module.wait_log("Read 1 PODs")
        assert pm.poll(1, 1) is not None
        assert ints(db, 40010, 1) == [1 + 2 + 3], pm.log_tail()
        assert ints(db, 40002, 1) == [4]
    finally:
        db.close()
