"""The diagnostics, alarm, scaling and text functions in running pods: each
pod run by a poll of type 770 against the real PointDatabase, its results
read back as registers; the shell function's operand stays one word."""
import os
import struct

import pytest

from saltrune_test import dbm
from saltrune_test import pods as rig
from saltrune_test.harness import wait_until

RTU = 1
INTS, ALARM, REALS, TEXTS, PLACE = 500, 520, 600, 700, 120
INT, TXT, REG = rig.OPER_INTEGER, rig.OPER_MARKED, rig.OPER_RTDB | rig.OPER_INTEGER
SINT32, REAL32, STRING256 = 8, 10, 12


def _node():
    return (dbm.Node(RTU).rec(dbm.REAL32, PLACE, 1).rec(dbm.SINT32, INTS, 10).rec(dbm.SINT32, ALARM, 4)
            .rec(dbm.REAL32, REALS, 10).rec(dbm.STRING256, TEXTS, 12))


def _pods():
    """Pods by name: their rows."""
    return {
        "parts": [rig.row(TEXTS, "StGetPart", INT, 2, TEXTS + 1, STRING256),
                  rig.row(TEXTS, "StGetPart", INT, -2, TEXTS + 2, STRING256)],
        "replace": [rig.row(TEXTS + 3, "${REPLAC}", INT, 0, TEXTS + 4, STRING256)],
        "scale": [rig.row(INTS, "EngScale", INT, REALS, REALS + 8, REAL32),
                  rig.row(INTS, "EngScale", INT, REALS + 4, REALS + 9, REAL32)],
        "alarm": [rig.row(INTS + 1, "MinMaxAlarm", INT, ALARM, INTS + 2, SINT32)],
        "rising": [rig.row(INTS + 3, "EdgeDetct", INT, 3, INTS + 4, SINT32)],
        "falling": [rig.row(INTS + 3, "EdgeDetct", INT, -3, INTS + 4, SINT32)],
        "shell": [rig.row(TEXTS + 5, "RunShell", REG, TEXTS + 6, INTS + 6, SINT32)],
        "format": [rig.row(INTS + 7, "FormtPrnt", TXT, "%n", TEXTS + 7, STRING256),
                   rig.row(INTS + 7, "FormtPrnt", TXT, "%s%s", TEXTS + 8, STRING256),
                   rig.row(INTS + 7, "FormtPrnt", TXT, "%05d", TEXTS + 9, STRING256)],
    }


@pytest.fixture
def unit(pm, scratch):
    module = pm.start_dbm(dbm.config_body([_node()]))
    db = rig.Db(module)
    planted = scratch.path("/p")
    db.put(PLACE, [struct.pack("<f", 1.5)])
    db.put(INTS, [struct.pack("<i", v) for v in (100, 0, 0, 0, 0, 0, 99, 42)])
    db.put(ALARM, [struct.pack("<i", v) for v in (10, 90, 0, 5)])
    db.put(REALS, [struct.pack("<f", v) for v in (0, 0.1, 5, 0, 0, 0.1, 5, 1000)])
    db.put(TEXTS, [db.text(t) for t in ("ABCDEF", "", "", "V=${%d}" % PLACE, "", "echo",
                                        "x; touch " + planted, "junk", "junk", "")])
    pods = _pods()
    index = {name: k + 1 for k, name in enumerate(pods)}
    section = rig.pod_section([rig.pod(rig.ALIAS_BIT | index[n], rows) for n, rows in pods.items()])
    pm.add_rtu(RTU, polls=[rig.pod_poll(k) for k in index.values()], section=section)
    yield pm, db, index, planted
    db.close()


def _text(db, addr):
    ptype, raw = db.values(addr, 1)[0]
    assert ptype == dbm.STRING256
    return raw.split(b"\0")[0].decode()


def _real(db, addr):
    return struct.unpack("<f", db.values(addr, 1)[0][1])[0]


def _run(pm, index, name):
    assert pm.poll(RTU, index[name]) is not None, (name, pm.log_tail())


def test_value_and_text_functions(unit):
    pm, db, index, _ = unit
    _run(pm, index, "parts")
    assert (_text(db, TEXTS + 1), _text(db, TEXTS + 2)) == ("EF", "AB")
    _run(pm, index, "replace")
    assert _text(db, TEXTS + 4) == "V=1.500000"
    _run(pm, index, "scale")
    assert _real(db, REALS + 8) == pytest.approx(15.0)
    assert _real(db, REALS + 9) == pytest.approx(6.0)


@pytest.mark.parametrize("pod, values, want", [
    ("rising", (0, 5, 5, 0), (0, -1, 0, 0)),
    ("falling", (0, 5, 5, 0), (0, 0, 0, -1)),
])
def test_edge_cells(unit, pod, values, want):
    pm, db, index, _ = unit
    got = []
    for v in values:
        db.put(INTS + 3, [struct.pack("<i", v)])
        _run(pm, index, pod)
        got.append(db.word(INTS + 4))
    assert tuple(got) == want


def test_min_max_alarm_state_in_its_block(unit):
    pm, db, index, _ = unit
    states, clamped = [], []
    for v in (5, 12, 15, 95, 88, 85):
        db.put(INTS + 1, [struct.pack("<i", v)])
        _run(pm, index, "alarm")
        states.append(db.word(ALARM + 2))
        clamped.append(db.word(INTS + 2))
    assert states == [1, 1, 0, 2, 2, 0]
    assert clamped == [10, 12, 15, 90, 88, 85]


def test_shell_operand_is_one_word_and_formats_are_checked(unit):
    pm, db, index, planted = unit
    _run(pm, index, "shell")
    assert db.word(INTS + 6) == 0, pm.log_tail()
    # The shell's line reaches the module's output through its reader
    # thread, which may still be behind the poll's answer.
    assert wait_until(lambda: "x; touch " + planted in pm.module.output()), pm.module.output()
    assert not os.path.exists(planted)
    _run(pm, index, "format")
    assert (_text(db, TEXTS + 7), _text(db, TEXTS + 8), _text(db, TEXTS + 9)) == ("", "", "00042")
