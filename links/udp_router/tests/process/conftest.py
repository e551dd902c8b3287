import pytest

from saltrune_test.fixtures import scratch_fixture

from netns import PeerNamespace, ip, veth


scratch = scratch_fixture(log_lines=150)


@pytest.fixture(scope="module")
def net():
    """rin0 10.77.1.1 (input side) and rout0 10.77.2.1 (output side) here;
    their peers 10.77.1.2 and 10.77.2.2 in the peer namespace."""
    if ip("link", "set", "lo", "up").returncode != 0:
        pytest.skip("not in a network namespace of the test's own")
    ns = PeerNamespace()
    veth("rin0", "rin1", ns, "10.77.1.1/24", "10.77.1.2/24")
    veth("rout0", "rout1", ns, "10.77.2.1/24", "10.77.2.2/24")
    yield ns
    ip("link", "del", "rin0")
    ip("link", "del", "rout0")
    ns.close()
