"""The scratch-root fixtures of the process tests. A folder's conftest.py
imports the one it needs, which makes it a fixture of that folder:

    from saltrune_test.fixtures import scratch  # noqa: F401

or makes its own form with scratch_fixture, e.g. one that shows the modules'
logs of a failed test:

    scratch = scratch_fixture(log_lines=200)
"""
import pytest

from . import core
from .harness import Scratch, close_showing_logs


def scratch_root(log_lines=0, prefix=None):
    """A fixture's body: a scratch root, closed at the end. With log_lines,
    the last that many lines of each module's log are printed first, which
    pytest shows only when the test failed."""
    s = Scratch() if prefix is None else Scratch(prefix=prefix)
    yield s
    if log_lines:
        close_showing_logs(s, log_lines)
    else:
        s.close()


def scratch_fixture(log_lines=0, scope="function", name="scratch", prefix=None):
    """A fixture named name giving a scratch_root(log_lines, prefix) for the
    scope."""

    @pytest.fixture(scope=scope, name=name)
    def fixture():
        yield from scratch_root(log_lines, prefix)

    return fixture


scratch = scratch_fixture()


@pytest.fixture(name="scratch")
def isolated_scratch():
    """The scratch fixture of tests that run a unit under the root supervisor
    (core.isolated_scratch): skipped outside an IPC namespace of their own,
    everything of the namespace removed at the end."""
    yield from core.isolated_scratch()


def serving(make, *args, close="close", **kwargs):
    """A fixture's body for a device simulator: make(*args, **kwargs),
    yielded, closed (its method close) at the end also when the test
    failed."""
    device = make(*args, **kwargs)
    try:
        yield device
    finally:
        getattr(device, close)()


def device_fixture(make, *needs, name, scope="function", close="close", **kwargs):
    """A fixture named name giving serving(make, ...) for the scope; needs
    names the fixtures whose values are make's first arguments:

        udp_plc = device_fixture(fins_plc.UdpServer, "plc", name="udp_plc", scope="session")
    """

    @pytest.fixture(scope=scope, name=name)
    def fixture(request):
        yield from serving(make, *[request.getfixturevalue(n) for n in needs], close=close, **kwargs)

    return fixture


@pytest.fixture
def pty(scratch):
    """A socat pty pair with its ends in the scratch root's /tmp."""
    from .devices import PtyPair
    yield from serving(PtyPair, scratch.path("/tmp"))
