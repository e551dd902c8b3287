import os
import shutil
import subprocess

import pytest

from saltrune_test import dbm, dnp3_outstation
from saltrune_test.devices import PtyPair
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test.fixtures import device_fixture, scratch_fixture

import dnp_files as df

RTU = 4
TRIES = 2


@pytest.fixture(scope="session")
def programs():
    for var in ("DNP_POLLER", "POINT_DATABASE"):
        program_path(var)


scratch = scratch_fixture(log_lines=150)


def nodes(rtus):
    out = []
    for rtu in rtus:
        n = dbm.Node(rtu)
        n.rec(dbm.BOOLEAN, df.BI, 10)
        n.rec(dbm.SINT32, df.AI, 10)
        n.rec(dbm.EVENTS, df.EV_BI, 8)
        n.rec(dbm.EVENTS, df.EV_AI, 8)
        n.rec(dbm.SINT32, df.IIN, 1)
        n.rec(dbm.UINT32, df.STAMP, 6)
        n.rec(dbm.SINT32, df.AO, 10)
        n.rec(dbm.UINT32, df.CNT, 5)
        out.append(n)
    return out


class Unit(FileUnit):
    """A point database and a DnpPoller on RTU files the test writes."""

    check_configure = True

    def __init__(self, scratch, rtus=(RTU,), level="6", speed=None):
        # The database logs its event writes at level 6.
        scratch.root_server({})
        db = dbm.Dbm(scratch, os.environ["POINT_DATABASE"], dbm.config_body(nodes(rtus)), level="6")
        super().__init__(scratch, "DNP_POLLER", "DnpPoller", "DNPMST01", nodes(rtus), RTU, TRIES, df.TIMEOUT_MS,
                         level=level, db=db, speed=speed)


outstation = device_fixture(dnp3_outstation.Outstation, name="outstation")


def tcp_unit_of(scratch, outstation, **kw):
    port = outstation.listen_tcp()
    u = Unit(scratch, **kw)
    u.outstation = outstation
    u.port = port
    return u


@pytest.fixture
def tcp_unit(programs, scratch, outstation):
    return tcp_unit_of(scratch, outstation)


def tshark_verdict(outstation, folder):
    """Frames tshark reads as DNP3, and its complaints (malformed, CRC)."""
    if not shutil.which("tshark"):
        pytest.skip("tshark not installed")
    path = os.path.join(folder, "dnp3.pcap")
    n = outstation.write_pcap(path)
    env = dict(os.environ, HOME=folder)
    dnp = subprocess.run(["tshark", "-r", path, "-Y", "dnp3"], capture_output=True, text=True, env=env, timeout=60)
    bad = subprocess.run(["tshark", "-r", path, "-V", "-Y", "_ws.malformed or _ws.expert.severity >= error"],
                         capture_output=True, text=True, env=env, timeout=60)
    return n, len(dnp.stdout.splitlines()), bad.stdout
