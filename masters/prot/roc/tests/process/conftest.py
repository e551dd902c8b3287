import os

import pytest

from saltrune_test import dbm
from saltrune_test import roc_flow_computer
from saltrune_test.devices import PtyPair
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture


RTU = 0x0203          # unit 3 of group 2
HOPPED = 0x0303       # unit 3 of group 3, reached through unit 5
TRIES = 2
TIMEOUT_MS = 300
REAL_BASE = 40001     # REAL32 points
INT_BASE = 30001      # UINT16 points
LONG_BASE = 20001     # UINT32 points
STR_BASE = 45001      # STRING-32 points
STATUS = 30150


@pytest.fixture(scope="session")
def programs():
    for var in ("ROC_POLLER", "POINT_DATABASE"):
        program_path(var)


@pytest.fixture(scope="session")
def rtu():
    return roc_flow_computer.Rtu()


scratch = scratch_fixture(log_lines=150)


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


@pytest.fixture
def unit(programs, scratch, rtu):
    rtu.reset()
    rtu.device(3, 2)
    rtu.device(3, 3)
    rtu.hops = {(5, 0)}
    return Unit(scratch)


@pytest.fixture
def pty(scratch):
    p = PtyPair(scratch.path("/tmp"))
    yield p
    p.close()


@pytest.fixture
def line(pty, scratch, rtu):
    pty.link_as_com(scratch, 3)
    fd = os.open(pty.device_end, os.O_RDWR | os.O_NOCTTY)
    srv = roc_flow_computer.LineServer(rtu, fd)
    yield srv
    srv.close()
    os.close(fd)


@pytest.fixture
def udp(rtu):
    s = roc_flow_computer.UdpServer(rtu)
    yield s
    s.close()
