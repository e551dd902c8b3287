"""The Sparkplug publisher's process tests: brokers on loopback addresses
that share one port (the module's broker table names hosts, its port is one
for all), and a site with the test as root, channel process, scan scheduler
and RTU task, the module started and configured as the launcher would."""
import os
import socket
import struct

from .harness import (CMD_TERMINATE, MT_CONTROL, TERMINATE_MAGIC, Msg, send_to, wait_until)
from .mqtt import Broker, Desk, RtuTask, ScanDesk
from .spb_unit import uff_sparkpubl_object

SERVICE, LOGNAME, CONFIG = "SparkplugPublisher0", "SPARKPB0", "SparkplugPublisher0.1.cfg"
BRIDGE_CONFIG = "/tmp/saltrune/SparkplugBridge.txt"
JOURNAL = "/tmp/saltrune/bridge_double.log"


def port_free_on(addresses):
    """A TCP port that nobody listens on at any of the addresses just now."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind((addresses[0], 0))
            port = s.getsockname()[1]
        ok = True
        for a in addresses[1:]:
            with socket.socket() as t:
                try:
                    t.bind((a, port))
                except OSError:
                    ok = False
        if ok:
            return port
    raise AssertionError("no common free port on %s" % addresses)


class AddrBroker(Broker):
    """mosquitto listening on one loopback address and a given port."""

    def __init__(self, address, port):
        self.address, self.fixed_port = address, port
        super().__init__()

    def _write_conf(self):
        self.port = self.fixed_port
        super()._write_conf()
        with open(self.conf) as f:
            text = f.read().replace("listener %d 127.0.0.1" % self.port, "listener %d %s" % (self.port, self.address))
        with open(self.conf, "w") as f:
            f.write(text)


class SpbSite:
    """A scratch unit around the publisher: root and channel desks, a scan
    scheduler that calls RTU 5 up, the RTU task named rtu_name, and the
    queue of a real point database when one is given."""

    def __init__(self, scratch, program, dbm_qid=None, rtu=5, rtu_name="Pump 5"):
        self.s, self.program, self.rtu = scratch, program, rtu
        self.scan = ScanDesk({rtu: 0})
        self.task = RtuTask(rtu_name)
        self.channel = Desk({"DBM": dbm_qid if dbm_qid is not None else self.scan.id, "SCAN": self.scan.id,
                             "Rtu%05d" % rtu: self.task.id}, cfg_name="North")
        self.root = Desk({"Channel01": self.channel.id})
        scratch.write_core_msqid(self.root.id)
        with open(scratch.path("/usr/saltrune/bin/CoreMSQID"), "w") as f:
            f.write("%x\n" % self.root.id)
        self.desks = [self.scan, self.task, self.channel, self.root]
        self.module = None

    def start(self, brokers, port, connect_delay=2, password="pw-Secret9", state_topic="STATE/host1", level="6",
              speed=None, **kw):
        """Configures and starts the module; with speed, it and its bridge
        run on a clock that many times faster (the start phase's ticks)."""
        body = uff_sparkpubl_object(brokers, rtus=[(1, self.rtu)], port=port, connect_delay=connect_delay,
                                    account="gw", password=password, state_topic=state_topic, **kw)
        path = self.s.write_config(CONFIG, 1, 1, body)
        os.chmod(path, 0o600)
        self.module = self.s.start(self.program, service=SERVICE, level=level, logname=LOGNAME,
                                   env=self.s.env(speed=speed))
        assert self.s.register(self.module) is not None, "\n".join(self.module.log())
        self.root.names[SERVICE] = self.module.qid
        assert self.s.configure(self.module, path) is not None, "\n".join(self.module.log())
        # The configuration is read and the bridge's file written after the hand-shake.
        self.wait_log("SparkplugPublisher Configured", 20)
        return self.module

    def journal(self):
        try:
            with open(self.s.path(JOURNAL)) as f:
                return [l.rstrip("\n") for l in f]
        except FileNotFoundError:
            return []

    def journal_lines(self, word):
        return [l for l in self.journal() if l.split(" ", 1)[0] == word]

    def bridge_config(self):
        with open(self.s.path(BRIDGE_CONFIG)) as f:
            return dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)

    def wait_log(self, text, timeout):
        assert wait_until(lambda: any(text in l for l in self.module.log()), timeout=timeout, step=0.1), \
            "no %r in the module's log:\n%s" % (text, "\n".join(self.module.log()[-60:]))

    def terminate(self, timeout=15):
        send_to(self.module.qid, Msg(MT_CONTROL, CMD_TERMINATE, self.s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
        return self.module.wait_exit(timeout)

    def close(self):
        for d in self.desks:
            d.close()
