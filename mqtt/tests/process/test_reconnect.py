"""Losing the broker: a broker killed and started again on its port gets
the client back with its subscriptions, and the QoS 1 messages queued in
the meantime arrive once each, by priority; a broker that stops answering
is left after the receive time-out; a first host that accepts TCP and
never answers CONNECT is left for the next host record, and so is the
current one on the operator's request."""
import signal

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.harness import CMD_MQ_NEXT_HOST, wait_until

RETRY, KEEPALIVE = 2000, 2000
# Reconnect pause, failed tries while the broker is down and a margin.
BACK_WITHIN = 30


@pytest.fixture
def broker():
    b = mq.Broker()
    yield b
    print("---- broker log\n" + b.log()[-6000:])
    b.close()


def test_broker_restart_resubscribes_and_sends_what_was_queued(broker, start_client):
    cid = "gw-restart"
    client = start_client()
    box = client.mailbox()
    cfg = mq.client_config([mq.Host(broker.port)], login=cid, retry=RETRY, keepalive=KEEPALIVE)
    assert client.configure(cfg) is not None
    assert mq.short(client.subscribe("rc/#", box)) >= 0
    assert broker.wait(r"^\trc/# \(QoS 1\)$"), broker.log()
    peer = mq.Peer(broker.port)
    try:
        peer.publish("rc/before", b"1")
    finally:
        peer.close()
    assert [d.topic for d in client.until(box, "rc/before") or []] == ["rc/before"]

    broker.kill()
    assert wait_until(lambda: client.state() != 2, timeout=BACK_WITHIN)
    # Queued while down, with mixed priorities: 2 goes first, then 1, then 0.
    queued = [("rc/q/0", 0), ("rc/q/1", 2), ("rc/q/2", 1), ("rc/q/3", 0), ("rc/q/4", 2)]
    handles = []
    for t, prio in queued:
        r = client.publish(t, t.encode(), qos=1, priority=prio)
        assert mq.refused(r) is None and mq.short(r) > 0
        handles.append(mq.short(r))
    assert client.que_stat() == (len(queued), 32)
    assert [client.pub_status(h) for h in handles] == [2] * len(queued)
    in_order = ["rc/q/1", "rc/q/4", "rc/q/2", "rc/q/0", "rc/q/3"]

    since = broker.mark()
    broker.start()
    assert broker.wait(r"^New client connected from .* as %s " % cid, since, timeout=BACK_WITHIN), broker.log(since)
    assert broker.wait(r"^Received SUBSCRIBE from %s$" % cid, since)
    # The SUBSCRIBE goes out before the queue on the new session, so the
    # client's own messages come back to the mailbox.
    got = client.until(box, in_order[-1], timeout=BACK_WITHIN)
    assert got is not None, broker.log(since)
    assert wait_until(lambda: client.que_stat() == (0, 32), timeout=10)
    assert [client.pub_status(h) for h in handles] == [-1] * len(queued)
    peer = mq.Peer(broker.port)
    try:
        peer.publish("rc/after", b"2")
    finally:
        peer.close()
    got += client.until(box, "rc/after") or []
    assert [d.topic for d in got] == in_order + ["rc/after"]
    assert all(d.payload == d.topic.encode() for d in got[:-1])
    assert [t for q, _, t, _ in broker.published(cid, since) if q == 1] == in_order


def test_silent_first_host_is_left_for_the_next(broker, start_client):
    cid = "gw-walk"
    silent = mq.SilentHost()
    try:
        client = start_client()
        cfg = mq.client_config([mq.Host(silent.port), mq.Host(broker.port)], login=cid, retry=1000,
                               keepalive=KEEPALIVE)
        assert client.configure(cfg) is not None
        assert broker.wait(r"^New client connected from .* as %s " % cid, timeout=BACK_WITHIN), broker.log()
        # The silent host got the CONNECT and nothing came of it.
        assert silent.accepted >= 1 and silent.received[:1] == b"\x10"
        assert cid.encode() in silent.received
        assert client.module.wait_log("Connection ACK Timeout")
        assert wait_until(lambda: client.state() == 2, timeout=10)
        info = client.conn_info()
        assert (info["port"], info["host_index"]) == (broker.port, 1)
    finally:
        silent.close()


def test_broker_that_stops_answering_is_left_after_the_receive_time_out(broker, start_client):
    cid = "gw-stalled"
    client = start_client()
    cfg = mq.client_config([mq.Host(broker.port)], login=cid, retry=1000, keepalive=KEEPALIVE)
    assert client.configure(cfg) is not None
    assert wait_until(lambda: client.state() == 2, timeout=BACK_WITHIN), broker.log()
    # Stopped, the broker keeps the TCP connection open and answers no PINGREQ.
    broker.proc.send_signal(signal.SIGSTOP)
    try:
        assert wait_until(lambda: client.state() != 2, timeout=BACK_WITHIN)
    finally:
        broker.proc.send_signal(signal.SIGCONT)
    assert client.module.wait_log("Rx Timeout")
    assert broker.wait(r"^New client connected from .* as %s " % cid, count=2, timeout=BACK_WITHIN), broker.log()
    assert wait_until(lambda: client.state() == 2, timeout=BACK_WITHIN)


def test_next_host_request_moves_to_the_next_broker(broker, start_client):
    cid = "gw-next"
    other = mq.Broker()
    try:
        client = start_client()
        cfg = mq.client_config([mq.Host(broker.port), mq.Host(other.port)], login=cid, retry=1000,
                               keepalive=KEEPALIVE)
        assert client.configure(cfg) is not None
        assert wait_until(lambda: client.state() == 2, timeout=BACK_WITHIN), broker.log()
        assert client.conn_info()["port"] == broker.port
        r = client.request(CMD_MQ_NEXT_HOST)
        assert mq.refused(r) is None and r.word(0) == 0
        assert other.wait(r"^New client connected from .* as %s " % cid, timeout=BACK_WITHIN), other.log()
        assert broker.wait("^Client %s (disconnected|closed its connection)" % cid)
        assert wait_until(lambda: client.state() == 2 and client.conn_info()["port"] == other.port, timeout=10)
        assert client.conn_info()["host_index"] == 1
    finally:
        print("---- second broker log\n" + other.log()[-3000:])
        other.close()
