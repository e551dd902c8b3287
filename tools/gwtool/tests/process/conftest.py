import os

import pytest

from saltrune_test.gwtool import Site
from saltrune_test.harness import own_ipc_namespace
from saltrune_test.unit import build_tree, running


@pytest.fixture(scope="session")
def build_dir():
    return build_tree(namespace=False)


@pytest.fixture(scope="session")
def program():
    p = os.environ.get("GWTOOL")
    if not p or not os.access(p, os.X_OK):
        pytest.fail("GWTOOL must name the built gwtool")
    return os.path.abspath(p)


@pytest.fixture(scope="session")
def namespace():
    if not own_ipc_namespace():
        pytest.skip("run under unshare --ipc (the CTest entry does)")


@pytest.fixture(scope="module")
def site(build_dir, program, namespace):
    """One running unit for a module's tests; it must stop cleanly."""
    yield from running(Site(build_dir, program))
