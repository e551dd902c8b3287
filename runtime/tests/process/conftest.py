import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from saltrune_harness import Scratch, program_path  # noqa: E402


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    s.close()


@pytest.fixture
def probe():
    return program_path("PROBE_MODULE")
