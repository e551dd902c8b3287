import pytest

from saltrune_test import mqtt as mq
from saltrune_test.unit import build_tree

broker = mq.broker_fixture()


@pytest.fixture(scope="session")
def build_dir():
    return build_tree()
