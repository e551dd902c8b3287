"""Images of GENRPT: one begin program that calls GENRPT when its boolean
G_RPT is set and clears it after the call, so a test (or the workbench)
has one report made at a time and reads its result.

Variables: messages TDIR, RDIR, TNAME, DEV (255 characters); analogs
CHAN, RTU, RES (the result), RUNS (calls so far); booleans F0 (always
FALSE) and G_RPT."""

from saltrune_test.plc_image import PlcImage


def report_app(cycle_ms=20, repeat=False, **init):
    """init: initial values by variable name (TDIR="...", CHAN=3, ...);
    repeat: G_RPT stays set, a report every cycle until it is cleared."""
    img = PlcImage("REPORTS", cycle_ms=cycle_ms)
    for name in ("TDIR", "RDIR", "TNAME", "DEV"):
        img.message(name, capacity=255, init=init.get(name))
    for name in ("CHAN", "RTU", "RES", "RUNS", "ONE"):
        img.analog(name, init=1 if name == "ONE" else init.get(name))
    img.boolean("F0")
    img.boolean("G_RPT")
    img.user_function("GENRPT", number=1)

    p = img.program("MAIN", kind="begin")
    p.emit("JF", "G_RPT", "L_DONE")
    for a in ("M:TDIR", "M:RDIR", "M:TNAME", "CHAN", "RTU", "M:DEV"):
        p.emit("PUSHM", a[2:]) if a.startswith("M:") else p.emit("PUSHI", a)
    p.emit("UCALLI", "RES", "GENRPT")
    p.emit("ADDI", "RUNS", "RUNS", "ONE")
    if not repeat:
        p.emit("MOVB", "G_RPT", "F0")
    p.label("L_DONE")
    p.emit("END")
    return img


def reports():
    return report_app().build()


IMAGES = {"reports.img": reports}
