import os

import pytest

from saltrune_test import dbm
from saltrune_test import tano_rtu
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.fixtures import pty, scratch_fixture  # noqa: F401


RTU = 5
TRIES = 2
TIMEOUT_MS = 300
COM = 3
REG_BASE = 40001
BIT_BASE = 1
STATUS_AT = 40900


@pytest.fixture(scope="session")
def programs():
    for var in ("TANO_POLLER", "POINT_DATABASE"):
        program_path(var)


scratch = scratch_fixture(log_lines=150)


def nodes(rtus):
    out = []
    for rtu in rtus:
        n = dbm.Node(rtu)
        n.rec(dbm.BOOLEAN, BIT_BASE, 300)
        n.rec(dbm.UINT16, REG_BASE, 100)
        n.rec(dbm.UINT16, STATUS_AT, 2)
        out.append(n)
    return out


class Unit(FileUnit):
    """A point database and a TanoPoller on RTU files the test writes."""

    def __init__(self, scratch, rtus=(RTU, 6), level="6", name="TNOQRY01"):
        super().__init__(scratch, "TANO_POLLER", "TanoPoller", name, nodes(rtus), RTU, TRIES, TIMEOUT_MS,
                         level=level)


@pytest.fixture
def unit(programs, scratch):
    return Unit(scratch)


@pytest.fixture
def line(pty, scratch):
    """The device end of COM3, raw bytes both ways."""
    pty.link_as_com(scratch, COM)
    fd = os.open(pty.device_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    yield fd
    os.close(fd)


@pytest.fixture
def rtu(line):
    r = tano_rtu.Rtu(line, RTU)
    yield r
    r.close()
