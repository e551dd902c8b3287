import pytest

from saltrune_test.fixtures import scratch_fixture

from mux_rig import MuxRig


scratch = scratch_fixture(log_lines=150)


@pytest.fixture
def rig(scratch):
    r = MuxRig(scratch)
    yield r
    r.close()
