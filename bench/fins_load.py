#!/usr/bin/env python3
"""Polls per second of 100-word DM reads through FinsPoller (CMD_POLL round
trips from a test queue, the values stored in PointDatabase) against the
scripted FINS PLC on the loopback, beside the omron-fins client reading the
same words from the same PLC.

Environment: FINS_POLLER, POINT_DATABASE. Prints both rates; they are not judged."""

import argparse
import json
import os
import struct
import subprocess
import sys
import time

from saltrune_test import fins_files as ff
from saltrune_test import fins_plc as fins_sim
from saltrune_test import fins_unit
from saltrune_test.commands import CMD_POLL
from saltrune_test.harness import msg_recv_timed, MSG_REPLY, MT_REQUEST, Msg, Scratch, send_to

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "masters", "prot", "tests")

WORDS = 100


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=2000)
    args = ap.parse_args()
    plc = fins_sim.Plc()
    plc.words[0x82][0:WORDS] = list(range(WORDS))
    srv = fins_sim.UdpServer(plc)
    scratch = Scratch()
    try:
        unit = fins_unit.Unit(scratch, level="3")
        unit.configure(1, ff.rtu_file(1, [ff.poll(3, 0, WORDS, fins_unit.DM_BASE, flags=1)], ff.udp_circuit(srv.port),
                                      flags=0, timeout=1000))
        req = struct.pack("<HHi", 1, 1, unit.db.module.qid)
        t0 = time.monotonic()
        for _ in range(args.count):
            send_to(unit.master.qid, Msg(MT_REQUEST, CMD_POLL, unit.client.id, req))
            r = msg_recv_timed(unit.client, MT_REQUEST)
            if r is None or r.cmd != CMD_POLL | MSG_REPLY:
                print("poll failed:", r, "\n".join(unit.master.log()[-20:]))
                return 1
            plc.requests.clear()
        master = args.count / (time.monotonic() - t0)
        node_path = os.path.join(HERE, "..", "sparkplug", "tests", "node", "node_modules")
        out = subprocess.run(["node", os.path.join(TESTS, "omron_read.js"), str(srv.port), "0", str(WORDS),
                              str(args.count)], env=dict(os.environ, NODE_PATH=node_path), capture_output=True,
                             text=True, timeout=120)
        peer = json.loads(out.stdout)
        if "error" in peer:
            print("omron-fins failed:", peer)
            return 1
        client = peer["reads"] / (peer["ms"] / 1000.0)
        print(f"FinsPoller {master:.0f} polls/s of {WORDS}-word DM reads; omron-fins {client:.0f} reads/s")
        return 0
    finally:
        scratch.close()
        srv.close()


if __name__ == "__main__":
    sys.exit(main())
