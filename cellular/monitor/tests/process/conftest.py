import os

import pytest

from saltrune_test.harness import own_ipc_namespace


def _program(var):
    p = os.environ.get(var)
    if not p or not os.access(p, os.X_OK):
        pytest.fail(f"{var} must name a built program")
    return os.path.abspath(p)


@pytest.fixture(scope="session")
def monitor_program():
    return _program("CELL_MONITOR")


@pytest.fixture(scope="session")
def dbm_program():
    return _program("POINT_DATABASE")


@pytest.fixture(scope="session", autouse=True)
def namespace():
    if not own_ipc_namespace():
        pytest.skip("run under unshare --ipc (the CTest entry does)")
