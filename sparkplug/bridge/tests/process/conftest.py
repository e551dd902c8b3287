"""Fixtures of the Sparkplug bridge's process tests: a mosquitto of the
module's own with an account, the real PointDatabase in a scratch root, the
test as the bridge's parent (log channel on a queue of its own) and as the
scan scheduler (a thread answering CMD_NODE_STAT), and a subscriber that
decodes every payload with python protobuf and node's sparkplug-payload."""
import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test import sparkplug as spb
from saltrune_test.spb_bridge import CMD_SPB_LOG, BridgeSite
from saltrune_test.fixtures import scratch_fixture

CHANNEL, RTU, RTU2 = 1, 5, 6
GROUP, NODE = "Plant", "Edge1"
ACCOUNT, PASSWORD = "bridge_acct", "Pw-zq81-secret"
REAL64, LONG64, ULONG64 = 15, 16, 17


@pytest.fixture(scope="module")
def broker():
    """Anonymous clients welcome: the subscriber and host peers."""
    b = mq.Broker()
    yield b
    print("---- broker log\n" + b.log()[-6000:])
    b.close()


@pytest.fixture(scope="module")
def login_broker():
    """Only the bridge's account gets in."""
    b = mq.Broker(users={ACCOUNT: PASSWORD})
    yield b
    print("---- login broker log\n" + b.log()[-6000:])
    b.close()


def rtu_node(rtu):
    """The RTU's points, enabled for RBE class 1."""
    n = db.Node(rtu)
    n.rec(db.BOOLEAN, 10001, 1, db.EN1)
    n.rec(db.UINT16, 40001, 10, db.EN1)
    n.rec(db.UINT32, 40100, 1, db.EN1)
    n.rec(db.SINT32, 40101, 1, db.EN1)
    n.rec(db.REAL32, 40102, 1, db.EN1)
    n.rec(REAL64, 40200, 1, db.EN1)
    n.rec(db.STRING256, 40300, 1, db.EN1)
    n.rec(db.STRING32, 40301, 1, db.EN1)
    return n


class Site(BridgeSite):
    """RTUs 5 and 6 of channel 1 with a tag file for RTU 5."""

    def __init__(self, scratch, broker):
        super().__init__(scratch, broker, [rtu_node(RTU), rtu_node(RTU2)], channel=CHANNEL, group=GROUP, node=NODE)
        self.write_tags(RTU, "40002,Area.Flow,5\n40001,Tank_12_,5\n")

    def write_config(self, rtus=(RTU,), pace=200, account=ACCOUNT, password=PASSWORD, **kw):
        return super().write_config(rtus, pace=pace, account=account, password=password, **kw)


scratch = scratch_fixture(log_lines=100)


@pytest.fixture
def site(scratch, broker):
    s = Site(scratch, broker)
    yield s
    for b in s.bridges:
        print("---- bridge output (pid %d)\n%s" % (b.proc.pid, b.output()[-4000:]))
    print("---- parent log\n" + "\n".join("%d %s" % (p[2], p[3]) for p in s.drain_parent()[-60:]
                                          if p[0] == CMD_SPB_LOG))
    s.close()


@pytest.fixture
def sub(broker):
    s = spb.SpbSubscriber(broker.port)
    yield s
    s.close(check=False)
