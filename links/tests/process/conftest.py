import shutil

import pytest

from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch  # noqa: F401


@pytest.fixture(scope="session")
def programs():
    for var in ("MODBUS_POLLER", "POINT_DATABASE", "UFF_COMPILER", "MODBUS_SLAVE", "MBTCP_SLAVED"):
        program_path(var)


@pytest.fixture(scope="session")
def folder():
    from saltrune_test import modbus as modbus_rig
    d = modbus_rig.scratch_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)
