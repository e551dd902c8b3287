"""PlcEngine's chart engine and breakpoints as the workbench meets them: an
assembled chart application downloaded over the link, stepped cycle by
cycle, its steps and charts read, controlled, held on breakpoints and
crossed by force."""
import time

from saltrune_test import plc_link as pl
from saltrune_test.harness import wait_until
from saltrune_test.plc_image import Asm, PlcImage

from test_engine_kernel import download_and_start, plc, read, wait_running  # noqa: F401

B, A, P, S, TR = pl.BOOLEAN, pl.ANALOG, pl.PROGRAM, pl.STEP, pl.TRANSITION
ACTIVE, FROZEN, INACTIVE = 2, 6, 4  # chart status as read


def add(var):
    return Asm().emit("ADDI", var, var, "ONE").emit("END")


def charts(start_mode=1):
    """MAIN (program 1): S1 (entry A, repeat R) --T1 [B]--> S2 (repeat R2,
    exit X) --T2 [not B]--> S1. FORK (program 2): P1 --U1, U2 [both
    true]--> P2 and P3. Steps S1 1, S2 2, P1 3, P2 4, P3 5; transitions
    T0 1, T1 2, T2 3, F0 4, U1 5, U2 6."""
    img = PlcImage("CHARTS", cycle_ms=20, start_mode=start_mode)
    img.boolean("B")
    img.analog("ONE", init=1)
    for name in ("A", "R", "R2", "X"):
        img.analog(name)
    c = img.chart("MAIN")
    c.step("S1", entry=add("A"), repeat=add("R"))
    c.step("S2", repeat=add("R2"), exit=add("X"))
    c.transition("T0", [], ["S1"], initial=True)
    c.transition("T1", ["S1"], ["S2"], condition=Asm().emit("CBOOL", 0, "B"))
    c.transition("T2", ["S2"], ["S1"], condition=Asm().emit("CNOT", 0, "B"))
    f = img.chart("FORK")
    for name in ("P1", "P2", "P3"):
        f.step(name)
    f.transition("F0", [], ["P1"], initial=True)
    f.transition("U1", ["P1"], ["P2"])
    f.transition("U2", ["P1"], ["P3"])
    return img


def one_cycle(client):
    assert client.service(bytes([34])).status == 0
    time.sleep(0.15)


def steps(client):
    return read(client, [(S, n) for n in range(1, 6)])


def test_steps_cross_and_charts_are_controlled(plc):  # noqa: F811
    m, client, _ = plc
    img = charts()
    n = img.number
    download_and_start(client, img.build())
    wait_running(client)
    one_cycle(client)
    # The first cycle: the initial steps, S1's entry and repeat both.
    assert read(client, [(A, n("A")), (A, n("R"))]) == [1, 1]
    assert steps(client) == [1, 0, 1, 0, 0]
    assert read(client, [(P, 1), (P, 2)]) == [ACTIVE, ACTIVE]

    assert client.service(pl.write_boolean(n("B"), True)).status == 0
    one_cycle(client)
    # T1 crossed; U1 and U2 both left P1 in the same cycle.
    assert steps(client) == [0, 1, 0, 1, 1]
    assert read(client, [(A, n("R")), (A, n("R2"))]) == [1, 1]

    # 46 freezes MAIN: its actions stop; 48 restarts them.
    assert client.service(bytes([46, 0, 1])).status == 0
    assert read(client, [(P, 1)]) == [FROZEN]
    one_cycle(client)
    assert read(client, [(A, n("R2"))]) == [1]
    assert client.service(bytes([46, 0, 1])).status == 255
    assert client.service(bytes([48, 0, 1])).status == 0
    one_cycle(client)
    assert read(client, [(A, n("R2"))]) == [2]

    # 47 kills it: the steps at once, S2's exit in the next cycle.
    assert client.service(bytes([47, 0, 1])).status == 0
    assert read(client, [(P, 1)]) == [INACTIVE]
    assert steps(client)[:2] == [0, 0]
    assert read(client, [(A, n("X"))]) == [0]
    one_cycle(client)
    assert read(client, [(A, n("X")), (A, n("R2"))]) == [1, 2]
    # Numbers without a chart are refused.
    for program in (0, 3, 200):
        assert client.service(bytes([45, 0, program])).status == 255
    assert client.service(bytes([45, 0, 1])).status == 0
    one_cycle(client)
    assert steps(client)[0] == 1


def test_breakpoints_hold_and_forced_crossing(plc):  # noqa: F811
    m, client, _ = plc
    img = charts(start_mode=0)
    n = img.number
    download_and_start(client, img.build())
    wait_running(client)
    assert wait_until(lambda: read(client, [(A, n("R"))])[0] > 2, 3.0)

    t1 = pl.obj_id(TR, 2)
    assert client.service(pl.set_breakpoint(t1, 3)).status == 0
    assert client.service(pl.write_boolean(n("B"), True)).status == 0
    assert wait_until(lambda: pl.SessionAnswer.parse(client.session(20)).rest == b"\x02", 3.0)
    held = read(client, [(A, n("R"))])[0]
    time.sleep(0.3)
    assert read(client, [(A, n("R"))])[0] == held
    assert read(client, [(S, 1), (TR, 2)]) == [1, 0x80]  # T1 not crossed

    a = client.service(pl.cross_transition(t1, valid_only=True))
    assert (a.status, a.data) == (0, bytes([0, 0x80, 2]))
    one_cycle(client)
    assert read(client, [(S, 1), (S, 2)]) == [0, 1]

    # Seven more on steps and transitions; a ninth answers 255.
    for ident, kind in ((pl.obj_id(S, 1), 1), (pl.obj_id(B, 1), 2), (pl.obj_id(S, 2), 1), (pl.obj_id(B, 2), 2),
                        (pl.obj_id(TR, 1), 3), (pl.obj_id(TR, 3), 3), (pl.obj_id(TR, 4), 3)):
        assert client.service(pl.set_breakpoint(ident, kind)).status == 0, hex(ident)
    assert client.service(pl.set_breakpoint(pl.obj_id(TR, 5), 3)).status == 255
    assert read(client, [(S, 1), (S, 2), (TR, 3)]) == [0x80, 0x81, 0x80]

    # Deleting all restores every patched step and transition: the chart
    # runs on its own conditions and actions, with no hold.
    assert client.service(pl.delete_breakpoint(0, all_of_them=True)).status == 0
    assert read(client, [(S, 1), (S, 2), (TR, 2), (TR, 3)]) == [0, 1, 0, 0]
    assert client.service(bytes([33])).status == 0
    a0 = read(client, [(A, n("A"))])[0]
    assert client.service(pl.write_boolean(n("B"), False)).status == 0
    assert wait_until(lambda: read(client, [(S, 1)])[0] == 1, 3.0)
    assert read(client, [(A, n("A")), (A, n("X"))]) == [a0 + 1, 1]
    time.sleep(0.2)
    assert pl.SessionAnswer.parse(client.session(20)).rest == b"\x00"
    assert client.service(pl.delete_breakpoint(t1)).status == 255  # gone
