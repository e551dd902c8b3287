import socket

import pytest

from saltrune_test import bacnet_rig
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture


@pytest.fixture(scope="session")
def programs():
    for var in ("BACNET_POLLER", "POINT_DATABASE"):
        program_path(var)


@pytest.fixture(scope="session")
def net():
    # A fresh network namespace has the loopback alone.
    if {n for _, n in socket.if_nameindex()} - {"lo", "v0"}:
        pytest.skip("needs a network namespace of its own (run under unshare --net)")
    n = bacnet_rig.Network()
    yield n
    n.close()


@pytest.fixture(autouse=True)
def peers():
    """The test's node-bacnet peers end with it, also when it fails."""
    yield
    bacnet_rig.Peer.close_all()


scratch = scratch_fixture(log_lines=150)
