"""SosPoller in a whole unit: a UFF file with an SOS RTU on a serial line
and one on Modbus/TCP, compiled by UffCompiler, started by the root from
the compiler's launch record, with the scan scheduler polling registers
and OMNI reports into the channel's point database and report files; the
unit's stop leaves nothing behind."""
import os
import subprocess

import pytest

from saltrune_test.omni_sim import Device, SerialSim, TcpSim
from saltrune_test.sos_channel import (
    CHANNEL, CKSUM_POINT, COM_PORT, SERIAL_RTU, TAG_NAME, TCP_RTU, TCP_TAG_NAME, channel_uff,
)
from saltrune_test.unit import Unit, build_tree, running, wait_until


@pytest.fixture(scope="session")
def build_dir():
    return build_tree()


class Site:
    def __init__(self, build_dir):
        self.unit = Unit(build_dir)
        self.serial = Device(SERIAL_RTU)
        self.tcp = Device(TCP_RTU)
        self.ends = []

    def start(self):
        line = self.unit.serial_line(COM_PORT)
        self.ends.append(SerialSim(line.device_end, self.serial))
        tcp = TcpSim(self.tcp, mbap=True)
        self.ends.append(tcp)
        ok, out = self.unit.compile_image("SOS.UFF", channel_uff(tcp.port, period=1, whole_unit=True))
        assert ok, out
        self.unit.start()
        self.unit.wait_ready()

    def close(self):
        return self.unit.shut_down(*self.ends)


@pytest.fixture
def site(build_dir):
    yield from running(Site(build_dir))


def _cksum(path):
    v = int(subprocess.run(["cksum", path], capture_output=True, check=True).stdout.split()[0])
    return v - (1 << 32) if v & 0x80000000 else v


def _signed(v):
    return v - (1 << 32) if v & 0x80000000 else v


def test_scan_scheduler_polls_registers_and_reports(site):
    site.serial.registers.update({0: 11, 1: 12, 2: 13, 3: 14})
    site.tcp.registers.update({0: 21, 1: 22})
    site.serial.report = b"serial report\r\n" * 20 + b"\x1a"
    site.tcp.report = b"tcp report\r\n" * 3
    u = site.unit
    assert wait_until(lambda: u.points(SERIAL_RTU, 40001, 4) == [(11, True), (12, True), (13, True), (14, True)],
                      30.0), u.points(SERIAL_RTU, 40001, 4)
    assert wait_until(lambda: u.points(TCP_RTU, 40001, 2) == [(21, True), (22, True)], 30.0), \
        u.points(TCP_RTU, 40001, 2)
    for rtu, tag, text in ((SERIAL_RTU, TAG_NAME, site.serial.report), (TCP_RTU, TCP_TAG_NAME, site.tcp.report)):
        path = u.s.path("/tmp/saltrune/%s_%02d_%05d" % (tag, CHANNEL, rtu))
        # Every poll rewrites the file: it is looked at until it is whole.
        assert wait_until(lambda: os.path.exists(path) and open(path, "rb").read() == text, 30.0), path
        assert wait_until(lambda: _signed((u.points(rtu, CKSUM_POINT, 1) or [(0, 0)])[0][0]) == _cksum(path), 30.0)
    site.serial.registers[0] = 15
    assert wait_until(lambda: (u.points(SERIAL_RTU, 40001, 1) or [(0, 0)])[0][0] == 15, 30.0)
