"""SparkplugPublisher in a whole unit compiled from a UFF file: the root
starts it from the compiler's launch record beside a channel whose
Modbus/TCP RTU polls a pymodbus device; its bridge births the node and the
RTU on the broker; the unit's stop ends the module and its bridge and
leaves no process or queue behind."""
import os

import pytest

from saltrune_test import devices as field_devices
from saltrune_test import mqtt as mq
from saltrune_test import uff_builder as ub
from saltrune_test import uffgen
from saltrune_test.harness import free_port, wait_until
from saltrune_test.spb_unit import uff_sparkpubl_object
from saltrune_test.unit import Unit, running

CHANNEL, RTU, FIRST, COUNT = 1, 5, 40001, 4


def description(device_port):
    return {
        "system": {"number": 7, "name": "WELL"},
        "channels": [{
            "number": CHANNEL, "name": "FIELD", "scan_period_s": 1, "reply_timeout_ms": 500, "recovery_s": 2,
            "rtus": [{"address": RTU, "name": "PUMP5", "protocol": "modbus-tcp",
                      "device": "127.0.0.1:%d" % device_port, "retries": 0, "rbe": True,
                      "polls": [{"source": FIRST, "count": COUNT, "format": "16 Bit HL", "to": FIRST}],
                      "points": [{"type": "UINT16", "count": COUNT, "at": FIRST}]}],
        }],
    }


class Site:
    def __init__(self, build_dir, broker):
        if not os.access(os.path.join(build_dir, "sparkplug/bridge/SparkplugBridge"), os.X_OK):
            pytest.skip("SparkplugBridge is not built")
        self.unit = Unit(build_dir)
        self.broker = broker
        self.devices = self.peer = None

    def start(self):
        desc = description(free_port())
        self.devices = field_devices.FieldDevices(desc, {}, animate=False)
        objs = uffgen.objects(desc)
        objs.append(("sparkpubl", uff_sparkpubl_object(["127.0.0.1"], rtus=[(CHANNEL, RTU)], group="WELL",
                                                        port=self.broker.port, connect_delay=3)))
        ok, out = self.unit.compile_image("SPB.UFF", ub.build(objs, source="spb-unit"))
        assert ok, out
        self.peer = mq.Peer(self.broker.port, subscribe=("spBv1.0/#",))
        self.unit.start()
        self.unit.wait_ready(names=("SparkplugPublisher0",))

    def log(self):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def until(self, topic, timeout=60.0):
        got = self.peer.until(topic, timeout)
        assert got is not None, "nothing on %s\n%s" % (topic, self.log())
        return got

    def close(self):
        return self.unit.shut_down(self.peer, self.devices)


@pytest.fixture
def site(build_dir, broker):
    yield from running(Site(build_dir, broker))


def test_the_root_starts_the_publisher_whose_bridge_births_node_and_rtu(site):
    cfg = site.unit.s.path("/tmp/saltrune/SparkplugBridge.txt")
    assert wait_until(lambda: os.path.exists(cfg), timeout=30), site.log()
    keys = dict(l.split("=", 1) for l in open(cfg).read().splitlines() if "=" in l)
    node = keys["NODE_NAME"]
    assert keys["RTU_NAME[0]"] == "PUMP5" and keys["MQTT_PORT"] == str(site.broker.port)
    site.until("spBv1.0/WELL/NBIRTH/%s" % node)
    site.until("spBv1.0/WELL/DBIRTH/%s/PUMP5" % node)
