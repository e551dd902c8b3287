#!/usr/bin/env python3
"""Polls per second of ROC Plus parameter reads through RocPoller over UDP
(CMD_POLL round trips from a test queue, the values stored in
PointDatabase) against the scripted ROC Plus responder on the loopback.
No outside ROC Plus master exists to compare with.

Environment: ROC_POLLER, POINT_DATABASE. Prints the rate; it is not judged."""

import argparse
import sys
import time

from saltrune_test import roc_files as rf
from saltrune_test import roc_flow_computer as roc_sim
from saltrune_test import roc_unit
from saltrune_test.commands import CMD_POLL
from saltrune_test.harness import MSG_REPLY, Scratch


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=2000)
    args = ap.parse_args()
    rtu = roc_sim.Rtu()
    d = rtu.device(3, 2)
    for p in range(13, 22):
        d.params[(103, 1, p)] = float(p)
    srv = roc_sim.UdpServer(rtu)
    scratch = Scratch()
    try:
        unit = roc_unit.Unit(scratch, rtus=(roc_unit.RTU,), level="3")
        unit.configure(roc_unit.RTU, rf.rtu_file(roc_unit.RTU, [rf.poll(167, "103,1,9,13", count=9,
                                                                        r32=roc_unit.REAL_BASE)],
                                                 rf.udp_circuit(srv.port), flags=0, timeout=1000))
        t0 = time.monotonic()
        for _ in range(args.count):
            r = unit.poll(1)
            if r is None or r.cmd != CMD_POLL | MSG_REPLY:
                print("poll failed:", r, "\n".join(unit.master.log()[-20:]))
                return 1
            rtu.frames.clear()
        rate = args.count / (time.monotonic() - t0)
        print(f"RocPoller {rate:.0f} polls/s of 9-parameter reads over UDP")
        return 0
    finally:
        scratch.close()
        srv.close()


if __name__ == "__main__":
    sys.exit(main())
