"""The client as the compiled unit runs it: started by the root from its
launch record, found by name, publishing for other modules; started again
when it dies (its will published), stopped cleanly by a reconfiguration
(no will)."""
import os
import signal

import pytest
from conftest import compiled_unit

from saltrune_test import mqtt as mq
from saltrune_test.harness import CMD_MQ_PUBLISH, MT_MQ_PUBLISH, Msg, alive, queue_key, send_to, wait_until

WILL_TOPIC, WILL_MESSAGE = "gw/state", "gw lost"


def start_unit(rig, broker, cid):
    compiled_unit(rig, broker, cid, WILL_TOPIC, WILL_MESSAGE)
    since = broker.mark()
    rig.start()
    rig.running(["Watchdog", mq.SERVICE])
    assert broker.wait(r"^New client connected from .* as %s " % cid, since, timeout=20), broker.log(since)
    return since


def publish(rig, topic, payload, qos=1):
    q = rig.find(mq.SERVICE)
    body, n = mq.publish_body(topic, payload, qos)
    send_to(q, Msg(MT_MQ_PUBLISH, CMD_MQ_PUBLISH, rig.s.parent.id, body, n))
    return rig.s.parent.recv(MT_MQ_PUBLISH, 5.0)


@pytest.fixture
def peer(broker):
    p = mq.Peer(broker.port, subscribe=("data/#", "gw/#"))
    yield p
    p.close()


def wills(peer):
    # The broker sends a will before it takes the next message.
    peer.publish("gw/end", b"")
    got = peer.until("gw/end") or []
    return [m for m in got if m[0] == WILL_TOPIC]


def test_publishes_for_modules_that_find_it_at_the_root(rig, broker, peer):
    start_unit(rig, broker, "gw-root-publish")
    reply = publish(rig, "data/flow", b"12.5")
    assert reply is not None and not reply.cmd & mq.MSG_ERROR, reply
    got = peer.until("data/flow")
    assert got and got[-1][:2] == ("data/flow", b"12.5")


def test_a_killed_client_is_started_again_and_its_will_published(rig, broker, peer):
    cid = "gw-root-kill"
    start_unit(rig, broker, cid)
    pid = queue_key(rig.find(mq.SERVICE))
    since = broker.mark()
    os.kill(pid, signal.SIGKILL)
    assert rig.logged("%s (pid %d) ended: " % (mq.SERVICE, pid), timeout=10)
    assert broker.wait(r"^New client connected from .* as %s " % cid, since, timeout=30), broker.log(since)
    assert wait_until(lambda: rig.find(mq.SERVICE) is not None and queue_key(rig.find(mq.SERVICE)) != pid,
                      timeout=10)
    assert wills(peer) == [(WILL_TOPIC, WILL_MESSAGE.encode(), 0, False)]
    # The new process serves the modules as the old one did.
    reply = publish(rig, "gw/after", b"back")
    assert reply is not None and not reply.cmd & mq.MSG_ERROR, reply


def test_a_reconfiguration_stops_it_without_its_will(rig, broker, peer):
    cid = "gw-root-reconfigure"
    start_unit(rig, broker, cid)
    pid = queue_key(rig.find(mq.SERVICE))
    since = broker.mark()
    with open(rig.s.path("/home/saltrune/reset"), "w") as f:
        f.write("reconfigure\n")
    assert rig.core.wait_exit(timeout=60) == 0
    assert broker.wait(r"^Received DISCONNECT from %s" % cid, since, timeout=10), broker.log(since)
    assert wait_until(lambda: not alive(pid), timeout=10)
    assert wills(peer) == []
