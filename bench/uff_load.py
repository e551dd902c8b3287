#!/usr/bin/env python3
"""UffCompiler compiling a generated UFF beside cp -a of the tree it wrote.

Per round the compiler (UFF_COMPILER) compiles the UFF of uff_gen (UFF_GEN,
the benchmarks' generator) with "-c -N" in a fresh working directory, so the
tree is that directory with a download file per object; then cp -a copies
that tree to a fresh folder on the same disk. Both run right after the files
they read were written, so the page cache is warm for both. Rounds
alternate compile and copy; the medians and their ratio are printed.

  uff_load.py [--objects N] [--rounds R] [--round-json] [--no-strace]

With --round-json one round runs and its figures end the output as one JSON
line. When strace is present, one more compile (not timed) under strace -c -f
gives the system calls of a compile."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
PAIR = "UffCompiler 10,000 objects, s"
PEER = "cp -a of its tree"
GOAL = 1.1


def _tool(env_name, *guesses):
    path = os.environ.get(env_name)
    if path:
        return os.path.abspath(path)
    for g in guesses:
        p = os.path.join(_HERE, "..", "build", g)
        if os.path.exists(p):
            return os.path.normpath(p)
    sys.exit("%s is not set and no build holds it" % env_name)


def _fresh_workdir(base, uff):
    wd = tempfile.mkdtemp(prefix="wd", dir=base)
    shutil.copyfile(uff, os.path.join(wd, "ORLO.UFF"))
    return wd


def _compile_cmd(compiler):
    return [compiler, "-f", "ORLO.UFF", "-c", "-N"]


def _run_compile(compiler, wd, prefix=()):
    env = dict(os.environ, SALTRUNE_ROOT=os.path.join(wd, "sysroot"))
    t0 = time.perf_counter()
    r = subprocess.run([*prefix, *_compile_cmd(compiler)], cwd=wd, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit("UffCompiler ended with %d in %s" % (r.returncode, wd))
    return dt


def _run_copy(wd, base):
    dst = os.path.join(base, "copy_" + os.path.basename(wd))
    t0 = time.perf_counter()
    r = subprocess.run(["cp", "-a", wd, dst], stdin=subprocess.DEVNULL, timeout=300)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit("cp -a ended with %d" % r.returncode)
    return dt


def _syscalls(compiler, base, uff):
    """System calls of one compile from strace -c -f: the total and the
    mode and owner calls."""
    if not shutil.which("strace"):
        return None
    wd = _fresh_workdir(base, uff)
    out = os.path.join(base, "strace.txt")
    try:
        _run_compile(compiler, wd, ("strace", "-c", "-f", "-o", out))
    except SystemExit:
        return None
    counts = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[3].isdigit():
                counts[parts[-1]] = int(parts[3])
    total = counts.pop("total", sum(counts.values()))
    modes = sum(n for k, n in counts.items() if "chmod" in k)
    owners = sum(n for k, n in counts.items() if "chown" in k)
    shutil.rmtree(wd, ignore_errors=True)
    return "compile system calls %d (chmod family %d, chown family %d, openat %d, write %d)" % (
        total, modes, owners, counts.get("openat", 0), counts.get("write", 0))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--objects", "--count", type=int, default=10000, help="objects in the generated UFF")
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds")
    ap.add_argument("--seconds", type=float, default=None, help="accepted for the peer runner; rounds set the length")
    ap.add_argument("--round-json", action="store_true", help="one round, its figures as one JSON line")
    ap.add_argument("--no-strace", action="store_true", help="leave out the system-call count")
    ap.add_argument("--scratch", default=None, help="folder for the trees (default: the system's temporary folder)")
    a = ap.parse_args(argv[1:])
    compiler = _tool("UFF_COMPILER", "config/UffCompiler")
    gen = _tool("UFF_GEN", "bench/uff_gen")
    rounds = 1 if a.round_json else max(1, a.rounds)

    base = tempfile.mkdtemp(prefix="uff_load", dir=a.scratch)
    try:
        uff = os.path.join(base, "ORLO.UFF")
        subprocess.run([gen, uff, str(a.objects)], check=True, timeout=60)
        # One compile and copy first, so both find binaries and page cache warm.
        wd = _fresh_workdir(base, uff)
        _run_compile(compiler, wd)
        _run_copy(wd, base)
        shutil.rmtree(base + "/copy_" + os.path.basename(wd), ignore_errors=True)
        shutil.rmtree(wd, ignore_errors=True)

        comp, copy = [], []
        for i in range(rounds):
            wd = _fresh_workdir(base, uff)
            comp.append(_run_compile(compiler, wd))
            copy.append(_run_copy(wd, base))
            shutil.rmtree(os.path.join(base, "copy_" + os.path.basename(wd)), ignore_errors=True)
            shutil.rmtree(wd, ignore_errors=True)
            print("round %d: UffCompiler %.4f s, cp -a %.4f s" % (i + 1, comp[-1], copy[-1]), file=sys.stderr)
        detail = None if a.no_strace else _syscalls(compiler, base, uff)
    finally:
        shutil.rmtree(base, ignore_errors=True)

    project, peer = statistics.median(comp), statistics.median(copy)
    ratio = project / peer if peer > 0 else None
    print("%d objects, %d rounds: UffCompiler %.4f s (%.4f-%.4f), cp -a %.4f s (%.4f-%.4f)"
          % (a.objects, rounds, project, min(comp), max(comp), peer, min(copy), max(copy)))
    if ratio is not None:
        print("ratio %.3f (UffCompiler over cp -a), goal %.1f" % (ratio, GOAL))
    if detail:
        print(detail)
    if a.round_json:
        print(json.dumps({"pair": PAIR, "peer_name": PEER, "project": round(project, 5), "peer": round(peer, 5),
                          "ratio": round(ratio, 4) if ratio is not None else None, "goal": GOAL,
                          "goal_on": "ratio", "better": "lower",
                          "detail": ("%d objects; " % a.objects) + (detail or "")}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
