"""The console's running unit (the process tests' site) with a Modbus RTU
device behind RTU 1 of channel 1 on a pty serial line, and RTU 1's points
for the trend: an EVENTS queue, UINT16 points (the first polled) and one
that only the test writes."""
import importlib.util
import os

import pytest

from saltrune_test import devices as field_devices
from saltrune_test import uff_builder as ub
from saltrune_test import uffgen
from saltrune_test.harness import free_port
from saltrune_test.unit import build_tree, running

_found = importlib.util.spec_from_file_location(
    "console_site", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process", "conftest.py"))
console_site = importlib.util.module_from_spec(_found)
_found.loader.exec_module(console_site)

SERIAL_COM = 1
POLL_RTU = 1
EVENTS_AT = 500
TREND_AT = 40101
UFF_UINT16, UFF_EVENTS = 4, 14


class ToolsSite(console_site.ConsoleSite):
    def start(self):
        self.desc = desc = console_site.description(free_port(), free_port())
        desc["serial_ports"] = [{"com": SERIAL_COM, "baud": 19200}]
        desc["channels"][0]["rtus"].insert(0, {
            "address": POLL_RTU, "name": "TANK1", "protocol": "modbus-rtu", "com": SERIAL_COM, "retries": 0,
            "polls": [{"source": 40001, "count": 1, "format": "16 Bit HL", "to": 40001}],
            "points": [{"type": "UINT16", "count": 4, "at": 40001}]})
        line = self.unit.serial_line(SERIAL_COM)
        self.devices = field_devices.FieldDevices(desc, {SERIAL_COM: line.device_end}, animate=False)
        tag = "rt%02d%02d%06d" % (1, 0, POLL_RTU)
        objs = [(n, b) for n, b in uffgen.objects(desc) if n != tag]
        objs.append((tag, ub.rtdb_obj([(5, UFF_EVENTS, EVENTS_AT), (4, UFF_UINT16, 40001),
                                       (1, UFF_UINT16, TREND_AT)])))
        ok, out = self.unit.compile_image("CONSOLE.UFF", ub.build(objs, source="console-tools"),
                                          uffgen.customer_file(desc))
        assert ok, out
        s = self.unit.s
        s.install("ConsoleMmi", os.path.join(self.build_dir, "mmi/ConsoleMmi"))
        for name, text in (("build", "%d\n" % console_site.BUILD), ("tarball", console_site.TARBALL + "\n"),
                           ("MOLTRAZE", ""), ("ORVANE-2.6", "")):
            with open(os.path.join(s.bindir, name), "w") as f:
                f.write(text)
        self.set_entry_minutes(1)
        self.unit.start()
        self.unit.wait_ready(channels=(1, 2))

    def farm(self):
        return self.devices._farm(POLL_RTU)


@pytest.fixture(scope="module")
def site():
    yield from running(ToolsSite(build_tree()))
