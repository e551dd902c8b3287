
import pytest

from saltrune_test import dbm
from saltrune_test import fins_plc
from saltrune_test.devices import PtyPair
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture

import fins_files

RTU = 1
TRIES = 2
TIMEOUT_MS = 300
DM_BASE = 40001      # UINT16 points
BIT_BASE = 1         # BOOLEAN points
LONG_BASE = 42001    # UINT32 points
CODE_REG = 30500


@pytest.fixture(scope="session")
def programs():
    for var in ("FINS_POLLER", "POINT_DATABASE"):
        program_path(var)


@pytest.fixture(scope="session")
def plc():
    return fins_plc.Plc()


@pytest.fixture(scope="session")
def udp_plc(plc):
    s = fins_plc.UdpServer(plc)
    yield s
    s.close()


scratch = scratch_fixture(log_lines=150)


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


@pytest.fixture
def unit(programs, scratch, plc):
    plc.reset()
    return Unit(scratch)


@pytest.fixture
def pty(scratch):
    p = PtyPair(scratch.path("/tmp"))
    yield p
    p.close()
