#!/usr/bin/env python3
"""Block copies of 1000 registers between two channels through PodMaster's
"CopyBlok" beside the harness doing the same raw read and write itself:

- project: PodMaster as channel 2's internal master serving RTU 1, whose
  one pod copies 1000 SINT32 registers of RTU 7 in channel 2's
  PointDatabase to RTU 9 in channel 3's; the script asks one CMD_POLL at a
  time, as the scan scheduler does, and waits for each answer. Each copy
  is a typed read of the configuration block and a raw read of the 1000
  registers at channel 2's database, the look at channel 3's queue and a
  CMD_WRITE_DATA of the values to channel 3's database, then the result
  stored in RTU 1's register.
- peer: the script itself sends the same CMD_READ_DATA to channel 2's
  database and the same CMD_WRITE_DATA to channel 3's, one after the other.

The source values change before every slice; at its end the destination
must hold them and the pod's last result must be 1000 (a copy that met a
busy destination gives -91). A round runs each side --slices times,
interleaved; a figure is the median of its slices in copies per second.
--round-json ends with one contract line (better higher, goal 0.5 on the
ratio to the peer: a copy is three queue round trips where the peer makes
two, the poll and its answer being the third, beside the configuration
read).

Run it in an IPC namespace of its own (unshare --ipc): the first queues
there are 0 and 1, which PodMaster takes as the valid ids they are.

Environment: POD_MASTER, POINT_DATABASE."""

import struct
import time

from saltrune_test import dbm as db
from saltrune_test import pods as rig
from saltrune_test.harness import CMD_POLL, CMD_WRITE_DATA, MT_REQUEST, Msg, Scratch, send_to
from saltrune_test.load_counters import pod_pair_main

CMD_READ_DATA = 0x8002
POINTS = 1000
VRTU, SRC_RTU, DST_RTU = 1, 7, 9
SRC_CH, DST_CH = 2, 3
BASE = 1000
CFG, ENABLE, RESULT = 10, 20, 21
WAIT = 10.0  # seconds any one answer may take
GOAL = 0.5
PEER = "the harness's own raw read and write"


class Site:
    def __init__(self):
        self.scratch = Scratch(prefix="pod-copy-")
        try:
            self.pm = rig.PodMaster(self.scratch, channel=SRC_CH, internal=True, level="4")
            own, src, dst = db.Node(VRTU), db.Node(SRC_RTU), db.Node(DST_RTU)
            own.rec(db.SINT32, CFG, 12)
            src.rec(db.SINT32, BASE, POINTS)
            dst.rec(db.SINT32, BASE, POINTS)
            self.dbm2 = self.pm.start_dbm(db.config_body([own, src]))
            self.dbm3 = self.pm.start_dbm(db.config_body([dst]), channel=DST_CH)
            self.q = self.pm.client
            self.write(self.dbm2, VRTU, CFG, [SRC_CH, SRC_RTU, BASE, POINTS, DST_CH, DST_RTU, BASE, 0])
            self.write(self.dbm2, VRTU, ENABLE, [1, 0])
            pods = rig.pod_section([rig.pod(rig.ALIAS_BIT | 1, [
                rig.row(ENABLE, "CopyBlok", rig.OPER_INTEGER, CFG, RESULT, 8)])])
            self.pm.add_rtu(VRTU, [rig.pod_poll(1)], section=pods)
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

    def write(self, module, rtu, addr, values):
        self.ask(module.qid, CMD_WRITE_DATA,
                 db.write_req(rtu, [(addr, len(values), struct.pack("<%di" % len(values), *values))]))

    def read(self, module, rtu, addr, count):
        r = self.ask(module.qid, CMD_READ_DATA, struct.pack("<iii", rtu, addr, count))
        return list(struct.unpack_from("<%di" % count, r.payload, 12))

    def set_source(self, seed):
        values = [seed * 7 + k for k in range(POINTS)]
        self.write(self.dbm2, SRC_RTU, BASE, values)
        return values

    def poll(self):
        self.ask(self.pm.qid, CMD_POLL, struct.pack("<HHi", VRTU, 1, self.dbm2.qid))

    def own(self):
        r = self.ask(self.dbm2.qid, CMD_READ_DATA, struct.pack("<iii", SRC_RTU, BASE, POINTS))
        values = r.payload[12:12 + 4 * POINTS]
        self.ask(self.dbm3.qid, CMD_WRITE_DATA,
                 struct.pack("<iii", DST_RTU, BASE, POINTS) + values + struct.pack("<ii", 0, 0))

    def check(self, values, side):
        if self.read(self.dbm3, DST_RTU, BASE, POINTS) != values:
            raise SystemExit("the destination block does not hold the source's values")
        if side == "project":
            result = self.read(self.dbm2, VRTU, RESULT, 1)[0]
            if result != POINTS:
                raise SystemExit(f"the last copy gave {result}\n{self.pm.log_tail()}")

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
    site.check(values, side)
    return n / el


def main():
    pod_pair_main(__doc__, Site, run_slice, "copies/s", "CopyBlok of 1000 registers between two channels, per second",
                  PEER, GOAL,
                  lambda slices: (f"{POINTS} SINT32 registers: a raw read at channel 2's PointDatabase and a write "
                                  f"into channel 3's per copy; the project adds the poll and its answer and the "
                                  f"configuration read; median of {slices} interleaved slices"))


if __name__ == "__main__":
    main()
