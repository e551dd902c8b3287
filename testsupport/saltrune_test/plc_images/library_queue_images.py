"""Images of the library's file services: each routine called by a begin
program of its own through the kernel's own registrar tables.

Variables: analogs a1 .. a12 (a9 a REAL), messages m1 .. m7 of 100
characters."""

from saltrune_test.plc_image import PlcImage


def files():
    """Program 1 ARK: a1 := MESSARK(m1, a2, m2). Program 2 TEXT: GETTEXT of
    a3 into a4 and m3. Program 3 METERS: METERGRP into a5, m4, a6; METERCFG
    of a7 into a8, m5, a9 (multiplier), a10 (register format). Program 4
    QUEUE: CHKQFILE of m6 into m7, a11, a12."""
    img = PlcImage("FILES")
    for i in range(1, 13):
        img.analog("a%d" % i, real=(i == 9))
    for i in range(1, 8):
        img.message("m%d" % i, capacity=100)
    img.user_function("MESSARK", number=1)
    for number, name in enumerate(("GETTEXT", "METERGRP", "METERCFG", "CHKQFILE"), start=1):
        img.block(name, instances=1, number=number)

    p = img.program("ARK", kind="begin")
    p.emit("PUSHM", 1).emit("PUSHI", 2).emit("PUSHM", 2).emit("UCALLI", 1, "MESSARK").emit("END")

    p = img.program("TEXT", kind="begin")
    p.emit("PUSHI", 3).emit("FBCALL", "GETTEXT", 1)
    p.emit("FBOI", 4, 0, "GETTEXT", 1).emit("FBOM", 3, 1, "GETTEXT", 1).emit("END")

    p = img.program("METERS", kind="begin")
    p.emit("FBCALL", "METERGRP", 1)
    p.emit("FBOI", 5, 0, "METERGRP", 1).emit("FBOM", 4, 1, "METERGRP", 1).emit("FBOI", 6, 3, "METERGRP", 1)
    p.emit("PUSHI", 7).emit("FBCALL", "METERCFG", 1)
    p.emit("FBOI", 8, 0, "METERCFG", 1).emit("FBOM", 5, 1, "METERCFG", 1)
    p.emit("FBOR", 9, 5, "METERCFG", 1).emit("FBOI", 10, 10, "METERCFG", 1)
    p.emit("END")

    p = img.program("QUEUE", kind="begin")
    p.emit("PUSHM", 6).emit("FBCALL", "CHKQFILE", 1)
    p.emit("FBOM", 7, 0, "CHKQFILE", 1).emit("FBOI", 11, 1, "CHKQFILE", 1).emit("FBOI", 12, 2, "CHKQFILE", 1)
    p.emit("END")
    return img.build()


IMAGES = {"library_queue.img": files}
