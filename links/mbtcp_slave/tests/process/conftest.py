import os
import sys

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.join(_HERE, "..", "..", "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "runtime", "tests", "process"))
sys.path.insert(0, os.path.join(_ROOT, "core", "dbm", "tests", "process"))
sys.path.insert(0, os.path.join(_ROOT, "links", "tests", "process"))

from saltrune_harness import Scratch  # noqa: E402


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    s.close()
