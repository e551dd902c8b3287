"""ValmetPoller in a whole unit: a UFF file with a Series 5 RTU on a serial
line (CRC-16) and one over TCP (LRC-8), compiled by UffCompiler, started
by the root from the compiler's launch records, with the scan scheduler
polling both into the channel's point database; the unit's stop leaves
nothing behind."""
import pytest

from saltrune_test.devices import RawResponder, RawTcpResponder
from saltrune_test.unit import Unit, build_tree, running, wait_until
from saltrune_test.valmet_channel import AI_BASE, COM_PORT, SERIAL_RTU, TCP_RTU, channel_uff
from saltrune_test.valmet_series5 import Series5Rtu


@pytest.fixture(scope="session")
def build_dir():
    return build_tree()


class Site:
    def __init__(self, build_dir):
        self.unit = Unit(build_dir)
        self.serial = Series5Rtu(SERIAL_RTU, lrc=False)
        self.tcp = Series5Rtu(TCP_RTU, lrc=True)
        self.ends = []

    def start(self):
        line = self.unit.serial_line(COM_PORT)
        self.ends.append(self.serial.serve(RawResponder(line.device_end)))
        tcp_end = self.tcp.serve(RawTcpResponder())
        self.ends.append(tcp_end)
        ok, out = self.unit.compile_image("VALMET.UFF", channel_uff(tcp_end.port, period=1))
        assert ok, out
        self.unit.start()
        self.unit.wait_ready()

    def close(self):
        return self.unit.shut_down(*self.ends)


@pytest.fixture
def site(build_dir):
    yield from running(Site(build_dir))


def test_scan_scheduler_polls_both_rtus_into_the_database(site):
    site.serial.ai[0:2] = [111, 222]
    site.tcp.ai[0:2] = [333, 444]
    u = site.unit
    assert wait_until(lambda: u.points(SERIAL_RTU, AI_BASE, 2) == [(111, True), (222, True)], 20.0), \
        u.points(SERIAL_RTU, AI_BASE, 2)
    assert wait_until(lambda: u.points(TCP_RTU, AI_BASE, 2) == [(333, True), (444, True)], 20.0), \
        u.points(TCP_RTU, AI_BASE, 2)
    # New values follow at the next scans.
    site.serial.ai[0] = 112
    assert wait_until(lambda: u.points(SERIAL_RTU, AI_BASE, 1) == [(112, True)], 20.0)
    stat = u.node_stat(SERIAL_RTU)
    assert stat is not None and stat["good"] >= 1 and not stat["text"].startswith("down"), stat
    # A silent RTU goes down and its points lose their quality.
    site.tcp.mute = True
    assert wait_until(lambda: u.points(TCP_RTU, AI_BASE, 2) == [(333, False), (444, False)], 30.0), \
        u.points(TCP_RTU, AI_BASE, 2)
    assert wait_until(lambda: (u.node_stat(TCP_RTU) or {}).get("text", "").startswith("down"), 30.0), \
        u.node_stat(TCP_RTU)
