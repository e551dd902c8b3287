"""Fixtures of the inbound-command process tests: the test support's bridge
site (mosquitto, the real point database, the scan stand-in, the parent
queue) with RTU 5 of channel 1 and its tag file, and an RTU task stand-in
that answers device-command writes."""
import struct

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test import sparkplug as spb
from saltrune_test.harness import Responder
from saltrune_test.spb_bridge import CMD_SPB_LOG, BridgeSite
from saltrune_test.fixtures import scratch_fixture

CHANNEL, RTU = 1, 5
GROUP, NODE = "Plant", "Edge1"
REAL64 = 15
CMD_WRITE_DATA = 0x8001
MSG_REPLY = 0x4000


def rtu_node(rtu):
    """Points of several types, enabled for RBE class 1."""
    n = db.Node(rtu)
    n.rec(db.UINT16, 40001, 10, db.EN1)
    n.rec(db.SINT32, 40101, 1, db.EN1)
    n.rec(db.REAL32, 40102, 1, db.EN1)
    n.rec(REAL64, 40200, 1, db.EN1)
    n.rec(db.STRING32, 40301, 1, db.EN1)
    return n


class RtuTask(Responder):
    """The RTU's protocol task: every CMD_WRITE_DATA is answered with the
    reply flag; writes() gives (RTU, register, count, value words, end block)."""

    def __init__(self):
        super().__init__(lambda m: (m.cmd | MSG_REPLY, struct.pack("<i", 0)) if m.cmd == CMD_WRITE_DATA else None)

    def writes(self):
        out = []
        for m in list(self.got):
            if m.cmd != CMD_WRITE_DATA:
                continue
            w = struct.unpack("<%di" % (len(m.payload) // 4), m.payload)
            out.append((w[0], w[1], w[2], [x & 0xFFFFFFFF for x in w[3:-2]], tuple(w[-2:])))
        return out


@pytest.fixture(scope="module")
def broker():
    b = mq.Broker()
    yield b
    print("---- broker log\n" + b.log()[-6000:])
    b.close()


scratch = scratch_fixture(log_lines=100)


@pytest.fixture
def site(scratch, broker):
    s = BridgeSite(scratch, broker, [rtu_node(RTU)], channel=CHANNEL, group=GROUP, node=NODE)
    s.write_tags(RTU, "40002,Area.Flow,5\n40001,Tank_12_,5\n")
    yield s
    for b in s.bridges:
        print("---- bridge output (pid %d)\n%s" % (b.proc.pid, b.output()[-4000:]))
    print("---- parent log\n" + "\n".join("%d %s" % (p[2], p[3]) for p in s.drain_parent()[-80:]
                                          if p[0] == CMD_SPB_LOG))
    s.close()


@pytest.fixture
def sub(broker):
    s = spb.SpbSubscriber(broker.port)
    yield s
    s.close(check=False)


@pytest.fixture
def task():
    t = RtuTask()
    yield t
    t.close()
