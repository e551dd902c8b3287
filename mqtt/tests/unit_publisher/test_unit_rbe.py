"""MqttPublisher in a whole unit compiled from a UFF file: the root starts
the MQTT client and the publisher beside a channel whose Modbus/TCP RTU
polls a pymodbus device; a subscriber on the broker sees the gateway and
RTU births, the device's changes, one DEATH while the device is silent and
its data before its BIRTH when it answers again; a host write on a cmd/
topic reaches the device through the RTU's master."""
import os
import re
import signal
import struct
import time

import pytest

from saltrune_test import devices as field_devices
from saltrune_test import mqtt as mq
from saltrune_test import rbe
from saltrune_test import uff_builder as ub
from saltrune_test import uffgen
from saltrune_test.harness import alive, free_port, queue_key, wait_until
from saltrune_test.unit import Unit, running

SYSTEM, CHANNEL, RTU = 7, 1, 5
HCP = "HCP1"
GATEWAY_BIRTH = "RBE/%s/BIRTH/%d" % (HCP, SYSTEM)
DATA = "RBE/%s/%d/%d/%d" % (HCP, SYSTEM, CHANNEL, RTU)
BIRTH = "RBE/%s/BIRTH/%d/%d/%d" % (HCP, SYSTEM, CHANNEL, RTU)
DEATH = "RBE/%s/DEATH/%d/%d/%d" % (HCP, SYSTEM, CHANNEL, RTU)
FIRST, COUNT = 40001, 4  # holding registers 0..3 of the device
SCANS = 15.0  # a few scan periods with the failure's retries


def description(device_port):
    return {
        "system": {"number": SYSTEM, "name": "WELL"},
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
        self.unit = Unit(build_dir)
        self.broker = broker
        self.devices = self.peer = None

    def start(self):
        desc = description(free_port())
        self.devices = field_devices.FieldDevices(desc, {}, animate=False)
        objs = uffgen.objects(desc)
        objs.append(("mqclient", mq.uff_client_object(self.broker.port, [("127.0.0.1", "Ether1")],
                                                      login="unit-rbe", keepalive=4000)))
        # Topic form 2 (numbers), class 0, the one RTU, 100 ms pacing.
        objs.append(("mqpubpr", mq.uff_publisher_object(100, HCP, topic=2, cls=0, filt=[(CHANNEL, RTU)])))
        ok, out = self.unit.compile_image("RBE.UFF", ub.build(objs, source="rbe-unit"))
        assert ok, out
        self.peer = mq.Peer(self.broker.port, subscribe=("RBE/#",))
        self.unit.start()
        self.unit.wait_ready(names=("MqttLegacyClient", "MqttPublisher"))

    def log(self):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def until(self, topic, timeout=30.0):
        got = self.peer.until(topic, timeout)
        assert got is not None, "nothing on %s\n%s" % (topic, self.log())
        return got

    def close(self):
        return self.unit.shut_down(self.peer, self.devices)


@pytest.fixture
def site(build_dir, broker):
    yield from running(Site(build_dir, broker))


def data_points(messages):
    got = {}
    for topic, payload, _qos, _retain in messages:
        if topic == DATA:
            got.update(rbe.points(payload[4:]))
    return got


def test_births_changes_and_an_rtu_down_and_up(site):
    first = site.until(GATEWAY_BIRTH)
    assert rbe.sequence(first[-1][1]) == 1
    # The BIRTH sequence re-marks the RTU's non-zero values; its BIRTH
    # follows once they are out.
    got = site.until(BIRTH)
    assert data_points(got) == {FIRST + 2: 502, FIRST + 3: 503}, got
    seqs = [rbe.sequence(p) for _t, p, _q, _r in first + got]
    assert seqs == list(range(1, len(seqs) + 1))

    site.devices.set_hr(RTU, 1, [4242])
    got = site.until(DATA, SCANS)
    assert data_points(got) == {FIRST + 1: 4242}

    # A silent device: one DEATH with the scanner's failure state.
    name = site.devices.site_of(RTU)
    site.devices.stop(name)
    got = site.until(DEATH, SCANS)
    assert rbe.status(got[-1][1])[1] in (2, 3, 4), got
    site.devices.start(name)
    site.devices.set_hr(RTU, 2, [777])
    got = site.until(BIRTH, SCANS)
    topics = [t for t, _p, _q, _r in got]
    # While the scanner counts its first good passes again the RTU is not
    # yet fully good (state 6), which is reported as such; no other DEATH.
    assert [rbe.status(p)[1] for t, p, _q, _r in got if t == DEATH] in ([], [6]), got
    assert data_points(got).get(FIRST + 2) == 777, got
    assert topics.index(DATA) < topics.index(BIRTH)


def test_host_write_reaches_the_device(site):
    site.until(BIRTH)
    host = mq.Peer(site.broker.port)
    try:
        host.publish("cmd/%d/%d/%d" % (SYSTEM, CHANNEL, RTU), rbe.header(FIRST + 3, 5, 1) + struct.pack(">H", 0x1234))
        assert wait_until(lambda: site.devices.hr(RTU, 3, 1) == [0x1234], SCANS), site.log()
    finally:
        host.close()
    # The value comes back with the next scans as a change.
    got = site.until(DATA, SCANS)
    assert data_points(got).get(FIRST + 3) == 0x1234, got


def test_publishing_resumes_after_each_kill_of_the_client(site):
    """kill -9 of the MQTT client, three times in a row: the root restarts
    the client, the publisher that loses it ends with a failure and is
    restarted too, and the device's changes reach the broker again."""
    site.until(BIRTH)
    for k in range(3):
        qid = site.unit.find("MqttLegacyClient")
        assert qid is not None, site.log()
        pid = queue_key(qid)
        assert pid, site.log()
        os.kill(pid, signal.SIGKILL)
        assert wait_until(lambda: not alive(pid), 10), site.log()
        value = 9100 + k
        site.devices.set_hr(RTU, 1, [value])
        deadline = time.monotonic() + 30.0
        seen = {}
        while FIRST + 1 not in seen or seen[FIRST + 1] != value:
            left = deadline - time.monotonic()
            assert left > 0, "kill %d: %d never reached the broker\n%s" % (k + 1, value, site.log())
            got = site.peer.until(DATA, left)
            if got is None:
                continue
            seen.update(data_points(got))
    # The root restarts only what ended abnormally: no end of the publisher
    # may look like a requested stop.
    with open(site.unit.log_path, errors="replace") as f:
        stops = re.findall(r"MqttPublisher \(pid \d+\) stopped: .*", f.read())
    assert not stops, stops
