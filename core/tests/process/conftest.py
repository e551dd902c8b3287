import pytest

from saltrune_test.harness import become_subreaper, program_path
from saltrune_test import core as core_rig
from saltrune_test.fixtures import isolated_scratch  # noqa: F401

# Modules started by the supervisor outlive it when a test goes wrong; as
# subreaper this process gets them back and can reap them at the end.
become_subreaper()


@pytest.fixture(scope="session")
def programs():
    return {
        "core": program_path("CORE_SUPERVISOR"),
        "chan": program_path("SALTRUNE_CHAN"),
        "probe": program_path("PROBE_MODULE"),
        "wdog": program_path("WATCHDOG_PULSER"),
    }


@pytest.fixture
def rig(scratch, programs):
    return core_rig.Rig(scratch, programs)
