from saltrune_test.fixtures import scratch  # noqa: F401
