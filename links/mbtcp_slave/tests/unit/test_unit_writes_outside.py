"""A host's reads and writes of registers the point database does not hold,
through MbTcpSlaved in a whole unit: a read is answered with exception 2,
a write is passed to the RTU's master like any other and reaches the
device at the same register number, since the master writes an address no
poll record covers as it stands."""
import pytest
from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

from saltrune_test import devices as field_devices
from saltrune_test import uffgen
from saltrune_test.harness import free_port, wait_until
from saltrune_test.unit import Unit, running

CHANNEL, RTU, SLAVE = 1, 5, 1
HELD = [11, 12, 13, 14]  # points 40001..40004: offsets 0..3 only


def description(device_port, slave_port):
    return {
        "system": {"number": 4, "name": "WRITES"},
        "compiler": {"customer": "Writes", "options": []},
        "channels": [{
            "number": CHANNEL, "name": "FIELD", "scan_period_s": 1, "reply_timeout_ms": 500, "recovery_s": 2,
            "rtus": [{"address": RTU, "name": "PUMP5", "protocol": "modbus-tcp",
                      "device": "127.0.0.1:%d" % device_port, "retries": 0,
                      "polls": [{"source": 40001, "count": len(HELD), "format": "16 Bit HL", "to": 40001}],
                      "points": [{"type": "UINT16", "count": len(HELD), "at": 40001}]}],
        }],
        "modbus_slaves": {
            "tcp": [{"instance": SLAVE, "port": slave_port, "data": "16-bit LE", "ttl_s": 60}],
            "attachments": [{"slave": SLAVE, "unit": RTU, "channel": CHANNEL, "rtu": RTU}],
        },
    }


class Site:
    def __init__(self, build_dir):
        self.unit = Unit(build_dir)
        self.devices = self.host = None

    def start(self):
        self.slave_port = free_port()
        desc = description(free_port(), self.slave_port)
        self.devices = field_devices.FieldDevices(desc, {}, animate=False)
        self.devices.set_hr(RTU, 0, HELD)
        ok, out = self.unit.compile_image("WRITES.UFF", uffgen.uff(desc), uffgen.customer_file(desc))
        assert ok, out
        self.unit.start()
        self.unit.wait_ready(names=("MbTcpSlave%02dd" % SLAVE,))
        self.host = ModbusTcpClient("127.0.0.1", port=self.slave_port, timeout=3, retries=0)

    def log(self):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def close(self):
        return self.unit.shut_down(self.host, self.devices)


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
