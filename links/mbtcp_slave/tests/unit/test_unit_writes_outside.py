"""A host's reads and writes of registers the point database does not hold,
through MbTcpSlaved in a whole unit: a read is answered with exception 2,
a write is passed to the RTU's master like any other and reaches the
device at the same register number, since the master writes an address no
poll record covers as it stands."""
import pytest
from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

from saltrune_test.harness import wait_until
from saltrune_test.pump_unit import RTU, PumpSite
from saltrune_test.unit import running

HELD = [11, 12, 13, 14]  # points 40001..40004: offsets 0..3 only


class Site(PumpSite):
    def __init__(self, build_dir):
        super().__init__(build_dir, HELD, "Writes")
        self.host = None

    def start(self):
        super().start()
        self.host = ModbusTcpClient("127.0.0.1", port=self.slave_port, timeout=3, retries=0)

    def close(self):
        return super().close(self.host)


@pytest.fixture
def site(build_dir):
    yield from running(Site(build_dir))


def exception_of(rr):
    return rr.exception_code if isinstance(rr, ExceptionResponse) else None


def test_reads_outside_the_database_get_exception_2_and_writes_reach_the_device(site):
    h = site.host
    assert wait_until(lambda: (lambda rr: not rr.isError() and rr.registers == HELD)(
        h.read_holding_registers(0, len(HELD), slave=RTU)), 15), site.log()

    # Reads: the database holds offsets 0..3 only.
    for start, count in ((10, 1), (3, 2), (40, 4)):
        assert exception_of(h.read_holding_registers(start, count, slave=RTU)) == 2, (start, count)

    # Writes past the database, single and multiple, go to the device as numbered.
    rr = h.write_register(10, 777, slave=RTU)
    assert not rr.isError(), (rr, site.log())
    assert site.devices.hr(RTU, 10, 1) == [777]
    rr = h.write_registers(20, [501, 502], slave=RTU)
    assert not rr.isError(), (rr, site.log())
    assert site.devices.hr(RTU, 20, 2) == [501, 502]
    # ... and stay out of the database: reading them back is still exception 2.
    assert exception_of(h.read_holding_registers(10, 1, slave=RTU)) == 2
    # A write inside it reaches the device and comes back with the next scans.
    assert not h.write_register(1, 4242, slave=RTU).isError()
    assert site.devices.hr(RTU, 1, 1) == [4242]
    assert wait_until(lambda: h.read_holding_registers(1, 1, slave=RTU).registers == [4242], 10), site.log()
