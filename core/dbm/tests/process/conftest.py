import os
import sys

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "..", "..", "..", "runtime", "tests", "process"))
sys.path.insert(0, _HERE)

from saltrune_harness import Queue, Scratch, program_path  # noqa: E402
import dbm_rig as rig  # noqa: E402


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    s.close()


@pytest.fixture(scope="session")
def dbm_program():
    return program_path("POINT_DATABASE")


def standard_nodes():
    """Node 1: dead bands and references; node 2: plain; node 3: cross-references."""
    n1 = rig.Node(1, rig.OPT_DEADBAND | rig.OPT_REFERENCE)
    n1.rec(rig.SINT16, 99, 1, rig.EN0)
    n1.rec(rig.UINT16, 100, 10, rig.EN0, deadband=10)
    n1.rec(rig.REAL32, 110, 1, rig.EN0, deadband=rig.f32(0.5))
    n1.rec(rig.UINT16, 200, 4, rig.BLOCK_START | rig.BLOCK_RBE | rig.EN0)
    n1.rec(rig.UTF, 400, 64, rig.EN0)
    n1.rec(rig.EVENTS, 500, 5, rig.EN0)
    n1.rec(rig.EVENTS, 501, 4, rig.EN0 | rig.EN1)
    n1.rec(rig.UINT16, 1000, 2000, rig.EN0)
    n2 = rig.Node(2)
    n2.rec(rig.UINT16, 10, 5, rig.EN0 | rig.EN1)
    n3 = rig.Node(3, rig.OPT_XREF)
    n3.rec(rig.UINT16, 1, 1, xref=3 | (7 << 16))
    n3.rec(rig.UINT16, 2, 1, xref=0xFFFF)
    return [n1, n2, n3]


class Dbm:
    """A running PointDatabase configured by the test acting as launcher."""

    def __init__(self, scratch, program, body, level="4"):
        self.scratch = scratch
        self.module = scratch.start(program, service="DBM", level=level, logname="DBM")
        self.reg = scratch.register(self.module)
        assert self.reg is not None, self.module.log()
        path = scratch.write_config("DBM.1.cfg", 1, 1, body)
        assert scratch.configure(self.module, path) is not None, self.module.log()
        self.client = rig.Client(scratch, self.module)

    def other(self):
        """A second requester with a queue of its own."""
        q = Queue()
        self.scratch.queues.append(q)
        return rig.Client(self.scratch, self.module, q)


@pytest.fixture
def make_dbm(scratch, dbm_program):
    def make(body=None, level="4"):
        return Dbm(scratch, dbm_program, body if body is not None else rig.config_body(standard_nodes()), level)
    return make


@pytest.fixture
def dbm(make_dbm):
    return make_dbm()
