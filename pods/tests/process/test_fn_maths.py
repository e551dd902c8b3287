"""The maths, time and hex-scrambling functions in running pods, each pod
run by a poll of type 770 and its results read back as registers of the
real PointDatabase."""
import struct
import time

import pytest

from saltrune_test import dbm
from saltrune_test import pods as rig

RTU = 1
INTS, REALS, TEXTS, CLOCK = 500, 600, 700, 800
INT = rig.OPER_INTEGER
SINT32, REAL32, STRING256, SINT16 = 8, 10, 12, 4

# Sources 17, -8, 1 and the bits of REAL32 1.0; then the two scrambler blocks
# (text register, length, direction).
INT_VALUES = [17, -8, 1, 1065353216, TEXTS, 6, 1, TEXTS + 1, 6, 0]
HALF_PI = REALS  # REAL32 1.5707962


def _out(k):
    return INTS + 20 + k


# (pod rows, the registers they leave as (address, value)); the integer
# results land in the SINT32 registers from INTS + 20 on.
CASES = {
    "SqreRoot 17": ([rig.row(INTS, "SqreRoot", INT, 0, _out(0), SINT32)], [(_out(0), 4)]),
    "INTtoBCD -1234": ([rig.row(INTS, "INTtoBCD", INT, -1234, _out(1), SINT32)], [(_out(1), 4660)]),
    "BCDtoINT 0x1A": ([rig.row(INTS, "BCDtoINT", INT, 0x1A, _out(2), SINT32)], [(_out(2), 20)]),
    "ShiftBits -8 by 1 and 40": ([rig.row(INTS + 1, "ShiftBits", INT, 1, _out(3), SINT32),
                                  rig.row(INTS + 1, "ShiftBits", INT, 40, _out(4), SINT32)],
                                 [(_out(3), -4), (_out(4), -1)]),
    "RevrsBits 1 width 4": ([rig.row(INTS + 2, "RevrsBits", INT, 4, _out(5), SINT32)], [(_out(5), -2147483648)]),
    "Tangen half pi": ([rig.row(HALF_PI, "Tangen(x)", INT, 0, REALS + 1, REAL32)], [(REALS + 1, 0.0)]),
    "Long2Real": ([rig.row(INTS + 3, "Long2Real", INT, 0, REALS + 2, REAL32)], [(REALS + 2, 1.0)]),
    "HxScrambl there and back": ([rig.row(INTS + 2, "HxScrambl", INT, INTS + 4, TEXTS + 1, STRING256),
                                  rig.row(INTS + 2, "HxScrambl", INT, INTS + 7, TEXTS + 2, STRING256)],
                                 [(TEXTS + 1, "A1774B"), (TEXTS + 2, "0A1B2C")]),
}
GET_TIME_POD = len(CASES) + 1


def _node():
    return (dbm.Node(RTU).rec(dbm.SINT32, INTS, 30).rec(dbm.REAL32, REALS, 4).rec(dbm.STRING256, TEXTS, 4)
            .rec(dbm.SINT16, CLOCK, 1).rec(dbm.SINT32, CLOCK + 1, 6))


@pytest.fixture
def maths(pm):
    module = pm.start_dbm(dbm.config_body([_node()]))
    db = rig.Db(module)
    db.put(INTS, [struct.pack("<i", v) for v in INT_VALUES])
    db.put(REALS, [struct.pack("<I", 0x3FC90FDA), struct.pack("<f", 9.0), struct.pack("<f", 9.0)])
    db.put(TEXTS, [db.text("0a1b2c"), db.text(""), db.text("")])
    pods = [rig.pod(rig.ALIAS_BIT | (k + 1), rows) for k, (rows, _) in enumerate(CASES.values())]
    pods.append(rig.pod(rig.ALIAS_BIT | GET_TIME_POD, [rig.row(0, "Get Time", INT, 0, CLOCK, SINT16)]))
    pm.add_rtu(RTU, polls=[rig.pod_poll(k + 1) for k in range(GET_TIME_POD)], section=rig.pod_section(pods))
    yield pm, db
    db.close()


def _value(db, addr):
    ptype, raw = db.values(addr, 1)[0]
    if ptype == dbm.STRING256:
        return raw.split(b"\0")[0].decode()
    if ptype == dbm.REAL32:
        return struct.unpack("<f", raw)[0]
    return struct.unpack("<i", raw)[0]


def test_value_functions_leave_their_results(maths):
    pm, db = maths
    for k, (name, (_, want)) in enumerate(CASES.items()):
        assert pm.poll(RTU, k + 1) is not None, name
        for addr, value in want:
            assert _value(db, addr) == value, (name, addr, pm.log_tail())


def test_get_time_writes_the_date_after_a_short_destination(maths):
    pm, db = maths
    before = time.time()
    assert pm.poll(RTU, GET_TIME_POD) is not None
    after = time.time()
    year = struct.unpack("<h", db.values(CLOCK, 1)[0][1][:2])[0]
    month, day, hour, minute, second, millis = [struct.unpack("<i", v)[0] for _, v in db.values(CLOCK + 1, 6)]
    # The six registers name one instant between the two readings.
    stamp = time.mktime((year, month, day, hour, minute, second, 0, 0, -1)) + millis / 1000.0
    assert int(before) - 1 <= stamp <= after + 1, (year, month, day, hour, minute, second, millis)
    assert 0 <= millis <= 999
