"""Writes the chart bench images with the test assembler: chart_images.py
OUTDIR, one "chart_ring_<N>.img" per size.

Each image holds one chart of N steps in a ring, S0 -> S1 -> ... -> S0,
every transition always true and every step with a repeat action: one
step is active in every cycle, whatever N."""

import os
import sys

from saltrune_test.plc_image import Asm, PlcImage

SIZES = (8, 64, 512, 2048)


def ring(steps):
    img = PlcImage("RING", cycle_ms=0)
    img.analog("ONE", init=1)
    img.analog("R")
    c = img.chart("MAIN")
    for i in range(steps):
        c.step("S%d" % i, repeat=Asm().emit("ADDI", "R", "R", "ONE").emit("END"))
    c.transition("T0", [], ["S0"], initial=True)
    for i in range(steps):
        c.transition("T%d" % (i + 1), ["S%d" % i], ["S%d" % ((i + 1) % steps)])
    return img.build()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for n in SIZES:
        with open(os.path.join(out, "chart_ring_%d.img" % n), "wb") as f:
            f.write(ring(n))


if __name__ == "__main__":
    main()
