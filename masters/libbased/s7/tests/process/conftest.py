"""S7Poller against node-snap7's S7 server in the test's own network
namespace (TCP 102 on the loopback), with a real point database."""

import os
import subprocess

import pytest

from saltrune_test import dbm
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.s7_plc import DB1, DB2, DB3, DB4, DB5, MK, Plc  # noqa: F401
from saltrune_test.fixtures import scratch_fixture


RTU = 1
TRIES = 2
TIMEOUT_MS = 1000
BOOL_BASE = 1
W16_BASE = 40001
U32_BASE = 41001
REAL_BASE = 42001
R64_BASE = 43001
S32_BASE = 44001
S256_BASE = 45001
SKIP_BASE = 30001


@pytest.fixture(scope="session", autouse=True)
def loopback():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


@pytest.fixture(scope="session")
def programs():
    for var in ("S7_POLLER", "POINT_DATABASE"):
        program_path(var)


@pytest.fixture
def plc():
    p = Plc()
    yield p
    p.close()


scratch = scratch_fixture(log_lines=150)


def nodes(rtus):
    out = []
    for rtu in rtus:
        n = dbm.Node(rtu)
        n.rec(dbm.BOOLEAN, BOOL_BASE, 200)
        n.rec(dbm.UINT16, SKIP_BASE, 10)
        n.rec(dbm.UINT16, W16_BASE, 100)
        n.rec(dbm.UINT32, U32_BASE, 10)
        n.rec(dbm.REAL32, REAL_BASE, 10)
        n.rec(15, R64_BASE, 4)          # REAL-64
        n.rec(dbm.STRING32, S32_BASE, 4)
        n.rec(dbm.STRING32, S32_BASE + 10, 4)
        n.rec(dbm.STRING256, S256_BASE, 2)
        out.append(n)
    return out


class Unit(FileUnit):
    """A point database and an S7Poller on RTU files the test writes."""

    check_configure = True

    def __init__(self, scratch, rtus=(RTU,), level="6"):
        super().__init__(scratch, "S7_POLLER", "S7Poller", "SIEMENS1", nodes(rtus), RTU, TRIES, TIMEOUT_MS,
                         level=level)

    def raw_point(self, addr, rtu=None):
        """(descriptor, value bytes) of one point as the database holds it."""
        r = self.db.client.ok(dbm.CMD_READ_TYPED, dbm.words(self.rtu if rtu is None else rtu, addr, 1))
        d = int.from_bytes(r.payload[12:16], "little")
        return d, r.payload[16:]


@pytest.fixture
def unit(programs, scratch):
    return Unit(scratch)
