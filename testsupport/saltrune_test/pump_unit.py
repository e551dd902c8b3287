"""A one-pump unit for the TCP slave's whole-unit tests: channel 1 with a
Modbus/TCP RTU polled from a pymodbus device whose first holding
registers stay as given, served by Modbus/TCP slave 1 for the RTU's unit
address."""
from . import devices as field_devices
from . import uffgen
from .harness import free_port
from .unit import Unit

CHANNEL, RTU, SLAVE = 1, 5, 1


def description(device_port, slave_port, held, name, options=()):
    """The unit as a description; held is the device's first registers,
    the points 40001 on that the RTU polls."""
    return {
        "system": {"number": 4, "name": name.upper()},
        "compiler": {"customer": name, "options": list(options)},
        "channels": [{
            "number": CHANNEL, "name": "FIELD", "scan_period_s": 1, "reply_timeout_ms": 500, "recovery_s": 2,
            "rtus": [{"address": RTU, "name": "PUMP5", "protocol": "modbus-tcp",
                      "device": "127.0.0.1:%d" % device_port, "retries": 0,
                      "polls": [{"source": 40001, "count": len(held), "format": "16 Bit HL", "to": 40001}],
                      "points": [{"type": "UINT16", "count": len(held), "at": 40001}]}],
        }],
        "modbus_slaves": {
            "tcp": [{"instance": SLAVE, "port": slave_port, "data": "16-bit LE", "ttl_s": 60}],
            "attachments": [{"slave": SLAVE, "unit": RTU, "channel": CHANNEL, "rtu": RTU}],
        },
    }


class PumpSite:
    """The unit, started and stopped as saltrune_test.unit.running() does."""

    def __init__(self, build_dir, held, name, options=()):
        self.unit = Unit(build_dir)
        self.held, self.name, self.options = list(held), name, options
        self.devices = None

    def start(self):
        self.slave_port = free_port()
        desc = description(free_port(), self.slave_port, self.held, self.name, self.options)
        self.devices = field_devices.FieldDevices(desc, {}, animate=False)
        self.devices.set_hr(RTU, 0, self.held)
        ok, out = self.unit.compile_image(self.name.upper()[:8] + ".UFF", uffgen.uff(desc), uffgen.customer_file(desc))
        assert ok, out
        self.unit.start()
        self.unit.wait_ready(names=("MbTcpSlave%02dd" % SLAVE,))

    def log(self):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def close(self, *closers):
        return self.unit.shut_down(*closers, self.devices)
