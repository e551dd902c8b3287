import pytest

from saltrune_test.harness import scratch_showing_logs


@pytest.fixture
def scratch():
    yield from scratch_showing_logs()
