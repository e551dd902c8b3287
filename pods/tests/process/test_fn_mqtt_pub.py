"""MQTT publishing from running pods through the real MqttLegacyClient and
a mosquitto of the test's own: a block of BOOLEAN and UINT16 registers as
mosquitto_sub receives it, a file published under the topic after "~~"
and removed only once the client took it, and the queue and publish states
the pods read beside what the client itself answers."""
import os

import pytest

from saltrune_test import dbm as db
from saltrune_test import pods as rig
from mqtt_pods import PodsOnMqtt, i32

VRTU = 1
INT = rig.OPER_INTEGER
ENABLE = 10            # 1
DATA_CFG, FILE_CFG, BAD_CFG, MIX_CFG = 20, 30, 40, 70
TOPIC, FILE_PATH, BAD_PATH, MIX_TOPIC = 50, 51, 52, 53
BITS, WORD = 200, 210
MIX = 220              # UINT16, STRING-256, SINT32
OUT = 300
TOPIC_TEXT = "pods/block"
MIX_TEXT = "pods/mixed"

PODS = {
    "publish block": [rig.row(ENABLE, "MQ-Publsh", INT, DATA_CFG, OUT + 1, db.SINT32)],
    "publish file": [rig.row(ENABLE, "MQ-Publsh", INT, FILE_CFG, OUT + 2, db.SINT32)],
    "publish refused file": [rig.row(ENABLE, "MQ-Publsh", INT, BAD_CFG, OUT + 3, db.SINT32)],
    "queue depth": [rig.row(ENABLE, "MQPubNumQ", INT, 0, OUT + 4, db.SINT32)],
    "handle 1": [rig.row(ENABLE, "MQPubQery", INT, 1, OUT + 5, db.SINT32)],
    "handle 999": [rig.row(ENABLE, "MQPubQery", INT, 999, OUT + 6, db.SINT32)],
    "connection": [rig.row(ENABLE, "MQPubConn", INT, 0, OUT + 7, db.SINT32)],
    "publish mixed block": [rig.row(ENABLE, "MQ-Publsh", INT, MIX_CFG, OUT + 8, db.SINT32)],
}


class Rig(PodsOnMqtt):
    def __init__(self, scratch):
        node = db.Node(VRTU)
        node.rec(db.SINT32, ENABLE, 1)
        node.rec(db.SINT32, DATA_CFG, 30)
        node.rec(db.STRING256, TOPIC, 4)
        node.rec(db.SINT32, MIX_CFG, 8)
        node.rec(db.BOOLEAN, BITS, 10)
        node.rec(db.UINT16, WORD, 1)
        node.rec(db.UINT16, MIX, 1)
        node.rec(db.STRING256, MIX + 1, 1)
        node.rec(db.SINT32, MIX + 2, 1)
        node.rec(db.SINT32, OUT, 10)
        super().__init__(scratch, VRTU, node, PODS, OUT)
        try:
            self.file = scratch.path("/tmp/saltrune/report~~pods~file")
            self.bad = scratch.path("/usr/saltrune/config/kept~~pods~kept")
            self.db.put(ENABLE, i32(1))
            self.db.put(DATA_CFG, i32(TOPIC, 0, 0, 2, VRTU, BITS, 11, 1))
            self.db.put(FILE_CFG, i32(FILE_PATH, 1, 0, 2, 0, 0, 0, 7))
            self.db.put(BAD_CFG, i32(BAD_PATH, 1, 0, 2, 0, 0, 0, 7))
            self.db.put(MIX_CFG, i32(MIX_TOPIC, 0, 0, 2, VRTU, MIX, 3, 1))
            self.db.put(TOPIC, [rig.Db.text(TOPIC_TEXT), rig.Db.text(self.file), rig.Db.text(self.bad),
                                rig.Db.text(MIX_TEXT)])
            self.db.put(MIX, i32(0x1234))
            self.db.put(MIX + 1, [rig.Db.text("ab")])
            self.db.put(MIX + 2, i32(0x01020304))
            self.db.put(BITS, i32(1, 0, 1, 0, 1, 0, 1, 0, 1, 1))
            self.db.put(WORD, i32(0x1234))
        except BaseException:
            self.close()
            raise


@pytest.fixture
def pub(scratch):
    r = Rig(scratch)
    try:
        yield r
    finally:
        r.close()


def test_a_block_of_booleans_and_a_word_arrives_packed(pub):
    sub = pub.subscriber(TOPIC_TEXT)
    result = pub.run("publish block")
    out, err = sub.communicate(timeout=30)
    assert out == bytes([0x55, 0x03, 0x12, 0x34]), (out, err, pub.client.log()[-20:])
    handle = result & 0xFFFF
    assert 1 <= handle and result == handle + 131072, (result, pub.pm.log_tail())
    # The client knows the handle as delivered (or still sending).
    assert pub.run("handle 1") & 0xFFFF == pub.client.pub_status(1) & 0xFFFF
    assert pub.run("handle 999") == 65535 and pub.client.pub_status(999) == -1
    assert pub.run("queue depth") == pub.client.que_stat()[0]
    assert pub.run("connection") == 2


def test_a_block_of_values_around_a_text_arrives_packed_in_order(pub):
    # The database answers such a block in runs of one storage kind.
    sub = pub.subscriber(MIX_TEXT)
    result = pub.run("publish mixed block")
    out, err = sub.communicate(timeout=30)
    assert out == bytes.fromhex("1234 616200 01020304"), (out, err, result, pub.pm.log_tail())
    assert result & 0xFFFF >= 1 and result >> 16 == 2, (result, pub.pm.log_tail())


def test_a_file_is_published_and_removed_only_after_the_client_took_it(pub):
    with open(pub.file, "wb") as f:
        f.write(b"file body\n")
    with open(pub.bad, "wb") as f:
        f.write(b"kept body\n")
    sub = pub.subscriber("pods/file")
    result = pub.run("publish file")
    out, err = sub.communicate(timeout=30)
    assert out == b"file body\n", (out, err, pub.client.log()[-20:])
    assert result > 0, (result, pub.pm.log_tail())
    assert not os.path.exists(pub.file)
    # Outside the client's spool folders: refused, and the file stays.
    assert pub.run("publish refused file") == -7, pub.client.log()[-10:]
    with open(pub.bad, "rb") as f:
        assert f.read() == b"kept body\n"
