import pytest

from saltrune_test.fixtures import pty, scratch_fixture  # noqa: F401
from saltrune_test.harness import own_ipc_namespace, program_path

scratch = scratch_fixture(log_lines=80)


@pytest.fixture(scope="session", autouse=True)
def engine():
    path = program_path("PLC_ENGINE")
    if not own_ipc_namespace():
        pytest.skip("PlcEngine's process tests run in an IPC namespace of their own (CTest entry)")
    return path
