"""Image of the device description blocks' tests: NUMBDEVS, DEVINFO and
GETREPRT called by begin programs through the kernel's own registrar
tables, on the path held in m1.

Variables: analogs a1 .. a12, messages m1 (the path, 200 characters),
m2 .. m6 of 40 characters."""

from saltrune_test.plc_image import PlcImage


def devices():
    """Program 1 COUNT: NUMBDEVS(m1), output 0 into a1. Program 2 DEVICE:
    DEVINFO(m1, a2): channel a3, RTU a4, reports a5, name m2, status a6.
    Program 3 REPORT: GETREPRT(m1, a2, a7): name m3, archive a8, interval
    a9, unit m4, inhibit m5, inhibit value m6."""
    img = PlcImage("DEVS")
    for i in range(1, 13):
        img.analog("a%d" % i)
    img.message("m1", capacity=200)
    for i in range(2, 7):
        img.message("m%d" % i, capacity=40)
    for number, name in enumerate(("NUMBDEVS", "DEVINFO", "GETREPRT"), start=1):
        img.block(name, instances=1, number=number)

    p = img.program("COUNT", kind="begin")
    p.emit("PUSHM", 1).emit("FBCALL", "NUMBDEVS", 1).emit("FBOI", 1, 0, "NUMBDEVS", 1).emit("END")

    p = img.program("DEVICE", kind="begin")
    p.emit("PUSHM", 1).emit("PUSHI", 2).emit("FBCALL", "DEVINFO", 1)
    p.emit("FBOI", 3, 0, "DEVINFO", 1).emit("FBOI", 4, 1, "DEVINFO", 1).emit("FBOI", 5, 2, "DEVINFO", 1)
    p.emit("FBOM", 2, 3, "DEVINFO", 1).emit("FBOI", 6, 4, "DEVINFO", 1)
    p.emit("END")

    p = img.program("REPORT", kind="begin")
    p.emit("PUSHM", 1).emit("PUSHI", 2).emit("PUSHI", 7).emit("FBCALL", "GETREPRT", 1)
    p.emit("FBOM", 3, 0, "GETREPRT", 1).emit("FBOI", 8, 1, "GETREPRT", 1).emit("FBOI", 9, 2, "GETREPRT", 1)
    p.emit("FBOM", 4, 3, "GETREPRT", 1).emit("FBOM", 5, 4, "GETREPRT", 1).emit("FBOM", 6, 5, "GETREPRT", 1)
    p.emit("END")
    return img.build()


IMAGES = {"device_blocks.img": devices}
