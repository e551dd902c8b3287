"""CipPoller on RTU files the tests write, a point database, and the
scripted Logix target of saltrune_test.logix_sim on loopback."""
import os
import struct

import pytest

from saltrune_test import dbm, logix_sim
from saltrune_test import uff_builder as ub
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture

RTU = 3
TRIES = 1
TIMEOUT_MS = 800
BITS_AT = 1        # BOOLEAN points
WORDS_AT = 40001   # SINT32 points
REAL_AT = 42001    # REAL32 points
TEXT_AT = 48001    # STRING32 points
SIZE_AT = 40900    # reply sizes
LOG_AT = 40950     # command log (UINT16 points hold nothing useful; the texts go as blocks)


poll_rec = ub.cip_poll


def rtu_file(port, polls, ptype="CONLGX", path=2, flight=1, tries=TRIES, timeout=TIMEOUT_MS, flags=0, vendor=0x1234,
             idle=60, address=RTU):
    circuit = struct.pack("<III", 0, idle, 8) + bytes([127, 0, 0, 1]) + struct.pack("<I", port)
    table = b"".join(polls)
    ext = ub.logix_params(ptype, path, flight, vendor)
    params = struct.pack("<IIII", tries, timeout, 0, flags) + ext + struct.pack("<III", 4 + len(circuit), len(table), 0)
    return (struct.pack("<HH", 1, 1) + struct.pack("<I", address) + b"CIP3".ljust(16, b"\0") + params
            + struct.pack("<I", 3) + circuit + table)


def nodes():
    n = dbm.Node(RTU)
    n.rec(dbm.BOOLEAN, BITS_AT, 64)
    n.rec(dbm.SINT32, WORDS_AT, 100)
    n.rec(dbm.UINT16, SIZE_AT, 4)
    n.rec(dbm.UINT16, LOG_AT, 4)
    n.rec(dbm.REAL32, REAL_AT, 20)
    n.rec(dbm.STRING32, TEXT_AT, 2)
    return [n]


class Unit(FileUnit):
    def __init__(self, scratch, level="6", more_nodes=()):
        super().__init__(scratch, "CIP_POLLER", "CipPoller", "CIPQRY01", nodes() + list(more_nodes), RTU, 2, TIMEOUT_MS,
                         level=level)

    def tags(self, lines):
        """The channel's tag list of the RTU: .pub count, .cfg lines."""
        base = self.scratch.path("/usr/saltrune/config/Channel01/Tags%05d.1" % RTU)
        os.makedirs(os.path.dirname(base), exist_ok=True)
        with open(base + ".pub", "wb") as f:
            f.write(struct.pack(">I", len(lines)))
        with open(base + ".cfg", "w") as f:
            f.write("".join(line + "\n" for line in lines))


@pytest.fixture(scope="session")
def programs():
    for var in ("CIP_POLLER", "POINT_DATABASE"):
        program_path(var)


scratch = scratch_fixture(log_lines=150)


@pytest.fixture
def sim():
    s = logix_sim.Sim().start()
    yield s
    s.close()


@pytest.fixture
def unit(programs, scratch):
    return Unit(scratch)
