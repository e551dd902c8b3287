"""Fixtures of the JSON publisher's process tests: a mosquitto of the
module's own, the real MqttLegacyClient and PointDatabase in a scratch root,
the test as root, channel process, scan scheduler and RTU task, and a paho
peer as the cloud host."""
import os
import struct

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture

CHANNEL, RTU = 1, 5
CHANNEL_NAME, RTU_NAME = "North", "Pump5"
GATEWAY = "edge7"
ENABLED = db.EN0 | db.EN1

RBE_TOPIC = "json/${GATEWAY}/${RTU}/rbe"
TOPICS = [
    (mq.J_RBE_PUB, RBE_TOPIC),
    (mq.J_GATE_PUB, "json/${GATEWAY}/birth"),
    (mq.J_STATE_PUB, "json/${GATEWAY}/state"),
    (mq.J_GATE_CMD, "json/${GATEWAY}/cmd"),
    (mq.J_RTU_SUB, "json/cmd/${RTU}/set"),
]

broker = mq.broker_fixture()


WRITE_BASE, WRITE_POINTS = 1000, 400  # host write targets, outside every RBE


def node(rtu=RTU):
    n = db.Node(rtu)
    n.rec(db.UINT16, 200, 4, ENABLED)
    n.rec(db.REAL32, 350, 1, ENABLED)
    n.rec(db.STRING32, 400, 1, ENABLED)
    n.rec(db.UINT16, WRITE_BASE, WRITE_POINTS, 0)
    return n


scratch = scratch_fixture(log_lines=200)


@pytest.fixture
def site(scratch, broker):
    for d in ("/etc", "/tmp/sdcard1", "/usr/saltrune/bin/zoneinfo", "/home/saltrune"):
        os.makedirs(scratch.path(d), exist_ok=True)
    with open(scratch.path("/etc/hostname"), "w") as f:
        f.write("# the unit\n%s\n" % GATEWAY)
    st = mq.JsonSite(scratch, broker, program_path("JSON_PUBLISHER"), program_path("MQTT_CLIENT"),
                     program_path("POINT_DATABASE"), [node()], channel=CHANNEL, rtu=RTU,
                     channel_name=CHANNEL_NAME, rtu_name=RTU_NAME)
    yield st
    st.close()


def u16s(*vals):
    return b"".join(struct.pack("<I", v & 0xFFFF) for v in vals)
