"""S7Poller over MPI in a whole unit: a unit description with one S7 RTU
on COM 2 behind the scripted PC adapter (on the unit's socat pty pair),
compiled, started by the root and polled by the scan scheduler; a SCADA
host reads the PLC's data block through the unit's Modbus/TCP slave and
writes a value back into the PLC."""
import struct

import pytest
from pymodbus.client import ModbusTcpClient

from saltrune_test import uffgen
from saltrune_test.mpi_adapter import MpiAdapter
from saltrune_test.unit import Unit, build_tree, running, wait_until

RTU, COM, SLAVE_PORT, SLAVE_UNIT = 4, 2, 15713, 4
WORDS = 8

DESC = {
    "system": {"number": 13, "name": "MPI-UNIT"},
    "serial_ports": [{"com": COM, "baud": 19200, "parity": "odd", "use": "MPI PC adapter"}],
    "channels": [{
        "number": 1, "name": "S7MPI", "scan_period_s": 1, "reply_timeout_ms": 1000, "recovery_s": 2,
        "rtus": [{
            "address": RTU, "name": "CAPPER4", "protocol": "s7-300", "com": COM, "rack": 0, "slot": 2,
            "speed": "187k",
            "polls": [{"area": "db", "db": 1, "format": "16-bit", "start": 0, "count": WORDS, "to": 40001}],
            "points": [{"type": "UINT16", "count": WORDS, "at": 40001}],
        }],
    }],
    "modbus_slaves": {
        "tcp": [{"instance": 1, "port": SLAVE_PORT, "data": "16-bit LE", "ttl_s": 60}],
        "attachments": [{"slave": 1, "unit": SLAVE_UNIT, "channel": 1, "rtu": RTU}],
    },
}


@pytest.fixture(scope="session")
def build_dir():
    return build_tree()


class Site:
    def __init__(self, build_dir):
        self.unit = Unit(build_dir)
        self.adapter = None
        self.host = None

    def start(self):
        desc = uffgen.validate(DESC)
        ok, out = self.unit.compile_image("S7MPI.UFF", uffgen.uff(desc), uffgen.customer_file(desc),
                                          uffgen.compile_env(desc))
        assert ok, out
        self.adapter = MpiAdapter(self.unit.serial_line(COM).device_end).start()
        self.unit.start()
        self.unit.wait_ready()
        self.host = ModbusTcpClient("127.0.0.1", port=SLAVE_PORT, timeout=3, retries=0)

    def close(self):
        if self.host:
            self.host.close()
        return self.unit.shut_down(self.adapter)


def tail(unit, lines=40):
    with open(unit.log_path, errors="replace") as f:
        return "\n".join(f.read().splitlines()[-lines:])


@pytest.fixture
def site(build_dir):
    yield from running(Site(build_dir))


def test_the_slave_serves_the_plc_over_mpi_and_writes_reach_it(site):
    db1 = site.adapter.plcs[2].get("db", 1)
    words = [struct.unpack_from(">H", db1, 2 * i)[0] for i in range(WORDS)]

    def read():
        if not site.host.connected:
            site.host.connect()
        rr = site.host.read_holding_registers(0, count=WORDS, slave=SLAVE_UNIT)
        return None if rr.isError() else list(rr.registers)

    assert wait_until(lambda: read() == words, 40.0), (read(), tail(site.unit))
    assert site.adapter.init_speed == 2  # the adapter set up at the RTU's bus speed, 187.5k
    rr = site.host.write_register(3, 0x1010, slave=SLAVE_UNIT)
    assert not rr.isError(), rr
    assert site.adapter.plcs[2].get("db", 1)[6:8] == b"\x10\x10"
    assert wait_until(lambda: (read() or [None] * WORDS)[3] == 0x1010, 20.0), read()
