import sys
import os

sys.path.insert(0, os.path.dirname(__file__))

from saltrune_test.fixtures import scratch_fixture  # noqa: E402

scratch = scratch_fixture(log_lines=300)
