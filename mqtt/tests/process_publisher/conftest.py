"""Fixtures of the RBE publishers' process tests: a mosquitto of the module's
own, the real MqttLegacyClient and PointDatabase in a scratch root, the test
as root, channel process, scan scheduler and RTU task, and a paho peer as
the SCADA host."""
import struct

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test.harness import program_path
from saltrune_test.fixtures import scratch_fixture

CHANNEL, RTU = 1, 5
CHANNEL_NAME, RTU_NAME = "North", "Pump5"
SYSTEM_NUMBER, SYSTEM_NAME, HCP = 7, "GW7", "HCP1"
REAL64 = 15
ENABLED = db.EN0 | db.EN1

broker = mq.broker_fixture()


def node(rtu=RTU):
    """The RTU's points, every one enabled for classes 0 to 3."""
    n = db.Node(rtu)
    n.rec(db.BOOLEAN, 100, 9, ENABLED)
    n.rec(db.UINT16, 200, 130, ENABLED)
    n.rec(db.SINT16, 340, 1, ENABLED)
    n.rec(db.REAL32, 350, 1, ENABLED)
    n.rec(db.SINT32, 351, 1, ENABLED)
    n.rec(db.STRING32, 400, 2, ENABLED)
    n.rec(db.UINT32, 500, 4, ENABLED)
    n.rec(REAL64, 600, 1, ENABLED)
    n.rec(db.EVENTS, 700, 4, ENABLED)
    n.rec(db.UINT8, 800, 1, ENABLED)
    return n


def programs():
    return {
        "MqttPublisher": program_path("MQTT_PUBLISHER"),
        "MqttPublisherX": program_path("MQTT_PUBLISHER_X"),
        "MqttPublisher2": program_path("MQTT_PUBLISHER_2"),
    }


scratch = scratch_fixture(log_lines=200)


class Site(mq.PublisherSite):
    def __init__(self, scratch, broker):
        super().__init__(scratch, broker, programs(), program_path("MQTT_CLIENT"), program_path("POINT_DATABASE"),
                         [node()], channel=CHANNEL, rtu=RTU, channel_name=CHANNEL_NAME, rtu_name=RTU_NAME,
                         system_number=SYSTEM_NUMBER, system_name=SYSTEM_NAME, hcp=HCP)


@pytest.fixture
def site(scratch, broker):
    st = Site(scratch, broker)
    yield st
    st.close()


def u16s(*vals):
    return b"".join(struct.pack("<I", v & 0xFFFF) for v in vals)
