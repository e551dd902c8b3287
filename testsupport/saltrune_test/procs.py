"""Processes a test run started, found and ended when it ends.

The first process of a run that imports this package (pytest, a load
script, the demo) marks its environment with SALTRUNE_TEST_OWNER; every
process it starts inherits the mark, also the orphans of a unit's modules
and processes in other namespaces. When that process ends (normally, by an
exception, or by SIGTERM) every marked process still alive, and every
descendant, is ended and named on standard error, and the exit status
becomes 1: a test that leaves a process behind fails.

The test support's look-ups in /proc (alive, children, holding) live here
too, below everything else in the package, so harness can use them."""

import atexit
import os
import signal
import sys
import time

MARK = "SALTRUNE_TEST_OWNER"


def _start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


def _stat(pid):
    """(state, parent pid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError, ValueError):
        return None


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "?"


def _ancestors(pid):
    out = set()
    while pid > 1 and pid not in out:
        out.add(pid)
        s = _stat(pid)
        if s is None:
            break
        pid = s[1]
    return out


def alive(pid):
    """True while the process exists and is not a zombie."""
    s = _stat(pid)
    return s is not None and s[0] not in ("Z", "X")


def _pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def children(pid):
    """(pid, state) of the processes whose parent is pid."""
    out = []
    for p in _pids():
        s = _stat(p)
        if s is not None and s[1] == pid:
            out.append((p, s[0]))
    return out


def _holds(pid, want):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return want in f.read().split(b"\0")
    except OSError:
        return False


def holding(entry, skip=()):
    """Live processes whose environment holds entry ("NAME=value"), but for
    skip."""
    want = entry.encode()
    return sorted(p for p in _pids() if p not in skip and _holds(p, want) and alive(p))


def marked(entry, skip=()):
    """Live processes whose environment holds entry ("NAME=value"), and the
    descendants of this process, but for skip and this process's ancestors."""
    want = entry.encode()
    skip = set(skip) | _ancestors(os.getpid())
    parents = {}
    found = set()
    for pid in _pids():
        s = _stat(pid)
        if s is None or pid in skip:
            continue
        parents[pid] = s[1]
        if _holds(pid, want):
            found.add(pid)
    me = os.getpid()
    for pid in parents:
        p, seen = pid, set()
        while p in parents and p not in seen:
            seen.add(p)
            p = parents[p]
            if p == me:
                found.add(pid)
                break
    return sorted(p for p in found if alive(p))


def reap_orphans():
    """Collects ended children (as subreaper: the orphans of the unit too)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_all(pids, grace=3.0):
    """SIGTERM, then SIGKILL for what is still alive after grace seconds."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            reap_orphans()
            pids = [p for p in pids if alive(p)]
            if not pids:
                return
            time.sleep(0.05)


def _named(pid):
    """The command line of a process found running; one caught inside exec
    reads empty for a moment, so it is read again until it shows (bounded)."""
    for _ in range(50):
        cmd = command_line(pid)
        if cmd or not alive(pid):
            return cmd
        time.sleep(0.01)
    return command_line(pid)


def _me():
    return f"{os.getpid()}:{_start_time(os.getpid())}"


def owner_entry():
    return f"{MARK}={os.environ[MARK]}"


def sweep():
    """Ends what the run left; [(pid, command line)] of what it found."""
    found = {}
    # Again after each round: what forked while the last one was ended.
    for _ in range(5):
        pids = marked(owner_entry())
        if not pids:
            break
        found.update((p, _named(p)) for p in pids if p not in found)
        end_all(pids)
    return sorted(found.items())


def _at_exit():
    found = sweep()
    if not found:
        return
    sys.stdout.flush()
    print("saltrune_test: processes left running at the end, ended now:", file=sys.stderr)
    for pid, cmd in found:
        print(f"  {pid} {cmd}", file=sys.stderr)
    sys.stderr.flush()
    os._exit(1)


def _on_sigterm(signum, frame):
    sweep()
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)


def install():
    """Makes this process the run's owner unless one started it."""
    if os.environ.get(MARK):
        return False
    os.environ[MARK] = _me()
    atexit.register(_at_exit)
    try:
        if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _on_sigterm)
    except ValueError:  # not the main thread
        pass
    return True
