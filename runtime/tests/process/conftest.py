import pytest

from saltrune_test.harness import Scratch, program_path


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    s.close()


@pytest.fixture
def probe():
    return program_path("PROBE_MODULE")
