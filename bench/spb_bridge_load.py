#!/usr/bin/env python3
"""Latency from a point-database write to the Sparkplug DDATA at the broker,
through the real PointDatabase and SparkplugBridge, with 1, 10 and 50 RTUs
(devices) on one bridge.

Each sample writes one changed UINT16 point into one RTU (the RTUs in turn)
and times until a paho subscriber on the node's DDATA topics sees that
alias with that value. The bridge serves one RTU per pass of its loop and
skips RTUs without changes at once, so the figures grow with the number of
RTUs and with RBE_MS_PACE (--pace). The scan scheduler is the test's
stand-in; its answers cost one queue exchange per RTU visited.

Environment: SPB_BRIDGE, POINT_DATABASE, SPARKPLUG_PB2_DIR. Prints the
figures; judges nothing."""
import argparse
import os
import statistics
import struct
import threading
import time

import paho.mqtt.client as paho

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test import sparkplug as spb
from saltrune_test.harness import Scratch, wait_until
from saltrune_test.spb_bridge import BridgeSite

GROUP, NODE, ADDR = "Bench", "Edge", 40001


class Watch:
    """Every DDATA and DBIRTH of the node, with its arrival time."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.seen = []  # (time, kind, device, {alias: int value})
        self.c = paho.Client(client_id=f"spb-bench-{os.getpid()}", protocol=paho.MQTTv311)
        self.c.on_message = self._on
        self.c.connect("127.0.0.1", port)
        self.c.subscribe([(f"spBv1.0/{GROUP}/DDATA/{NODE}/#", 0), (f"spBv1.0/{GROUP}/DBIRTH/{NODE}/#", 0)])
        self.c.loop_start()

    def _on(self, client, userdata, m):
        t = time.monotonic()
        parts = m.topic.split("/")
        p = spb.pb_decode(m.payload)
        values = {x.alias: x.int_value for x in p.metrics if x.HasField("alias")}
        with self.lock:
            self.seen.append((t, parts[2], parts[4], values))

    def births(self):
        with self.lock:
            return {d for _, k, d, _ in self.seen if k == "DBIRTH"}

    def arrival(self, device, value, since):
        with self.lock:
            for t, k, d, v in self.seen:
                # The second birth certificates may carry a change instead of a DDATA.
                if t >= since and d == device and v.get(ADDR) == value:
                    return t
        return None

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


def run(n_rtus, samples, pace):
    scratch = Scratch()
    broker = mq.Broker()
    site = watch = None
    try:
        rtus = list(range(1, n_rtus + 1))
        nodes = []
        for r in rtus:
            nodes.append(db.Node(r).rec(db.UINT16, ADDR, 10, db.EN1))
        site = BridgeSite(scratch, broker, nodes, group=GROUP, node=NODE)
        watch = Watch(broker.port)
        time.sleep(0.3)  # the subscription is in place before the births
        site.write_config(rtus, pace=pace)
        bridge = site.start()
        want = {f"RTU-{r}" for r in rtus}
        if not wait_until(lambda: want <= watch.births(), timeout=60, step=0.1):
            raise SystemExit("not every device was born:\n" + bridge.output()[-2000:])
        lat = []
        for k in range(samples):
            r = rtus[k % n_rtus]
            value = 1000 + k
            t0 = time.monotonic()
            site.write(r, [(ADDR, 1, struct.pack("<I", value))])
            got = wait_until(lambda: watch.arrival(f"RTU-{r}", value, t0), timeout=30, step=0.002)
            if not got:
                raise SystemExit(f"no DDATA for RTU {r} value {value}")
            lat.append((got - t0) * 1000.0)
        lat.sort()
        p90 = lat[min(len(lat) - 1, int(len(lat) * 0.9))]
        print(f"{n_rtus:3d} RTUs, RBE_MS_PACE {pace}: write to DDATA median {statistics.median(lat):.1f} ms, "
              f"p90 {p90:.1f} ms, max {lat[-1]:.1f} ms over {samples} samples", flush=True)
    finally:
        if watch:
            watch.close()
        if site:
            site.close()
        broker.close()
        scratch.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rtus", default="1,10,50", help="RTU counts, comma-separated")
    ap.add_argument("--samples", type=int, default=20)
    ap.add_argument("--pace", type=int, default=0, help="RBE_MS_PACE of the bridge")
    a = ap.parse_args()
    for n in (int(x) for x in a.rtus.split(",") if x.strip()):
        run(n, a.samples, a.pace)


if __name__ == "__main__":
    main()
