"""What a unit logs at its default level, the level its start script gives:
nothing while it polls steadily and a host reads it, one line when an RTU
goes down and one when it is back with the count of failed polls in
between, and nothing above notice when it is stopped as a shutdown stops
it. The sample configuration, its simulated devices and a Modbus/TCP host
that connects once per read, as many SCADA hosts do."""
import re
import time

import pytest
from pymodbus.client import ModbusTcpClient

from saltrune_test import devices as field_devices
from saltrune_test import uffgen
from saltrune_test.harness import above_notice, free_port
from saltrune_test.unit import Unit, build_tree, running, wait_until

PUMP, TANK = 1, 2  # the sample's Modbus/TCP and serial RTUs
FIELD_COM = 1
SCANS = 10.0  # a few scan intervals (1 s) with the retries of a silent device


@pytest.fixture(scope="session")
def build_dir():
    return build_tree()


class Site:
    def __init__(self, build_dir):
        self.unit = Unit(build_dir)
        self.devices = None

    def start(self):
        self.slave_port = free_port()
        desc = uffgen.with_ports(uffgen.load(), free_port(), self.slave_port)
        self.unit.serial_line(desc["modbus_slaves"]["serial"][0]["com"])  # the serial slave's SCADA line
        self.devices = field_devices.FieldDevices(desc, {FIELD_COM: self.unit.serial_line(FIELD_COM).device_end},
                                                  animate=False)
        ok, out = self.unit.compile_image("TEST.UFF", uffgen.uff(desc), uffgen.customer_file(desc))
        assert ok, out
        self.unit.start()
        self.unit.wait_ready(names=("ModbusSlave01", "MbTcpSlave01d"))

    def log(self):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read().splitlines()

    def host_reads(self, times):
        """Reads of the pump's registers through the TCP slave, each on a
        connection of its own; True when every one was answered."""
        ok = True
        for _ in range(times):
            c = ModbusTcpClient("127.0.0.1", port=self.slave_port, timeout=2, retries=0)
            try:
                rr = c.read_holding_registers(1, 2, slave=PUMP)
                ok = ok and not rr.isError()
            except Exception:
                ok = False
            finally:
                c.close()
            time.sleep(0.3)
        return ok

    def state(self, rtu):
        st = self.unit.node_stat(rtu)
        return st["state"] if st else None

    def failed(self, rtu):
        return self.unit.node_stat(rtu)["failed"]

    def close(self):
        return self.unit.shut_down(self.devices)


@pytest.fixture
def site(build_dir):
    yield from running(Site(build_dir))


def settled(site):
    """Both RTUs up, the slave daemon serving, and the start-up's lines written."""
    assert wait_until(lambda: site.state(PUMP) == 0 and site.state(TANK) == 0, SCANS), site.log()[-30:]
    assert wait_until(lambda: site.host_reads(1), SCANS), site.log()[-30:]
    time.sleep(1.0)
    return len(site.log())


STATE = re.compile(r" (\w+) MBQURY01: RTU 1 \(PUMP1\) at 127\.0\.0\.1:\d+ unit 1"
                   r"(?: down: (.*)|, down for (\d+) failed polls?, back up)$")


def test_steady_polling_a_down_spell_and_the_stop_in_the_default_log(site):
    start = settled(site)

    # Steady polling with a host reading every 0.3 s, a connection a read:
    # nothing at all (a host closing its connection is a notice).
    assert site.host_reads(12), site.log()[start:]
    time.sleep(1.5)  # a scan more, and lines of the last connection's end
    assert site.log()[start:] == [], site.log()[start:]

    # The pump's device goes away for several scans and comes back.
    before_failed = site.failed(PUMP)
    mark = len(site.log())
    tcp_site = site.devices.site_of(PUMP)
    site.devices.stop(tcp_site)
    assert wait_until(lambda: site.state(PUMP) in (2, 3, 4), SCANS), site.log()[-30:]
    assert wait_until(lambda: site.failed(PUMP) - before_failed >= 4, SCANS), site.log()[-30:]
    site.devices.start(tcp_site)
    assert wait_until(lambda: site.state(PUMP) == 0, SCANS), site.log()[-30:]
    assert wait_until(lambda: any(l.endswith("back up") for l in site.log()[mark:]), 3), site.log()[mark:]
    failed = site.failed(PUMP) - before_failed
    spell = site.log()[mark:]
    matches = [STATE.search(l) for l in spell]
    assert all(matches), spell  # no line but the two state lines
    assert [(m.group(1), bool(m.group(2))) for m in matches] == [("err", True), ("warning", False)], spell
    assert matches[0].group(2) == "connection refused", spell
    assert int(matches[1].group(3)) == failed, (failed, spell)
    assert site.state(TANK) == 0  # the serial RTU polled on

    # The stop a shutdown makes: nothing above notice.
    time.sleep(1.5)
    mark = len(site.log())
    assert site.unit.stop(), site.log()[-30:]
    assert not above_notice(site.log()[mark:]), site.log()[mark:]
