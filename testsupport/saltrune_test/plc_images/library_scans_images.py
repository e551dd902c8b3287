"""Images of the gateway library's scan, RBE, copy and PID tests: each
routine called by a begin program of its own through the kernel's own
registrar tables."""

import struct

from saltrune_test.plc_image import PlcImage


def scans():
    """Analogs a1 .. a10 (1 .. 10), REALs r1 .. r4 (11 .. 14), booleans b1,
    b2. Program 1 RTUSCAN: block of (a1, a2), output 0 into a10. Program 2
    HISCAN: a10 := HISCAN(a1). Program 3 SETOSVAL: a10 := SETOSVAL(a1, a2,
    a3). Program 4 LINUXRBE: a10 := LINUXRBE(a1 .. a4). Program 5 PID:
    PID_LOOP(mode a1, gain r1, Ti r2, Td r3, reverse b1, PV a2, SP a3,
    manual b2, manual output a4, limit a5, period r4), output into a10."""
    img = PlcImage("SCANS")
    for i in range(1, 11):
        img.analog("a%d" % i)
    for i in range(1, 5):
        img.analog("r%d" % i, real=True)
    img.boolean("b1")
    img.boolean("b2")
    for number, name in enumerate(("HISCAN", "SETOSVAL", "LINUXRBE"), start=1):
        img.user_function(name, number=number)
    img.block("RTUSCAN", instances=1, number=1)
    img.block("PID_LOOP", instances=2, number=2)

    p = img.program("RTUSCAN", kind="begin")
    p.emit("PUSHI", "a1").emit("PUSHI", "a2").emit("FBCALL", "RTUSCAN", 1)
    p.emit("FBOI", "a10", 0, "RTUSCAN", 1).emit("END")

    p = img.program("HISCAN", kind="begin")
    p.emit("PUSHI", "a1").emit("UCALLI", "a10", "HISCAN").emit("END")

    p = img.program("SETOSVAL", kind="begin")
    for a in ("a1", "a2", "a3"):
        p.emit("PUSHI", a)
    p.emit("UCALLI", "a10", "SETOSVAL").emit("END")

    p = img.program("LINUXRBE", kind="begin")
    for a in ("a1", "a2", "a3", "a4"):
        p.emit("PUSHI", a)
    p.emit("UCALLI", "a10", "LINUXRBE").emit("END")

    p = img.program("PID", kind="begin")
    p.emit("PUSHI", "a1").emit("PUSHR", "r1").emit("PUSHR", "r2").emit("PUSHR", "r3").emit("PUSHB", "b1")
    p.emit("PUSHI", "a2").emit("PUSHI", "a3").emit("PUSHB", "b2").emit("PUSHI", "a4").emit("PUSHI", "a5")
    p.emit("PUSHR", "r4").emit("FBCALL", "PID_LOOP", 1).emit("FBOI", "a10", 0, "PID_LOOP", 1).emit("END")
    return img.build()


def params(board_type, first_ref=0, width=0):
    return struct.pack("<5H", board_type, first_ref, width, 0, 0)


COILS = 400


def kalcopy():
    """Booleans C1 .. C400: coils 1 .. 400 (1 bit, two boards of 200). Analogs R1 .. R10:
    registers 40001 .. 40010 (16 bits, 1 .. 10); D1, D2: 40101, 40102 (32
    bits, 11, 12); a1 .. a4 (13 .. 16). Program 1 COPY: a4 := KALCOPY(a1,
    a2, a3)."""
    img = PlcImage("KCOPY")
    for i in range(COILS):
        img.boolean("C%d" % (i + 1), group="output", key=b"K1" if i < COILS // 2 else b"K2", channel=i % (COILS // 2))
    for i in range(10):
        img.analog("R%d" % (i + 1), group="output", key=b"M1", channel=i)
    img.analog("D1", group="output", key=b"M3", channel=0)
    img.analog("D2", group="output", key=b"M3", channel=1)
    for i in range(1, 5):
        img.analog("a%d" % i)
    img.board(98, 1, 1, b"K1", COILS // 2, first=1, params=params(131, 1, 1))
    img.board(98, 1, 1, b"K2", COILS // 2, first=COILS // 2 + 1, params=params(131, COILS // 2 + 1, 1))
    img.board(98, 2, 1, b"M1", 10, first=1, params=params(128, 40001, 16))
    img.board(98, 2, 1, b"M3", 2, first=11, params=params(130, 40101, 32))
    img.user_function("KALCOPY", number=1)
    p = img.program("COPY", kind="begin")
    p.emit("PUSHI", "a1").emit("PUSHI", "a2").emit("PUSHI", "a3").emit("UCALLI", "a4", "KALCOPY").emit("END")
    return img.build()


IMAGES = {"library_scans.img": scans, "library_kalcopy.img": kalcopy}
