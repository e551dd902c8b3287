import pytest

from saltrune_test.harness import scratch_showing_logs

from mux_rig import MuxRig


@pytest.fixture
def scratch():
    yield from scratch_showing_logs()


@pytest.fixture
def rig(scratch):
    r = MuxRig(scratch)
    yield r
    r.close()
