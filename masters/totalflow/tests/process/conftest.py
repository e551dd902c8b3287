import pytest

from saltrune_test import dbm
from saltrune_test import totalflow_db2
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.fixtures import device_fixture, pty, scratch_fixture  # noqa: F401


RTU = 1
TRIES = 2
TIMEOUT_MS = 300
R32_BASE = 500      # REAL32 points
INT_BASE = 100      # UINT32 points
U16_BASE = 300      # UINT16 points
STR_BASE = 700      # STRING32 points
LOG_BASE = 40001    # command log texts
RESULT_REG = 40100


@pytest.fixture(scope="session")
def programs():
    for var in ("TOTALFLOW_POLLER", "POINT_DATABASE"):
        program_path(var)


scratch = scratch_fixture(log_lines=150)


def nodes(rtus):
    out = []
    for rtu in rtus:
        n = dbm.Node(rtu)
        n.rec(dbm.UINT32, INT_BASE, 64)
        n.rec(dbm.UINT16, U16_BASE, 64)
        n.rec(dbm.REAL32, R32_BASE, 64)
        n.rec(dbm.STRING32, STR_BASE, 4)
        n.rec(dbm.STRING32, LOG_BASE, 3)
        n.rec(dbm.UINT32, RESULT_REG, 1)
        out.append(n)
    return out


class Unit(FileUnit):
    """A point database and a TotalflowPoller on RTU files the test writes."""

    def __init__(self, scratch, rtus=(RTU,), level="6"):
        super().__init__(scratch, "TOTALFLOW_POLLER", "TotalflowPoller", "TOTQRY01", nodes(rtus), RTU, TRIES,
                         TIMEOUT_MS, level=level)


@pytest.fixture
def unit(programs, scratch):
    return Unit(scratch)


@pytest.fixture
def device():
    return totalflow_db2.Device()


tcp = device_fixture(totalflow_db2.TcpDevice, "device", name="tcp", nports=3)
