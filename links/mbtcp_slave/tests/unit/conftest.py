import pytest

from saltrune_test.unit import build_tree


@pytest.fixture(scope="session")
def build_dir():
    return build_tree()
