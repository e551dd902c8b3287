import os
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "runtime", "tests", "process"))

import saltrune_harness  # noqa: E402
from saltrune_harness import Scratch, program_path  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: runs the supervisor time-out of about two minutes")


@pytest.fixture
def scratch(monkeypatch):
    # A blank and a quote in the root: every path the pulser hands to the
    # shell must arrive there as one word.
    real = tempfile.mkdtemp
    with monkeypatch.context() as mp:
        mp.setattr(saltrune_harness.tempfile, "mkdtemp", lambda prefix="", **kw: real(prefix="saltrune wd'og ", **kw))
        s = Scratch()
    yield s
    s.close()


@pytest.fixture
def pulser():
    return program_path("WATCHDOG_PULSER")
