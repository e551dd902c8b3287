import ctypes

import pytest

from saltrune_test.harness import Scratch, own_ipc_namespace, program_path
from saltrune_test import core as core_rig

# Modules started by the supervisor outlive it when a test goes wrong; as
# subreaper this process gets them back and can reap them at the end.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


@pytest.fixture(scope="session")
def programs():
    return {
        "core": program_path("CORE_SUPERVISOR"),
        "chan": program_path("SALTRUNE_CHAN"),
        "probe": program_path("PROBE_MODULE"),
        "wdog": program_path("WATCHDOG_PULSER"),
    }


@pytest.fixture
def scratch():
    # The port semaphores have the fixed keys 1..N+1: never on the host's.
    if not own_ipc_namespace():
        pytest.skip("run under unshare --ipc (the CTest entry does)")
    s = Scratch()
    yield s
    core_rig.kill_processes_of(s.root)
    s.close()
    core_rig.reap_orphans()
    # Everything in this namespace is the tests' own.
    core_rig.remove_all_ipc()


@pytest.fixture
def rig(scratch, programs):
    return core_rig.Rig(scratch, programs)
