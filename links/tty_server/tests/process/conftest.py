import pytest

from saltrune_test.fixtures import scratch_fixture

from tserv_rig import Rig


scratch = scratch_fixture(log_lines=150)


@pytest.fixture
def rig(scratch):
    r = Rig(scratch)
    yield r
    r.close()
