"""Images of the gateway library's file, shell, posting and text functions:
one begin program whose steps each run when their boolean is set, and
clear it after the call, so a test (or the workbench) triggers one call at
a time and reads its result.

Variables: messages PATH, CMD, ARGS, PAT, KEY (255 characters) and the
results FOUND, FTXT, UFF, CHK; analogs OFF, CHAN, RTU, ADDR, CNT and the
results R_<step>; booleans G_<step> and F0 (always FALSE)."""

from saltrune_test.plc_image import PlcImage

# step -> (function, result kind "I" or "M", result variable, arguments)
STEPS = {
    "WRITE": ("ARCWRITE", "I", "R_WRITE", ("M:PATH", "OFF", "CHAN", "RTU", "ADDR", "CNT")),
    "READ": ("ARCREAD", "I", "R_READ", ("M:PATH", "OFF", "CHAN", "RTU", "ADDR", "CNT")),
    "SUM": ("ARCCHKSUM", "I", "R_SUM", ("M:PATH", "OFF", "CNT")),
    "CRC": ("ARCHKCRC", "I", "R_CRC", ("M:PATH", "OFF", "CNT")),
    "ZERO": ("ARCZERO", "I", "R_ZERO", ("M:PATH", "OFF", "CNT")),
    "SHELL": ("RUNSHELL", "I", "R_SHELL", ("M:CMD", "M:ARGS")),
    "POST": ("POSTRING", "I", "R_POST", ("CHAN", "RTU", "ADDR", "CNT")),
    "CHK": ("CHKPOST", "M", "CHK", ()),
    "OPEN": ("OPENTEXT", "I", "R_OPEN", ("M:PATH",)),
    "FTXT": ("FINDTEXT", "M", "FTXT", ("M:KEY", "CNT")),
    "FLSH": ("FLSHTEXT", "I", "R_FLSH", ("M:PATH",)),
    "FIND": ("FIND_1ST", "M", "FOUND", ("M:PAT",)),
    "NEXT": ("FINDNEXT", "M", "FOUND", ()),
    "UFF": ("UFF_INFO", "M", "UFF", ()),
}


def files_app(cycle_ms=20, **init):
    """init: initial values by variable name (PATH="...", CNT=5, ...)."""
    img = PlcImage("LIBFILES", cycle_ms=cycle_ms)
    for name in ("PATH", "CMD", "ARGS", "PAT", "KEY", "FOUND", "FTXT", "UFF", "CHK"):
        img.message(name, capacity=255, init=init.get(name))
    analogs = ["OFF", "CHAN", "RTU", "ADDR", "CNT"] + sorted({r for _, k, r, _ in STEPS.values() if k == "I"})
    for name in analogs:
        img.analog(name, init=init.get(name))
    img.boolean("F0")
    for step in STEPS:
        img.boolean("G_" + step)
    for number, fn in enumerate(sorted({s[0] for s in STEPS.values()}), start=1):
        img.user_function(fn, number=number)

    p = img.program("MAIN", kind="begin")
    for step, (fn, kind, result, args) in STEPS.items():
        p.emit("JF", "G_" + step, "L_" + step)
        for a in args:
            if a.startswith("M:"):
                p.emit("PUSHM", a[2:])
            else:
                p.emit("PUSHI", a)
        p.emit("UCALL" + kind, result, fn)
        p.emit("MOVB", "G_" + step, "F0")
        p.label("L_" + step)
    p.emit("END")
    return img


def library_files():
    return files_app().build()


IMAGES = {"library_files.img": library_files}
