import pytest

from saltrune_test.harness import scratch_showing_logs

from tserv_rig import Rig


@pytest.fixture
def scratch():
    yield from scratch_showing_logs()


@pytest.fixture
def rig(scratch):
    r = Rig(scratch)
    yield r
    r.close()
