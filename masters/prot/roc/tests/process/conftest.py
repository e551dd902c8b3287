import os

import pytest

from saltrune_test import roc_flow_computer
from saltrune_test.file_master import error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.roc_unit import (  # noqa: F401 - the tests take them from here
    HOPPED, INT_BASE, LONG_BASE, REAL_BASE, RTU, STATUS, STR_BASE, TIMEOUT_MS, TRIES, Unit,
)
from saltrune_test.fixtures import device_fixture, pty, scratch_fixture  # noqa: F401


@pytest.fixture(scope="session")
def programs():
    for var in ("ROC_POLLER", "POINT_DATABASE"):
        program_path(var)


@pytest.fixture(scope="session")
def rtu():
    return roc_flow_computer.Rtu()


scratch = scratch_fixture(log_lines=150)


@pytest.fixture
def unit(programs, scratch, rtu):
    rtu.reset()
    rtu.device(3, 2)
    rtu.device(3, 3)
    rtu.hops = {(5, 0)}
    return Unit(scratch)


@pytest.fixture
def line(pty, scratch, rtu):
    pty.link_as_com(scratch, 3)
    fd = os.open(pty.device_end, os.O_RDWR | os.O_NOCTTY)
    srv = roc_flow_computer.LineServer(rtu, fd)
    yield srv
    srv.close()
    os.close(fd)


udp = device_fixture(roc_flow_computer.UdpServer, "rtu", name="udp")
