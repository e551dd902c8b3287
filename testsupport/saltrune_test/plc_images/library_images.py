"""Images of the gateway library's conversion tests: each routine called by
a begin program of its own through the kernel's own registrar tables.

Variables: analogs a1 .. a20 (a20 a REAL), booleans b1 .. b32, messages
m1 and m2 of 40 characters, m3 of 4."""

from saltrune_test.plc_image import PlcImage


def conversions():
    """Program 1 TIMES: a7 := PACKTIME(a1 .. a6); UNPKTIME of a8 into
    a9 .. a15. Program 2 BITS: a1 := PACK(b1 .. b16); UNPACK of a2 into
    b17 .. b32. Program 3 WORDS: a3 := WTOLONG(a1, a2), a4 := WTOIEEE(a1, a2);
    LONGTOW of a5 into a6, a7; IEEETOW of a8 into a9, a10. Program 4 TEXTS:
    m1 := REAL2MSG(a1), a2 := MSG2REAL(m2). Program 5 CYCLE:
    a2 := CYCLTIME(a1). Program 6 SCRAM: a3 := SCRAMBLE(a1, m1, a2), and the
    same on m3 with the count a4 into a5."""
    img = PlcImage("CONV")
    for i in range(1, 21):
        img.analog("a%d" % i)
    for i in range(1, 33):
        img.boolean("b%d" % i)
    img.message("m1", capacity=40)
    img.message("m2", capacity=40)
    img.message("m3", capacity=4)
    for number, name in enumerate(("PACKTIME", "PACK", "WTOLONG", "WTOIEEE", "REAL2MSG", "MSG2REAL",
                                   "CYCLTIME", "SCRAMBLE"), start=1):
        img.user_function(name, number=number)
    for number, name in enumerate(("UNPKTIME", "UNPACK", "LONGTOW", "IEEETOW"), start=1):
        img.block(name, instances=1, number=number)

    p = img.program("TIMES", kind="begin")
    for i in range(1, 7):
        p.emit("PUSHI", i)
    p.emit("UCALLI", 7, "PACKTIME")
    p.emit("PUSHI", 8).emit("FBCALL", "UNPKTIME", 1)
    for out in range(7):
        p.emit("FBOI", 9 + out, out, "UNPKTIME", 1)
    p.emit("END")

    p = img.program("BITS", kind="begin")
    for i in range(1, 17):
        p.emit("PUSHB", i)
    p.emit("UCALLI", 1, "PACK")
    p.emit("PUSHI", 2).emit("FBCALL", "UNPACK", 1)
    for out in range(16):
        p.emit("FBOB", 17 + out, out, "UNPACK", 1)
    p.emit("END")

    p = img.program("WORDS", kind="begin")
    p.emit("PUSHI", 1).emit("PUSHI", 2).emit("UCALLI", 3, "WTOLONG")
    p.emit("PUSHI", 1).emit("PUSHI", 2).emit("UCALLR", 4, "WTOIEEE")
    p.emit("PUSHI", 5).emit("FBCALL", "LONGTOW", 1)
    p.emit("FBOI", 6, 0, "LONGTOW", 1).emit("FBOI", 7, 1, "LONGTOW", 1)
    p.emit("PUSHR", 8).emit("FBCALL", "IEEETOW", 1)
    p.emit("FBOI", 9, 0, "IEEETOW", 1).emit("FBOI", 10, 1, "IEEETOW", 1)
    p.emit("END")

    p = img.program("TEXTS", kind="begin")
    p.emit("PUSHR", 1).emit("UCALLM", 1, "REAL2MSG")
    p.emit("PUSHM", 2).emit("UCALLR", 2, "MSG2REAL")
    p.emit("END")

    p = img.program("CYCLE", kind="begin")
    p.emit("PUSHI", 1).emit("UCALLI", 2, "CYCLTIME").emit("END")

    p = img.program("SCRAM", kind="begin")
    p.emit("PUSHI", 1).emit("PUSHM", 1).emit("PUSHI", 2).emit("UCALLI", 3, "SCRAMBLE")
    p.emit("PUSHI", 1).emit("PUSHM", 3).emit("PUSHI", 4).emit("UCALLI", 5, "SCRAMBLE")
    p.emit("END")
    return img.build()


IMAGES = {"library_conversions.img": conversions}
