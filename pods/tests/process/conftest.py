import pytest

from saltrune_test.fixtures import scratch_fixture
from saltrune_test.harness import Queue, own_ipc_namespace, program_path
from saltrune_test import pods as rig

scratch = scratch_fixture(log_lines=80)


_ZERO = []


@pytest.fixture(scope="session", autouse=True)
def programs():
    program_path("POD_MASTER")
    if not own_ipc_namespace():
        pytest.skip("PodMaster's process tests run in an IPC namespace of their own (CTest entry)")
    # The namespace's first queue has id 0, a valid reply queue.
    q = Queue()
    _ZERO.append(q)
    yield
    q.remove()


@pytest.fixture
def queue_zero():
    q = _ZERO[0]
    if q.id != 0:
        pytest.skip("the namespace's first queue is not 0")
    while q.recv(0, 0) is not None:
        pass
    return q


@pytest.fixture
def pm(scratch):
    """PodMaster as channel 2's internal master, nothing configured."""
    return rig.PodMaster(scratch, channel=2, internal=True)
