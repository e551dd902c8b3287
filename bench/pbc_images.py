"""Writes the PBC bench image with the test assembler: pbc_images.py OUTFILE.

Programs: 1 ADD (100 integer adds), 2 LOOP (count to 1000 with a
compare-and-jump), 3 CALLS (50 calls of 4 SUB with two parameters and a
return value), 5 CONCAT (100 message concatenations)."""

import os
import sys

from saltrune_test.plc_image import PlcImage


def image():
    img = PlcImage("PBCBENCH")
    # Analogs: 1 counter, 2 one, 3 limit, 4 zero, 5..7 the callee's, 8 result.
    for name, init in (("CNT", 0), ("ONE", 1), ("LIMIT", 1000), ("ZERO", 0), ("X", 0), ("Y", 0), ("Z", 0),
                       ("D", 0)):
        img.analog(name, init=init)
    img.boolean("MORE")
    img.message("OUT", capacity=255)
    img.message("HELLO", capacity=16, init="hello ")
    img.message("WORLD", capacity=16, init="world")

    add = img.program("ADD", kind="begin")
    for _ in range(100):
        add.emit("ADDI", "CNT", "CNT", "ONE")
    add.emit("END")

    loop = img.program("LOOP", kind="sub")
    loop.emit("MOVI", "CNT", "ZERO")
    loop.label("top")
    loop.emit("ADDI", "CNT", "CNT", "ONE")
    loop.emit("LTI", "MORE", "CNT", "LIMIT")
    loop.emit("JT", "MORE", "top")
    loop.emit("END")

    calls = img.program("CALLS", kind="sub")
    for _ in range(50):
        calls.emit("PUSHI", "ONE").emit("PUSHI", "LIMIT").emit("CALLI", "D", "SUB")
    calls.emit("END")
    sub = img.program("SUB", kind="sub")
    sub.emit("PARI", "X", 1).emit("PARI", "Y", 2).emit("ADDI", "Z", "X", "Y").emit("RETI", 0, "Z").emit("END")

    concat = img.program("CONCAT", kind="sub")
    for _ in range(100):
        concat.emit("CATM", "OUT", "HELLO", "WORLD")
    concat.emit("END")
    return img.build()


def main():
    out = sys.argv[1]
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    with open(out, "wb") as f:
        f.write(image())


if __name__ == "__main__":
    main()
