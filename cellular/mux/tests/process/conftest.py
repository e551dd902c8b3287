import os

import pytest

from saltrune_test.mux_rig import MuxRig, SCRIPT


@pytest.fixture
def make_rig():
    rigs = []

    def make(program_var="MUXU", script=SCRIPT, rules=(), files=None, rate_ms=1):
        program = os.environ.get(program_var)
        if not program or not os.access(program, os.X_OK):
            pytest.fail(f"{program_var} must name a built program")
        rig = MuxRig(program, script, rules, files=files, rate_ms=rate_ms)
        rigs.append(rig)
        return rig

    yield make
    for rig in rigs:
        rig.show()
        rig.close()
