#!/usr/bin/env python3
"""mbpoll round trips on the stand-alone PlcEngine's link port, a pty at
115200, for PLC cycle times of 0, 10 and 100 ms, beside a pymodbus serial
slave on a pty pair of its own: 10 holding registers read with
`mbpoll -m rtu -1` per call, the median of --polls calls per side, the
sides taking turns call by call.

The kernel serves at most one link request per cycle, so a cycle time
bounds the round trip from below, and a request is taken on the link's
second quiet poll, a cycle after the poll that read its bytes; the goals
are on PlcEngine's figure: at most the pymodbus slave's time plus two
cycles and 20 ms.

Environment: PLC_ENGINE.
Prints one line per cycle time; with --round-json one contract line each."""

import argparse
import os
import statistics
import struct
import subprocess
import sys
import time

from saltrune_test import plc_link as pl
from saltrune_test.devices import Farm, PtyPair
from saltrune_test.harness import Scratch
from saltrune_test.load_counters import pair_line
from saltrune_test.plc_image import PlcImage

from plc_rig import client_when_up, standalone_plc

SLAVE = 1
CYCLES = (0, 10, 100)
PEER = "pymodbus serial slave"


def application():
    """Ten analogs on a 16-bit Modbus map board at 40001."""
    img = PlcImage("MBLOAD", cycle_ms=0)
    for i in range(10):
        img.analog("R%d" % (i + 1), group="output", init=i + 1, key=b"M1", channel=i)
    img.board(98, 2, 1, b"M1", 10, first=1, params=struct.pack("<5H", 128, 40001, 16, 0, 0))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


def poll(device):
    """Seconds of one mbpoll call that read the 10 registers."""
    t0 = time.monotonic()
    r = subprocess.run(["mbpoll", "-m", "rtu", "-a", str(SLAVE), "-b", "115200", "-P", "none", "-1", "-o", "1",
                        "-t", "4", "-r", "1", "-c", "10", device], capture_output=True, text=True, timeout=20)
    dt = time.monotonic() - t0
    if r.returncode != 0 or "[10]:" not in r.stdout:
        raise SystemExit(f"mbpoll on {device} failed: {(r.stdout + r.stderr).strip()[-300:]}")
    return dt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--polls", type=int, default=30)
    ap.add_argument("--round-json", action="store_true")
    args = ap.parse_args()
    say = sys.stderr if args.round_json else sys.stdout
    scratch = Scratch(prefix="plc-modbus-")
    os.makedirs(scratch.path("/peer"))
    peer_line = PtyPair(scratch.path("/peer"))
    farm = Farm({"rtu": ("rtu", peer_line.master_end)}, units=[SLAVE])
    farm.set_hr(SLAVE, 0, list(range(1, 11)))
    line, _ = standalone_plc(scratch)
    results = []
    try:
        # One client for every request: a new one would start its sequence
        # numbers again, and the kernel answers a repeated number from its
        # store without acting on it. It reads only while it asks, so mbpoll
        # has the line to itself in between.
        with client_when_up(line) as client:
            if client.download(application()) != 0 or client.service(pl.link_application(1)).status != 0:
                raise SystemExit("the application was not taken")
            deadline = time.monotonic() + 10
            while not client.identify().running:
                if time.monotonic() > deadline:
                    raise SystemExit("the application did not start")
                time.sleep(0.1)
            for cycle in CYCLES:
                if client.service(pl.set_cycle_time(cycle)).status != 0:
                    raise SystemExit(f"cycle time {cycle} refused")
                figures = pl.CycleFigures.parse(client.service(bytes([44])).data)
                if figures.target != cycle:
                    raise SystemExit(f"cycle time {figures.target} instead of {cycle}")
                project, peer = [], []
                for k in range(args.polls):
                    sides = [(project, line.device_end), (peer, peer_line.device_end)]
                    for got, device in sides if k % 2 == 0 else reversed(sides):
                        got.append(poll(device))
                p, q = statistics.median(project) * 1000, statistics.median(peer) * 1000
                results.append((cycle, p, q))
                print(f"cycle {cycle} ms: PlcEngine {p:.1f} ms per mbpoll call, pymodbus {q:.1f} ms", file=say,
                      flush=True)
    finally:
        farm.close()
        scratch.close()
        line.close()
        peer_line.close()
    for cycle, p, q in results:
        goal = round(q + 2 * cycle + 20, 1)
        detail = (f"mbpoll -1 reading 10 holding registers, its process start included on both sides; median of "
                  f"{args.polls} calls each, the sides in turn; the kernel serves one link request per cycle")
        if args.round_json:
            print(pair_line(f"mbpoll round trip on the PLC link at a {cycle} ms cycle, ms", PEER, round(p, 1),
                            round(q, 1), goal, better="lower", goal_on="project", detail=detail))
        else:
            print(f"cycle {cycle} ms: PlcEngine {p:.1f} ms, pymodbus {q:.1f} ms ({p / q:.2f}x), goal <= {goal} ms")


if __name__ == "__main__":
    main()
