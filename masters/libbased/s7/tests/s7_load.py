#!/usr/bin/env python3
"""DB reads per second through S7Poller beside nodes7 on the same
node-snap7 S7 server: each poll a Read Var of 100 words of DB1, the values
stored in PointDatabase. Runs in a network namespace of its own
(unshare --net --ipc), on its loopback.

The polls come as the scan scheduler sends them: CMD_POLL from the scan
queue, whose answer goes back there and nowhere else, one at a time, from
a C stand-in (master_load_scan) so the driver is not what is timed. A poll
is then what it is in a channel: the scan's request and answer and one
database exchange (the store and its acknowledgement) around the S7
exchange; the load counts the master's database requests to say so.
Without MASTER_LOAD_SCAN the test drives the same requests itself.

Environment: S7_POLLER, POINT_DATABASE, NODE_PATH; MASTER_LOAD_SCAN
(optional). Prints both rates and their ratio, with --round-json one
line for the round's collector; nothing judges them."""

import argparse
import json
import os
import signal
import struct
import subprocess
import sys
import time

from saltrune_test import load_counters as lc
from saltrune_test import s7_files as sf
from saltrune_test import s7_unit
from saltrune_test.commands import CMD_POLL
from saltrune_test.harness import (MSG_REPLY, MT_REQUEST, Msg, Scratch, close_showing_logs,
                                   msg_recv_blocking, send_to)
from saltrune_test.s7_plc import Plc

HERE = os.path.dirname(os.path.abspath(__file__))
INDEX = 1
BOUND = 120  # seconds any one driver or peer run may take


def python_rate(unit, count):
    """The scan's requests sent from here: the fallback without the stand-in."""
    request = struct.pack("<HHi", s7_unit.RTU, INDEX, unit.db.module.qid)
    start = time.perf_counter()
    for k in range(count):
        send_to(unit.master.qid, Msg(MT_REQUEST, CMD_POLL, unit.scan.id, request))
        signal.alarm(10)  # bounds the blocking receive
        try:
            raw, t = msg_recv_blocking(unit.scan.id, MT_REQUEST)
        finally:
            signal.alarm(0)
        r = Msg.decode(raw, t)
        if r.refused:
            raise SystemExit(f"poll {k} failed: {r!r}\n{unit.log_tail()}")
    return count / (time.perf_counter() - start)


def master_run(unit, count, perf=False):
    """Polls per second, and per poll the master's context switches, system
    calls and database requests (None uncounted): every queue send but the
    answer to the scan goes to the database."""
    exe = os.environ.get("MASTER_LOAD_SCAN")
    pid = unit.master.proc.pid
    counter = lc.PerfAttach([pid], (lc.SYSCALLS, lc.MSGSND)) if perf else None
    sw0 = lc.switches([pid])
    if exe:
        cmd = lc.scan_stand_in(exe, unit.master.qid, unit.scan.id, unit.db.module.qid, s7_unit.RTU, INDEX,
                               MT_REQUEST, CMD_POLL, CMD_POLL | MSG_REPLY, count, BOUND)
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=BOUND + 10)
        rate = lc.scan_result(r.stdout)
        if r.returncode != 0 or rate is None:
            raise SystemExit(f"scan stand-in failed ({r.returncode}): {r.stdout}{r.stderr}\n{unit.log_tail()}")
    else:
        rate = python_rate(unit, count)
    sw = (lc.switches([pid]) - sw0) / count
    got = counter.counts() if counter else {}
    calls, sends = got.get(lc.SYSCALLS), got.get(lc.MSGSND)
    return (rate, sw, calls / count if calls is not None else None,
            (sends - count) / count if sends is not None else None)


def nodes7_run(seconds, perf=False):
    """nodes7's reads per second, and its system calls per read (its start
    and end included, so a little high)."""
    cmd = ["node", os.path.join(HERE, "process", "nodes7_rate.js"), "DB1,WORD0.100", str(seconds)]
    r, _, calls = lc.run_counted(cmd, perf, seconds + 30)
    done = json.loads(r.stdout.strip().splitlines()[-1]) if r.returncode == 0 and r.stdout.strip() else None
    if not done or done["reads"] == 0:
        raise SystemExit(f"nodes7 did not finish: {r.stderr}")
    return done["reads"] / done["seconds"], (calls / done["reads"] if calls is not None else None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=2000, help="polls through the master")
    ap.add_argument("--seconds", type=float, default=5, help="length of the nodes7 run")
    ap.add_argument("--round-json", action="store_true", help="one round, with one line for the collector")
    a = ap.parse_args()
    signal.signal(signal.SIGALRM, lambda *_: None)
    perf = a.round_json and lc.perf_works()
    line = None
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    plc = Plc({"db": {"1": bytes(range(200)).hex()}, "quiet": True})
    scratch = Scratch()
    try:
        unit = s7_unit.Unit(scratch, level="4")
        polls = [sf.poll(sf.DATABLOCK, sf.W16, 1, 0, 100, s7_unit.W16_BASE)]
        unit.configure(s7_unit.RTU, sf.rtu_file(s7_unit.RTU, polls, sf.tcp_circuit(), name="LOAD"))
        master_run(unit, 5)  # the connection, the point types asked once
        stored = [v for v, good in unit.points(s7_unit.W16_BASE, 100) if good]
        expect = [(2 * k) << 8 | (2 * k + 1) for k in range(100)]
        if stored != expect:
            raise SystemExit(f"the database holds {stored[:8]}... not the PLC's words")
        rate, sw, _, _ = master_run(unit, a.count)
        plain, _ = nodes7_run(a.seconds)
        print(f"S7Poller {rate:.0f} DB reads/s of 100 words ({a.count} polls), nodes7 {plain:.0f} reads/s, "
              f"ratio {rate / plain:.2f}", file=sys.stderr if a.round_json else sys.stdout)
        if a.round_json:
            # Counted apart, so the counting does not slow the timed runs.
            n = min(a.count, 2000)
            _, _, calls, dbm = master_run(unit, n, perf)
            _, peer_calls = nodes7_run(min(a.seconds, 1.0), perf)
            fmt = lambda v: "n/a" if v is None else f"{v:.1f}"  # noqa: E731
            detail = (f"system calls per poll {fmt(calls)} / nodes7 {fmt(peer_calls)} per read (its start "
                      f"included); master switches per poll {sw:.1f}; database requests per poll {fmt(dbm)} "
                      f"(the store, acknowledged), beside the scan's request and answer")
            line = lc.pair_line("S7Poller polls/s", "nodes7", rate, plain, 0.8, detail=detail)
    finally:
        plc.close()
        close_showing_logs(scratch, lines=0)
    if line:
        print(line)  # the round's last line


if __name__ == "__main__":
    main()
