"""Fixtures of the RBE refresher's process tests: a real point database of
channel 1 with three RTU nodes, the test as root and channel processes, and
the refresher started in the same scratch root."""
import pytest

from saltrune_test import dbm as db
from saltrune_test import refresher as rr
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture

# A zone with daylight saving all year: an offset that leaves out daylight
# saving is an hour off on every day the tests run.
ALL_YEAR_DST = "XST-1XDT,0/0,J365/25"

# Points of each node: 4 enabled for classes 0 and 2, 3 for classes 1 and 3,
# and time registers enabled for no class (their writes mark nothing).
CLASS0_POINTS, CLASS1_POINTS = 4, 3
TIME_ADDR = 100


def nodes(rtus=(5, 6, 7, 8)):
    out = []
    for rtu in rtus:
        n = db.Node(rtu)
        n.rec(db.UINT16, 10, CLASS0_POINTS, db.EN0)
        n.rec(db.UINT16, 20, CLASS1_POINTS, db.EN1)
        n.rec(db.UINT32, TIME_ADDR, 6)
        out.append(n)
    return out


@pytest.fixture(scope="session")
def refresher_program():
    return program_path("RBE_REFRESHER")


@pytest.fixture(scope="session")
def dbm_program():
    return program_path("POINT_DATABASE")


scratch = scratch_fixture(log_lines=80)


@pytest.fixture
def dbm(scratch, dbm_program):
    return db.Dbm(scratch, dbm_program, db.config_body(nodes()))


@pytest.fixture
def names(scratch, dbm):
    """Channel 1 names its point database."""
    n = rr.Names(scratch)
    n.channel(1, {"DBM": dbm.module.qid})
    return n


@pytest.fixture
def start(scratch, refresher_program):
    def run(records, select=rr.SELECT_ALL, tz=ALL_YEAR_DST, **kw):
        env = scratch.env(TZ=tz)
        return rr.Refresher(scratch, refresher_program, rr.refresh_config(records, select), env=env, **kw)
    return run
