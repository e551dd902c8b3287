"""S7Poller against node-snap7's S7 server in the test's own network
namespace (TCP 102 on the loopback), with a real point database."""

import subprocess

import pytest

from saltrune_test.file_master import error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.s7_plc import DB1, DB2, DB3, DB4, DB5, MK, Plc  # noqa: F401
from saltrune_test.s7_unit import (  # noqa: F401 - the tests take them from here
    BOOL_BASE, R64_BASE, REAL_BASE, RTU, S256_BASE, S32_BASE, SKIP_BASE, TIMEOUT_MS, TRIES, U32_BASE, W16_BASE, Unit,
)
from saltrune_test.fixtures import device_fixture, scratch_fixture


@pytest.fixture(scope="session", autouse=True)
def loopback():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


@pytest.fixture(scope="session")
def programs():
    for var in ("S7_POLLER", "POINT_DATABASE"):
        program_path(var)


plc = device_fixture(Plc, name="plc")


scratch = scratch_fixture(log_lines=150)


@pytest.fixture
def unit(programs, scratch):
    return Unit(scratch)
