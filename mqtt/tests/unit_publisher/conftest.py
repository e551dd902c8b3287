import os

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.unit import own_ipc_namespace

broker = mq.broker_fixture()


@pytest.fixture(scope="session")
def build_dir():
    d = os.environ.get("SALTRUNE_BUILD_DIR")
    if not d:
        pytest.fail("SALTRUNE_BUILD_DIR must name the build tree")
    if not own_ipc_namespace():
        pytest.skip("run under unshare --ipc (the CTest entry does)")
    return os.path.abspath(d)
