#!/usr/bin/env python3
"""A file of --size bytes (1 MB) through XferTool both ways, beside lrzsz
alone on the same kind of line and the same rate setting: the tool or sb on
a socat pty, the other side on socat's EXEC (saltrune_test.xfer says why).

    receive   sb -k  ->  XferTool -G
    send      XferTool -S  ->  rb
    lrzsz     sb -k  ->  rb

Each run is timed from the second program's start until both have ended,
so the protocols' own start-up pauses count on every side; the best of
--repeat runs is kept, and every received file is compared with the sent one.

Environment: XFER_TOOL.
Prints each run's seconds and KB/s and "ratio x.xx (XferTool over sb/rb)"
per direction (above 1: the tool is faster)."""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

from saltrune_test.xfer import BOARD_PORT, XferRig, content

RATE = "-b115200"  # a pty ignores it; the tool's line is set up as for a real port


def timed(rig, first, second):
    """Starts first, then second; seconds from second's start to both ends."""
    a = first()
    t0 = time.monotonic()
    b = second()
    for p in (a, b):
        rig.wait(getattr(p, "proc", p), timeout=120)
    return time.monotonic() - t0


def one_run(kind, size, data):
    with tempfile.TemporaryDirectory(prefix="xfer-load-") as tmp:
        rig = XferRig(tmp)
        try:
            rig.write("load.bin", data)
            if kind == "receive":
                seconds = timed(rig, lambda: rig.start_exec_peer(["sb", "-q", "-k", "load.bin"], rig.src),
                                lambda: rig.start_tool(["-G", f"-s{BOARD_PORT}", RATE], rig.dst))
            elif kind == "send":
                seconds = timed(rig, lambda: rig.start_exec_peer(["rb", "-q"], rig.dst),
                                lambda: rig.start_tool(["-S", f"-s{BOARD_PORT}", RATE, "-fload.bin"], rig.src))
            else:
                def sb_on_the_pty():
                    return rig.start_peer(["sb", "-q", "-k", "load.bin"], rig.src, os.path.realpath(
                        rig.tool.path(BOARD_PORT)))
                seconds = timed(rig, lambda: rig.start_exec_peer(["rb", "-q"], rig.dst), sb_on_the_pty)
            got = (Path(rig.dst) / "load.bin").read_bytes()
            if got != data:
                sys.exit(f"{kind}: the received file differs from the sent one")
            return seconds
        finally:
            rig.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    data = content(args.size, seed=5)
    best = {}
    for kind in ("receive", "send", "lrzsz"):
        best[kind] = min(one_run(kind, args.size, data) for _ in range(args.repeat))
        print("%-8s %7.3f s  %8.1f KB/s" % (kind, best[kind], args.size / 1024 / best[kind]))
    for kind in ("receive", "send"):
        print("%-8s ratio %.2f (XferTool over sb/rb)" % (kind, best["lrzsz"] / best[kind]))


if __name__ == "__main__":
    main()
