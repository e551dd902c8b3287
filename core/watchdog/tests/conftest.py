import tempfile

import pytest

from saltrune_test import harness
from saltrune_test.harness import Scratch, program_path


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: runs the supervisor time-out of about two minutes (on a faster clock)")


@pytest.fixture
def scratch(monkeypatch):
    # A blank and a quote in the root: every path the pulser hands to the
    # shell must arrive there as one word.
    real = tempfile.mkdtemp
    with monkeypatch.context() as mp:
        mp.setattr(harness.tempfile, "mkdtemp", lambda prefix="", **kw: real(prefix="saltrune wd'og ", **kw))
        s = Scratch()
    yield s
    s.close()


@pytest.fixture
def pulser():
    return program_path("WATCHDOG_PULSER")
