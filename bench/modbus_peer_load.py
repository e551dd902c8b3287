#!/usr/bin/env python3
"""Function 3 reads of 125 registers, the gateway beside libmodbus on the
same loopback, interleaved round by round (project, peer, project, peer ...):

- master: ModbusPoller storing into a real PointDatabase, driven one poll at
  a time by a C scan stand-in (master_load_scan) that asks from the "SCAN"
  queue, as the scan scheduler does (so the master sends it no copy),
  against the libmodbus server (slave_load_server); beside it the libmodbus
  client (slave_load_client, one connection) on the same server.
- slave: the libmodbus client (1 and 4 connections) against MbTcpSlaved
  answering from a real PointDatabase, and against the libmodbus server.

Each on all CPUs and on CPUs 0 and 1. Besides the rates: per poll or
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
import resource
import select
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

from saltrune_test import dbm as dbm_rig
from saltrune_test import host as host_rig
from saltrune_test import modbus as rig
from saltrune_test.harness import MSG_ERROR, MSG_REPLY, MT_REQUEST, Scratch, children, wait_until

from modbus_load import compile_channel  # the same one-RTU channel
from slave_load import client_cmd, client_result, register_value

RTU, UNIT, CHANNEL, REGS = 1, 7, 1, 125
BOUND = 120  # seconds any one client or driver run may take


# ---- counters -------------------------------------------------------------

def switches(pids):
    """Voluntary + involuntary context switches of every thread of pids."""
    total = 0
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            total += int(line.split()[1])
            except OSError:
                pass
    return total


def perf_works():
    try:
        r = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "true"],
                           capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0 and re.search(r"^\d+,", r.stderr, re.M) is not None


class PerfAttach:
    """perf stat counting the system calls of running processes."""

    def __init__(self, pids):
        self.out = tempfile.NamedTemporaryFile(prefix="perf", suffix=".csv", delete=False).name
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-o", self.out, "-e", "raw_syscalls:sys_enter",
                                      "-p", ",".join(map(str, pids))],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf has no "attached" signal; settle before the load

    def count(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
        try:
            with open(self.out) as f:
                m = re.search(r"^(\d+),", f.read(), re.M)
        finally:
            os.unlink(self.out)
        return int(m.group(1)) if m else None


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
    out_file = None
    cmd = client_cmd(port, 1, count)
    if perf:
        out_file = tempfile.NamedTemporaryFile(prefix="perf", suffix=".csv", delete=False).name
        cmd = ["perf", "stat", "-x,", "-o", out_file, "-e", "raw_syscalls:sys_enter", "--"] + cmd
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=BOUND)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    done, rate = parse_client(r.stdout + r.stderr, "plain client")
    sw = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw)
    calls = None
    if out_file:
        with open(out_file) as f:
            m = re.search(r"^(\d+),", f.read(), re.M)
        os.unlink(out_file)
        calls = int(m.group(1)) / done if m else None
    return rate, sw / done, calls


def held_client(port, threads, seconds, server_pids, perf):
    """The client with its connections made before the load, so the
    server side's counters are read around exactly the measured requests
    (by time, so every connection is busy to the end).
    server_pids: a function giving the processes that serve them."""
    p = subprocess.Popen(client_cmd(port, threads, seconds=seconds) + ["--hold"], stdin=subprocess.PIPE,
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
    r = subprocess.run([os.environ["MASTER_LOAD_SCAN"], "--master", str(unit.master.qid),
                        "--reply", str(unit.scan.id), "--scan", str(unit.scan.id), "--dbm", str(unit.dbm.qid),
                        "--rtu", str(RTU), "--index", "1", "--mtype", str(MT_REQUEST),
                        "--cmd", str(rig.CMD_POLL), "--answer", str(rig.CMD_POLL | MSG_REPLY),
                        "--count", str(count), "--bound", str(BOUND)],
                       capture_output=True, text=True, timeout=BOUND + 10)
    sw1 = switches([pid])
    calls = counter.count() if counter else None
    m = re.search(r"polls (\d+) seconds ([0-9.]+) rate ([0-9.]+)", r.stdout)
    if r.returncode != 0 or not m:
        raise SystemExit(f"scan driver failed ({r.returncode}): {r.stdout}{r.stderr}\n{unit.log_tail()}")
    return float(m.group(3)), (sw1 - sw0) / count, (calls / count if calls is not None else None)


def master_rows(args, perf):
    server = Server()
    folder = rig.scratch_dir()
    scratch = Scratch()
    try:
        values = [register_value(k) for k in range(REGS)]
        unit = rig.Unit(scratch, compile_channel(os.path.join(folder, "uff"), server.port), level="3")
        r = unit.configure(unit.rtu_file(RTU))
        if r is None or r.cmd & MSG_ERROR:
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

        def slave_client(threads, seconds, perf_on):
            # The last round's connection processes hold their slots until
            # they have ended, which a loaded machine takes a while to see.
            wait_until(lambda: not conn_pids(), 20, step=0.05)
            return held_client(slave.port, threads, seconds, conn_pids, perf_on)

        def server_pids():
            return [server.proc.pid]

        rows = []
        for threads in (1, 4):
            slave_client(threads, 0.05, False)  # caches warm
            mine, peer = [], []
            for _ in range(args.rounds):
                mine.append(slave_client(threads, args.seconds, False))
                peer.append(held_client(server.port, threads, args.seconds, server_pids, False))
            if perf:
                mine.append((None,) + slave_client(threads, args.seconds, True)[1:])
                peer.append((None,) + held_client(server.port, threads, args.seconds, server_pids, True)[1:])
            conns = {m[3] for m in mine}
            if conns != {threads}:
                print(f"note: {sorted(conns)} connection processes seen for {threads} connections")
            name = f"slave, {threads} connection{'s' if threads > 1 else ''}"
            rows.append(row(name, "MbTcpSlaved", "requests/s", [m[:3] for m in mine], [p[:3] for p in peer]))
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
    print(f"{'run':<22} {'project median (min-max)':>30} {'libmodbus median (min-max)':>30} "
          f"{'ratio':>6} {'round ratios':>12} {'switches':>12} {'syscalls':>13}")
    for r in rows:
        m, p = r["mine"], r["peer"]
        calls = " / ".join("n/a" if c is None else f"{c:.1f}" for c in r["calls"])
        print(f"{r['name']:<22} {m[0]:>10.0f} ({m[1]:.0f}-{m[2]:.0f}) {r['unit']:<10} "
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds per side")
    ap.add_argument("--polls", type=int, default=20000, help="master polls per round")
    ap.add_argument("--seconds", type=float, default=1.5, help="slave load time per round")
    ap.add_argument("--smoke", action="store_true", help="one short round of each, all CPUs only")
    args = ap.parse_args()
    for var in ("MODBUS_POLLER", "MBTCP_SLAVED", "POINT_DATABASE", "UFF_COMPILER", "SLAVE_LOAD_CLIENT",
                "SLAVE_LOAD_SERVER", "MASTER_LOAD_SCAN"):
        if not os.environ.get(var):
            raise SystemExit(f"{var} must be set")
    if args.smoke:
        args.rounds, args.polls, args.seconds = 1, 300, 0.05
    perf = perf_works()
    if not perf:
        print("perf stat does not count system calls here: n/a")
    every = os.sched_getaffinity(0)
    configs = [(f"all CPUs ({len(every)})", every)]
    if not args.smoke and {0, 1} <= every and len(every) > 2:
        configs.append(("2 CPUs (0,1)", {0, 1}))
    ratios = {}
    try:
        for label, cpus in configs:
            os.sched_setaffinity(0, cpus)  # every program started from here on inherits it
            rows = master_rows(args, perf) + slave_rows(args, perf)
            show(label, rows, args.rounds)
            ratios.setdefault("master", rows[0]["ratio"])
            ratios.setdefault("slave", rows[-1]["ratio"])
    finally:
        os.sched_setaffinity(0, every)
    print(f"peer load done: master ratio {ratios['master']:.2f}, slave ratio {ratios['slave']:.2f} (all CPUs)")


if __name__ == "__main__":
    main()
