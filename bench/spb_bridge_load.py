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

The steady load: one writer process paced to --rate point changes per
second (default 1,000), each change a different point of the next RTU in
turn (--load-rtus RTUs of --points points, so a point is written again only
after all the others and no change hides another), for --seconds; a
subscriber process stamps every DDATA at arrival; each change's latency is
from just before its write to the first DDATA (or DBIRTH) that carries its
value. Prints p50 and p99 and the changes written over before their
publication; with --round-json one round of the load only and one contract
line per figure.

Environment: SPB_BRIDGE, POINT_DATABASE, SPARKPLUG_PB2_DIR. Prints the
figures; judges nothing."""
import argparse
import json
import multiprocessing
import os
import statistics
import struct
import sys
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
        time.sleep(2.0)  # past the pause after the first births and the second births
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


def _subscriber(port, ready, stop, out):
    """A process of its own, so the test's other threads never delay a stamp."""
    seen = []
    c = paho.Client(client_id=f"spb-bench-load-{os.getpid()}", protocol=paho.MQTTv311)
    c.on_message = lambda cl, u, m: seen.append((time.monotonic(), m.topic, bytes(m.payload)))
    c.on_subscribe = lambda *a: ready.set()
    c.connect("127.0.0.1", port)
    c.subscribe([(f"spBv1.0/{GROUP}/DDATA/{NODE}/#", 0), (f"spBv1.0/{GROUP}/DBIRTH/{NODE}/#", 0)])
    c.loop_start()
    stop.wait()
    c.loop_stop()
    c.disconnect()
    out.send(seen)
    out.close()


def _writer(client, plan, rate, go, out):
    """One writer paced to the rate; the time just before each write."""
    go.wait()
    start = time.monotonic()
    stamps = []
    for k, (rtu, addr, value) in enumerate(plan):
        due = start + k / rate
        while True:
            now = time.monotonic()
            if now >= due:
                break
            time.sleep(min(due - now, 0.0005))
        t0 = time.monotonic()
        client.write(rtu, [(addr, 1, struct.pack("<I", value))])
        stamps.append(t0)
    out.send((stamps, time.monotonic() - start))
    out.close()


def pct(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


def run_load(n_rtus, points, rate, seconds):
    """(p50, p99, superseded, changes, achieved rate) of a steady load at RBE_MS_PACE 0."""
    scratch = Scratch()
    broker = mq.Broker()
    site = None
    procs = []
    ctx = multiprocessing.get_context("fork")
    try:
        rtus = list(range(1, n_rtus + 1))
        nodes = [db.Node(r).rec(db.UINT16, ADDR, points, db.EN1) for r in rtus]
        site = BridgeSite(scratch, broker, nodes, group=GROUP, node=NODE)
        writer_client = site.dbm.other()
        total = max(1, int(rate * seconds))
        # Change k: RTU k mod n, its point (k div n) mod points, a value no earlier change of it had.
        plan = [(rtus[k % n_rtus], ADDR + (k // n_rtus) % points, 1 + k % 60000) for k in range(total)]

        ready, stop = ctx.Event(), ctx.Event()
        sub_rx, sub_tx = ctx.Pipe(duplex=False)
        sub = ctx.Process(target=_subscriber, args=(broker.port, ready, stop, sub_tx), daemon=True)
        sub.start()
        procs.append(sub)
        if not ready.wait(10):
            raise SystemExit("the subscriber did not subscribe")
        site.write_config(rtus, pace=0)
        bridge = site.start()
        go = ctx.Event()
        wr_rx, wr_tx = ctx.Pipe(duplex=False)
        wr = ctx.Process(target=_writer, args=(writer_client, plan, rate, go, wr_tx), daemon=True)
        wr.start()
        procs.append(wr)
        # Past the first births, the pause after them and the second births.
        probe = Watch(broker.port)
        try:
            want = {f"RTU-{r}" for r in rtus}
            if not wait_until(lambda: want <= probe.births(), timeout=60, step=0.1):
                raise SystemExit("not every device was born:\n" + bridge.output()[-2000:])
        finally:
            probe.close()
        time.sleep(2.5)
        go.set()
        stamps, took = wr_rx.recv()
        wr.join(10)
        time.sleep(2.0)  # the last changes' way out
        stop.set()
        seen = sub_rx.recv()
        sub.join(10)

        first = {}
        for t, topic, payload in seen:
            device = topic.split("/")[4]
            for m in spb.pb_decode(payload).metrics:
                if m.HasField("alias"):
                    key = (device, m.alias, m.int_value)
                    if key not in first:
                        first[key] = t
        # A value never seen was written over before its RTU's turn came: the
        # bridge publishes what the database holds then, as exceptions go.
        lat, lost = [], 0
        for (rtu, addr, value), t0 in zip(plan, stamps):
            t = first.get((f"RTU-{rtu}", addr, value))
            if t is None or t < t0:
                lost += 1
            else:
                lat.append((t - t0) * 1000.0)
        lat.sort()
        if not lat:
            raise SystemExit("no change arrived:\n" + bridge.output()[-2000:])
        return pct(lat, 0.5), pct(lat, 0.99), lost, len(stamps), len(stamps) / took if took > 0 else 0.0
    finally:
        for p in procs:
            if p.is_alive():
                p.kill()
            p.join(5)
        if site:
            site.close()
        broker.close()
        scratch.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rtus", default="1,10,50", help="RTU counts of the single-change figures, comma-separated")
    ap.add_argument("--samples", type=int, default=20)
    ap.add_argument("--pace", type=int, default=0, help="RBE_MS_PACE of the bridge (single changes)")
    ap.add_argument("--rate", type=float, default=1000.0, help="point changes per second of the steady load")
    ap.add_argument("--seconds", type=float, default=5.0, help="length of the steady load (0: none)")
    ap.add_argument("--load-rtus", type=int, default=10, help="RTUs the steady load is spread over")
    ap.add_argument("--points", type=int, default=50, help="points per RTU of the steady load")
    ap.add_argument("--round-json", action="store_true", help="one round of the steady load, contract lines")
    a = ap.parse_args()
    if not a.round_json:
        for n in (int(x) for x in a.rtus.split(",") if x.strip()):
            run(n, a.samples, a.pace)
    if a.seconds <= 0 and not a.round_json:
        return
    p50, p99, lost, n, achieved = run_load(a.load_rtus, a.points, a.rate, a.seconds if a.seconds > 0 else 1.0)
    print(f"steady load {achieved:.0f} changes/s over {a.load_rtus} RTUs, RBE_MS_PACE 0: write to DDATA "
          f"p50 {p50:.1f} ms, p99 {p99:.1f} ms, {lost} of {n} changes written over before they were published",
          file=sys.stderr if a.round_json else sys.stdout, flush=True)
    if a.round_json:
        print(json.dumps({"pair": "Sparkplug write to DDATA p99 at 1,000 changes/s, ms",
                          "peer_name": "RBE publisher p99 22.8 ms", "project": round(p99, 2), "peer": None,
                          "ratio": None, "goal": 50, "goal_on": "project", "better": "lower",
                          "detail": f"p50 {p50:.1f} ms, {lost} of {n} written over unpublished, {achieved:.0f} changes/s over "
                                    f"{a.load_rtus} RTUs"}), flush=True)


if __name__ == "__main__":
    main()
