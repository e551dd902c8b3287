"""Images of the chart engine and breakpoint tests."""

from saltrune_test.plc_image import Asm, PlcImage


def add(var):
    return Asm().emit("ADDI", var, var, "ONE").emit("END")


def when(var):
    return Asm().emit("CBOOL", 0, var)


def sequence():
    # S1 (entry A, repeat R, exit X) --T1 [B]--> S2 (entry E2) --T2 [C]--> S1.
    # S3 has no actions: T3 [D] from S2 leads to it, for breakpoints on a
    # step without entry action. Booleans B 1, C 2, D 3; analogs ONE 1,
    # A 2, R 3, X 4, E2 5, X2 6.
    img = PlcImage("SEQ", cycle_ms=0)
    for name in ("B", "C", "D"):
        img.boolean(name)
    img.analog("ONE", init=1)
    for name in ("A", "R", "X", "E2", "X2"):
        img.analog(name)
    c = img.chart("MAIN", priority=2)
    c.step("S1", entry=add("A"), repeat=add("R"), exit=add("X"))
    c.step("S2", entry=add("E2"), exit=add("X2"))
    c.step("S3")
    c.transition("T0", [], ["S1"], initial=True)
    c.transition("T1", ["S1"], ["S2"], condition=when("B"))
    c.transition("T2", ["S2"], ["S1"], condition=when("C"))
    c.transition("T3", ["S2"], ["S3"], condition=when("D"))
    return img.build()


def branches():
    # S1 --T1 [true]--> S2, S1 --T2 [true]--> S3 (both leave S1);
    # S2 and S3 --T3 [B]--> S4 (two upstream steps); S4 --T4 [true]--> S5
    # while S4 --T5 [true]--> S4 keeps S4 active with no exit action.
    # Booleans B 1; analogs ONE 1, E2 2, E3 3, E4 4, X4 5, E5 6.
    img = PlcImage("BRANCH", cycle_ms=0)
    img.boolean("B")
    img.analog("ONE", init=1)
    for name in ("E2", "E3", "E4", "X4", "E5"):
        img.analog(name)
    c = img.chart("MAIN")
    c.step("S1")
    c.step("S2", entry=add("E2"))
    c.step("S3", entry=add("E3"))
    c.step("S4", entry=add("E4"), exit=add("X4"))
    c.step("S5", entry=add("E5"))
    c.transition("T0", [], ["S1"], initial=True)
    c.transition("T1", ["S1"], ["S2"])
    c.transition("T2", ["S1"], ["S3"])
    c.transition("T3", ["S2", "S3"], ["S4"], condition=when("B"))
    c.transition("T4", ["S4"], ["S5"])
    c.transition("T5", ["S4"], ["S4"])
    return img.build()


def tree():
    # Program 1 CTL (begin): on K kills TOP, on S starts TOP, on F
    # freezes TOP, on G restarts it, on L starts the child LEAF alone.
    # TOP (main, level 0) > MID (child, level 1) > LEAF (child, level 2);
    # OTHER (child, level 0) is beside them. Every chart: one step P with
    # repeat action counting its own analog and exit action counting X.
    # Booleans K 1, S 2, F 3, G 4, L 5; analogs ONE 1, then per chart
    # (TOP, MID, LEAF, OTHER) its count 2..5, X 6.
    img = PlcImage("TREE", cycle_ms=0)
    for name in ("K", "S", "F", "G", "L"):
        img.boolean(name)
    img.analog("ONE", init=1)
    for name in ("NTOP", "NMID", "NLEAF", "NOTHER", "X"):
        img.analog(name)
    ctl = img.program("CTL", kind="begin")
    # Program numbers: CTL 1, TOP 2, MID 3, LEAF 4, OTHER 5.
    for flag, op, prog in (("K", "SFCKILL", 2), ("S", "SFCSTART", 2), ("F", "SFCFREEZE", 2),
                           ("G", "SFCRESTART", 2), ("L", "SFCSTART", 4)):
        ctl.emit("JF", flag, "no" + flag).emit("PUSH", prog).emit(op).emit("MOVB", flag, "NOPE")
        ctl.label("no" + flag)
    ctl.emit("END")
    img.boolean("NOPE")
    for name, kind, level in (("TOP", "main", 0), ("MID", "child", 1), ("LEAF", "child", 2),
                              ("OTHER", "child", 0)):
        c = img.chart(name, kind=kind, level=level, priority=1)
        c.step("P", repeat=add("N" + name), exit=add("X"))
        c.transition("I", [], ["P"], initial=True)
    return img.build()


def levels():
    # Two charts of level 3: KILLER's step KS has an exit action that
    # kills VICTIM, whose step VS counts its exit in VX. A chart of level 7
    # (HIGH) and one of level 0 (LOW) record the order of their entry
    # actions in ORD (ORD := ORD * 10 + own digit).
    # Analogs ONE 1, VX 2, ORD 3, TEN 4, D1 5, D2 6.
    img = PlcImage("LEVELS", cycle_ms=0)
    img.analog("ONE", init=1)
    img.analog("VX")
    img.analog("ORD")
    img.analog("TEN", init=10)
    img.analog("D1", init=1)
    img.analog("D2", init=2)
    # Program numbers: KILLER 1, VICTIM 2, HIGH 3, LOW 4.
    k = img.chart("KILLER", priority=3)
    k.step("KS", exit=Asm().emit("PUSH", 2).emit("SFCKILL").emit("END"))
    k.transition("I", [], ["KS"], initial=True)
    v = img.chart("VICTIM", priority=3)
    v.step("VS", exit=add("VX"))
    v.transition("I", [], ["VS"], initial=True)

    def digit(d):
        return Asm().emit("MULI", "ORD", "ORD", "TEN").emit("ADDI", "ORD", "ORD", d).emit("END")

    h = img.chart("HIGH", priority=7)
    h.step("H", entry=digit("D1"))
    h.transition("I", [], ["H"], initial=True)
    lo = img.chart("LOW", priority=0)
    lo.step("L", entry=digit("D2"))
    lo.transition("I", [], ["L"], initial=True)
    return img.build()


def wide(steps=15):
    # One chart (pool of 13 action records, repeat lists of 9 words,
    # transition lists of 13): the initial transition activates `steps`
    # parallel steps, each with entry and repeat actions and a transition
    # of its own whose condition is B. Analogs ONE 1, E 2, R 3.
    img = PlcImage("WIDE", cycle_ms=0)
    img.boolean("B")
    img.analog("ONE", init=1)
    img.analog("E")
    img.analog("R")
    c = img.chart("MAIN")
    names = ["S%d" % i for i in range(steps)]
    for n in names:
        c.step(n, entry=add("E"), repeat=add("R"))
    c.step("END")
    c.transition("T0", [], names, initial=True)
    for n in names:
        c.transition("T" + n, [n], ["END"], condition=when("B"))
    return img.build()


def high_level():
    # A chart of level 20: the queues have 0 to 19.
    img = PlcImage("HIGH", cycle_ms=0)
    img.analog("ONE", init=1)
    c = img.chart("MAIN", priority=19)
    c.step("S")
    c.transition("T0", [], ["S"], initial=True)
    img._programs[-1].priority = 20
    return img.build()


def long_chart(steps=300):
    # One chart of `steps` steps whose initial transition activates the
    # first and the last; each counts its repeats (R) and exits (X).
    img = PlcImage("LONG", cycle_ms=0)
    img.analog("ONE", init=1)
    img.analog("R")
    img.analog("X")
    c = img.chart("MAIN")
    for i in range(steps):
        c.step("S%d" % i, repeat=add("R"), exit=add("X"))
    c.transition("T0", [], ["S0", "S%d" % (steps - 1)], initial=True)
    return img.build()


IMAGES = {
    "chart_sequence.img": sequence,
    "chart_branches.img": branches,
    "chart_tree.img": tree,
    "chart_levels.img": levels,
    "chart_wide.img": wide,
    "chart_level20.img": high_level,
    "chart_long.img": long_chart,
}
