"""S7Poller in a whole unit: a UFF file with an S7 RTU over ISO-on-TCP,
compiled by UffCompiler, started by the root from the compiler's launch
records, with the scan scheduler polling node-snap7's S7 server into the
channel's point database; the unit's stop leaves nothing behind."""
import os
import struct
import subprocess

import pytest

from saltrune_test import s7_files as sf
from saltrune_test import s7_plc
from saltrune_test import uff_builder as ub
from saltrune_test.unit import Unit, build_tree, running, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))

RTU = 3
W16_BASE = 40001


def channel_uff(period=1):
    polls = sf.poll(sf.DATABLOCK, sf.W16, 1, 0, 10, W16_BASE)
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=102, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=1000, period=period, entries=[(RTU, 1)])),
        ("os0101000003", ub.rtu_obj(name="S7PLC3", address=RTU, protocol=300, retries=1, polls=polls,
                                    extra=ub.s7_block())),
        ("rt0101000003", ub.rtdb_obj([(10, 4, W16_BASE)])),
    ])


@pytest.fixture(scope="session", autouse=True)
def loopback():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


@pytest.fixture(scope="session")
def build_dir():
    return build_tree()


class Site:
    def __init__(self, build_dir):
        self.unit = Unit(build_dir)
        self.plc = None

    def start(self):
        self.plc = s7_plc.Plc()
        ok, out = self.unit.compile_image("S7.UFF", channel_uff())
        assert ok, out
        self.unit.start()
        self.unit.wait_ready()

    def close(self):
        return self.unit.shut_down(self.plc)


@pytest.fixture
def site(build_dir):
    yield from running(Site(build_dir))


def test_scan_scheduler_polls_db1_into_the_database(site):
    words = [struct.unpack_from(">H", s7_plc.DB1, 2 * i)[0] for i in range(10)]
    u = site.unit
    assert wait_until(lambda: u.points(RTU, W16_BASE, 10) == [(w, True) for w in words], 30.0), \
        u.points(RTU, W16_BASE, 10)
    site.plc.set("db", 1, bytes([0x12, 0x34]) + s7_plc.DB1[2:])
    assert wait_until(lambda: u.points(RTU, W16_BASE, 1) == [(0x1234, True)], 20.0), u.points(RTU, W16_BASE, 1)
