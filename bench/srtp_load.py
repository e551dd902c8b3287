#!/usr/bin/env python3
"""Polls per second of 64-register reads through SrtpPoller (CMD_POLL round
trips from a test queue, the values stored in PointDatabase) against the
scripted SRTP PLC on the loopback. No outside SRTP master exists here to
compare with; the rate is printed, not judged.

Environment: SRTP_POLLER, POINT_DATABASE."""

import argparse
import struct
import sys
import time

from saltrune_test import srtp_files as sf
from saltrune_test import srtp_plc as srtp_sim
from saltrune_test import srtp_unit
from saltrune_test.commands import CMD_POLL
from saltrune_test.harness import msg_recv_timed, MSG_REPLY, MT_REQUEST, Msg, Scratch, send_to

WORDS = 64


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=2000)
    args = ap.parse_args()
    plc = srtp_sim.Plc()
    plc.regs.update({i: i for i in range(WORDS)})
    srv = srtp_sim.Server(plc)
    scratch = Scratch()
    try:
        unit = srtp_unit.Unit(scratch, level="3")
        unit.configure(1, sf.rtu_file(1, [sf.poll(8, 1, WORDS, srtp_unit.REG_BASE)], sf.tcp_circuit([srv.port]),
                                      timeout=1000))
        req = struct.pack("<HHi", 1, 1, unit.db.module.qid)
        t0 = time.monotonic()
        for _ in range(args.count):
            send_to(unit.master.qid, Msg(MT_REQUEST, CMD_POLL, unit.client.id, req))
            r = msg_recv_timed(unit.client, MT_REQUEST)
            if r is None or r.cmd != CMD_POLL | MSG_REPLY:
                print("poll failed:", r, "\n".join(unit.master.log()[-20:]))
                return 1
            with plc.lock:
                plc.requests.clear()
        rate = args.count / (time.monotonic() - t0)
        print(f"SrtpPoller {rate:.0f} polls/s of {WORDS}-register reads")
        return 0
    finally:
        srv.close()
        scratch.close()


if __name__ == "__main__":
    sys.exit(main())
