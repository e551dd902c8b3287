"""The comparison, arithmetic and logic functions in running pods, each
pod run by a poll of type 770 and its results read back as registers of
the real PointDatabase."""
import struct

import pytest

from saltrune_test import dbm
from saltrune_test import pods as rig

RTU = 1
INTS, TEXTS, BOOL = 500, 600, 700
TXT = rig.OPER_MARKED  # a text operand, used as it is


def _node():
    return dbm.Node(RTU).rec(dbm.SINT32, INTS, 20).rec(dbm.STRING256, TEXTS, 10).rec(dbm.BOOLEAN, BOOL, 1)


# (pod rows, the registers they leave as (address, type, value))
CASES = {
    "subtract a text": ([rig.row(TEXTS, "- Subtra", TXT, "l", TEXTS + 1, 12)], [(TEXTS + 1, "heo")]),
    "xor marks the first": ([rig.row(TEXTS, "XOR", TXT, "l", TEXTS + 2, 12)], [(TEXTS + 2, "he<~Or?>lo")]),
    "or then and replaces": ([rig.row(TEXTS + 3, "OR", TXT, "World", -1, 12),
                              rig.row(-1, "AND", TXT, "There", TEXTS + 4, 12)], [(TEXTS + 4, "Hello There")]),
    "divide by zero": ([rig.row(INTS, "/ Divide", rig.OPER_INTEGER, 0, INTS + 1, 8)], [(INTS + 1, 0)]),
    "invert by cast": ([rig.row(INTS + 2, "Invert", rig.OPER_INTEGER, 0, INTS + 3, 8),
                        rig.row(INTS + 2, "Invert", rig.OPER_INTEGER, 0, BOOL, 1),
                        rig.row(INTS + 2, "Invert", rig.OPER_INTEGER, 0, TEXTS + 5, 12)],
                       [(INTS + 3, -6), (BOOL, 0), (TEXTS + 5, "0xFFFFFFFA")]),
}


@pytest.fixture
def calc(pm):
    module = pm.start_dbm(dbm.config_body([_node()]))
    db = rig.Db(module)
    db.put(INTS, [struct.pack("<i", v) for v in (7, 99, 5, 99)])
    db.put(TEXTS, [db.text(t) for t in ("hello", "", "", "Hello World", "", "")])
    db.put(BOOL, [struct.pack("<i", 1)])
    pods = [rig.pod(rig.ALIAS_BIT | (k + 1), rows) for k, (rows, _) in enumerate(CASES.values())]
    pm.add_rtu(RTU, polls=[rig.pod_poll(k + 1) for k in range(len(CASES))], section=rig.pod_section(pods))
    yield pm, db
    db.close()


def test_pods_calculate_and_edit_texts(calc):
    pm, db = calc
    for k, (name, (_, want)) in enumerate(CASES.items()):
        assert pm.poll(RTU, k + 1) is not None, name
        for addr, value in want:
            ptype, raw = db.values(addr, 1)[0]
            got = raw.split(b"\0")[0].decode() if ptype == dbm.STRING256 else struct.unpack("<i", raw)[0]
            assert got == value, (name, addr, pm.log_tail())
    assert pm.module.wait_log("POD_ERR(1): Divide by zero")
