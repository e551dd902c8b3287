"""One broker session for as long as the broker answers: the client keeps
its connection to mosquitto through many keep-alive periods while QoS 0 and
QoS 1 publishing goes on, and leaves a broker that stops answering its
PINGREQ after the receive time-out, with DISCONNECT, to connect again."""
import select
import socket
import threading
import time

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.harness import wait_until
from saltrune_test.listener import DeviceServer

broker = mq.broker_fixture()

PINGREQ, DISCONNECT = 12, 14


class PingSwallower(DeviceServer):
    """Between the client and mosquitto: every packet passes both ways but
    the client's PINGREQ, which is swallowed. Keeps when each PINGREQ was
    swallowed, what else the client sent and when each connection ended."""

    def __init__(self, broker_port):
        self.broker_port = broker_port
        self.swallowed = []   # monotonic seconds
        self.passed = []      # (monotonic seconds, packet type) from the client
        self.ended = []       # monotonic seconds
        super().__init__(backlog=4)

    def serve_connection(self, c, peer):
        up = socket.create_connection(("127.0.0.1", self.broker_port), timeout=5)
        held = b""
        try:
            while not self.stopping.is_set():
                ready, _, _ = select.select([c, up], [], [], 0.2)
                if up in ready:
                    data = up.recv(4096)
                    if not data:
                        return
                    c.sendall(data)
                if c in ready:
                    data = c.recv(4096)
                    if not data:
                        return
                    held += data
                    while True:
                        pkt, held = mq.split_packet(held)
                        if pkt is None:
                            break
                        with self._lock:
                            if pkt[0] >> 4 == PINGREQ:
                                self.swallowed.append(time.monotonic())
                                continue
                            self.passed.append((time.monotonic(), pkt[0] >> 4))
                        up.sendall(pkt)
        finally:
            with self._lock:
                self.ended.append(time.monotonic())
            up.close()


class Publishing:
    """Publishes through the client on a thread, about four a second, the
    QoS taking turns, until stopped; counts the ones the client took."""

    def __init__(self, client, topic, qos=(0, 1)):
        self.client, self.topic, self.qos = client, topic, qos
        self.taken = {0: 0, 1: 0}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        k = 0
        while not self.stopping.wait(0.25):
            qos = self.qos[k % len(self.qos)]
            r = self.client.publish(self.topic, b"v%d" % k, qos=qos)
            if r is not None and mq.refused(r) is None:
                self.taken[qos] += 1
            k += 1

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


@pytest.mark.parametrize("keepalive", [1000, 4000])
def test_one_session_holds_through_ten_keep_alives_while_publishing(broker, start_client, keepalive):
    cid = "gw-hold-%d" % keepalive
    since = broker.mark()
    client = start_client("4")
    cfg = mq.client_config([mq.Host(broker.port)], login=cid, keepalive=keepalive, retry=2000)
    assert client.configure(cfg) is not None
    assert wait_until(lambda: client.state() == 2, timeout=15), client.log()[-20:]
    sessions = client.conn_info()["sessions"]
    mailbox = client.mailbox()
    assert mq.short(client.subscribe("cmd/hold/#", mailbox)) == 0
    pub = Publishing(client, "hold/%d" % keepalive)
    try:
        time.sleep(10 * keepalive / 1000 + 1)
    finally:
        pub.stop()
    topic = "hold/%d" % keepalive
    assert wait_until(lambda: len([p for p in broker.published(cid, since) if p[2] == topic]) >=
                      pub.taken[0] + pub.taken[1], timeout=10), broker.log(since)[-3000:]

    connects = broker.lines(r"^New client connected from .* as %s " % cid, since)
    assert len(connects) == 1, broker.log(since)[-3000:]
    for gone in ("%s has exceeded timeout" % cid, "Client %s closed its connection" % cid,
                 "Client %s disconnected" % cid):
        assert not broker.lines(gone, since), broker.log(since)[-3000:]
    got = broker.published(cid, since)
    assert sorted({q for q, _r, t, _n in got if t == topic}) == [0, 1]
    assert len([1 for q, _r, t, _n in got if t == topic and q == 1]) == pub.taken[1]
    # The count that makes a publisher send its BIRTH again did not move.
    assert client.conn_info()["sessions"] == sessions
    assert client.state() == 2
    assert len(broker.lines(r"^Received SUBSCRIBE from %s$" % cid, since)) == 1


def test_broker_that_swallows_pingreq_is_left_after_the_receive_time_out(broker, start_client):
    cid, keepalive = "gw-noping", 1000
    timeout = (keepalive + keepalive // 4) / 1000
    proxy = PingSwallower(broker.port)
    try:
        since = broker.mark()
        client = start_client()
        cfg = mq.client_config([mq.Host(proxy.port)], login=cid, keepalive=keepalive, retry=1000)
        assert client.configure(cfg) is not None
        assert wait_until(lambda: client.state() == 2, timeout=15), client.log()[-20:]
        # QoS 0 traffic keeps mosquitto from ending the session itself; it
        # asks for no answer, so the client's pings go on (a QoS 1 publish
        # would put the next one off).
        pub = Publishing(client, "noping/x", qos=(0,))
        try:
            assert broker.wait(r"^New client connected from .* as %s " % cid, since, count=2, timeout=30), \
                broker.log(since)[-3000:]
        finally:
            pub.stop()
        with proxy._lock:
            swallowed, ended, passed = list(proxy.swallowed), list(proxy.ended), list(proxy.passed)
        assert swallowed and ended, (swallowed, ended)
        first_end = ended[0]
        pings = [t for t in swallowed if t < first_end]
        assert pings, (swallowed, ended)
        # Left no sooner than the receive time-out after its PINGREQ, and
        # with DISCONNECT as the last packet of that connection.
        assert first_end - pings[0] >= timeout - 0.05, (pings[0], first_end)
        last = [kind for t, kind in passed if t <= first_end][-1]
        assert last == DISCONNECT, passed[-5:]
        assert broker.lines(r"^Received DISCONNECT from %s$" % cid, since)
        assert not broker.lines("%s has exceeded timeout" % cid, since), broker.log(since)[-3000:]
        log = "\n".join(client.log())
        assert "Rx Timeout %d msec" % (keepalive + keepalive // 4) in log, log[-3000:]
        assert "Connection dead - disconnecting" in log
    finally:
        proxy.close()
