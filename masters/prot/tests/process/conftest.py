
import pytest

from saltrune_test import fins_plc
from saltrune_test.file_master import error_code, good  # noqa: F401
from saltrune_test.fins_unit import (  # noqa: F401 - the tests take them from here
    BIT_BASE, CODE_REG, DM_BASE, LONG_BASE, RTU, TIMEOUT_MS, TRIES, Unit,
)
from saltrune_test.harness import program_path
from saltrune_test.fixtures import device_fixture, pty, scratch_fixture  # noqa: F401


@pytest.fixture(scope="session")
def programs():
    for var in ("FINS_POLLER", "POINT_DATABASE"):
        program_path(var)


@pytest.fixture(scope="session")
def plc():
    return fins_plc.Plc()


udp_plc = device_fixture(fins_plc.UdpServer, "plc", name="udp_plc", scope="session")


scratch = scratch_fixture(log_lines=150)


@pytest.fixture
def unit(programs, scratch, plc):
    plc.reset()
    return Unit(scratch)
