#!/usr/bin/env python3
"""Read-forward polls of 500 points through PodMaster beside the harness
doing the same typed read and write itself:

- project: PodMaster as channel 2's internal master, one virtual RTU whose
  poll record forwards 500 UINT16 points of channel 1's RTU 5 into its own
  block; the script asks one CMD_POLL at a time, as the scan scheduler
  does, and waits for each answer. Each poll is a CMD_READ_TYPED of the 500
  points at channel 1's PointDatabase and a CMD_WRITE_DATA of them into
  channel 2's.
- peer: the script itself sends the same CMD_READ_TYPED to channel 1's
  database and the same CMD_WRITE_DATA to channel 2's, one after the other.

The source values change before every slice, so the first write of each
slice passes the dead band and the rest are equal rewrites, alike on both
sides. A round runs each side --slices times, interleaved; a figure is the
median of its slices in polls per second. --round-json ends with one
contract line (better higher, goal 0.65 on the ratio to the peer: a poll
is three queue round trips where the peer makes two, the poll and its
answer being the third).

Run it in an IPC namespace of its own (unshare --ipc): the first queues
there are 0 and 1, which PodMaster takes as the valid ids they are.

Environment: POD_MASTER, POINT_DATABASE."""

import struct
import time

from saltrune_test import dbm as db
from saltrune_test import pods as rig
from saltrune_test.harness import CMD_POLL, CMD_READ_TYPED, CMD_WRITE_DATA, MT_REQUEST, Msg, Scratch, send_to
from saltrune_test.load_counters import pod_pair_main

POINTS = 500
SRC_CH, SRC_RTU, VRTU = 1, 5, 1
BASE = 40001
WAIT = 10.0  # seconds any one answer may take
GOAL = 0.65
PEER = "the harness's own typed read and write"


class Site:
    def __init__(self):
        self.scratch = Scratch(prefix="pod-forward-")
        try:
            self.pm = rig.PodMaster(self.scratch, channel=2, internal=True, level="4")
            node = db.Node(SRC_RTU)
            node.rec(db.UINT16, BASE, POINTS)
            self.dbm1 = self.pm.start_dbm(db.config_body([node]), channel=SRC_CH)
            node = db.Node(VRTU)
            node.rec(db.UINT16, BASE, POINTS)
            self.dbm2 = self.pm.start_dbm(db.config_body([node]))
            self.pm.add_rtu(VRTU, [rig.poll(SRC_CH, SRC_RTU, BASE, 5, POINTS, BASE)], flags=0)
            self.q = self.pm.client
        except BaseException:
            self.scratch.close()
            raise

    def ask(self, qid, cmd, body):
        send_to(qid, Msg(MT_REQUEST, cmd, self.q.id, body))
        r = self.q.recv(MT_REQUEST, WAIT)
        if r is None:
            raise SystemExit(f"no answer to {cmd:#x} within {WAIT} s")
        if r.refused:
            raise SystemExit(f"{cmd:#x} refused: {r.word(0)}\n{self.pm.log_tail()}")
        return r

    def set_source(self, seed):
        values = [(seed + k) & 0xFFFF for k in range(POINTS)]
        self.ask(self.dbm1.qid, CMD_WRITE_DATA, db.write_req(SRC_RTU, [(BASE, POINTS,
                                                                        struct.pack("<%dI" % POINTS, *values))]))
        return values

    def poll(self):
        self.ask(self.pm.qid, CMD_POLL, struct.pack("<HHi", VRTU, 1, self.dbm2.qid))

    def own(self):
        r = self.ask(self.dbm1.qid, CMD_READ_TYPED, struct.pack("<iii", SRC_RTU, BASE, POINTS))
        slots = struct.unpack_from("<%dI" % (2 * POINTS), r.payload, 12)
        self.ask(self.dbm2.qid, CMD_WRITE_DATA,
                 struct.pack("<iii", VRTU, BASE, POINTS) + struct.pack("<%dI" % POINTS, *slots[1::2])
                 + struct.pack("<ii", 0, 0))

    def check(self, values):
        r = self.ask(self.dbm2.qid, CMD_READ_TYPED, struct.pack("<iii", VRTU, BASE, POINTS))
        got = list(struct.unpack_from("<%dI" % (2 * POINTS), r.payload, 12)[1::2])
        if got != values:
            raise SystemExit("the destination block does not hold the source's values")

    def close(self):
        self.scratch.close()


def run_slice(site, side, seconds, seed):
    values = site.set_source(seed)
    step = site.poll if side == "project" else site.own
    n, t0 = 0, time.monotonic()
    while True:
        step()
        n += 1
        el = time.monotonic() - t0
        if el >= seconds:
            break
    site.check(values)
    return n / el


def main():
    pod_pair_main(__doc__, Site, run_slice, "polls/s", "read-forward polls of 500 points, per second", PEER, GOAL,
                  lambda slices: (f"{POINTS} UINT16 points: a typed read at channel 1's PointDatabase and a write "
                                  f"into channel 2's per poll; the project adds the poll and its answer; median of "
                                  f"{slices} interleaved slices"))


if __name__ == "__main__":
    main()
