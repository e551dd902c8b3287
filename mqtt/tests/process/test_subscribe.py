"""Subscriptions seen from the subscribers' side: what a publish at the
broker brings to which mailbox as CMD_MQ_SUBDATA, an oversized delivery cut
to one queue message and kept whole in a file, file subscriptions, and
removals. Every negative is closed by a later message that would have come
after it on the one connection."""
import datetime
import os
import re
import struct
import time

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.harness import CMD_MQ_SUBDATA, CMD_MQ_SUBSCRIBE, MSG_REPLY, MT_CONTROL, Msg, send_to, wait_until

CID = "gw-sub"

broker = mq.broker_fixture()


@pytest.fixture
def peer(broker):
    p = mq.Peer(broker.port)
    yield p
    p.close()


@pytest.fixture
def client(broker, start_client):
    c = start_client()
    c.since = broker.mark()
    assert c.configure(mq.client_config([mq.Host(broker.port)], login=CID, keepalive=3000)) is not None
    return c


def subscribe(client, topic_filter, mailbox):
    r = client.subscribe(topic_filter, mailbox)
    assert r is not None and mq.refused(r) is None, "\n".join(client.log()[-20:])
    assert r.mtype == MT_CONTROL and r.cmd == MSG_REPLY | CMD_MQ_SUBSCRIBE
    return mq.short(r)


def wait_subscribed(broker, client, filters, count=None):
    """Until the broker has acknowledged SUBSCRIBE from the client for every filter."""
    for f in filters:
        assert broker.wait(r"^\t%s \(QoS 1\)$" % re.escape(f), client.since), broker.log(client.since)
    assert broker.wait("^Sending SUBACK to %s$" % CID, client.since, count=count or len(filters))


def topics(deliveries):
    return [d.topic for d in deliveries]


# topic, payload, deliveries to A (sub/+/temp and sub/a/#) and to B (sub/#)
ROUTES = [
    ("sub/a/temp", b"21.5", 2, 1),      # both of A's filters match: two copies
    ("sub/b/temp", b"\0\x01\x02", 1, 1),
    ("sub/a/b/temp", b"deep", 1, 1),
    ("sub/b/x/temp", b"x", 0, 1),
    ("sub", b"top", 0, 1),              # a/# also matches a
    ("sub/b", b"", 0, 1),               # empty payload
    ("other/a/temp", b"none", 0, 0),
    ("subx/a/temp", b"none", 0, 0),
]


def test_filters_deliver_matching_topics_to_their_mailboxes(broker, client, peer):
    a, b = client.mailbox(), client.mailbox()
    h1 = subscribe(client, "sub/+/temp", a)
    h2 = subscribe(client, "sub/a/#", a)
    h3 = subscribe(client, "sub/#", b)
    assert len({h1, h2, h3}) == 3
    assert subscribe(client, "sub/+/temp", a) == h1  # the same filter for the same mailbox
    wait_subscribed(broker, client, ["sub/+/temp", "sub/a/#", "sub/#"])

    for topic, data, _, _ in ROUTES:
        peer.publish(topic, data)
    peer.publish("sub/end/temp", b"end")  # the last, for both mailboxes
    got_a, got_b = client.until(a, "sub/end/temp"), client.until(b, "sub/end/temp")
    assert got_a is not None and got_b is not None
    want_a = [t for t, _, n, _ in ROUTES for _ in range(n)] + ["sub/end/temp"]
    want_b = [t for t, _, _, n in ROUTES for _ in range(n)] + ["sub/end/temp"]
    assert topics(got_a) == want_a
    assert topics(got_b) == want_b

    sent = dict((t, p) for t, p, _, _ in ROUTES)
    sent["sub/end/temp"] = b"end"
    for d in got_a + got_b:
        assert d.msg.mtype == mq.MT_SUBDATA and d.msg.cmd == CMD_MQ_SUBDATA
        assert d.msg.reply_id == client.qid
        assert d.size == mq.SUBDATA_BASE + len(d.topic) + len(sent[d.topic])
        assert d.payload == sent[d.topic]
    # Every QoS 1 delivery to the client was acknowledged.
    to_client = broker.lines(r"^Sending PUBLISH to %s \(d0, q1," % CID, client.since)
    assert broker.wait("^Received PUBACK from %s " % CID, client.since, count=len(to_client))
    assert len(broker.lines("^Received PUBACK from %s " % CID, client.since)) == len(to_client) > 0


def test_oversized_delivery_is_cut_and_kept_whole(broker, client, peer, scratch):
    box = client.mailbox()
    subscribe(client, "z", box)
    wait_subscribed(broker, client, ["z"])
    data = bytes((i * 7 + 3) % 256 for i in range(5000))
    peer.publish("z", data)
    d = client.subdata(box)
    assert d is not None
    assert (d.topic, d.size) == ("z", mq.SUBDATA_CUT)
    assert d.payload == data[:4038 - 1]
    too_big = scratch.path(mq.TOO_BIG_FILE)
    whole = struct.pack("<iIi", mq.MT_SUBDATA, CMD_MQ_SUBDATA, client.qid) + b"z\0" + data
    assert wait_until(lambda: os.path.exists(too_big) and open(too_big, "rb").read() == whole, timeout=5)


# topic, file name after the stamp, payload (a large one comes in many reads)
FILED = [
    ("fsub/a/b", "fsub~a~b", b"file\0data"),
    ("fsub/big", "fsub~big", bytes((i * 13 + 5) % 251 for i in range(60000))),
]


def test_file_subscription_writes_stamped_files(broker, client, peer, scratch):
    client.subscribe_files("fsub/#")
    wait_subscribed(broker, client, ["fsub/#"])
    spool = scratch.path("/tmp/saltrune")
    slack = datetime.timedelta(seconds=1)
    for topic, tail, data in FILED:
        before = datetime.datetime.now()
        peer.publish(topic, data)
        name_rx = re.compile(r"^(\d{8}-\d{6}\.\d{3})~~%s$" % re.escape(tail))
        names = wait_until(lambda: [n for n in os.listdir(spool) if name_rx.match(n)], timeout=10)
        after = datetime.datetime.now()
        assert len(names) == 1, os.listdir(spool)
        path = os.path.join(spool, names[0])
        assert wait_until(lambda: open(path, "rb").read() == data, timeout=5), topic
        stamp = datetime.datetime.strptime(name_rx.match(names[0]).group(1), "%Y%m%d-%H%M%S.%f")
        assert before - slack <= stamp <= after + slack, (before, stamp, after)
    # Files take the whole payload: nothing is cut.
    assert not os.path.exists(scratch.path(mq.TOO_BIG_FILE))


def test_unsubscribe_stops_delivery(broker, client, peer):
    box = client.mailbox()
    one = subscribe(client, "u/one", box)
    subscribe(client, "u/two", box)
    wait_subscribed(broker, client, ["u/one", "u/two"])
    peer.publish("u/one", b"1")
    peer.publish("u/two", b"2")
    assert topics(client.until(box, "u/two") or []) == ["u/one", "u/two"]

    since = broker.mark()
    r = client.unsubscribe(one, box)
    assert r is not None and mq.refused(r) is None
    assert broker.wait("^Received UNSUBSCRIBE from %s$" % CID, since)
    peer.publish("u/one", b"1")
    peer.publish("u/two", b"2")
    assert topics(client.until(box, "u/two") or []) == ["u/two"]
    # The freed handle is no subscription any more.
    assert mq.refused(client.unsubscribe(one, box)) == mq.REFUSED


def test_unsub_all_removes_only_the_requesters(broker, client, peer):
    a, b = client.mailbox(), client.mailbox()
    subscribe(client, "all/a", a)
    subscribe(client, "all/#", a)
    subscribe(client, "all/b", b)
    wait_subscribed(broker, client, ["all/a", "all/#", "all/b"])

    since = broker.mark()
    r = client.unsub_all(a)
    assert r is not None and mq.refused(r) is None
    assert broker.wait("^Received UNSUBSCRIBE from %s$" % CID, since, count=2)
    peer.publish("all/a", b"for a")
    peer.publish("all/b", b"for b")
    assert topics(client.until(b, "all/b") or []) == ["all/b"]
    # Deliveries go out in arrival order: had A kept a subscription, its
    # copy of all/a would be waiting by now.
    assert client.subdata(a, timeout=0.2) is None


def told(lines, text):
    """The failures a limited line stands for: each line, and the count of
    those held back that a line carries."""
    n = 0
    for l in lines:
        if text in l:
            m = re.search(r" \((\d+) more\)$", l)
            n += 1 + (int(m.group(1)) if m else 0)
    return n


def fill(box):
    """Messages into the test's own queue until it takes not even a short one."""
    for size in (4000, 0):
        while True:
            try:
                send_to(box.id, Msg(mq.MT_SUBDATA, 0, -1, bytes(size)))
            except OSError:
                break


FLOOD = 3000


@pytest.mark.parametrize("lost", ["gone", "full"])
def test_a_subscriber_that_takes_nothing_leaves_a_short_log_with_counts(broker, scratch, client_program, lost):
    interval = 0.3
    client = mq.Client(scratch, client_program, level="4", env={"SALTRUNE_DIAG_RATE_MS": str(int(interval * 1000))})
    since = broker.mark()
    cid = "gw-flood-" + lost
    assert client.configure(mq.client_config([mq.Host(broker.port)], login=cid, keepalive=3000)) is not None
    dead, live = client.mailbox(), client.mailbox()
    for f, box in (("flood/#", dead), ("end/flood", live)):
        r = client.subscribe(f, box)
        assert r is not None and mq.refused(r) is None, "\n".join(client.log()[-20:])
    for f in ("flood/#", "end/flood"):
        assert broker.wait(r"^\t%s \(QoS 1\)$" % re.escape(f), since), broker.log(since)
    if lost == "gone":
        dead.remove()
    else:
        fill(dead)
    before = len(client.log())
    peer = mq.Peer(broker.port)
    try:
        t0 = time.monotonic()
        infos = [peer.c.publish("flood/x", b"%d" % k, qos=1) for k in range(FLOOD)]
        for i in infos:
            i.wait_for_publish()
        # The broker's acks say nothing of the client's pace: a delivery
        # behind the flood on the one connection says the client is through.
        peer.publish("end/flood", b"through")
        assert client.until(live, "end/flood", timeout=60) is not None, "\n".join(client.log()[-20:])
        # Past the interval: the next failure's line carries the count of
        # those held back.
        time.sleep(interval + 0.2)
        peer.publish("flood/x", b"last")
        peer.publish("end/flood", b"end")  # after every other on the one connection
        got = client.until(live, "end/flood", timeout=60)
        took = time.monotonic() - t0
    finally:
        peer.close()
    assert got is not None, "\n".join(client.log()[-20:])
    log = client.log()[before:]
    text = "error sending mail to %d" % dead.id
    # Every failed delivery is told, the last line giving the rest.
    assert told(log, text) == FLOOD + 1, "\n".join(log[-40:])
    # At most the first line and one per interval.
    lines = [l for l in log if text in l]
    assert 2 <= len(lines) <= 2 + took / interval, (len(lines), took)
    assert len(log) <= len(lines) + 20, "\n".join(log[-40:])
    assert client.module.proc.poll() is None
