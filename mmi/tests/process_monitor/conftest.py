"""The console's running unit (the process tests' site) with the MQTT client
and the Sparkplug publisher on a mosquitto of its own, a dial backup on a
pty, the stand-in log viewer `dog` in its bin folder and the diagnostic
FIFO, for the status screens."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import console_site  # noqa: E402
from saltrune_test.mqtt import Broker  # noqa: E402

# The dial backup's modem line: a pty nobody answers on.
DIAL_COM = 3

# The outside viewer: copies its standard input to its standard output,
# line by line, whatever its argument says.
DOG = "#!/bin/sh\nwhile IFS= read -r line; do printf '%s\\n' \"$line\"; done\n"


class MonitorSite(console_site.ConsoleSite):
    def describe(self, port1, port2):
        port = self.broker.port
        d = super().describe(port1, port2)
        d["mqtt"] = {"brokers": [{"address": "127.0.0.1", "interface": "Ether1"}], "port": port,
                     "client_id": "console-status"}
        d["sparkplug"] = {"group": "PLANT", "brokers": ["127.0.0.1"], "port": port, "connect_delay_s": 1,
                          "rtus": [{"channel": 1, "rtu": 5}]}
        d["serial_ports"] = [{"com": DIAL_COM}]
        d["host_links"] = {"dial_fallback": [{"com": DIAL_COM, "channels": [{"channel": 1}]}]}
        return d

    def start(self):
        self.broker = Broker()
        self.unit.serial_line(DIAL_COM)
        super().start()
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


site = console_site.site_fixture(MonitorSite)
