import os
import shutil
import sys

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))
_MAIN = os.path.join(_HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(_MAIN, "runtime", "tests", "process"))
sys.path.insert(0, os.path.join(_MAIN, "core", "dbm", "tests", "process"))
sys.path.insert(0, os.path.join(_MAIN, "masters", "modbus", "tests", "process"))
sys.path.insert(0, _HERE)

from saltrune_harness import Scratch, program_path  # noqa: E402


@pytest.fixture(scope="session")
def programs():
    for var in ("MODBUS_POLLER", "POINT_DATABASE", "UFF_COMPILER", "MODBUS_SLAVE", "MBTCP_SLAVED"):
        program_path(var)
    if not os.environ.get("UFF_TESTS"):
        pytest.fail("UFF_TESTS must name the compiler's test folder (uff_builder.py)")


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    s.close()


@pytest.fixture(scope="session")
def folder():
    import modbus_rig
    d = modbus_rig.scratch_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)
