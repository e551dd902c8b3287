import os
import sys

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))
_MAIN = os.path.join(_HERE, "..", "..", "..", "..")
sys.path.insert(0, os.path.join(_MAIN, "runtime", "tests", "process"))
sys.path.insert(0, os.path.join(_MAIN, "core", "dbm", "tests", "process"))
sys.path.insert(0, os.path.join(_MAIN, "links", "tests", "process"))

from saltrune_harness import Scratch  # noqa: E402


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    s.close()
