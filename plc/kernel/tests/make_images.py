"""Writes the application images of the kernel tests with the test
assembler: make_images.py OUTDIR. Besides the images here, every module of
saltrune_test.plc_images adds its own through IMAGES, a dict of file name
to maker. The image tests' images, copied into corpus/fuzz_plc_image, seed
the image fuzz target."""

import os
import sys

from saltrune_test import plc_images
from saltrune_test.plc_image import Asm, PlcImage


def pump():
    img = PlcImage("PUMP", version=3, ident=0x2E5838, crc=0x12345678, error_queue=20, start_mode=1,
                   cycle_ms=100)
    # Booleans: IN1 1 (input), RUN 2 (output), B3 3 and B4 4 (internal).
    img.boolean("IN1", group="input", key=b"\x01\x00", channel=0)
    img.boolean("RUN", group="output", init=True, key=b"\x02\x00", channel=0)
    img.boolean("B3", init=True)
    img.boolean("B4")
    # Analogs: AI 1 (input), AO 2 and AO2 3 (output), CNT 4, R 5.
    img.analog("AI", group="input", key=b"\x03\x00", channel=0)
    img.analog("AO", group="output", init=-5, key=b"\x03\x00", channel=1)
    img.analog("AO2", group="output", key=b"\x03\x00", channel=2)
    img.analog("CNT", init=7)
    img.analog("R", init=1.5, real=True)
    img.timer("T1", init=65010)
    img.timer("T2")
    # Messages: MO 1 (output), TXT 2 (capacity 3), M0 3 (capacity 0), M4 4.
    img.message("MO", capacity=10, group="output", init="hi", key=b"\x04\x00", channel=0)
    img.message("TXT", capacity=3, init="TRUE")
    img.message("M0", capacity=0, init="x")
    img.message("M4", capacity=7, init="abc")
    # Virtual boards (not connected): kinds that no driver serves.
    img.board(10, 1, 0, b"\x01\x00", 8, params=b"\x01\x02\x03\x04", connected=0)
    img.board(11, 1, 1, b"\x02\x00", 8, connected=0)
    img.board(12, 2, 1, b"\x03\x00", 4, connected=0)
    main = img.program("MAIN", kind="begin")
    main.label("top")
    main.emit("ADDI", "CNT", "CNT", "AO")
    main.JMP("top")
    last = img.program("LAST", kind="end")
    last.emit("CALLI", "CNT", "SUB")
    last.emit("JF", "B4", "out")
    last.emit("LDXB", "B3", "B3", "CNT")
    last.label("out")
    last.emit("END")
    seq = img.chart("SEQ", kind="main", priority=5)
    entry = Asm()
    entry.emit("MOVI", "CNT", "AO2")
    entry.emit("END")
    seq.step("S1", entry=entry).step("S2")
    seq.transition("T0", [], ["S1"], initial=True)
    condition = Asm()
    condition.emit("CBOOL", 0, "B3")
    seq.transition("T12", ["S1"], ["S2"], condition=condition)
    seq.transition("T21", ["S2"], ["S1"])
    img.program("SUB", kind="sub", priority=9)  # no code
    img.user_function("ARCREATE")
    img.block("TON", instances=2)
    img.resource("FIRST", b"abcd")
    img.resource("SECOND", b"0123456789")
    img.conversion_table(1, [(0.0, 0.0), (10.0, 100.0)])
    return img.build()


def empty():
    return PlcImage("NONE").build()


def programs(count):
    img = PlcImage("MANY")
    for i in range(count):
        img.program("P%d" % i).emit("END")
    return img.build(strict=False)


def steps(count):
    img = PlcImage("STEPS")
    c = img.chart("C")
    for i in range(count):
        c.step("S%d" % i)
    c.transition("T0", [], ["S0"], initial=True)
    return img.build(strict=False)


def transitions(count):
    # Two charts: one chart's lists would outgrow its 16-bit offsets.
    img = PlcImage("TRANS")
    for half, n in (("A", count // 2), ("B", count - count // 2)):
        c = img.chart(half).step("S")
        c.transition("T0", [], ["S"], initial=True)
        for i in range(1, n):
            c.transition("T%d" % i, ["S"], ["S"])
    return img.build(strict=False)


IMAGES = {
    "pump.img": pump,
    "empty.img": empty,
    "programs254.img": lambda: programs(254),
    "programs255.img": lambda: programs(255),
    "steps2339.img": lambda: steps(2339),
    "steps2340.img": lambda: steps(2340),
    "trans4680.img": lambda: transitions(4680),
    "trans4681.img": lambda: transitions(4681),
}


def _all_images():
    every = dict(IMAGES)
    for module in plc_images.modules():
        for name, make in module.IMAGES.items():
            if name in every:
                raise SystemExit("image %s made twice" % name)
            every[name] = make
    return every


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, make in _all_images().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
