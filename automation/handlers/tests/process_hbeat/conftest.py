from saltrune_test.fixtures import scratch_fixture

scratch = scratch_fixture(log_lines=300)
