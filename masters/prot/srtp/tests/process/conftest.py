import pytest

from saltrune_test import dbm
from saltrune_test import srtp_plc
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture


RTU = 1
TRIES = 2
TIMEOUT_MS = 300
REG_BASE = 40001      # UINT16 points
LONG_BASE = 45001     # UINT32 points (32-bit registers)
REAL_BASE = 42001     # REAL32 points
BIT_BASE = 1          # BOOLEAN points
STATUS_AT = 40900


@pytest.fixture(scope="session")
def programs():
    for var in ("SRTP_POLLER", "POINT_DATABASE"):
        program_path(var)


@pytest.fixture(scope="session")
def plc():
    return srtp_plc.Plc()


@pytest.fixture(scope="session")
def server(plc):
    s = srtp_plc.Server(plc)
    yield s
    s.close()


scratch = scratch_fixture(log_lines=150)


def nodes(rtus):
    out = []
    for rtu in rtus:
        n = dbm.Node(rtu)
        n.rec(dbm.UINT16, 0, 1)  # a point 0: trigger address 0 must not read it
        n.rec(dbm.BOOLEAN, BIT_BASE, 200)
        n.rec(dbm.UINT16, REG_BASE, 100)
        n.rec(dbm.UINT16, STATUS_AT, 2)
        n.rec(dbm.REAL32, REAL_BASE, 8)
        n.rec(dbm.UINT32, LONG_BASE, 8)
        out.append(n)
    return out


class Unit(FileUnit):
    """A point database and a SrtpPoller on RTU files the test writes."""

    def __init__(self, scratch, rtus=(RTU, 2), level="6", name="GESRTP01"):
        super().__init__(scratch, "SRTP_POLLER", "SrtpPoller", name, nodes(rtus), RTU, TRIES, TIMEOUT_MS,
                         level=level)


@pytest.fixture
def unit(programs, scratch, plc):
    plc.reset()
    return Unit(scratch)
