import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from saltrune_harness import Scratch  # noqa: E402


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    s.close()


@pytest.fixture
def probe():
    path = os.environ.get("PROBE_MODULE")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("PROBE_MODULE must name the built probe_module program")
    return path
