import pytest

from saltrune_test import srtp_plc
from saltrune_test.file_master import error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.srtp_unit import (  # noqa: F401 - the tests take them from here
    BIT_BASE, LONG_BASE, REAL_BASE, REG_BASE, RTU, STATUS_AT, TIMEOUT_MS, TRIES, Unit,
)
from saltrune_test.fixtures import device_fixture, scratch_fixture


@pytest.fixture(scope="session")
def programs():
    for var in ("SRTP_POLLER", "POINT_DATABASE"):
        program_path(var)


@pytest.fixture(scope="session")
def plc():
    return srtp_plc.Plc()


server = device_fixture(srtp_plc.Server, "plc", name="server", scope="session")


scratch = scratch_fixture(log_lines=150)


@pytest.fixture
def unit(programs, scratch, plc):
    plc.reset()
    return Unit(scratch)
