"""The pod screens in tmux against the real pod master: the alias list with
values and the scratch pad, a change after the block password, a run with
the made-up poll record, a breakpoint set, listed and cleared with
re-arming."""
import os

from saltrune_test.harness import wait_until
from saltrune_test.tmux_term import TmuxTerm

from conftest import CHANNEL, PASSWORD, POD, REGS, RTU

MENU = "Make selection:"
PROMPT = "U'nmatched, H'elp, B'reakPnts"


def bp_file(site):
    path = site.s.path("/tmp/saltrune/BPs_%d_%d.txt" % (CHANNEL, POD))
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def test_aliases_change_run_and_breakpoints(site, tmp_path):
    with TmuxTerm(str(tmp_path), ["sh", site.console_script(str(tmp_path))]) as t:
        t.wait_for(MENU, timeout=30)
        t.type("3")
        t.wait_for("20) POD Diags/Control", timeout=30)
        t.type("20")
        t.wait_for("Which Channel? (0-15)", timeout=30)
        t.type(str(CHANNEL))
        screen = t.wait_for("Which POD? (1001-9999)")
        assert "<< Channel 2 / POD 1001 / MIXER >>" in screen
        t.type(str(POD))
        t.wait_for("Which Internal Master (INTQRY02) RTU?", timeout=30)
        t.type(str(RTU))
        t.wait_for("Enter Auto-Loop Delay")
        t.type("600")
        screen = t.wait_for(PROMPT, timeout=30)
        assert "Channel-2 / POD-1001 / RTU-1" in screen
        assert "Need Password" in screen
        assert "*LEVEL (00130/SINT-32) = 1" in screen
        assert "OUT (00131/SINT-32) = " in screen
        assert "SLOT1 (   -1/NULL-00) = NULL" in screen  # no slot used before the first run

        # A '*' alias changed after the block password, typed unechoed.
        t.type("C")
        t.wait_for("Enter Password (8 max chars not echoed)")
        t.type(PASSWORD)
        t.wait_for("Enter Alias Value to Change (Address 1 to 99999)")
        assert PASSWORD not in t.screen()
        t.type(str(REGS))
        t.wait_for("INT32) [1]")
        t.type("5")
        t.wait_for("Okay to write new Value")
        t.type("y")
        t.wait_for("Successfully sent command to DBM(")
        assert wait_until(lambda: "130, SINT32, 5," in site.gwtool(CHANNEL, RTU, "RC_BLOCK", REGS, 1), 10)
        t.wait_count(PROMPT, 2, timeout=30)
        assert "(Password Active)" in t.screen()

        # R: the run with poll type 770 and the pod with 0x4000.
        t.type("R")
        for _ in range(4):
            t.wait_for("[0]")
            t.type("")
        t.wait_for("Ok to send Run-Pod command? (Y/N)")
        t.type("y")
        t.wait_for("Press ENTER to See Result Data...", timeout=20)
        assert site.pm.module.wait_log("MMI Running POD-%d w/RTU=%d" % (POD, RTU))
        assert wait_until(lambda: "131, SINT32, 6," in site.gwtool(CHANNEL, RTU, "RC_BLOCK", REGS + 1, 1), 10)
        t.type("")
        t.wait_count(PROMPT, 3, timeout=30)
        screen = t.screen()
        assert "OUT (00131/SINT-32) = 6" in screen
        assert "ScratchPAD_01        (   -1/SINT-32) = 14" in screen
        assert "SLOT1 (   -1/SINT-32) = 14" in screen

        # B: set row 2, listed with the block's name; cleared with re-arming.
        t.type("B")
        t.wait_for("E'xit, L'oop, S'et, C'lear, R'un_Pod, H'elp", timeout=20)
        t.type("S")
        t.wait_for("Enter Row Number")
        t.type("2")
        t.wait_for("Ok to send this Break Point? Y/N")
        t.type("y")
        assert wait_until(lambda: "1001,  2," in bp_file(site), 15), bp_file(site)
        t.wait_for("1001,  2,+ Add     ,     0,Running <=MIXER", timeout=20)
        t.type("C")
        t.wait_for("Enter Row Number for POD=1001")
        t.type("2")
        t.wait_for("Ok to send this Clear Break Point? Y/N/R(eactivate after clear)")
        t.type("R")
        assert wait_until(lambda: "1001,  2," not in bp_file(site), 15), bp_file(site)
        t.type("E")
        t.wait_count(PROMPT, 4, timeout=30)
        t.type("X")
        t.wait_for("Which POD? (1001-9999)")
        t.type("")
        t.wait_count(MENU, 2, timeout=30)
        t.type("0")
        t.wait_count(MENU, 3, timeout=30)
        t.type("99")
        t.wait_dead()


def test_block_password_of_the_compiled_unit(site, tmp_path):
    """The compiler's passwords' file opens the block with its password; the
    listings' fixed text and a wrong one do not (each answered after the
    console's pause, on a clock ten times faster here)."""
    listing = open(site.s.path("/usr/saltrune/config/AliasNames.txt")).read()
    assert "<MIXER::?Hidden?>" in listing and PASSWORD not in listing
    assert os.stat(site.s.path("/usr/saltrune/config/AliasPass.dat")).st_mode & 0o777 == 0o600
    with TmuxTerm(str(tmp_path), ["sh", site.console_script(str(tmp_path), speed=10)]) as t:
        t.wait_for(MENU, timeout=30)
        t.type("3")
        t.wait_for("20) POD Diags/Control", timeout=30)
        t.type("20")
        t.wait_for("Which Channel? (0-15)", timeout=30)
        t.type(str(CHANNEL))
        t.wait_for("Which POD? (1001-9999)")
        t.type(str(POD))
        t.wait_for("Which Internal Master (INTQRY02) RTU?", timeout=30)
        t.type(str(RTU))
        t.wait_for("Enter Auto-Loop Delay")
        t.type("600")
        t.wait_for(PROMPT, timeout=30)
        for n, typed in enumerate(("?Hidden?", "pw2", "PW1"), start=1):
            t.type("B" if n == 2 else "C")
            t.wait_count("Enter Password (8 max chars not echoed)", n, timeout=20)
            t.type(typed)
            t.wait_count("is not correct. Press ENTER", n, timeout=30)
            assert typed not in t.screen()
            t.type("")
            t.wait_count(PROMPT, n + 1, timeout=30)
            assert "Need Password" in t.screen()
        t.type("B")
        t.wait_count("Enter Password (8 max chars not echoed)", 4, timeout=20)
        t.type(PASSWORD)
        t.wait_for("E'xit, L'oop, S'et, C'lear, R'un_Pod, H'elp", timeout=20)
        assert PASSWORD not in t.screen()
        t.type("E")
        t.wait_count(PROMPT, 5, timeout=30)
        assert "(Password Active)" in t.screen()
        t.type("X")
        t.wait_count("Which POD? (1001-9999)", 2)
        t.type("")
        t.wait_count(MENU, 3, timeout=30)
        t.type("0")
        t.wait_count(MENU, 4, timeout=30)
        t.type("99")
        t.wait_dead()
