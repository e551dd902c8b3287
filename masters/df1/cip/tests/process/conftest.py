"""CipPoller on RTU files the tests write, a point database, and the
scripted Logix target of saltrune_test.logix_sim on loopback."""
import pytest

from saltrune_test import logix_sim
from saltrune_test.cip_unit import (  # noqa: F401 - the tests take them from here
    BITS_AT, LOG_AT, REAL_AT, RTU, SIZE_AT, TEXT_AT, TIMEOUT_MS, TRIES, WORDS_AT, Unit, nodes, poll_rec, rtu_file,
)
from saltrune_test.file_master import error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.fixtures import device_fixture, scratch_fixture


@pytest.fixture(scope="session")
def programs():
    for var in ("CIP_POLLER", "POINT_DATABASE"):
        program_path(var)


scratch = scratch_fixture(log_lines=150)


sim = device_fixture(lambda: logix_sim.Sim().start(), name="sim")


@pytest.fixture
def unit(programs, scratch):
    return Unit(scratch)
