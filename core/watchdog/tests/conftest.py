import pytest

from saltrune_test.fixtures import scratch_fixture
from saltrune_test.harness import program_path


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: runs the supervisor time-out of about two minutes (on a faster clock)")


# A blank and a quote in the root: every path the pulser hands to the
# shell must arrive there as one word.
scratch = scratch_fixture(prefix="saltrune wd'og ")


@pytest.fixture
def pulser():
    return program_path("WATCHDOG_PULSER")
