"""Image of the data-move tests: each move function called by a program of
its own through the kernel's registrar tables, on boards of kind 98.

Boards: C1..C16 coils 1..16 (1 bit); R1..R10 registers 40001..40010 (16
bits); E1, E2 40011, 40012 (8 bits); D1..D3 40101..40103 (32 bits).
Arguments a1..a7, result a9; m1 the text argument, m2 the text result."""

import struct

from saltrune_test.plc_image import PlcImage

FUNCTIONS = ("MBWRITE", "DMOV", "KALREAD", "KALWRITE", "KALMOV", "TXTWRITL", "TXTWRITS", "TXTREADL", "SENDPOLL")
# Number of integer arguments before the result (TXTWRITL/S take m1 first).
ARGS = {"MBWRITE": 7, "DMOV": 7, "KALREAD": 5, "KALWRITE": 5, "KALMOV": 5, "TXTREADL": 3, "SENDPOLL": 3}


def params(board_type, first_ref, width):
    return struct.pack("<5H", board_type, first_ref, width, 0, 0)


def moves():
    img = PlcImage("MOVES")
    for i in range(16):
        img.boolean("C%d" % (i + 1), group="output", key=b"K1", channel=i)
    for i in range(10):
        img.analog("R%d" % (i + 1), group="output", key=b"M1", channel=i)
    for i in range(2):
        img.analog("E%d" % (i + 1), group="output", key=b"M2", channel=i)
    for i in range(3):
        img.analog("D%d" % (i + 1), group="output", key=b"M3", channel=i)
    for i in range(1, 10):
        img.analog("a%d" % i)
    img.message("m1", capacity=255)
    img.message("m2", capacity=255)
    img.board(98, 1, 1, b"K1", 16, first=1, params=params(131, 1, 1))
    img.board(98, 2, 1, b"M1", 10, first=1, params=params(128, 40001, 16))
    img.board(98, 2, 1, b"M2", 2, first=11, params=params(129, 40011, 8))
    img.board(98, 2, 1, b"M3", 3, first=13, params=params(130, 40101, 32))
    for number, name in enumerate(FUNCTIONS, start=1):
        img.user_function(name, number=number)
    for name in FUNCTIONS:
        p = img.program(name[:8], kind="begin")
        if name in ("TXTWRITL", "TXTWRITS"):
            p.emit("PUSHM", "m1")
            for i in range(2, 5):
                p.emit("PUSHI", "a%d" % i)
            p.emit("UCALLI", "a9", name)
        else:
            for i in range(1, ARGS[name] + 1):
                p.emit("PUSHI", "a%d" % i)
            if name == "TXTREADL":
                p.emit("UCALLM", "m2", name)
            else:
                p.emit("UCALLI", "a9", name)
        p.emit("END")
    return img.build()


IMAGES = {"library_moves.img": moves}
