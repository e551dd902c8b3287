#!/usr/bin/env python3
"""Point changes per second from a point-database write to mosquitto_sub,
through the real PointDatabase, MqttPublisher and MqttLegacyClient, beside
the client's own publish rate (CMD_MQ_PUBLISH requests from a test queue,
each answered before the next, to the same broker and subscriber).

Each pass writes --points UINT16 points at once (every value changed) and
waits until they arrived (a point changed again before it went out is
published once, with its last value); the run lasts --passes passes; mosquitto_sub -F "%t %x" records what
arrives and the points are counted from the decoded RBE payloads.

Environment: MQTT_PUBLISHER, MQTT_PUBLISHER_X, MQTT_PUBLISHER_2,
MQTT_CLIENT, POINT_DATABASE. Prints the figures; judges nothing."""
import argparse
import os
import signal
import struct
import subprocess
import sys
import time

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test import rbe
from saltrune_test.commands import CMD_MQ_PUBLISH
from saltrune_test.harness import MT_MQ_PUBLISH, Msg, Scratch, program_path, send_to, wait_until

RTU, BASE = 5, 1000


class Sub:
    """mosquitto_sub on a topic filter, every message as "topic hex"."""

    def __init__(self, port, topic):
        self.lines = []
        self.proc = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-h", "127.0.0.1", "-t", topic,
                                      "-F", "%t %x"], stdout=subprocess.PIPE, text=True)
        import threading
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def points_in(lines, topic):
    n = 0
    for _t, line in lines:
        t, _, hexed = line.partition(" ")
        if t == topic and hexed:
            n += len(rbe.points(bytes.fromhex(hexed)[4:]))
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=200)
    ap.add_argument("--passes", type=int, default=20)
    a = ap.parse_args()

    broker = mq.Broker()
    s = Scratch()
    site = None
    subs = []
    try:
        node = db.Node(RTU)
        node.rec(db.UINT16, BASE, a.points, db.EN0)
        programs = {"MqttPublisher": program_path("MQTT_PUBLISHER")}
        site = mq.PublisherSite(s, broker, programs, program_path("MQTT_CLIENT"), program_path("POINT_DATABASE"),
                                [node], rtu=RTU)
        data_topic = "RBE/HCP1/7/1/%d" % RTU
        sub = Sub(broker.port, "RBE/#")
        subs.append(sub)
        time.sleep(0.5)
        site.start(flags=mq.PUB_NO_ECHO, form=2, pacing=0)
        site.until("RBE/HCP1/BIRTH/7/1/%d" % RTU, timeout=30)

        total = a.points * a.passes
        t0 = time.monotonic()
        for k in range(a.passes):
            vals = [(k * 7 + j + 1) & 0xFFFF for j in range(a.points)]
            # Writes of at most 500 points: one request holds no more.
            for at in range(0, a.points, 500):
                part = vals[at:at + 500]
                site.write([(BASE + at, len(part), b"".join(struct.pack("<I", v) for v in part))])
            # A point changed again before it went out is sent once, with its
            # last value: each pass waits for the one before.
            wait_until(lambda: points_in(sub.lines, data_topic) >= (k + 1) * a.points, timeout=30, step=0.002)
        got = points_in(sub.lines, data_topic)
        last = max((t for t, line in sub.lines if line.startswith(data_topic + " ")), default=t0)
        pub_rate = got / max(last - t0, 1e-6)

        # The client alone: publish requests of the same size, each answered
        # before the next as the publisher sends them, the answers taken with a
        # blocking receive (a polled wait would time the poll).
        size = 4 + 4 + 2 * min(a.points, 127)
        body, length = mq.publish_body("RBE/load/client", bytes(size), 0, 0, 2)
        q = site.client.mailbox()
        n_client = a.passes * 50
        own_topic = "RBE/load/client"
        signal.alarm(120)
        refused = 0
        t1 = time.monotonic()
        for _ in range(n_client):
            send_to(site.client.qid, Msg(MT_MQ_PUBLISH, CMD_MQ_PUBLISH, q.id, body, length), block=True)
            r = q.recv_blocking(MT_MQ_PUBLISH)
            if r.refused:
                refused += 1
                if os.environ.get("RBE_LOAD_DEBUG"):
                    print("refused", r.word(), site.client.log()[-5:] if hasattr(site.client, "log") else "")
        signal.alarm(0)
        # A refused publish never arrives: waiting for it would only wait out the bound.
        wait_until(lambda: sum(1 for _t, l in sub.lines if l.startswith(own_topic + " ")) >= n_client - refused,
                   timeout=60, step=0.05)
        arrived = sum(1 for _t, l in sub.lines if l.startswith(own_topic + " "))
        t_last = max((t for t, l in sub.lines if l.startswith(own_topic + " ")), default=t1)
        client_rate = arrived / max(t_last - t1, 1e-6)
        messages = sum(1 for _t, l in sub.lines if l.startswith(data_topic + " ") and _t >= t0)
        print("publisher: %d of %d point changes in %.2f s: %.0f points/s in %d messages (%.0f messages/s)"
              % (got, total, last - t0, pub_rate, messages, messages / max(last - t0, 1e-6)))
        print("client alone: %d of %d publishes of %d bytes (%d refused): %.0f publishes/s (%.0f points/s at %d"
              " points each)" % (arrived, n_client, size, refused, client_rate, client_rate * min(a.points, 127),
                                 min(a.points, 127)))
        return 0
    finally:
        for x in subs:
            x.close()
        if site:
            site.close()
        s.close()
        broker.close()


if __name__ == "__main__":
    sys.exit(main())
