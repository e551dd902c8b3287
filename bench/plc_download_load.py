#!/usr/bin/env python3
"""Seconds per 64 KB application download into PlcEngine over a pty at
115200 (the stand-alone PLC on /dev/ttyS0 of a scratch root), beside a
minimal responder that acks the same frames at once: the link client's and
the pty's own share of the time, the least a download can take here.

Each side downloads --slices times in turn; the medians are kept. A pty
does not pace bytes at the line rate; the detail names the time the same
frames would take on a real 115200-baud line.

Environment: PLC_ENGINE.
Prints each side's seconds per download and their ratio; the goal is on
PlcEngine's own figure: at most twice the line time of the frames. With
--round-json one contract line."""

import argparse
import os
import select
import statistics
import sys
import threading
import time

from saltrune_test import plc_link as pl
from saltrune_test.devices import PtyPair
from saltrune_test.harness import Scratch
from saltrune_test.load_counters import pair_line
from saltrune_test.plc_image import PlcImage

from plc_rig import client_when_up, standalone_plc

SIZE = 64 * 1024
PEER = "an acking responder"
# A download here should take at most twice what its frames take on a real
# 115200-baud line.
GOAL_OF_WIRE = 2.0


def image(size=SIZE):
    """An application of about size bytes, most of it one resource."""
    def build(bulk):
        img = PlcImage("LOAD")
        img.analog("A")
        img.program("P", kind="begin").emit("END")
        if bulk:
            img.resource("BULK", bytes(k & 0xFF for k in range(bulk)))
        return img.build()
    return build(max(0, size - len(build(0)) - 32))


class Responder:
    """Acks every "E" and "F" frame on the other end of its own pty pair."""

    def __init__(self, folder):
        self.pty = PtyPair(folder)
        self.fd = os.open(self.pty.master_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        reader = pl.FrameReader()
        while not self.stop:
            if not select.select([self.fd], [], [], 0.1)[0]:
                continue
            try:
                reader.feed(os.read(self.fd, 4096))
            except BlockingIOError:
                continue
            while (raw := reader.next_raw()) is not None:
                f = pl.LinkFrame.parse(raw)
                os.write(self.fd, pl.LinkFrame(f.slave, f.type, f.seq, 0, b"\0\0").encode())

    def close(self):
        self.stop = True
        self.thread.join(timeout=2)
        os.close(self.fd)
        self.pty.close()


def timed_download(client, data):
    t0 = time.monotonic()
    if client.download(data) != 0:
        raise SystemExit("the download was refused")
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--slices", type=int, default=5)
    ap.add_argument("--size", type=int, default=SIZE)
    ap.add_argument("--round-json", action="store_true")
    args = ap.parse_args()
    say = sys.stderr if args.round_json else sys.stdout
    data = image(args.size)
    scratch = Scratch(prefix="plc-download-")
    os.makedirs(scratch.path("/responder"))
    responder = Responder(scratch.path("/responder"))
    line, _ = standalone_plc(scratch)
    times = {"project": [], "peer": []}
    try:
        with client_when_up(line) as client, pl.LinkClient(responder.pty.device_end, timeout=5.0) as peer:
            for k in range(args.slices):
                sides = [("project", client), ("peer", peer)]
                for side, c in sides if k % 2 == 0 else reversed(sides):
                    times[side].append(timed_download(c, data))
                print(f"slice {k}: PlcEngine {times['project'][-1]:.3f} s, responder {times['peer'][-1]:.3f} s",
                      file=say, flush=True)
    finally:
        responder.close()
        scratch.close()
        line.close()
    p, q = statistics.median(times["project"]), statistics.median(times["peer"])
    frames = (len(data) + 239) // 240
    wire = (len(data) + frames * 7 + (frames + 1) * 9 + 20) * 10 / 115200
    detail = (f"{len(data)} bytes in {frames} segments of 240 with their acks; median of {args.slices} downloads "
              f"each; on a real 115200-baud line the same frames take {wire:.2f} s; the kernel takes a frame on "
              f"its second quiet poll of the link, 20 ms apart while no application runs")
    goal = round(GOAL_OF_WIRE * wire, 2)
    if args.round_json:
        print(pair_line("seconds per 64 KB download over the workbench link", PEER, round(p, 3), round(q, 3), goal,
                        better="lower", goal_on="project", detail=detail))
        return
    print(f"PlcEngine {p:.3f} s per download (goal {goal} s), responder {q:.3f} s; {detail}")


if __name__ == "__main__":
    main()
