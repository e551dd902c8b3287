#!/usr/bin/env python3
"""Function 3 reads of 125 registers, the gateway beside libmodbus on the
same loopback, interleaved round by round (project, peer, project, peer ...):

- master: ModbusPoller storing into a real PointDatabase, driven one poll at
  a time by a C scan stand-in (master_load_scan) that asks from the "SCAN"
  queue, as the scan scheduler does (so the master sends it no copy),
  against the libmodbus server (slave_load_server); beside it the libmodbus
  client (slave_load_client, one connection) on the same server.
- slave: the libmodbus client (1 and 4 connections of 125 registers, and
  the steady state of 4 connections reading 10) against MbTcpSlaved
  answering from a real PointDatabase, and against the libmodbus server.

Each on all CPUs and on CPUs 0 and 1. With --round-json: one round of the
master and of the slave's 4 connections of 10 registers, on the CPUs the
run was given, ending in one line per pair for the round's collector. Besides the rates: per poll or
request the context switches (voluntary + involuntary) of the master, the
slave's connection processes, the libmodbus client and server, and, where
perf stat works, their system calls (one extra counted round, so the
counting does not slow the timed ones).

Environment: MODBUS_POLLER, MBTCP_SLAVED, POINT_DATABASE, UFF_COMPILER,
SLAVE_LOAD_CLIENT, SLAVE_LOAD_SERVER, MASTER_LOAD_SCAN; RUNTIME_BENCH
(optional) times a queue round trip for the master's design limit. Prints
a table and "peer load done"; nothing is judged."""

import argparse
import json
import os
import re
import select
import shutil
import statistics
import subprocess
import sys

from saltrune_test import dbm as dbm_rig
from saltrune_test import host as host_rig
from saltrune_test import load_counters as lc
from saltrune_test import modbus as rig
from saltrune_test.harness import MSG_REPLY, MT_REQUEST, Scratch, children, wait_until
from saltrune_test.load_counters import PerfAttach, perf_works, switches

from modbus_load import compile_channel  # the same one-RTU channel
from slave_load import client_cmd, client_result, register_value

RTU, UNIT, CHANNEL, REGS = 1, 7, 1, 125
BOUND = 120  # seconds any one client or driver run may take
# The slave's cases, (connections, registers a request reads): the largest
# read, and the steady state of several hosts asking for a few registers.
SLAVE_CASES = [(1, REGS), (4, REGS), (4, 10)]
SLAVE_CASES_ROUND = [(4, 10)]


# ---- the libmodbus programs ------------------------------------------------

class Server:
    def __init__(self):
        self.proc = subprocess.Popen([os.environ["SLAVE_LOAD_SERVER"], "--lifetime", "900"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.readline(self.proc, 10)
        m = re.match(r"listening on port (\d+)", line)
        if not m:
            self.close()
            raise SystemExit(f"libmodbus server did not start: {line!r}")
        self.port = int(m.group(1))

    @staticmethod
    def readline(proc, timeout):
        r, _, _ = select.select([proc.stdout], [], [], timeout)
        return proc.stdout.readline() if r else ""

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)


def parse_client(out, what):
    got = client_result(out)
    if not got or got[1]:
        raise SystemExit(f"{what}: client failed: {out}")
    return got[0], got[2]


def plain_client(port, count, perf):
    """The libmodbus client loop alone: rate, switches and system calls per
    read (the client's own, from its rusage and perf)."""
    r, sw, calls = lc.run_counted(client_cmd(port, 1, count), perf, BOUND)
    done, rate = parse_client(r.stdout + r.stderr, "plain client")
    return rate, sw / done, (calls / done if calls is not None else None)


def held_client(port, threads, seconds, server_pids, perf, regs=REGS):
    """The client with its connections made before the load, so the
    server side's counters are read around exactly the measured requests
    (by time, so every connection is busy to the end), each request a read
    of the first regs registers.
    server_pids: a function giving the processes that serve them."""
    cmd = client_cmd(port, threads, seconds=seconds) + ["--hold", "--registers", str(regs)]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = Server.readline(p, 20)
        if line.strip() != "ready":
            raise SystemExit(f"client not ready: {line!r} {p.stderr.read() if p.poll() is not None else ''}")
        pids = server_pids()
        counter = PerfAttach(pids) if perf else None
        sw0 = switches(pids)
        p.stdin.write("go\n")
        p.stdin.flush()
        result = Server.readline(p, BOUND)
        sw1 = switches(pids)
        calls = counter.count() if counter else None
        p.stdin.write("close\n")
        p.stdin.flush()
        p.stdin.close()
        p.wait(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=5)
    done, rate = parse_client(result + p.stderr.read(), "held client")
    return rate, (sw1 - sw0) / done, (calls / done if calls is not None else None), len(pids)


# ---- the master run ----------------------------------------------------------

def queue_round_trip():
    """Seconds of one request/answer over the system's queues between two
    processes (runtime_bench, the bounded receive), or None without it."""
    exe = os.environ.get("RUNTIME_BENCH")
    if not exe:
        return None
    r = subprocess.run([exe, "--benchmark_filter=BM_RoundTripBounded", "--benchmark_min_time=0.3",
                        "--benchmark_format=json"], capture_output=True, text=True, timeout=BOUND)
    try:
        b = json.loads(r.stdout)["benchmarks"][0]
    except (ValueError, KeyError, IndexError):
        return None
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}.get(b.get("time_unit"), None)
    return b["real_time"] * scale if scale else None


def scan_driver(unit, count, perf):
    pid = unit.master.proc.pid
    counter = PerfAttach([pid]) if perf else None
    sw0 = switches([pid])
    cmd = lc.scan_stand_in(os.environ["MASTER_LOAD_SCAN"], unit.master.qid, unit.scan.id, unit.dbm.qid, RTU, 1,
                           MT_REQUEST, rig.CMD_POLL, rig.CMD_POLL | MSG_REPLY, count, BOUND)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=BOUND + 10)
    sw1 = switches([pid])
    calls = counter.count() if counter else None
    rate = lc.scan_result(r.stdout)
    if r.returncode != 0 or rate is None:
        raise SystemExit(f"scan driver failed ({r.returncode}): {r.stdout}{r.stderr}\n{unit.log_tail()}")
    return rate, (sw1 - sw0) / count, (calls / count if calls is not None else None)


def master_rows(args, perf):
    server = Server()
    folder = rig.scratch_dir()
    scratch = Scratch()
    try:
        values = [register_value(k) for k in range(REGS)]
        unit = rig.Unit(scratch, compile_channel(os.path.join(folder, "uff"), server.port), level="3")
        r = unit.configure(unit.rtu_file(RTU))
        if r is None or r.refused:
            raise SystemExit(f"CMD_CONFIGURE refused: {r!r}\n{unit.log_tail()}")
        scan_driver(unit, 20, False)  # connection made, caches warm
        stored = [v for v, good in unit.points(RTU, 1, REGS) if good]
        if stored != values:
            raise SystemExit(f"the database holds {stored[:8]}... not the server's registers")
        plain_client(server.port, 20, False)
        mine, peer = [], []
        for _ in range(args.rounds):
            mine.append(scan_driver(unit, args.polls, False))
            peer.append(plain_client(server.port, args.polls, False))
        if perf:
            mine.append((None,) + scan_driver(unit, args.polls, True)[1:])
            peer.append((None,) + plain_client(server.port, args.polls, True)[1:])
        master = row("master", "ModbusPoller", "polls/s", mine, peer)
        # One poll is the libmodbus exchange plus two queue round trips (the
        # scan's request and answer, the database's write and acknowledgement):
        # the ratio no master of this design can pass.
        rtt = queue_round_trip()
        if rtt:
            exchange = 1.0 / master["peer"][0]
            master["floor"] = (rtt, exchange / (exchange + 2 * rtt))
        return [master]
    finally:
        scratch.close()
        server.close()
        shutil.rmtree(folder, ignore_errors=True)


# ---- the slave run -----------------------------------------------------------

def slave_rows(args, perf):
    server = Server()
    scratch = Scratch()
    slave = None
    try:
        values = [register_value(k) for k in range(REGS)]
        dbm = host_rig.point_database(scratch, 5, [(dbm_rig.UINT16, 40001, REGS)], [(40001, values)], level="2")
        host_rig.serve_channel(scratch, CHANNEL, {"DBM": dbm.qid})
        slave = host_rig.TcpSlave(scratch, [(UNIT, CHANNEL, 5)], flags=host_rig.FLAG_MBAP, suffix=5, level="4")
        daemon = slave.daemon.proc.pid

        def conn_pids():
            return [p for p, _ in children(daemon)]

        def slave_client(threads, seconds, perf_on, regs):
            # The last round's connection processes hold their slots until
            # they have ended, which a loaded machine takes a while to see.
            wait_until(lambda: not conn_pids(), 20, step=0.05)
            return held_client(slave.port, threads, seconds, conn_pids, perf_on, regs)

        def server_pids():
            return [server.proc.pid]

        rows = []
        for threads, regs in SLAVE_CASES_ROUND if args.round_json else SLAVE_CASES:
            slave_client(threads, 0.05, False, regs)  # caches warm
            mine, peer = [], []
            for _ in range(args.rounds):
                mine.append(slave_client(threads, args.seconds, False, regs))
                peer.append(held_client(server.port, threads, args.seconds, server_pids, False, regs))
            if perf:
                mine.append((None,) + slave_client(threads, args.seconds, True, regs)[1:])
                peer.append((None,) + held_client(server.port, threads, args.seconds, server_pids, True, regs)[1:])
            conns = {m[3] for m in mine}
            if conns != {threads}:
                print(f"note: {sorted(conns)} connection processes seen for {threads} connections", file=sys.stderr)
            name = f"slave, {threads} connection{'s' if threads > 1 else ''}"
            if regs != REGS:
                name += f", {regs} registers"
            r = row(name, "MbTcpSlaved", "requests/s", [m[:3] for m in mine], [p[:3] for p in peer])
            r["case"] = (threads, regs)
            rows.append(r)
        return rows
    finally:
        if slave is not None:
            slave.close()
        scratch.close()
        server.close()


# ---- report ------------------------------------------------------------------

def row(name, who, unit, mine, peer):
    rm = [m[0] for m in mine if m[0] is not None]
    rp = [p[0] for p in peer if p[0] is not None]
    pairs = [a / b for a, b in zip(rm, rp) if b]
    counted_m = [m for m in mine if m[0] is None] or mine
    counted_p = [p for p in peer if p[0] is None] or peer
    return {
        "name": name, "who": who, "unit": unit,
        "mine": (statistics.median(rm), min(rm), max(rm)),
        "peer": (statistics.median(rp), min(rp), max(rp)),
        "ratio": statistics.median(rm) / statistics.median(rp),
        "pairs": (min(pairs), max(pairs)),
        "sw": (statistics.median(m[1] for m in mine if m[0] is not None),
               statistics.median(p[1] for p in peer if p[0] is not None)),
        "calls": (counted_m[-1][2], counted_p[-1][2]),
    }


def show(cpus, rows, rounds):
    print(f"== {cpus}, {rounds} interleaved rounds ==")
    print(f"{'run':<36} {'project median (min-max)':>30} {'libmodbus median (min-max)':>30} "
          f"{'ratio':>6} {'round ratios':>12} {'switches':>12} {'syscalls':>13}")
    for r in rows:
        m, p = r["mine"], r["peer"]
        calls = " / ".join("n/a" if c is None else f"{c:.1f}" for c in r["calls"])
        print(f"{r['name']:<36} {m[0]:>10.0f} ({m[1]:.0f}-{m[2]:.0f}) {r['unit']:<10} "
              f"{p[0]:>10.0f} ({p[1]:.0f}-{p[2]:.0f}) {r['unit']:<10} {r['ratio']:>6.2f} "
              f"{r['pairs'][0]:>5.2f}-{r['pairs'][1]:.2f} {r['sw'][0]:>5.1f} / {r['sw'][1]:<4.1f} {calls:>13}")
    for r in rows:
        if r.get("floor"):
            rtt, limit = r["floor"]
            print(f"design limit of the master: the libmodbus exchange plus two queue round trips of "
                  f"{rtt * 1e6:.1f} us each gives at most {limit:.2f}")
    print("(switches, syscalls: per poll or request, project / libmodbus; the master's process, the slave's "
          "connection processes, the libmodbus client in the master run and the libmodbus server in the "
          "slave run)")


def detail(r):
    """The counters of a row, as the pair line's detail."""
    calls = " / ".join("n/a" if c is None else f"{c:.1f}" for c in r["calls"])
    who = "poll" if r["who"] == "ModbusPoller" else "request"
    return (f"per {who}, project / libmodbus: switches {r['sw'][0]:.1f} / {r['sw'][1]:.1f}, "
            f"system calls {calls}")


def pair_lines(rows):
    """The round's pairs: the master, and the slave's steady state."""
    out = []
    for r in rows:
        if r["who"] == "ModbusPoller":
            out.append(lc.pair_line("ModbusPoller polls/s", "libmodbus client loop", r["mine"][0], r["peer"][0], 0.8,
                                    detail=detail(r)))
        elif r.get("case") == (4, 10):
            out.append(lc.pair_line("MbTcpSlaved 4 connections, 10 registers, requests/s", "libmodbus server",
                                    r["mine"][0], r["peer"][0], 0.9, detail=detail(r)))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds per side")
    ap.add_argument("--polls", type=int, default=20000, help="master polls per round")
    ap.add_argument("--seconds", type=float, default=1.5, help="slave load time per round")
    ap.add_argument("--smoke", action="store_true", help="one short round of each, all CPUs only")
    ap.add_argument("--round-json", action="store_true",
                    help="one round of the master and the slave's 4 connections of 10 registers, on the CPUs "
                         "given, then one line per pair")
    args = ap.parse_args()
    for var in ("MODBUS_POLLER", "MBTCP_SLAVED", "POINT_DATABASE", "UFF_COMPILER", "SLAVE_LOAD_CLIENT",
                "SLAVE_LOAD_SERVER", "MASTER_LOAD_SCAN"):
        if not os.environ.get(var):
            raise SystemExit(f"{var} must be set")
    if args.smoke:
        args.rounds, args.polls, args.seconds = 1, 300, 0.05
    if args.round_json:
        args.rounds = 1
        # The table and notes go to standard error: standard output ends in the pair lines.
        sys.stdout = sys.stderr
    perf = perf_works()
    if not perf:
        print("perf stat does not count system calls here: n/a")
    every = os.sched_getaffinity(0)
    configs = [(f"all CPUs ({len(every)})" if not args.round_json else f"CPUs {sorted(every)}", every)]
    if not args.smoke and not args.round_json and {0, 1} <= every and len(every) > 2:
        configs.append(("2 CPUs (0,1)", {0, 1}))
    ratios = {}
    lines = []
    try:
        for label, cpus in configs:
            os.sched_setaffinity(0, cpus)  # every program started from here on inherits it
            rows = master_rows(args, perf) + slave_rows(args, perf)
            show(label, rows, args.rounds)
            ratios.setdefault("master", rows[0]["ratio"])
            ratios.setdefault("slave", rows[-1]["ratio"])
            if not lines:
                lines = pair_lines(rows)
    finally:
        os.sched_setaffinity(0, every)
    print(f"peer load done: master ratio {ratios['master']:.2f}, slave ratio {ratios['slave']:.2f} (all CPUs)")
    if args.round_json:
        sys.stdout = sys.__stdout__
        for line in lines:
            print(line)


if __name__ == "__main__":
    main()
