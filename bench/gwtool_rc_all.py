#!/usr/bin/env python3
"""Wall time of `gwtool 1 5 RC_ALL` over a 10,000-point node of the real
PointDatabase, beside the bare typed reads the listing is made of (one
CMD_GET_INFO and CMD_READ_TYPED chunks of 90 points) sent from here with
blocking receives. `RC_BLOCK 40001 1` is timed too: the tool's start-up
with the same name look-ups, which this script's name server answers from
Python with a 5 ms poll, so the listing's own cost is RC_ALL less that.

Environment: GWTOOL, POINT_DATABASE.
Prints both times and "gap x.x ms"."""

import argparse
import os
import signal
import statistics
import struct
import subprocess
import sys
import time

from saltrune_test import dbm as db
from saltrune_test import gwtool as g
from saltrune_test.harness import (CMD_GET_INFO, CMD_READ_TYPED, MT_REQUEST, Msg, NameServer, Queue, Scratch,
                                   msg_recv_blocking, send_to)

POINTS = 10000
FIRST = 40001
CHUNK = 90  # the tool's chunk for a run of 16-bit points
RTU = g.TCP_RTU


def ask(dbm_qid, reply_q, cmd, *words):
    send_to(dbm_qid, Msg(MT_REQUEST, cmd, reply_q.id, struct.pack("<%di" % len(words), *words)))
    return msg_recv_blocking(reply_q.id, MT_REQUEST)[0]


def bare_listing(dbm_qid, reply_q):
    """The requests RC_ALL makes, without the tool (the walk by CMD_GET_INFO
    from seed 0, each run read in chunks): seconds, round trips, points."""
    t0 = time.perf_counter()
    trips = got = 0
    seed = 0
    while True:
        info = ask(dbm_qid, reply_q, CMD_GET_INFO, RTU, seed)
        trips += 1
        ptype, first, last, _, after = struct.unpack_from("<5i", info, 8 + 8)
        if first < seed:
            break
        last_run = seed == after
        count = 1 if last_run else (last - first + 1 if ptype or first or last else 0)
        addr = seed
        while count > 0:
            n = min(CHUNK, count)
            reply = ask(dbm_qid, reply_q, CMD_READ_TYPED, RTU, addr, n)
            trips += 1
            k = struct.unpack_from("<i", reply, 8 + 8)[0]
            got += k
            addr += k
            count -= k
        if last_run or after <= seed:
            break
        seed = after
    return time.perf_counter() - t0, trips, got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    a = ap.parse_args()
    tool, dbm_prog = os.environ.get("GWTOOL"), os.environ.get("POINT_DATABASE")
    if not tool or not dbm_prog:
        print("GWTOOL and POINT_DATABASE must name the built programs")
        return 2
    tool, dbm_prog = os.path.abspath(tool), os.path.abspath(dbm_prog)
    signal.alarm(110)
    s = Scratch()
    try:
        node = db.Node(RTU).rec(db.UINT16, FIRST, POINTS)
        dbm = db.Dbm(s, dbm_prog, db.config_body([node]))
        ns = NameServer({"DBM": dbm.module.qid})
        ns.names["Channel%02d" % g.CHANNEL] = ns.id
        s.servers.append(ns)
        g.write_core_msqid(s, ns.id)
        env = s.env()

        def timed(args, want_lines):
            times = []
            for _ in range(a.runs + 1):
                t0 = time.perf_counter()
                p = subprocess.run([tool, str(g.CHANNEL), str(RTU)] + args, env=env, capture_output=True, timeout=60)
                times.append(time.perf_counter() - t0)
                lines = p.stdout.count(b"\n")
                if p.returncode != 0 or lines != want_lines:
                    print("%s failed: status %d, %d lines" % (args[0], p.returncode, lines))
                    return None
            return times

        tool_times = timed(["RC_ALL"], POINTS)
        start_times = timed(["RC_BLOCK", str(FIRST), "1"], 1)
        if tool_times is None or start_times is None:
            return 1
        bare_times = []
        replies = Queue()
        s.queues.append(replies)
        for _ in range(a.runs + 1):
            t, trips, got = bare_listing(dbm.module.qid, replies)
            if got != POINTS:
                print("bare reads got %d points" % got)
                return 1
            bare_times.append(t)
        # The first of each warms caches and is left out.
        rc_all = statistics.median(tool_times[1:]) * 1000
        start = statistics.median(start_times[1:]) * 1000
        bare = statistics.median(bare_times[1:]) * 1000
        print("RC_ALL over %d points: %.1f ms (median of %d runs)" % (POINTS, rc_all, a.runs))
        print("start-up (RC_BLOCK of one point): %.1f ms" % start)
        print("listing: %.1f ms" % (rc_all - start))
        print("bare typed reads: %d round trips, %.1f ms (%.1f us each)" % (trips, bare, bare * 1000 / trips))
        print("gap %.1f ms (the tool's printing and tag names)" % (rc_all - start - bare))
        return 0
    finally:
        s.close()


if __name__ == "__main__":
    sys.exit(main())
