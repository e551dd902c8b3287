"""Images of the gateway library's MQTT tests: the subscription blocks, the
broker connection and the publishing functions called by begin programs.

Variables: analogs a1 .. a30, messages m1 .. m4."""

from saltrune_test.plc_image import PlcImage


def _pops(p, topic_instance=None):
    if topic_instance:
        p.emit("FBCALL", "POPTOPIC", topic_instance)
        p.emit("FBOM", 1, 0, "POPTOPIC", topic_instance).emit("FBOI", 1, 1, "POPTOPIC", topic_instance)
    p.emit("PUSHI", 2).emit("FBCALL", "POPINT", 1)
    p.emit("FBOI", 3, 0, "POPINT", 1).emit("FBOI", 4, 1, "POPINT", 1)
    p.emit("PUSHI", 5).emit("FBCALL", "POPREAL", 1)
    p.emit("FBOR", 6, 0, "POPREAL", 1).emit("FBOI", 7, 1, "POPREAL", 1)


def mqtt():
    """Program 1 POPALL: POPTOPIC 1 into m1, a1; POPINT of width a2 into
    a3, a4; POPREAL of width a5 into a6, a7. Program 2 POPNUM: the same
    without POPTOPIC. Program 3 POP2: POPTOPIC 2 into m2. Program 4 READ1:
    POPTOPIC 1's outputs again into m1, a1. Program 5 HOST: PUBHOST into
    a8 .. a13 and m3. Program 6 PUBS: a22 := PUB(m4, a14 .. a21);
    a23 := PUBWNAME(a14 .. a21, a21, m4)."""
    img = PlcImage("MQTT")
    for i in range(1, 31):
        img.analog("a%d" % i)
    for i in range(1, 5):
        img.message("m%d" % i, capacity=255)
    img.user_function("PUB", number=1)
    img.user_function("PUBWNAME", number=2)
    for number, name in enumerate(("POPTOPIC", "POPINT", "POPREAL", "PUBHOST"), start=1):
        img.block(name, instances=2, number=number)

    p = img.program("POPALL", kind="begin")
    _pops(p, topic_instance=1)
    p.emit("END")
    p = img.program("POPNUM", kind="begin")
    _pops(p)
    p.emit("END")
    p = img.program("POP2", kind="begin")
    p.emit("FBCALL", "POPTOPIC", 2).emit("FBOM", 2, 0, "POPTOPIC", 2).emit("END")
    p = img.program("READ1", kind="begin")
    p.emit("FBOM", 1, 0, "POPTOPIC", 1).emit("FBOI", 1, 1, "POPTOPIC", 1).emit("END")
    p = img.program("HOST", kind="begin")
    p.emit("FBCALL", "PUBHOST", 1)
    for out in range(6):
        p.emit("FBOI", 8 + out, out, "PUBHOST", 1)
    p.emit("FBOM", 3, 6, "PUBHOST", 1).emit("END")
    p = img.program("PUBS", kind="begin")
    p.emit("PUSHM", 4)
    for i in range(14, 22):
        p.emit("PUSHI", i)
    p.emit("UCALLI", 22, "PUB")
    for i in list(range(14, 22)) + [21]:
        p.emit("PUSHI", i)
    p.emit("PUSHM", 4).emit("UCALLI", 23, "PUBWNAME").emit("END")
    return img.build()


IMAGES = {"library_mqtt.img": mqtt}
