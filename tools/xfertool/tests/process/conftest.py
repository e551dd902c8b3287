"""Fixtures of the transfer tool's process tests: a rig per test, closed
(processes ended, lines removed) at its end."""
import shutil

import pytest

from saltrune_test.xfer import XferRig


@pytest.fixture
def rig(tmp_path):
    for program in ("sb", "rb", "socat"):
        if not shutil.which(program):
            pytest.fail(f"{program} is needed (lrzsz, socat) and was not found")
    r = XferRig(tmp_path)
    yield r
    r.close()
