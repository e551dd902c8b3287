"""Task Diags and System Resources of the Diagnostic Services menu on a
running unit, through tmux: the automation processor's row table, its
levels and one row's category."""
import re

from saltrune_test.console_site import MENU, diag_console


SLOT = "Task Slot Number (0 to"
LEVEL = "Debug Level 0-4 or 'S'tats ? "


def slot_line(out, name):
    """The level and category words the list shows for a process."""
    m = re.search(r"\d+ - %-8s (\S+)\s+\(\s*(\w+)\)" % re.escape(name), out)
    assert m, out
    return m.group(1), m.group(2)


def test_task_diags_of_the_automation_processor(site, tmp_path):
    with diag_console(site, tmp_path, "tasks") as c:
        out = c.answer("4", "Press ENTER to continue")
        assert "System RAM (1k-blocks)" in out and "System FLASH" in out, out
        assert "Mem:" in out and "Filesystem" in out, out
        c.answer("", MENU)

        out = c.answer("6", SLOT)
        assert "Task Diagnostics" in out, out
        m = re.search(r"(\d+) - REPTPROC", out)
        assert m, out
        slot = m.group(1)

        # Statistics: the row table of ReportProc.1.cfg, then the level prompt.
        c.answer(slot, LEVEL)
        out = c.answer("s", "then use Row 1000")
        assert "DiagName=< REPTPROC >" in out, out
        assert "ROW:ChnRTU   Type   Comm Rpt DatRg TMod TReg TVal Adj Wrp Run P1 P2 Inhb:Tst RPN" in out, out
        assert " 1: 1    5 Ignored -1 40100  2 40001  10 40003   -4 150  20  6  7  8  9:GT 5 12" in out, out
        assert " 2: 2  300 PlaceHoldr   -1  0     0   0     0    0   0   0  0  0  0  0: 0" in out, out
        c.answer("", LEVEL)

        # level, row (-1 all), on/off (empty: the default, on), and the
        # slot line's words after it.
        steps = (
            ("9", "-1", "0", "Dump", "None"),     # the dump level; every row off
            ("2", "2", "", "Status", "Some"),     # row 2's lines alone on
            # The fatal level, every row on again: the processor's answer
            # tells only some on from none on.
            ("-3", "-1", "1", "Ending", "Some"),
        )
        for k, (level, row, enable, word, cats) in enumerate(steps):
            if k:
                c.answer(slot, LEVEL)
            c.answer(level, "(-1 for all)")
            c.answer(row, "[Default=1] ? ")
            out = c.answer(enable, SLOT)
            assert "Setting REPTPROC to Level %s" % word in out, out
            assert slot_line(out, "REPTPROC") == (word, cats), out

        c.answer("", MENU)
