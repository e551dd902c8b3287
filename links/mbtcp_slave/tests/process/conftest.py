import pytest

from saltrune_test.harness import Scratch


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    s.close()
