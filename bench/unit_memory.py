#!/usr/bin/env python3
"""Memory of a whole unit: N channels of R Modbus/TCP RTUs each, compiled
from a generated description by UffCompiler and started by the real
supervisor under a scratch root, every RTU polling one local libmodbus
server (or a closed port with --no-device). Once the unit is steady the
script sums /proc/<pid>/smaps_rollup over the unit's processes and prints
PSS, RSS and private dirty pages per program and in total.

    unit_memory.py [--channels N] [--rtus R] [--seconds S] [--build-dir DIR]
                   [--no-device] [--maps] [--round-json]

--seconds is how long the unit runs steadily before it is measured; --maps
adds the private pages of one process of each program by mapping (which
library's data, the heap, stacks, anonymous maps). --round-json prints one
line of the peers' round contract at the end (there is no peer: the figure
is the unit's own PSS against its goal).

The root's semaphore keys are fixed: outside an IPC namespace of its own
the script runs itself again under unshare --ipc --net."""
import argparse
import collections
import json
import os
import re
import signal
import subprocess
import sys
import time

from saltrune_test import uffgen
from saltrune_test.harness import become_subreaper, own_ipc_namespace, wait_until
from saltrune_test.unit import Unit, UnitError

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, ".."))
MIB = 1024.0 * 1024.0
GOAL_MIB = 64.0
ROLLUP = ("Rss", "Pss", "Private_Dirty", "Private_Clean", "Shared_Clean", "Shared_Dirty")


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def description(channels, rtus, port):
    """N channels of R Modbus/TCP RTUs, all on one device at 127.0.0.1:port."""
    chans = []
    for c in range(1, channels + 1):
        chans.append({
            "number": c, "name": "CH%02d" % c, "scan_period_s": 1, "reply_timeout_ms": 500, "recovery_s": 2,
            "rtus": [{"address": a, "name": "RTU%02d%02d" % (c, a), "protocol": "modbus-tcp",
                      "device": "127.0.0.1:%d" % port,
                      "polls": [{"source": 40001, "count": 4, "to": 40001}],
                      "points": [{"type": "UINT16", "count": 4, "at": 40001}]}
                     for a in range(1, rtus + 1)],
        })
    return {"about": "A memory load unit: %d channels x %d RTUs." % (channels, rtus),
            "system": {"number": 1, "name": "MEMLOAD"},
            # Past 32 channels the compiler launches them only with this option.
            "compiler": {"customer": "", "options": ["ALLOW_99_CHANNELS"]}, "channels": chans}


def rollup(pid):
    """The kB fields of /proc/<pid>/smaps_rollup, or None when it ended."""
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                m = re.match(r"(\w+):\s+(\d+) kB", line)
                if m and m.group(1) in ROLLUP:
                    out[m.group(1)] = int(m.group(2)) * 1024
    except OSError:
        return None
    return out


def program(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv0 = f.read().split(b"\0", 1)[0].decode(errors="replace")
    except OSError:
        return None
    return os.path.basename(argv0) or "?"


def by_mapping(pid):
    """Private dirty bytes of one process by mapping name (libraries by
    file name, [heap], [stack], anonymous maps as [anon])."""
    out = collections.Counter()
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split()
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    name = os.path.basename(head[5]) if len(head) > 5 else "[anon]"
                elif head and head[0] == "Private_Dirty:":
                    out[name] += int(head[1]) * 1024
    except OSError:
        pass
    return out


def measure(pids):
    """{program: Counter of rollup fields plus "n"}, and the total."""
    kinds = collections.defaultdict(collections.Counter)
    for pid in pids:
        r, name = rollup(pid), program(pid)
        if r is None or name is None:
            continue
        kinds[name].update(r)
        kinds[name]["n"] += 1
        kinds[name].setdefault("pid", pid)
    total = collections.Counter()
    for c in kinds.values():
        total.update({k: v for k, v in c.items() if k != "pid"})
    return kinds, total


def table(kinds, total):
    rows = ["%-20s %5s %10s %10s %10s %10s %10s" % ("program", "procs", "PSS MiB", "PSS/proc", "RSS MiB",
                                                   "PrivDirty", "PD/proc")]
    for name, c in sorted(kinds.items(), key=lambda kv: -kv[1]["Pss"]):
        rows.append("%-20s %5d %10.2f %10.3f %10.2f %10.2f %10.3f" % (
            name, c["n"], c["Pss"] / MIB, c["Pss"] / c["n"] / MIB, c["Rss"] / MIB, c["Private_Dirty"] / MIB,
            c["Private_Dirty"] / c["n"] / MIB))
    n = max(total["n"], 1)
    rows.append("%-20s %5d %10.2f %10.3f %10.2f %10.2f %10.3f" % (
        "total", total["n"], total["Pss"] / MIB, total["Pss"] / n / MIB, total["Rss"] / MIB,
        total["Private_Dirty"] / MIB, total["Private_Dirty"] / n / MIB))
    return "\n".join(rows)


def device_server(build_dir):
    """The bench's libmodbus server on a free port: (process, port), or
    (None, port of nothing) when it is not built."""
    path = os.environ.get("SLAVE_LOAD_SERVER") or os.path.join(build_dir, "bench", "slave_load_server")
    if not os.access(path, os.X_OK):
        return None, None
    p = subprocess.Popen([path, "--port", "0", "--lifetime", "900"], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    m = re.search(r"listening on port (\d+)", line)
    if not m:
        p.kill()
        p.wait()
        raise UnitError("slave_load_server did not start: %r" % line)
    return p, int(m.group(1))


def closed_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there afterwards: every connect is refused
    return port


def _deadline(signum, frame):
    raise UnitError("the run outlasted its bound; the unit is stopped")


def run(args):
    become_subreaper()
    # A bound of its own, below a caller's time-out, so the unit is ended
    # here and not left running when the caller kills the script.
    signal.signal(signal.SIGALRM, _deadline)
    signal.alarm(int(120 + 2 * args.channels + args.seconds))
    build_dir = os.path.abspath(args.build_dir)
    server, port = (None, None) if args.no_device else device_server(build_dir)
    if port is None:
        port = closed_port()
    unit = None
    try:
        unit = Unit(build_dir)
        desc = description(args.channels, args.rtus, port)
        uffgen.validate(desc)
        ok, out = unit.compile_image("MEM.UFF", uffgen.uff(desc), uffgen.customer_file(desc))
        if not ok:
            raise UnitError("the compiler failed:\n" + out[-3000:])
        t0 = time.monotonic()
        unit.start()
        try:
            unit.wait_ready(channels=range(1, args.channels + 1), timeout=60 + args.channels)
        except UnitError as e:
            with open(unit.log_path, errors="replace") as f:
                raise UnitError("%s\n%s" % (e, f.read()[-3000:]))
        if server is not None:
            last = args.channels
            if not wait_until(lambda: (unit.node_stat(args.rtus, last) or {}).get("state") == 0, 30, step=0.5):
                log("unit_memory: RTU %d/%d is not up (the unit is measured anyway)" % (last, args.rtus))
        # Steady: the same processes for the whole settle time.
        before = set(unit.processes())
        time.sleep(args.seconds)
        pids = set(unit.processes())
        if pids != before:
            log("unit_memory: the unit's processes changed while it settled (%d -> %d)" % (len(before), len(pids)))
        core = unit.core_pid()
        if core:
            pids.add(core)
        kinds, total = measure(sorted(pids))
        up = time.monotonic() - t0
        log("unit of %d channels x %d RTUs, %s, up %.1f s:" % (
            args.channels, args.rtus, "polling a libmodbus server" if server else "no device answering", up))
        print(table(kinds, total), flush=True)
        if args.maps:
            for name, c in sorted(kinds.items()):
                m = by_mapping(c["pid"])
                parts = ", ".join("%s %d" % (k, v // 1024) for k, v in m.most_common() if v)
                print("%s (pid %d) private dirty kB by mapping: %s" % (name, c["pid"], parts), flush=True)
        stopped, (queues, sems) = unit.shut_down()
        unit = None
        if not stopped or queues or sems:
            raise UnitError("the unit did not stop cleanly: stopped %s, queues %s, semaphores %s" %
                            (stopped, queues, sems))
        return kinds, total
    finally:
        signal.alarm(0)
        if unit is not None:
            unit.close()
        if server is not None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--channels", type=int, default=99)
    ap.add_argument("--rtus", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=10.0, help="steady run before the measurement")
    ap.add_argument("--build-dir", default=os.environ.get("SALTRUNE_BUILD_DIR", os.path.join(TOP, "build")))
    ap.add_argument("--no-device", action="store_true", help="poll a closed port instead of a device")
    ap.add_argument("--maps", action="store_true", help="private pages by mapping, one process a program")
    ap.add_argument("--round-json", action="store_true", help="one round, one contract line at the end")
    args = ap.parse_args()
    if not (1 <= args.channels <= 99 and 1 <= args.rtus <= 250):
        ap.error("1..99 channels, 1..250 RTUs")
    if not own_ipc_namespace():
        os.execvp("unshare", ["unshare", "--ipc", "--net", os.path.join(TOP, "testsupport", "isolated"),
                              sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    try:
        kinds, total = run(args)
    except UnitError as e:
        log("unit_memory: %s" % e)
        return 1
    n = max(total["n"], 1)
    print("unit memory done: %d processes, PSS %.2f MiB (%.3f MiB a process), private dirty %.2f MiB, goal %.0f MiB"
          % (total["n"], total["Pss"] / MIB, total["Pss"] / n / MIB, total["Private_Dirty"] / MIB, GOAL_MIB),
          flush=True)
    if args.round_json:
        heavy = sorted(kinds.items(), key=lambda kv: -kv[1]["Pss"])[:4]
        print(json.dumps({
            "pair": "unit memory, %d channels x %d RTUs, PSS MiB" % (args.channels, args.rtus),
            "peer_name": "none", "project": round(total["Pss"] / MIB, 2), "peer": None, "ratio": None,
            "goal": GOAL_MIB, "goal_on": "project", "better": "lower",
            "detail": "%d processes, %.3f MiB PSS each, private dirty %.2f MiB; %s" % (
                total["n"], total["Pss"] / n / MIB, total["Private_Dirty"] / MIB,
                ", ".join("%s %d x %.3f" % (k, c["n"], c["Pss"] / c["n"] / MIB) for k, c in heavy))}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
