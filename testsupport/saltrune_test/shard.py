"""A pytest plugin that runs one share of a folder's tests, so that CTest
can run the shares of a long folder side by side (cmake/SaltrunePytest.cmake).

    pytest -p saltrune_test.shard --shard=K/N FOLDER

Of the collected tests, in collection order, share K (1..N) keeps every
N-th one starting at the K-th, so the N shares together run each test
exactly once. A share left with no test passes instead of failing."""
import pytest


def pytest_addoption(parser):
    parser.addoption("--shard", default=None, metavar="K/N",
                     help="run the K-th of N shares of the collected tests (K from 1)")


def _share(config):
    raw = config.getoption("shard")
    if not raw:
        return None
    try:
        k, n = (int(x) for x in raw.split("/"))
    except ValueError:
        raise pytest.UsageError("--shard must read K/N, not %r" % raw)
    if n < 1 or not 1 <= k <= n:
        raise pytest.UsageError("--shard %r: K must be in 1..N" % raw)
    return k, n


def pytest_collection_modifyitems(config, items):
    share = _share(config)
    if share is None:
        return
    k, n = share
    keep = [item for i, item in enumerate(items) if i % n == k - 1]
    dropped = [item for i, item in enumerate(items) if i % n != k - 1]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
    items[:] = keep


def pytest_sessionfinish(session, exitstatus):
    # More shares than tests: an empty share is not a failure.
    if _share(session.config) is not None and exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.OK
