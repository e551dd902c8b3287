"""The console's running unit (the process tests' site) with a Modbus/TCP
slave attached to RTU 5 of channel 1, for the diagnostic screens."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import console_site  # noqa: E402
from saltrune_test.harness import free_port  # noqa: E402

SLAVE_UNIT = 5


class DiagSite(console_site.ConsoleSite):
    def describe(self, port1, port2):
        self.slave_port = port = free_port()
        d = super().describe(port1, port2)
        d["modbus_slaves"] = {
            "tcp": [{"instance": 1, "port": port, "data": "16-bit LE", "ttl_s": 60}],
            "attachments": [{"slave": 1, "unit": SLAVE_UNIT, "channel": 1, "rtu": 5}],
        }
        return d


site = console_site.site_fixture(DiagSite)
