"""Writes the I/O scan bench image with the test assembler:
plc_io_images.py OUTFILE.

Boards of the unit's family: 64 analog inputs through a 5-point conversion
table (board 1), 64 analog outputs (board 2), 64 boolean outputs (board 3),
123 16-bit registers from 41001 (board 4). The program writes every output
once a cycle, so the output scan drives 128 channels."""

import os
import struct
import sys

from saltrune_test.plc_image import PlcImage


def params(board_type, first_ref=0, width=0):
    return struct.pack("<5H", board_type, first_ref, width, 0, 0)


def image():
    img = PlcImage("IOBENCH")
    for i in range(64):
        img.analog("AI%d" % i, group="input", key=b"I1", channel=i, conversion=1)
    for i in range(64):
        img.analog("AO%d" % i, group="output", key=b"O1", channel=i)
    for i in range(123):
        img.analog("MB%d" % i, group="output", key=b"M1", channel=i, init=i)
    for i in range(64):
        img.boolean("DO%d" % i, group="output", key=b"O2", channel=i)
    img.analog("V", init=7)
    img.boolean("ON", init=True)
    img.conversion_table(1, [(0.0, 0.0), (1000.0, 50.0), (2000.0, 150.0), (3000.0, 300.0), (4000.0, 500.0)])
    img.board(98, 2, 0, b"I1", 64, first=1, params=params(128))
    img.board(98, 2, 1, b"O1", 64, first=65, params=params(128))
    img.board(98, 1, 1, b"O2", 64, first=1, params=params(131, 1, 1))
    img.board(98, 2, 1, b"M1", 123, first=129, params=params(128, 41001, 16))
    p = img.program("WRITE", kind="begin")
    for i in range(64):
        p.emit("MOVI_O", "AO%d" % i, "V")
        p.emit("MOVB_O", "DO%d" % i, "ON")
    p.emit("END")
    return img.build()


def main():
    out = sys.argv[1]
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "wb") as f:
        f.write(image())


if __name__ == "__main__":
    main()
