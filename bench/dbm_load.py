#!/usr/bin/env python3
"""Point-database round trips beside the bare System V ping-pong: a
CMD_WRITE_DATA of 125 registers and a CMD_READ_DATA of the same registers
through the queue of the real PointDatabase (dbm_bench's BM_DbmWriteQueue
and BM_DbmReadQueue), and two processes bouncing a 16-byte message on bare
msgsnd/msgrcv (runtime_bench's BM_RoundTripBare). All three are Google
Benchmark loops of one round trip per iteration, wall time, so they are
measured alike.

A round runs each of the three --slices times, interleaved and in turn
rotated, so that a neighbour's load on the shared CPUs falls on all of them;
a figure is the median of its slices. --round-json runs one round and ends
with one contract line per figure (round trip in microseconds, better lower,
goal 1.05 on the ratio to the ping-pong).

Environment: DBM_BENCH, RUNTIME_BENCH, POINT_DATABASE."""

import argparse
import json
import os
import statistics
import subprocess
import sys

BARE = ("bare", "RUNTIME_BENCH", "BM_RoundTripBare")
WRITE = ("write", "DBM_BENCH", "BM_DbmWriteQueue")
READ = ("read", "DBM_BENCH", "BM_DbmReadQueue")
GOAL = 1.05
PEER = "bare System V ping-pong"
FIGURES = (
    (WRITE, "point-database write round trip, us",
     "125 registers written (532-byte request, 24-byte reply)"),
    (READ, "point-database read round trip, us",
     "125 registers read (24-byte request, 524-byte reply)"),
)


def run_slice(bench, seconds):
    """One benchmark run: its real time per round trip in microseconds."""
    _, var, name = bench
    cmd = [os.environ[var], f"--benchmark_filter=^{name}(/|$)", f"--benchmark_min_time={seconds}",
           "--benchmark_format=json"]
    # The benches bound every wait themselves (their watchdogs); this bound
    # only catches a run that never starts.
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds * 4 + 60)
    if r.returncode != 0:
        raise SystemExit(f"{name} failed ({r.returncode}): {r.stderr.strip()}")
    try:
        runs = json.loads(r.stdout)["benchmarks"]
    except (ValueError, KeyError) as e:
        raise SystemExit(f"{name}: no benchmark output ({e}): {r.stderr.strip()}")
    for b in runs:
        if b.get("run_name", b.get("name", "")).startswith(name):
            if b.get("error_occurred"):
                raise SystemExit(f"{name}: {b.get('error_message', 'error')}")
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
            return float(b["real_time"]) * scale
    raise SystemExit(f"{name}: not in the output")


def one_round(seconds, slices, turn=0):
    """{bench name: median microseconds} of one round."""
    order = [BARE, WRITE, READ]
    got = {b[0]: [] for b in order}
    for k in range(slices):
        shift = (turn + k) % len(order)
        for bench in order[shift:] + order[:shift]:
            got[bench[0]].append(run_slice(bench, seconds))
    return {name: statistics.median(v) for name, v in got.items()}, got


def pair_lines(med, slices):
    out = []
    for bench, figure, what in FIGURES:
        project, peer = med[bench[0]], med["bare"]
        out.append({"pair": figure, "peer_name": PEER, "project": round(project, 3), "peer": round(peer, 3),
                    "ratio": round(project / peer, 4) if peer > 0 else None, "goal": GOAL,
                    "goal_on": "ratio", "better": "lower",
                    "detail": f"{what}; peer 16 bytes each way; 2 system calls per side per trip; "
                              f"median of {slices} interleaved slices"})
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=0.2, help="least run time of one slice")
    ap.add_argument("--count", type=int, default=0, help="rounds (default 5; 1 with --round-json)")
    ap.add_argument("--slices", type=int, default=5, help="runs of each bench per round")
    ap.add_argument("--round-json", action="store_true", help="one round, contract lines at the end")
    args = ap.parse_args()
    for var in ("DBM_BENCH", "RUNTIME_BENCH", "POINT_DATABASE"):
        if not os.environ.get(var):
            raise SystemExit(f"{var} must be set")
    rounds = 1 if args.round_json else (args.count or 5)
    slices = max(1, args.slices)
    meds = []
    for k in range(rounds):
        med, raw = one_round(args.seconds, slices, k)
        meds.append(med)
        print(f"round {k + 1}: bare {med['bare']:.2f} us, write {med['write']:.2f} us "
              f"({med['write'] / med['bare']:.3f}x), read {med['read']:.2f} us ({med['read'] / med['bare']:.3f}x); "
              f"slices {json.dumps({n: [round(x, 2) for x in v] for n, v in raw.items()})}",
              file=sys.stderr if args.round_json else sys.stdout, flush=True)
    if args.round_json:
        for line in pair_lines(meds[0], slices):
            print(json.dumps(line))
        return
    for name in ("write", "read"):
        ratios = sorted(m[name] / m["bare"] for m in meds)
        print(f"{name}: median ratio {statistics.median(ratios):.3f} (range {ratios[0]:.3f}-{ratios[-1]:.3f}, "
              f"goal {GOAL}) over {rounds} rounds")


if __name__ == "__main__":
    main()
