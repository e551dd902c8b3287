#!/usr/bin/env python3
"""Tags per second of CipPoller reading DINT tags from the scripted Logix
target on the loopback: grouped mode (one Multiple Service request) and
single-request mode with Flight 1, 3 and 8, each group of ten a CMD_POLL round
trip with the values stored in PointDatabase. Beside them st-ethernet-ip's
readTagGroup and readTag on the same tags, when node and the module are
present. The rates are printed, not judged.

Environment: CIP_POLLER, POINT_DATABASE."""

import argparse
import os
import shutil
import subprocess
import sys
import time

from saltrune_test import cip_unit
from saltrune_test import logix_sim
from saltrune_test.commands import CMD_POLL, MSG_REPLY
from saltrune_test.harness import Scratch

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = os.path.join(HERE, "..", "sparkplug", "tests", "node", "node_modules")

TAGS = 20   # the point node holds 100 SINT32 words
GROUP = 10  # services in one Multiple Service request; a poll record with a read count starts each


def names():
    return ["T%d" % i for i in range(TAGS)]


def poller_rate(sim, count, ptype, flight):
    scratch = Scratch()
    try:
        unit = cip_unit.Unit(scratch, level="3")
        polls = [cip_unit.poll_rec(n, logix_sim.DINT, 0 if i % GROUP else 1, 1, cip_unit.WORDS_AT + i)
                 for i, n in enumerate(names())]
        unit.configure(cip_unit.RTU, cip_unit.rtu_file(sim.port, polls, ptype=ptype, flight=flight,
                                                       timeout=2000))
        t0 = None
        for k in range(count + 1):
            for first in range(0, TAGS, GROUP):
                r = unit.poll(first + 1)
                if r is None or r.cmd != CMD_POLL | MSG_REPLY:
                    print("poll failed:", r, unit.log_tail(20))
                    return None
            with sim.lock:
                sim.frames_in.clear()
                sim.requests.clear()
            if k == 0:
                t0 = time.monotonic()   # the first poll opens the link
        got = [v for v, _ in unit.points(cip_unit.WORDS_AT, TAGS)]
        if got != list(range(100, 100 + TAGS)):
            print("wrong values:", got)
            return None
        return count * TAGS / (time.monotonic() - t0)
    finally:
        scratch.close()


def node_rates(sim, count):
    if not shutil.which("node") or not os.path.isdir(os.path.join(MODULES, "st-ethernet-ip")):
        return None
    r = subprocess.run(["node", os.path.join(HERE, "cip_load_node.js"), str(sim.port), str(count), str(TAGS)],
                       env=dict(os.environ, NODE_PATH=os.path.abspath(MODULES)), capture_output=True, text=True,
                       timeout=300)
    if r.returncode != 0:
        print("st-ethernet-ip failed:", r.stderr[-2000:])
        return None
    return r.stdout.strip().splitlines()[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=500, help="polls per mode")
    args = ap.parse_args()
    sim = logix_sim.Sim().start()
    sim.gather = 0   # reply at once unless more requests already wait
    for i, n in enumerate(names()):
        sim.set(n, logix_sim.DINT, [100 + i])
    try:
        for label, ptype, flight in (("grouped", "CONLGX", 1), ("single Flight 1", "ULGX80", 1),
                                     ("single Flight 3", "ULGX80", 3), ("single Flight 8", "ULGX80", 8)):
            rate = poller_rate(sim, args.count, ptype, flight)
            if rate is None:
                return 1
            print(f"CipPoller {label}: {rate:.0f} tags/s ({TAGS} DINT tags a poll)")
        line = node_rates(sim, args.count)
        if line:
            print(line)
        return 0
    finally:
        sim.close()


if __name__ == "__main__":
    sys.exit(main())
