"""RocPoller on RTU files the tests write, with a real point database:
the RTUs, their records in the database and the unit of master and database."""

from saltrune_test import dbm
from saltrune_test.file_master import FileUnit

RTU = 0x0203          # unit 3 of group 2
HOPPED = 0x0303       # unit 3 of group 3, reached through unit 5
TRIES = 2
TIMEOUT_MS = 300
REAL_BASE = 40001     # REAL32 points
INT_BASE = 30001      # UINT16 points
LONG_BASE = 20001     # UINT32 points
STR_BASE = 45001      # STRING-32 points
STATUS = 30150


def nodes(rtus):
    out = []
    for a in rtus:
        n = dbm.Node(a)
        n.rec(dbm.UINT32, LONG_BASE, 20)
        n.rec(dbm.UINT16, INT_BASE, 200)
        n.rec(dbm.REAL32, REAL_BASE, 600)
        n.rec(dbm.STRING32, STR_BASE, 10)
        out.append(n)
    return out


class Unit(FileUnit):
    """A point database and a RocPoller on RTU files the test writes."""

    def __init__(self, scratch, rtus=(RTU, HOPPED), level="6", db=None, name="ROCQRY01"):
        super().__init__(scratch, "ROC_POLLER", "RocPoller", name, nodes(rtus), RTU, TRIES, TIMEOUT_MS,
                         level=level, db=db)
