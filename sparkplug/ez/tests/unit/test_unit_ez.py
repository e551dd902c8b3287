"""SparkplugEz in a whole unit compiled from a UFF file: the root launches
it from its launch record beside a channel whose Modbus/TCP RTU polls a
pymodbus device, runs the PellarLink double's start through its own shell,
and the double connects to mosquitto with the queues and the name of the
channel's RTU; the unit's stop reaches the double."""
import os
import stat
import struct

import pytest

from saltrune_test import devices as field_devices
from saltrune_test import uff_builder as ub
from saltrune_test import uffgen
from saltrune_test.harness import CMD_MOD_STAT, MT_CONTROL, free_port, program_path, wait_until
from saltrune_test.unit import Unit, running

SYSTEM, CHANNEL, RTU = 7, 1, 5
PASSWORD = "unit-Pw-42x"


def description(device_port):
    return {
        "system": {"number": SYSTEM, "name": "WELL"},
        "channels": [{
            "number": CHANNEL, "name": "FIELD", "scan_period_s": 1, "reply_timeout_ms": 500, "recovery_s": 2,
            "rtus": [{"address": RTU, "name": "PUMP5", "protocol": "modbus-tcp",
                      "device": "127.0.0.1:%d" % device_port, "retries": 0, "rbe": True,
                      "polls": [{"source": 40001, "count": 2, "format": "16 Bit HL", "to": 40001}],
                      "points": [{"type": "UINT16", "count": 2, "at": 40001}]}],
        }],
    }


def ez_object(port):
    """The "sparkplugbez" object: the 594-byte record."""
    def text(s, n):
        return s.encode().ljust(n, b"\0")
    body = struct.pack("<HHHi", CHANNEL, RTU, 1, 1000) + text("Plant", 64) + text("", 64) + struct.pack("<H", 0)
    body += text("edge", 64) + text(PASSWORD, 64) + struct.pack("<HHH", port, 10, 1)
    body += text("localhost", 80) + text("", 80 * 3)
    assert len(body) == 594
    return body


class Site:
    def __init__(self, build_dir, broker):
        self.unit = Unit(build_dir)
        self.broker = broker
        self.devices = None
        self.events_path = self.unit.s.path("/tmp/saltrune/Pellar.txt.events")

    def start(self):
        desc = description(free_port())
        self.devices = field_devices.FieldDevices(desc, {}, animate=False)
        objs = uffgen.objects(desc)
        objs.append(("sparkplugbez", ez_object(self.broker.port)))
        ok, out = self.unit.compile_image("EZ.UFF", ub.build(objs, source="ez-unit"))
        assert ok, out
        assert os.path.exists(os.path.join(self.unit.config_dir, "SparkplugBEz.1.cfg")), out
        self.unit.s.install("PellarLink", program_path("PELLAR_LINK_DOUBLE"))
        self.unit.start()
        self.unit.wait_ready(names=("SparkplugBEz",))

    def events(self):
        try:
            with open(self.events_path) as f:
                return [l.rstrip("\n") for l in f]
        except FileNotFoundError:
            return []

    def log(self):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read()

    def close(self):
        return self.unit.shut_down(self.devices)


@pytest.fixture
def site(build_dir, broker):
    yield from running(Site(build_dir, broker))


def test_the_root_starts_the_client_which_connects_with_the_channels_queues(site):
    assert wait_until(lambda: "connected" in site.events(), timeout=30), (site.events(), site.log()[-3000:])
    start = [e for e in site.events() if e.startswith("start ")]
    assert len(start) == 1 and " host=localhost " in start[0] and " index=0 " in start[0], start
    pellar = site.unit.s.path("/tmp/saltrune/Pellar.txt")
    assert stat.S_IMODE(os.stat(pellar).st_mode) == 0o600
    with open(pellar) as f:
        values = dict(l.split("=", 1) for l in f.read().splitlines() if l)
    u = site.unit
    assert int(values["MSQID_RTU"]) == u.channel_queue("Rtu%05d" % RTU, CHANNEL)
    assert int(values["MSQID_DBM"]) == u.channel_queue("DBM", CHANNEL)
    assert int(values["MSQID_SCAN"]) == u.channel_queue("SCAN", CHANNEL)
    assert int(values["MSQID_PARENT"]) == u.find("SparkplugBEz")
    assert values["RTU_NAME"].startswith("PUMP5"), values["RTU_NAME"]
    assert values["CLIENT_ID"] not in ("", "c5d6a1e7a8")
    assert site.broker.wait(r"New client connected .* as %s" % values["CLIENT_ID"], timeout=10)
    # The status turns to 1 once a check has seen the connection.
    ez = u.find("SparkplugBEz")

    def connected():
        r = u.ask(ez, CMD_MOD_STAT, mtype=MT_CONTROL)
        return r is not None and r.word(0) == 1
    assert wait_until(connected, timeout=20, step=0.5)
    assert PASSWORD not in site.log()
