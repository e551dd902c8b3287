"""Images of the serial-port and modem-line tests: each routine called by a
begin program of its own through the kernel's own registrar tables.

Variables: analogs a1 port, a2 length, a3 wait, a4 result, a5 on;
messages m1 (the text read), m2 (terminator), m3 (text to send), 255 each."""

from saltrune_test.plc_image import PlcImage

READS = ("TTYSIN", "ASYNCIN")
WRITES = ("TTYSOUT", "ASYNCOUT")
LINE_READS = ("TTYSDCD", "TTYSCTS", "READDCD", "READCTS")
LINE_WRITES = ("TTYSRTS", "TTYSDTR", "WRITERTS", "WRITEDTR")
# Program numbers follow this order, from 1.
ORDER = READS + WRITES + LINE_READS + LINE_WRITES


def serial(name="SERIAL", start_mode=0, only=ORDER):
    """only: the functions that get a program (a process test's cycle runs
    every begin program)."""
    img = PlcImage(name, start_mode=start_mode)
    for n in ("a1", "a2", "a3", "a4", "a5"):
        img.analog(n)
    for n in ("m1", "m2", "m3"):
        img.message(n, capacity=255)
    for number, fn in enumerate(ORDER, start=1):
        img.user_function(fn, number=number)
    for fn in only:
        p = img.program("P" + fn, kind="begin")
        if fn in READS:
            p.emit("PUSHI", 1).emit("PUSHI", 2).emit("PUSHM", 2).emit("PUSHI", 3).emit("UCALLM", 1, fn)
        elif fn in WRITES:
            p.emit("PUSHI", 1).emit("PUSHM", 3).emit("PUSHI", 2).emit("UCALLI", 4, fn)
        elif fn in LINE_READS:
            p.emit("PUSHI", 1).emit("UCALLI", 4, fn)
        else:
            p.emit("PUSHI", 1).emit("PUSHI", 5).emit("UCALLI", 4, fn)
        p.emit("END")
    return img


IMAGES = {"library_serial.img": lambda: serial().build()}
