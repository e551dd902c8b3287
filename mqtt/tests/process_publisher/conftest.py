"""Fixtures of the RBE publishers' process tests: a mosquitto of the module's
own, the real MqttLegacyClient and PointDatabase in a scratch root, the test
as root, channel process, scan scheduler and RTU task, and a paho peer as
the SCADA host."""
import os
import struct

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test.harness import Scratch, program_path, wait_until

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


class Site:
    """One scratch unit: client, point database, the test's stand-ins, a peer."""

    def __init__(self, scratch, broker, nodes=None, keepalive=30000):
        self.s, self.broker = scratch, broker
        self.programs = programs()
        self.client = mq.Client(scratch, program_path("MQTT_CLIENT"), level="4")
        reply = self.client.configure(mq.client_config([mq.Host(broker.port)], login="gw-%d" % os.getpid(),
                                                       keepalive=keepalive))
        assert reply is not None, self.client.log()
        self.dbm = db.Dbm(scratch, program_path("POINT_DATABASE"), db.config_body(nodes or [node()]))
        self.scan = mq.ScanDesk({RTU: 0})
        self.task = mq.RtuTask(RTU_NAME)
        self.channel = mq.Desk({"DBM": self.dbm.module.qid, "SCAN": self.scan.id, "Rtu%05d" % RTU: self.task.id},
                               cfg_name=CHANNEL_NAME)
        names = {"Channel%02d" % CHANNEL: self.channel.id}
        for _svc, _log, _cfg, client_name in mq.RBE_PUBLISHERS.values():
            names[client_name] = self.client.qid
        self.root = mq.Desk(names, system_number=SYSTEM_NUMBER)
        scratch.write_core_msqid(self.root.id)
        # The tools run in the unit's bin folder and find the root from there.
        with open(scratch.path("/usr/saltrune/bin/CoreMSQID"), "w") as f:
            f.write("%x\n" % self.root.id)
        self.desks = [self.scan, self.task, self.channel, self.root]
        assert wait_until(lambda: self.client.state() == 2, timeout=15), self.client.log()[-30:]
        self.peer = mq.Peer(broker.port, subscribe=["RBE/#", "tags/#"])
        self.publishers = []

    def start(self, program="MqttPublisher", rtus=((CHANNEL, RTU),), revision=1, hcp=HCP, **kw):
        cfg = mq.publisher_config(list(rtus), system_number=SYSTEM_NUMBER, system_name=SYSTEM_NAME, hcp=hcp,
                                  revision=revision, **kw)
        p = mq.Publisher(self.s, self.programs[program], program, cfg)
        assert p.configured is not None, p.log()
        self.publishers.append(p)
        return p

    def write(self, blocks, rtu=RTU):
        """Point writes into the database: [(address, count, value bytes)]."""
        return self.dbm.client.write(rtu, blocks)

    def until(self, topic, timeout=30.0):
        got = self.peer.until(topic, timeout)
        assert got is not None, "nothing on %s; broker log:\n%s" % (topic, self.broker.log()[-3000:])
        return got

    def until_all(self, topics, timeout=30.0):
        """Every message up to the one that completes the set of topics."""
        import queue as _q
        import time as _t
        want, got = set(topics), []
        deadline = _t.monotonic() + timeout
        while want:
            try:
                m = self.peer.messages.get(timeout=max(0.01, deadline - _t.monotonic()))
            except _q.Empty:
                raise AssertionError("never came: %s" % sorted(want))
            got.append(m)
            want.discard(m[0])
        return got

    def close(self):
        self.peer.close()
        for d in self.desks:
            d.close()


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    for m in s.modules:
        print("---- module log (pid %d)" % m.proc.pid)
        print("\n".join(m.log()[-200:]))
    s.close()


@pytest.fixture
def site(scratch, broker):
    st = Site(scratch, broker)
    yield st
    st.close()


def u16s(*vals):
    return b"".join(struct.pack("<I", v & 0xFFFF) for v in vals)
