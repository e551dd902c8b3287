#!/usr/bin/env python3
"""DB reads per second through S7Poller (CMD_POLL round trips from a test
queue, each a Read Var of 100 words of DB1 from node-snap7's S7 server, the
values stored in PointDatabase), beside nodes7 reading the same 100 words
from the same server. Runs in a network namespace of its own
(unshare --net --ipc), on its loopback.

Environment: S7_POLLER, POINT_DATABASE, NODE_PATH.
Prints both rates and their ratio; nothing judges them."""

import argparse
import json
import os
import signal
import struct
import subprocess
import time

from saltrune_test import s7_files as sf
from saltrune_test import s7_unit
from saltrune_test.commands import CMD_POLL
from saltrune_test.harness import MSG_ERROR, MT_REQUEST, Msg, Scratch, close_showing_logs, msg_recv_blocking, send_to
from saltrune_test.s7_plc import Plc

HERE = os.path.dirname(os.path.abspath(__file__))


def master_rate(unit, count):
    request = struct.pack("<HHi", s7_unit.RTU, 1, unit.db.module.qid)
    start = time.perf_counter()
    for k in range(count):
        send_to(unit.master.qid, Msg(MT_REQUEST, CMD_POLL, unit.client.id, request))
        signal.alarm(10)  # bounds the blocking receive
        try:
            raw, t = msg_recv_blocking(unit.client.id, MT_REQUEST)
        finally:
            signal.alarm(0)
        r = Msg.decode(raw, t)
        if r.cmd & MSG_ERROR:
            raise SystemExit(f"poll {k} failed: {r!r}\n{unit.log_tail()}")
    return count / (time.perf_counter() - start)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=2000, help="polls through the master")
    ap.add_argument("--seconds", type=float, default=5, help="length of the nodes7 run")
    a = ap.parse_args()
    signal.signal(signal.SIGALRM, lambda *_: None)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    plc = Plc({"db": {"1": bytes(range(200)).hex()}})
    scratch = Scratch()
    try:
        unit = s7_unit.Unit(scratch, level="4")
        polls = [sf.poll(sf.DATABLOCK, sf.W16, 1, 0, 100, s7_unit.W16_BASE)]
        unit.configure(s7_unit.RTU, sf.rtu_file(s7_unit.RTU, polls, sf.tcp_circuit(), name="LOAD"))
        master_rate(unit, 5)  # the connection
        rate = master_rate(unit, a.count)
        out = subprocess.run(["node", os.path.join(HERE, "process", "nodes7_rate.js"), "DB1,WORD0.100",
                              str(a.seconds)], capture_output=True, text=True, timeout=a.seconds + 30)
        done = json.loads(out.stdout.strip().splitlines()[-1]) if out.returncode == 0 else None
        if not done or done["reads"] == 0:
            raise SystemExit(f"nodes7 did not finish: {out.stderr}")
        plain = done["reads"] / done["seconds"]
        print(f"S7Poller {rate:.0f} DB reads/s of 100 words ({a.count} polls), nodes7 {plain:.0f} reads/s "
              f"({done['reads']} reads), ratio {rate / plain:.2f}")
    finally:
        plc.close()
        close_showing_logs(scratch, lines=0)


if __name__ == "__main__":
    main()
