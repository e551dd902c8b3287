
import pytest

from saltrune_test import dbm
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import program_path

import mc_files
from saltrune_test import melsec_plc as mc_sim
from saltrune_test.fixtures import device_fixture, scratch_fixture

RTU = 1
TRIES = 2
TIMEOUT_MS = 500
D_BASE = 40001      # D100.. as UINT16 points
BOOL_BASE = 1       # bit points
REAL_BASE = 42001
CODE_REG = 30500


@pytest.fixture(scope="session")
def programs():
    for var in ("MELSEC_POLLER", "POINT_DATABASE"):
        program_path(var)


@pytest.fixture(scope="session")
def plc():
    p = mc_sim.Plc()
    yield p


tcp_plc = device_fixture(mc_sim.TcpServer, "plc", name="tcp_plc", scope="session")


scratch = scratch_fixture(log_lines=150)


def nodes(rtus):
    out = []
    for rtu in rtus:
        n = dbm.Node(rtu)
        n.rec(dbm.BOOLEAN, BOOL_BASE, 64)
        n.rec(dbm.UINT16, CODE_REG, 1)
        n.rec(dbm.UINT16, D_BASE, 100)
        n.rec(dbm.REAL32, REAL_BASE, 4)
        out.append(n)
    return out


class Unit(FileUnit):
    """A point database and a MelsecPoller on RTU files the test writes."""

    check_configure = True

    def __init__(self, scratch, rtus=(RTU,), level="6"):
        super().__init__(scratch, "MELSEC_POLLER", "MelsecPoller", "MELQRY01", nodes(rtus), RTU, TRIES, TIMEOUT_MS,
                         level=level)


@pytest.fixture
def unit(programs, scratch, plc):
    plc.reset()
    return Unit(scratch)
