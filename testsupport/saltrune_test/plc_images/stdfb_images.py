"""Images of the standard block tests: one image per block, its inputs in
variables numbered by parameter position (input j is boolean, analog or
timer j), its outputs read into analogs 6 and up, output 0 also into
boolean 6 and output 1 into timer 6, REAL outputs by the REAL form. MAIN
(begin) calls instance 1, OTHER (sub) instance 2; the block is number 7.
stdfb_all.img declares all twenty with three instances each, numbers 100
and up."""

from saltrune_test.plc_image import PlcImage

# name: (input kinds in parameter order, number of outputs); B BOOL,
# A DINT or REAL, T TIME.
BLOCKS = {
    "#SR": ("BB", 1), "#RS": ("BB", 1), "#R_TRIG": ("B", 1), "#F_TRIG": ("B", 1),
    "#CTU": ("BBA", 2), "#CTD": ("BBA", 2), "#CTUD": ("BBBBA", 3),
    "#TON": ("BT", 2), "#TOF": ("BT", 2), "#TP": ("BT", 2),
    "#SEMA": ("BB", 1), "#CMP": ("AA", 3), "#STACKINT": ("BBBAA", 3),
    "#BLINK": ("BT", 1), "#SIG_GEN": ("BTA", 4), "#DERIVATE": ("BAT", 1),
    "#HYSTER": ("AAA", 1), "#LIM_ALRM": ("AAAA", 3), "#AVERAGE": ("BAA", 1), "#INTEGRAL": ("BBAAT", 2),
}
POSITIONS = 5
OUTPUTS = 4
NUMBER = 7
# REAL outputs, read with the REAL form of the output read.
REAL_OUTPUTS = {"#SIG_GEN": {3}, "#DERIVATE": {0}, "#AVERAGE": {0}, "#INTEGRAL": {1}}


def _one(name, kinds, outputs):
    def make():
        img = PlcImage("STDFB")
        v = {"B": [img.boolean("B%d" % (j + 1)) for j in range(POSITIONS)],
             "A": [img.analog("A%d" % (j + 1)) for j in range(POSITIONS)],
             "T": [img.timer("T%d" % (j + 1)) for j in range(POSITIONS)]}
        out = [img.analog("O%d" % o) for o in range(OUTPUTS)]
        bq = img.boolean("BQ")
        te = img.timer("TE")
        img.block(name, instances=2, number=NUMBER)
        for prog, kind, instance in (("MAIN", "begin", 1), ("OTHER", "sub", 2)):
            code = img.program(prog, kind=kind)
            for j, k in enumerate(kinds):
                code.emit("PUSH", v[k][j])
            code.emit("FBSTD", name, instance)
            for o in range(outputs):
                form = "FBOR" if o in REAL_OUTPUTS.get(name, ()) else "FBOI"
                code.emit(form, out[o], o, name, instance)
            code.emit("FBOB", bq, 0, name, instance)
            code.emit("FBOT", te, 1, name, instance)
            code.emit("END")
        return img.build()
    return make


def every_block():
    img = PlcImage("STDALL")
    for i, name in enumerate(BLOCKS):
        img.block(name, instances=3, number=100 + i)
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


IMAGES = {"stdfb_%s.img" % n[1:].lower(): _one(n, k, o) for n, (k, o) in BLOCKS.items()}
IMAGES["stdfb_all.img"] = every_block
