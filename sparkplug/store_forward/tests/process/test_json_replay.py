"""End to end: what StoreAndForward stored while its watched process was
down is replayed by the real JsonPublisher (delivery 6, "JsonPublisher0")
through the real MqttLegacyClient to mosquitto, once the process is back."""
import json
import os
import struct

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test.harness import program_path, wait_until

from conftest import CHANNEL, RTU, WatchedPublisher, snf_config

broker = mq.broker_fixture()
GATEWAY = "edge7"
HIST_TOPIC = "json/%s/Pump5/hist" % GATEWAY


def node():
    n = db.Node(RTU)
    n.rec(db.UINT16, 200, 4, db.EN0 | db.EN1)
    n.rec(db.STRING32, 400, 1, db.EN0 | db.EN1)
    return n


@pytest.fixture
def site(scratch, broker):
    for d in ("/etc", "/tmp/sdcard1", "/usr/saltrune/bin/zoneinfo", "/home/saltrune"):
        os.makedirs(scratch.path(d), exist_ok=True)
    with open(scratch.path("/etc/hostname"), "w") as f:
        f.write("%s\n" % GATEWAY)
    st = mq.JsonSite(scratch, broker, program_path("JSON_PUBLISHER"), program_path("MQTT_CLIENT"),
                     program_path("POINT_DATABASE"), [node()], channel=CHANNEL, rtu=RTU, channel_name="North",
                     rtu_name="Pump5")
    yield st
    st.close()


def test_json_publisher_replays_what_was_stored(site, scratch):
    watched = WatchedPublisher()
    site.desks.append(watched)
    pub = site.start_json([(mq.J_RBE_PUB, "json/${GATEWAY}/${RTU}/rbe"), (mq.J_GATE_PUB, "json/${GATEWAY}/birth"),
                           (mq.J_STATE_PUB, "json/${GATEWAY}/state"), (mq.J_HIST_PUB, "json/${GATEWAY}/${RTU}/hist")])
    site.root.names["JsonPublisher0"] = pub.qid
    site.root.names["MqttPublisher"] = watched.id
    snf = scratch.start(program_path("STORE_AND_FORWARD"), service="StoreAndForward0", level="6", logname="SNFWD0")
    assert scratch.register(snf) is not None, snf.log()
    path = scratch.path("/usr/saltrune/config/StoreAndForward0.1.cfg")
    with open(path, "wb") as f:
        f.write(snf_config("MqttPublisher", delivery=6))
    assert scratch.configure(snf, path) is not None, snf.log()

    site.write([(200, 2, struct.pack("<II", 77, 65535)), (400, 1, b"a,b\nc".ljust(32, b"\0"))])
    folder = scratch.path("/tmp/sdcard1/SNF01_00005")

    def records():
        try:
            text = "".join(open(os.path.join(folder, n)).read() for n in sorted(os.listdir(folder)))
        except FileNotFoundError:
            return []
        return [l for l in text.splitlines() if l and l[0] != "E"]

    assert wait_until(lambda: len(records()) >= 3, timeout=20), (records(), snf.log()[-30:])
    assert all(",0,1," in r for r in records()), records()

    watched.state = 2
    got = site.until(HIST_TOPIC, timeout=40)
    doc = json.loads(got[-1][1])
    assert doc["devName"] == "Pump5"
    values = {}
    for group in doc["h"].values():
        values.update(group)
    assert values == {"00200": 77, "00201": 65535, "00400": "a,b c"}, doc
    assert wait_until(lambda: os.path.exists(scratch.path("/usr/saltrune/bin/zoneinfo/01_00005.tim")), timeout=10)
