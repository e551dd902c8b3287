
import pytest

from saltrune_test import fins_plc
from saltrune_test.devices import PtyPair
from saltrune_test.file_master import error_code, good  # noqa: F401
from saltrune_test.fins_unit import (  # noqa: F401 - the tests take them from here
    BIT_BASE, CODE_REG, DM_BASE, LONG_BASE, RTU, TIMEOUT_MS, TRIES, Unit,
)
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture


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


@pytest.fixture
def unit(programs, scratch, plc):
    plc.reset()
    return Unit(scratch)


@pytest.fixture
def pty(scratch):
    p = PtyPair(scratch.path("/tmp"))
    yield p
    p.close()
