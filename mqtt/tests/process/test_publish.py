"""Publishes through the client, message form and file form, as the broker
and a subscriber see them: byte-exact payloads, the requested QoS and
retain flag, and a retained message kept for a subscriber that comes
later."""
import os
import random
import time

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.mqtt import publish_body
from saltrune_test.harness import CMD_MQ_PUBLISH, MT_MQ_PUBLISH, Msg, send_to, wait_until

CID = "gw-pub"

broker = mq.broker_fixture()


@pytest.fixture(scope="module")
def client(broker, module_scratch, client_program):
    c = mq.Client(module_scratch, client_program)
    assert c.configure(mq.client_config([mq.Host(broker.port)], login=CID, retry=2000, keepalive=3000)) is not None
    assert wait_until(lambda: c.state() == 2, timeout=15), broker.log()
    return c


@pytest.fixture(scope="module")
def watcher(broker):
    p = mq.Peer(broker.port, subscribe=("#",))
    yield p
    p.close()


def payload(n, seed):
    rnd = random.Random(seed)
    return bytes(rnd.randrange(256) for _ in range(n))


def late_view(port, topic):
    """What a subscriber that comes now gets on the topic before a marker
    of its own: the retained message, if any. With QoS 1 both come in
    the order the broker sent them (paho hands QoS 2 over only at PUBREL)."""
    p = mq.Peer(port)
    try:
        p.subscribe(topic, qos=1)
        p.publish(topic, b"marker", qos=1)
        got = p.until(topic)
        assert got is not None
        return [m for m in got if m[1] != b"marker"]
    finally:
        p.close()


def check_arrival(broker, watcher, client, since, topic, data, qos, retain):
    got = watcher.until(topic)
    assert got is not None, broker.log(since)
    assert got[-1][:3] == (topic, data, qos)
    assert (qos, retain, topic, len(data)) in broker.published(CID, since)
    # Acknowledged to the end (PUBACK, or PUBREC-PUBREL-PUBCOMP): the queue empties.
    assert wait_until(lambda: client.que_stat() == (0, 32), timeout=10)
    late = late_view(broker.port, topic)
    assert late == ([(topic, data, min(qos, 1), True)] if retain else [])


MESSAGES = [pytest.param(q, r, id="qos%d-retain%d" % (q, r)) for q in (0, 1, 2) for r in (0, 1)]


@pytest.mark.parametrize("qos,retain", MESSAGES)
def test_message_form_arrives_with_its_qos_and_retain(broker, watcher, client, qos, retain):
    topic = "pub/msg/q%dr%d" % (qos, retain)
    data = b"\0" + payload(40 + 7 * qos + retain, topic) + b"\xff"
    since = broker.mark()
    r = client.publish(topic, data, qos=qos, retain=retain)
    assert r is not None and mq.refused(r) is None
    assert mq.short(r) > 0
    check_arrival(broker, watcher, client, since, topic, data, qos, retain)


# (spool folder, file name, topic it gives, size, QoS, retain)
FILES = [
    ("/tmp/saltrune", "20261201-1~~pub~file~one", "pub/file/one", 1, 0, 0),
    ("/home/saltrune", "pub-home.bin", "pub-home.bin", 4055, 1, 1),
    ("/tmp/saltrune", "x~~pub~file~own~buffer", "pub/file/own/buffer", 4056, 1, 0),
    ("/tmp/saltrune", "big~~pub~file~big", "pub/file/big", 60000, 2, 1),
]


@pytest.mark.parametrize("folder,name,topic,size,qos,retain", FILES, ids=[str(f[3]) for f in FILES])
def test_file_form_arrives_byte_exact(broker, watcher, client, module_scratch, folder, name, topic, size, qos,
                                      retain):
    data = payload(size, name)
    path = os.path.join(module_scratch.path(folder), name)
    with open(path, "wb") as f:
        f.write(data)
    since = broker.mark()
    r = client.publish_file(path, qos=qos, retain=retain)
    assert r is not None and mq.refused(r) is None, "\n".join(client.log()[-20:])
    assert mq.short(r) > 0
    check_arrival(broker, watcher, client, since, topic, data, qos, retain)


# QoS 2 is left out: mosquitto hands only part of a run of 32 QoS 2
# messages on to the watcher within the wait.
@pytest.mark.parametrize("qos", [0, 1])
def test_a_full_queue_of_publishes_sent_at_once_arrives_in_order_once(broker, watcher, client, qos):
    """32 requests on the module queue before the first answer: the client
    takes them all into its outgoing queue and they leave one after
    another, each message once and in order."""
    mailbox = client.mailbox()
    topic = "pub/run/q%d" % qos
    since = broker.mark()
    bodies = [publish_body(topic, b"%03d" % k + payload(60, "%d-%d" % (qos, k)), qos) for k in range(32)]
    for body, n in bodies:
        send_to(client.qid, Msg(MT_MQ_PUBLISH, CMD_MQ_PUBLISH, mailbox.id, body, n))
    answers = [mailbox.recv(MT_MQ_PUBLISH, timeout=5) for _ in bodies]
    assert all(a is not None and mq.refused(a) is None for a in answers), "\n".join(client.log()[-20:])
    handles = [mq.short(a) for a in answers]
    assert len(set(handles)) == 32 and min(handles) > 0
    got = []
    deadline = time.monotonic() + 15
    while len(got) < 32 and time.monotonic() < deadline:
        m = watcher.until(topic, timeout=max(0.1, deadline - time.monotonic()))
        assert m is not None, broker.log(since)
        got += [x[1] for x in m if x[0] == topic]
    assert got == [body[5 + len(topic) + 1:] for body, _ in bodies]
    assert wait_until(lambda: client.que_stat() == (0, 32), timeout=10)
    assert len([p for p in broker.published(CID, since) if p[2] == topic]) == 32


def test_on_demand_session_connects_for_a_publish_and_leaves_when_idle(broker, start_client):
    cid = "gw-on-demand"
    client = start_client()
    since = broker.mark()
    cfg = mq.client_config([mq.Host(broker.port)], login=cid, session=1, retry=1000, keepalive=2000)
    assert client.configure(cfg) is not None
    assert client.module.wait_log("Delay Connection for")
    time.sleep(2.5)  # past the first connect of a persistent session
    assert client.state() == 0
    assert not broker.lines(r"^New client connected from .* as %s " % cid, since)

    for n in (1, 2):
        r = client.publish("demand/%d" % n, b"wake", qos=1)
        assert mq.refused(r) is None
        assert broker.wait(r"^Received PUBLISH from %s .*'demand/%d'" % (cid, n), since), broker.log(since)
        assert broker.wait("^Received DISCONNECT from %s$" % cid, since, count=n), broker.log(since)
        assert wait_until(lambda: client.state() == 0, timeout=10)
    assert len(broker.lines(r"^New client connected from .* as %s " % cid, since)) == 2
    assert client.que_stat() == (0, 32)
