"""MelsecPoller in a whole unit: a UFF file with a MELSEC RTU over TCP (3E
frames), compiled by UffCompiler, started by the root from the compiler's
launch records, with the scan scheduler polling it into the channel's
point database; a silent PLC takes the RTU down with its points invalid;
the unit's stop leaves nothing behind."""
import pytest

from saltrune_test import melsec_plc as mc_sim
from saltrune_test import uff_builder as ub
from saltrune_test.unit import Unit, build_tree, running, wait_until

RTU = 3
D_BASE, BIT_BASE = 40001, 1
D, M = 0xA8, 0x90


def channel_uff(tcp_port, period=1):
    polls = ub.melsec_poll("D", 100, 4, D_BASE) + ub.melsec_poll("M", 0, 8, BIT_BASE)
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=tcp_port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=500, period=period, entries=[(RTU, 1), (RTU, 2)])),
        ("os0101000003", ub.rtu_obj(name="PLC3", address=RTU, protocol=311, retries=1, polls=polls,
                                    extra=ub.melsec_extension())),
        ("rt0101000003", ub.rtdb_obj([(8, 0, BIT_BASE), (4, 4, D_BASE)])),
    ])


@pytest.fixture(scope="session")
def build_dir():
    return build_tree()


class Site:
    def __init__(self, build_dir):
        self.unit = Unit(build_dir)
        self.plc = mc_sim.Plc()
        self.server = None

    def start(self):
        self.server = mc_sim.TcpServer(self.plc)
        ok, out = self.unit.compile_image("MELSEC.UFF", channel_uff(self.server.port))
        assert ok, out
        self.unit.start()
        self.unit.wait_ready()

    def close(self):
        return self.unit.shut_down(self.server)


@pytest.fixture
def site(build_dir):
    yield from running(Site(build_dir))


def test_scan_scheduler_polls_the_plc_into_the_database(site):
    site.plc.words[D][100:104] = [11, 22, 33, 44]
    site.plc.bits[M][0:8] = [1, 0, 0, 1, 1, 0, 1, 0]
    u = site.unit
    assert wait_until(lambda: u.points(RTU, D_BASE, 4) == [(11, True), (22, True), (33, True), (44, True)], 20.0), \
        u.points(RTU, D_BASE, 4)
    assert wait_until(lambda: u.points(RTU, BIT_BASE, 8) == [(b, True) for b in (1, 0, 0, 1, 1, 0, 1, 0)], 20.0), \
        u.points(RTU, BIT_BASE, 8)
    # Every request was a 3E batch read of the compiled records.
    assert {r.raw[:2] for r in site.plc.requests} == {b"\x50\x00"}
    assert {r.command for r in site.plc.requests} == {0x0401}
    site.plc.words[D][100] = 12
    assert wait_until(lambda: u.points(RTU, D_BASE, 1) == [(12, True)], 20.0)
    # A silent PLC: the RTU goes down and its points lose their quality.
    site.plc.silent = True
    assert wait_until(lambda: u.points(RTU, D_BASE, 4) == [(12, False), (22, False), (33, False), (44, False)],
                      30.0), u.points(RTU, D_BASE, 4)
    assert wait_until(lambda: (u.node_stat(RTU) or {}).get("text", "").startswith("down"), 30.0), u.node_stat(RTU)
