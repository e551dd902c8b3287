"""The console's running unit (the process tests' site) with the MQTT client
and the Sparkplug publisher on a mosquitto of its own, a dial backup on a
pty, the stand-in log viewer `dog` in its bin folder and the diagnostic
FIFO, for the status screens."""
import importlib.util
import os

import pytest

from saltrune_test.mqtt import Broker
from saltrune_test.unit import build_tree, running

_found = importlib.util.spec_from_file_location(
    "console_site", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process", "conftest.py"))
console_site = importlib.util.module_from_spec(_found)
_found.loader.exec_module(console_site)

# The dial backup's modem line: a pty nobody answers on.
DIAL_COM = 3

# The outside viewer: copies its standard input to its standard output,
# line by line, whatever its argument says.
DOG = "#!/bin/sh\nwhile IFS= read -r line; do printf '%s\\n' \"$line\"; done\n"


class MonitorSite(console_site.ConsoleSite):
    def start(self):
        self.broker = Broker()
        port = self.broker.port
        plain = console_site.description

        def with_brokers(p1, p2):
            d = plain(p1, p2)
            d["mqtt"] = {"brokers": [{"address": "127.0.0.1", "interface": "Ether1"}], "port": port,
                         "client_id": "console-status"}
            d["sparkplug"] = {"group": "PLANT", "brokers": ["127.0.0.1"], "port": port, "connect_delay_s": 1,
                              "rtus": [{"channel": 1, "rtu": 5}]}
            d["serial_ports"] = [{"com": DIAL_COM}]
            d["host_links"] = {"dial_fallback": [{"com": DIAL_COM, "channels": [{"channel": 1}]}]}
            return d

        console_site.description = with_brokers
        self.unit.serial_line(DIAL_COM)
        try:
            super().start()
        finally:
            console_site.description = plain
        s = self.unit.s
        with open(os.path.join(s.bindir, "dog"), "w") as f:
            f.write(DOG)
        os.chmod(os.path.join(s.bindir, "dog"), 0o755)
        self.fifo = s.path("/tmp/saltrune/SaltruneFifo")
        if not os.path.exists(self.fifo):
            os.makedirs(os.path.dirname(self.fifo), exist_ok=True)
            os.mkfifo(self.fifo, 0o600)

    def close(self):
        try:
            return super().close()
        finally:
            print("---- broker log\n" + self.broker.log()[-4000:])
            self.broker.close()


@pytest.fixture(scope="module")
def site():
    yield from running(MonitorSite(build_tree()))
