"""The satellite segment functions called by an application: one begin
program that runs SEGSEND when the boolean GOS is set and SEGRECV when GOR
is set, each once (the trigger is cleared and a counter raised).

Analogs in order: SCOM SSEG SBASE SCNT SORD SFLG SRES SDONE (SEGSEND's six
inputs, its result, its count of calls), RCOM RSEG RBASE RLEN RMODE RFIRST
RNEXT RRES RDONE (SEGRECV's seven, result, count), ONE. Booleans GOS, GOR,
OFF."""

from saltrune_test.plc_image import PlcImage

SEND_IN = ("SCOM", "SSEG", "SBASE", "SCNT", "SORD", "SFLG")
RECV_IN = ("RCOM", "RSEG", "RBASE", "RLEN", "RMODE", "RFIRST", "RNEXT")


def segment_app(cycle_ms=50):
    img = PlcImage("SEGS", cycle_ms=cycle_ms)
    for name in SEND_IN + ("SRES", "SDONE") + RECV_IN + ("RRES", "RDONE"):
        img.analog(name)
    img.analog("ONE", init=1)
    for name in ("GOS", "GOR", "OFF"):
        img.boolean(name)
    img.user_function("SEGSEND", number=1)
    img.user_function("SEGRECV", number=2)
    p = img.program("SEGS", kind="begin")
    for go, inputs, result, done, fn, skip in (("GOS", SEND_IN, "SRES", "SDONE", "SEGSEND", "nosend"),
                                                ("GOR", RECV_IN, "RRES", "RDONE", "SEGRECV", "norecv")):
        p.emit("JF", go, skip)
        for name in inputs:
            p.emit("PUSHI", name)
        p.emit("UCALLI", result, fn)
        p.emit("MOVB", go, "OFF")
        p.emit("ADDI", done, done, "ONE")
        p.label(skip)
    p.emit("END")
    return img


IMAGES = {"library_segments.img": lambda: segment_app().build()}
