"""A broker that floods the client with what it never asked for: thousands
of unsolicited PUBLISH packets (QoS 0 and 1) and topics a delivery cannot
carry, written by a scripted server so nothing filters them. The client
keeps its connection, acknowledges what needs it and logs each kind with a
count instead of once per packet."""
import re
import struct
import time

from saltrune_test import devices
from saltrune_test import mqtt as mq

FLOOD = 3000
LAST_ID = 60000


def rem_len(n):
    out = b""
    while True:
        b, n = n % 128, n // 128
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def publish(topic, payload, qos=0, msg_id=0):
    body = struct.pack(">H", len(topic)) + topic + (struct.pack(">H", msg_id) if qos else b"") + payload
    return bytes([0x30 | qos << 1]) + rem_len(len(body)) + body


def flood_packets(last):
    """(packets, the QoS 1 ids among them): unasked-for topics in both QoS
    and topics with a NUL inside, then one QoS 1 publish (id last) whose
    PUBACK says the client has read everything before it."""
    out, ids = [], []
    for k in range(FLOOD):
        kind = k % 3
        if kind == 0:
            out.append(publish(b"nobody/asked/%d" % k, b"x"))
        elif kind == 1:
            ids.append(k + 1)
            out.append(publish(b"nobody/asked/q1", b"y", qos=1, msg_id=k + 1))
        else:
            out.append(publish(b"bad\0topic", b"z"))
    out.append(publish(b"nobody/last", b"end", qos=1, msg_id=last))
    return b"".join(out), ids + [last]


class HostileBroker(devices.Listener):
    """Takes a CONNECT and accepts it; floods on send(); records the PUBACK
    ids and answers PINGREQ."""

    def __init__(self):
        super().__init__(devices.loopback_socket())
        self.port = self.sock.getsockname()[1]
        self.acked = []
        self.connects = 0
        self.conn = None
        self._accepted = set()  # connections whose CONNECT was taken
        self.thread.start()

    def _take(self, c, got, held):
        held += got
        while True:
            pkt, held = mq.split_packet(held)
            if pkt is None:
                return held
            kind = pkt[0] >> 4
            if c not in self._accepted:
                if kind != 1:
                    return None
                self._accepted.add(c)
                self.connects += 1
                c.sendall(b"\x20\x02\x00\x00")
                self.conn = c
            elif kind == 4:
                self.acked.append(struct.unpack(">H", pkt[-2:])[0])
            elif kind == 12:
                c.sendall(b"\xd0\x00")

    def send(self, data):
        self.conn.settimeout(10)
        self.conn.sendall(data)

    def close(self):
        self.stop()
        self.sock.close()


def test_a_flood_of_unasked_for_publishes_leaves_a_short_log_with_counts(scratch, client_program):
    broker = HostileBroker()
    try:
        # Counts every two seconds instead of every minute, so they show.
        client = mq.Client(scratch, client_program, level="4", env={"SALTRUNE_DIAG_RATE_MS": "2000"})
        before = len(client.log())
        assert client.configure(mq.client_config([mq.Host(broker.port)], login="gw-flood", keepalive=3000)) is not None
        assert mq.wait_until(lambda: broker.conn is not None, timeout=15), client.log()[-20:]
        acked = []
        for last in (LAST_ID, LAST_ID + 1):
            packets, ids = flood_packets(last)
            broker.send(packets)
            assert mq.wait_until(lambda: last in broker.acked, timeout=30), (len(broker.acked), client.log()[-20:])
            acked += ids
            # The second flood comes after the interval: its first line of
            # each kind carries the count of the first flood's.
            time.sleep(2.1)
        # Every QoS 1 publish acknowledged, in order, on the one connection.
        assert broker.acked == acked and broker.connects == 1
        log = client.log()[before:]
        assert len(log) < 300, "\n".join(log[-100:])
        for text in ["error, not subscribed or mail error", "Invalid topic"]:
            lines = [l for l in log if text in l]
            assert any(re.search(r" \((\d+) more\)$", l) for l in lines), (text, lines)
        assert client.module.proc.poll() is None
    finally:
        broker.close()
