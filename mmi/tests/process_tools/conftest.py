"""The console's running unit (the process tests' site) with a Modbus RTU
device behind RTU 1 of channel 1 on a pty serial line, and RTU 1's points
for the trend: an EVENTS queue, UINT16 points (the first polled) and one
that only the test writes."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import console_site  # noqa: E402
from saltrune_test import uff_builder as ub  # noqa: E402
from saltrune_test import uffgen  # noqa: E402

SERIAL_COM = 1
POLL_RTU = 1
EVENTS_AT = 500
TREND_AT = 40101
UFF_UINT16, UFF_EVENTS = 4, 14


class ToolsSite(console_site.ConsoleSite):
    def describe(self, port1, port2):
        desc = super().describe(port1, port2)
        desc["serial_ports"] = [{"com": SERIAL_COM, "baud": 19200}]
        desc["channels"][0]["rtus"].insert(0, {
            "address": POLL_RTU, "name": "TANK1", "protocol": "modbus-rtu", "com": SERIAL_COM, "retries": 0,
            "polls": [{"source": 40001, "count": 1, "format": "16 Bit HL", "to": 40001}],
            "points": [{"type": "UINT16", "count": 4, "at": 40001}]})
        return desc

    def serial_lines(self):
        return {SERIAL_COM: self.unit.serial_line(SERIAL_COM).device_end}

    def image(self, desc):
        tag = "rt%02d%02d%06d" % (1, 0, POLL_RTU)
        objs = [(n, b) for n, b in uffgen.objects(desc) if n != tag]
        objs.append((tag, ub.rtdb_obj([(5, UFF_EVENTS, EVENTS_AT), (4, UFF_UINT16, 40001),
                                       (1, UFF_UINT16, TREND_AT)])))
        return ub.build(objs, source="console-tools")

    def farm(self):
        return self.devices._farm(POLL_RTU)


site = console_site.site_fixture(ToolsSite)
