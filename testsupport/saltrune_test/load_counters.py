"""What the load runs count beside their rates: context switches from
/proc, system calls through perf stat (where it counts them), the scan
stand-in's poll loop, and the one line a round reports per pair."""

import json
import statistics
import os
import re
import resource
import signal
import subprocess
import tempfile
import time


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


SYSCALLS = "raw_syscalls:sys_enter"
MSGSND = "syscalls:sys_enter_msgsnd"  # queue sends: requests to a server and answers


def _perf_counts(path, events):
    """The counts perf wrote for events, by event (None where it wrote none)."""
    try:
        with open(path) as f:
            text = f.read()
    finally:
        os.unlink(path)
    got = {}
    for e in events:
        m = re.search(r"^(\d+),[^,]*," + re.escape(e) + ",", text, re.M)
        got[e] = int(m.group(1)) if m else None
    return got


class PerfAttach:
    """perf stat counting system calls (or the events given) of running
    processes; count() gives the first event's count, counts() all."""

    def __init__(self, pids, events=(SYSCALLS,)):
        self.events = tuple(events)
        self.out = tempfile.NamedTemporaryFile(prefix="perf", suffix=".csv", delete=False).name
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-o", self.out, "-e", ",".join(self.events),
                                      "-p", ",".join(map(str, pids))],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf has no "attached" signal; settle before the load

    def counts(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
        return _perf_counts(self.out, self.events)

    def count(self):
        return self.counts()[self.events[0]]


def run_counted(cmd, perf, timeout):
    """cmd run to its end (under perf stat when perf): its completed process,
    its context switches (from the children's rusage) and system calls."""
    out_file = None
    if perf:
        out_file = tempfile.NamedTemporaryFile(prefix="perf", suffix=".csv", delete=False).name
        cmd = ["perf", "stat", "-x,", "-o", out_file, "-e", SYSCALLS, "--"] + list(cmd)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except BaseException:
        if out_file:
            os.unlink(out_file)
        raise
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    sw = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw)
    return r, sw, (_perf_counts(out_file, (SYSCALLS,))[SYSCALLS] if out_file else None)


def scan_stand_in(exe, master_qid, scan_qid, dbm_qid, rtu, index, mtype, cmd, answer, count, bound):
    """The argument vector of master_load_scan: count polls of (rtu, index)
    sent from the scan queue, as the scan scheduler sends them."""
    return [exe, "--master", str(master_qid), "--reply", str(scan_qid), "--scan", str(scan_qid),
            "--dbm", str(dbm_qid), "--rtu", str(rtu), "--index", str(index), "--mtype", str(mtype),
            "--cmd", str(cmd), "--answer", str(answer), "--count", str(count), "--bound", str(bound)]


def scan_result(out):
    """The rate master_load_scan printed, or None."""
    m = re.search(r"polls (\d+) seconds ([0-9.]+) rate ([0-9.]+)", out)
    return float(m.group(3)) if m else None


def pair_line(pair, peer_name, project, peer, goal, better="higher", goal_on="ratio", detail=""):
    """One pair of a round, as the line the round's collector reads."""
    ratio = project / peer if project is not None and peer else None
    row = {"pair": pair, "peer_name": peer_name, "project": project, "peer": peer, "ratio": ratio,
           "goal": goal, "goal_on": goal_on, "better": better, "detail": detail}
    return json.dumps(row)


def print_rows(rows, round_json, project_name):
    """Rows of (pair, peer name, project, peer, goal, better, goal_on,
    detail): the contract lines with round_json, else one readable line each."""
    for pair, peer_name, project, peer, goal, better, goal_on, detail in rows:
        if round_json:
            print(pair_line(pair, peer_name, project, peer, goal, better=better, goal_on=goal_on, detail=detail))
        else:
            print(f"{pair}: {project_name} {project}, {peer_name} {peer}")


def interleaved_round(run_slice, slices, turn, sides=("project", "peer")):
    """One round of slices of each side, the sides' order swapped slice by
    slice (and round by round through turn), so a noisy spell hits both
    alike; run_slice(side, seed) gives one slice's rate. The medians per
    side and every slice's rate."""
    got = {s: [] for s in sides}
    for k in range(slices):
        order = list(sides) if (turn + k) % 2 == 0 else list(reversed(sides))
        for side in order:
            got[side].append(run_slice(side, 1000 * (turn * slices + k) + len(got[side])))
    return {s: statistics.median(v) for s, v in got.items()}, got


def pod_pair_main(doc, site_factory, run_slice, unit, pair, peer_name, goal, detail):
    """The command line of a PodMaster load script against the harness's own
    exchanges: rounds of interleaved slices, each round's line, then the
    ratio over the rounds, or with --round-json one round's pair line.
    run_slice(site, side, seconds, seed) gives one slice's rate; detail(slices)
    the pair line's detail."""
    import argparse
    import sys
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=1.0, help="least run time of one slice")
    ap.add_argument("--count", type=int, default=0, help="rounds (default 3; 1 with --round-json)")
    ap.add_argument("--slices", type=int, default=5, help="slices of each side per round")
    ap.add_argument("--round-json", action="store_true", help="one round, the contract line at the end")
    args = ap.parse_args()
    for var in ("POD_MASTER", "POINT_DATABASE"):
        if not os.environ.get(var):
            raise SystemExit(f"{var} must be set")
    rounds = 1 if args.round_json else (args.count or 3)
    slices = max(1, args.slices)
    site = site_factory()
    try:
        meds = []
        for k in range(rounds):
            med, raw = interleaved_round(lambda side, seed: run_slice(site, side, args.seconds, seed), slices, k)
            meds.append(med)
            print(f"round {k + 1}: PodMaster {med['project']:.1f} {unit}, harness {med['peer']:.1f}/s "
                  f"({med['project'] / med['peer']:.3f}x); slices "
                  f"{json.dumps({s: [round(x, 1) for x in v] for s, v in raw.items()})}",
                  file=sys.stderr if args.round_json else sys.stdout, flush=True)
    finally:
        site.close()
    if args.round_json:
        med = meds[0]
        print(pair_line(pair, peer_name, round(med["project"], 1), round(med["peer"], 1), goal,
                        detail=detail(slices)))
        return
    ratios = sorted(m["project"] / m["peer"] for m in meds)
    print(f"ratio: median {statistics.median(ratios):.3f} (range {ratios[0]:.3f}-{ratios[-1]:.3f}, goal {goal}) "
          f"over {rounds} rounds")
