"""FinsPoller on RTU files the tests write, with a real point database:
the RTU, its records in the database and the unit of master and database."""

from saltrune_test import dbm
from saltrune_test.file_master import FileUnit

RTU = 1
TRIES = 2
TIMEOUT_MS = 300
DM_BASE = 40001      # UINT16 points
BIT_BASE = 1         # BOOLEAN points
LONG_BASE = 42001    # UINT32 points
CODE_REG = 30500


def nodes(rtus):
    out = []
    for rtu in rtus:
        n = dbm.Node(rtu)
        n.rec(dbm.BOOLEAN, BIT_BASE, 64)
        n.rec(dbm.UINT16, CODE_REG, 1)
        n.rec(dbm.UINT16, DM_BASE, 200)
        n.rec(dbm.UINT32, LONG_BASE, 8)
        out.append(n)
    return out


class Unit(FileUnit):
    """A point database and a FinsPoller on RTU files the test writes."""

    def __init__(self, scratch, rtus=(RTU,), level="6", db=None, name="OMRNFN01"):
        super().__init__(scratch, "FINS_POLLER", "FinsPoller", name, nodes(rtus), RTU, TRIES, TIMEOUT_MS,
                         level=level, db=db)
