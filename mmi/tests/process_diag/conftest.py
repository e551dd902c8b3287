"""The console's running unit (the process tests' site) with a Modbus/TCP
slave attached to RTU 5 of channel 1, for the diagnostic screens."""
import importlib.util
import os

import pytest

from saltrune_test.harness import free_port
from saltrune_test.unit import build_tree, running

_found = importlib.util.spec_from_file_location(
    "console_site", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process", "conftest.py"))
console_site = importlib.util.module_from_spec(_found)
_found.loader.exec_module(console_site)

SLAVE_UNIT = 5


class DiagSite(console_site.ConsoleSite):
    def start(self):
        self.slave_port = port = free_port()
        plain = console_site.description

        def with_slave(p1, p2):
            d = plain(p1, p2)
            d["modbus_slaves"] = {
                "tcp": [{"instance": 1, "port": port, "data": "16-bit LE", "ttl_s": 60}],
                "attachments": [{"slave": 1, "unit": SLAVE_UNIT, "channel": 1, "rtu": 5}],
            }
            return d

        console_site.description = with_slave
        try:
            super().start()
        finally:
            console_site.description = plain


@pytest.fixture(scope="module")
def site():
    yield from running(DiagSite(build_tree()))
