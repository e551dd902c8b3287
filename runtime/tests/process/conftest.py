import pytest

from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch  # noqa: F401


@pytest.fixture
def probe():
    return program_path("PROBE_MODULE")
