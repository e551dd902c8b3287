"""The PLC library's MQTT routines in a running PlcEngine against the real
MqttLegacyClient on a mosquitto of the test's own, the real PointDatabase
and the real MqttPublisher, judged from outside by mosquitto_sub, the
database and the PLC's own variables read over the link: PUB of points
(big-endian, and little-endian on the segment node) and of a file, the
client's status questions, PUSHINT into the segment node, TOPSUB with the
POP blocks on what mosquitto_pub sends, RBEUPDAT making the publisher
publish the RTU's BIRTH, PUBHOST, and PUBWNAME / PUBCHECK against a
stand-in of the outside publisher "Solvane"."""
import os
import shutil
import socket
import struct
import subprocess
import time

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test import plc_link as pl
from saltrune_test.harness import program_path, wait_until
from saltrune_test.plc_engine import LINUX_3, identify_until_up
from saltrune_test.plc_image import PlcImage
from saltrune_test.standins import Solvane

MOSQUITTO_PUB = shutil.which("mosquitto_pub") or "/usr/bin/mosquitto_pub"

SLAVE = 1
CHANNEL, SEG_RTU, OTHER_RTU = 1, 5, 6
CHANNEL_NAME, RTU_NAME, HCP = "North", "Pump5", "HCP1"
# The publisher's topic form 0 names the unit by its host name.
HOST = socket.gethostname().split("\n")[0].replace(" ", "_")
BIRTH = "RBE/%s/BIRTH/%s/%s/%s" % (HCP, HOST, CHANNEL_NAME, RTU_NAME)
FILE_NAME = "site~tank1~~0007"

broker = mq.broker_fixture()


Sub = mq.TopicSub


def mosquitto_pub(brk, topic, payload):
    subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(brk.port), "-t", topic, "-q", "1", "-s"],
                   input=payload, check=True, timeout=20, capture_output=True)


TRIGGERS = ("PUBPTS", "PUBG", "PUBSEG", "PUBFILE", "SUB", "POPT", "POPI", "RBE", "STAT", "PUSH", "HOST", "YRN", "UNIT")


def mqtt_app(file_path):
    """One begin program; each trigger boolean runs its calls once and is
    cleared by the program."""
    img = PlcImage("MQTT", cycle_ms=20)
    for t in TRIGGERS:
        img.boolean(t)
    img.boolean("ZERO")
    consts = {"QOS": 1, "RET": 0, "PRI": 2, "CH": CHANNEL, "CH99": 99, "RSEG": SEG_RTU, "ROTHER": OTHER_RTU, "S0": 0, "S1": 1,
              "S999": 999, "A0": 0, "A1": 1, "C0": 0, "C3": 3, "ONE": 1, "NIL": 0, "OFF10": 10, "V": 0x01020304}
    for name, v in consts.items():
        img.analog(name, init=v)
    for name in ("RPTS", "RSEGP", "RGLOB", "RFILE", "RSUB", "LEN", "W", "VAL", "ST", "RRBE", "RCONN", "RQUE", "RQS", "RPUSH",
                 "H0", "H1", "H2", "H3", "H4", "H5", "RWN", "RCK"):
        img.analog(name, init=0)
    for name, text in (("TPTS", "plc/points"), ("TGLOB", "plc/global"), ("TSEG", "plc/segment"), ("TFILE", file_path), ("FILTER", "plc/in/#"),
                       ("NAME", "pump-station-north-7")):
        img.message(name, init=text)
    for name in ("TOPIC", "ADAPTOR", "UNITNAME"):
        img.message(name)
    for name in ("PUB", "TOPSUB", "RBEUPDAT", "PUBCONN", "PUBQUE", "QUESTAT", "PUSHINT", "PUBWNAME", "PUBCHECK",
                 "GETUNIT"):
        img.user_function(name)
    for name in ("POPTOPIC", "POPINT", "PUBHOST"):
        img.block(name, instances=1)

    p = img.program("MAIN", kind="begin")

    def gate(trigger, body):
        p.emit("JF", trigger, "no" + trigger)
        body()
        p.emit("MOVB", trigger, "ZERO")
        p.label("no" + trigger)

    def pub(result, topic, rtu, seg, addr, count, channel="CH"):
        p.emit("PUSHM", topic)
        for a in ("QOS", "RET", "PRI", channel, rtu, seg, addr, count):
            p.emit("PUSHI", a)
        p.emit("UCALLI", result, "PUB")

    gate("PUBPTS", lambda: pub("RPTS", "TPTS", "ROTHER", "S0", "A1", "C3"))
    gate("PUBG", lambda: pub("RGLOB", "TGLOB", "ROTHER", "S0", "A1", "C3", channel="CH99"))
    gate("PUBSEG", lambda: pub("RSEGP", "TSEG", "RSEG", "S1", "A0", "C3"))
    gate("PUBFILE", lambda: pub("RFILE", "TFILE", "ROTHER", "S999", "A0", "C0"))
    gate("SUB", lambda: p.emit("PUSHM", "FILTER").emit("UCALLI", "RSUB", "TOPSUB"))
    gate("POPT", lambda: p.emit("FBCALL", "POPTOPIC", 1).emit("FBOM", "TOPIC", 0, "POPTOPIC", 1)
         .emit("FBOI", "LEN", 1, "POPTOPIC", 1))
    gate("POPI", lambda: p.emit("PUSHI", "W").emit("FBCALL", "POPINT", 1).emit("FBOI", "VAL", 0, "POPINT", 1)
         .emit("FBOI", "ST", 1, "POPINT", 1))
    gate("RBE", lambda: p.emit("PUSHI", "ONE").emit("PUSHI", "CH").emit("PUSHI", "RSEG").emit("PUSHI", "NIL")
         .emit("UCALLI", "RRBE", "RBEUPDAT"))
    gate("STAT", lambda: p.emit("UCALLI", "RCONN", "PUBCONN").emit("UCALLI", "RQUE", "PUBQUE")
         .emit("PUSHI", "RPTS").emit("UCALLI", "RQS", "QUESTAT"))
    gate("PUSH", lambda: p.emit("PUSHI", "S1").emit("PUSHI", "OFF10").emit("PUSHI", "V").emit("UCALLI", "RPUSH",
                                                                                               "PUSHINT"))

    def host():
        p.emit("FBCALL", "PUBHOST", 1)
        for k in range(6):
            p.emit("FBOI", "H%d" % k, k, "PUBHOST", 1)
        p.emit("FBOM", "ADAPTOR", 6, "PUBHOST", 1)

    gate("HOST", host)

    def yrn():
        for a in ("ONE", "S0", "S1", "A0", "CH", "RSEG", "A1", "C3", "OFF10"):
            p.emit("PUSHI", a)
        p.emit("PUSHM", "NAME").emit("UCALLI", "RWN", "PUBWNAME")
        p.emit("UCALLI", "RCK", "PUBCHECK")

    gate("YRN", yrn)
    gate("UNIT", lambda: p.emit("PUSHI", "CH").emit("PUSHI", "RSEG").emit("UCALLM", "UNITNAME", "GETUNIT"))
    p.emit("END")
    return img


class Rig:
    """The publisher site (real client, point database and MqttPublisher,
    desks for the root, the channel, its scan scheduler and RTU task),
    Solvane at the root, then PlcEngine configured with the site's channel
    and RTU 5 as its segment node, running the application."""

    def __init__(self, scratch, brk, module_plc, pty):
        self.ends = []
        try:
            self.broker = brk
            seg = (db.Node(SEG_RTU).rec(db.BOOLEAN, 1, 2).rec(db.UINT16, 3, 1).rec(db.SINT32, 11, 1)
                   .rec(db.UINT16, 200, 4, db.EN0 | db.EN1))
            other = db.Node(OTHER_RTU).rec(db.BOOLEAN, 1, 2).rec(db.UINT16, 3, 1)
            self.site = mq.PublisherSite(scratch, brk, {"MqttPublisher": program_path("MQTT_PUBLISHER")},
                                         program_path("MQTT_CLIENT"), program_path("POINT_DATABASE"), [seg, other],
                                         channel=CHANNEL, rtu=SEG_RTU, channel_name=CHANNEL_NAME, rtu_name=RTU_NAME,
                                         system_name=HOST, hcp=HCP)
            self.ends.append(self.site.close)
            for rtu in (SEG_RTU, OTHER_RTU):
                self.site.write([(1, 2, struct.pack("<II", 1, 0)), (3, 1, struct.pack("<I", 0x1234))], rtu=rtu)
            self.pub = self.site.start(flags=mq.PUB_NO_ECHO, form=0)
            self.site.root.names["MqttPublisher"] = self.pub.qid
            # The site's database stands in as the global one as well.
            self.site.root.names["DBM"] = self.site.dbm.module.qid
            self.site.until(BIRTH)
            self.solvane = Solvane(result=31, status=4)
            self.ends.append(self.solvane.close)
            self.solvane.register(self.site.root)
            self.file_path = scratch.path("/tmp/saltrune/pub/" + FILE_NAME)
            os.makedirs(os.path.dirname(self.file_path), exist_ok=True)
            self.img = mqtt_app(self.file_path)
            self.plc = module_plc(LINUX_3 | CHANNEL, segment=SEG_RTU)
            self.client = pl.LinkClient(pty.device_end, slave=SLAVE, timeout=2.0)
            self.ends.append(self.client.close)
            identify_until_up(self.client)
            assert self.client.download(self.img.build()) == 0
            assert self.client.service(pl.link_application(1)).status == 0
            assert wait_until(lambda: self.client.identify().running, 10.0), "the application did not start"
        except BaseException:
            self.close()
            raise

    def n(self, name, kind=None):
        return self.img.number(name, kind)

    def read(self, *names):
        items = []
        for name in names:
            kind = {"b": pl.BOOLEAN, "a": pl.ANALOG, "m": pl.MESSAGE}[self.kind(name)]
            items.append((kind, self.n(name)))
        a = self.client.service(pl.read_objects(items))
        assert a.status == 0
        return [o.value for o in pl.parse_objects(a.data)]

    def kind(self, name):
        if name in TRIGGERS or name == "ZERO":
            return "b"
        if name in ("TPTS", "TGLOB", "TSEG", "TFILE", "FILTER", "NAME", "TOPIC", "ADAPTOR", "UNITNAME"):
            return "m"
        return "a"

    def fire(self, trigger, timeout=15.0):
        """Sets the trigger and waits until the program has run its calls."""
        assert self.client.service(pl.write_boolean(self.n(trigger), 1)).status == 0
        assert wait_until(lambda: self.read(trigger) == [0], timeout), self.logs()

    def set(self, name, value):
        assert self.client.service(pl.write_analog(self.n(name), value)).status == 0

    def logs(self):
        return "\n".join(self.plc.log()[-30:])

    def close(self):
        for end in reversed(self.ends):
            end()


@pytest.fixture
def rig(scratch, broker, module_plc, pty):
    r = Rig(scratch, broker, module_plc, pty)
    try:
        yield r
    finally:
        r.close()


def test_pub_of_points_files_and_the_clients_answers(rig):
    sub = Sub(rig.broker, "plc/#")
    files = Sub(rig.broker, "site/#")
    try:
        rig.fire("PUBPTS")
        got = sub.until("plc/points")
        assert got is not None, rig.logs()
        assert got[1] == bytes([0x01, 0x12, 0x34])
        assert rig.read("RPTS")[0] > 0, rig.logs()
        # A channel above 98: the root's global point database.
        rig.fire("PUBG")
        got = sub.until("plc/global")
        assert got is not None and got[1] == bytes([0x01, 0x12, 0x34]), (got, rig.logs())
        assert "DBM" in rig.site.root.asked and "GDBM" not in rig.site.root.asked
        rig.fire("PUBSEG")
        got = sub.until("plc/segment")
        assert got is not None and got[1] == bytes([0x01, 0x34, 0x12]), (got, rig.logs())

        with open(rig.file_path, "wb") as f:
            f.write(b"level=7.5\n")
        rig.fire("PUBFILE")
        got = files.until("site/tank1")
        assert got is not None and got[1] == b"level=7.5\n", (got, rig.logs())
        assert rig.read("RFILE")[0] > 0
        assert not os.path.exists(rig.file_path), "segment 999 removes the queued file"

        rig.fire("STAT")
        conn, que, qs = rig.read("RCONN", "RQUE", "RQS")
        assert conn == 2, rig.logs()
        assert que >= 0
        assert qs == -1, "the first publish went out long ago"
    finally:
        sub.close()
        files.close()


def test_pushint_writes_the_segment_node_and_getunit_names_the_rtu(rig):
    rig.fire("PUSH")
    assert rig.read("RPUSH") == [0], rig.logs()
    # Segment 1, offset 10: point 11 of the segment node.
    assert rig.site.dbm.client.typed(SEG_RTU, 11, 1)[0][1] == 0x01020304
    rig.fire("UNIT")
    assert rig.read("UNITNAME") == [RTU_NAME], rig.logs()


def test_topsub_and_the_pop_blocks(rig):
    rig.fire("SUB")
    assert rig.read("RSUB")[0] >= 0, rig.logs()
    mosquitto_pub(rig.broker, "plc/in/a", bytes([0, 1, 2, 3, 4]))
    seen = []

    def popped():
        rig.fire("POPT")
        seen.append(rig.read("TOPIC", "LEN"))
        return seen[-1][1] != -1

    assert wait_until(popped, 10.0), (seen, rig.logs())
    assert seen[-1] == ["plc/in/a", 5]
    for width, value, status in ((16, 1, 0), (32, 0, -1), (8, 2, 0)):
        rig.set("W", width)
        rig.fire("POPI")
        assert rig.read("VAL", "ST") == [value, status], (width, rig.logs())

    # Sixteen before any pop: fifteen are kept.
    for k in range(16):
        mosquitto_pub(rig.broker, "plc/in/m%02d" % k, bytes([k]))
    # The link poll takes one delivery a cycle into the input queue.
    time.sleep(3.0)
    topics = []
    for _ in range(17):
        rig.fire("POPT")
        topic, n = rig.read("TOPIC", "LEN")
        if n == -1:
            break
        topics.append(topic)
    assert topics == ["plc/in/m%02d" % k for k in range(15)], (topics, rig.logs())


def test_rbeupdat_makes_the_publisher_publish_the_birth(rig):
    births = Sub(rig.broker, "RBE/%s/BIRTH/#" % HCP)
    try:
        rig.fire("RBE")
        assert rig.read("RRBE") == [0]
        assert births.until(BIRTH) is not None, "\n".join(rig.pub.log()[-20:])
    finally:
        births.close()


def test_pubhost_and_the_solvane_requests(rig):
    rig.fire("HOST")
    state, a, b, c, d, port = rig.read("H0", "H1", "H2", "H3", "H4", "H5")
    assert (state, [a, b, c, d], port) == (2, [127, 0, 0, 1], rig.broker.port), rig.logs()
    assert rig.read("ADAPTOR") == ["Ether1"]
    rig.fire("YRN")
    assert rig.read("RWN", "RCK") == [31, 4], rig.logs()
    words, length, name = rig.solvane.names()[-1]
    assert words == [1, 0, 1, 0, CHANNEL, SEG_RTU, 1, 3, 10]
    assert (length, name) == (15, "pump-station-no")
