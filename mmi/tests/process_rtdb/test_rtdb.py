"""The point-database screens on a running unit, through tmux: the run
listing and the dump forms, the override of a REAL32 point read back by
gwtool, and RTDB Diags switching every node's log on and off."""
import re

from saltrune_test.console_site import MENU, diag_console


def test_dump_override_and_diags(site, tmp_path):
    out = site.gwtool(1, 5, "WV_DBM", 40003, "UINT16", 255)
    with diag_console(site, tmp_path, "rtdb") as c:
        # The run listing, then RTU 5's 40003 (0x00FF) in every form.
        c.answer("18", "Enter Channel Number ? ")
        c.answer("1", "Enter Rtu Address ")
        out = c.answer("5", "Enter Starting Point Address ")
        for kind, count, first in (("UINT16", 4, 40001), ("SINT32", 2, 40010), ("REAL32", 2, 40020),
                                   ("STRING-32", 2, 40030)):
            assert re.search(r"\n  %-11s  %5d  %6d\n" % (kind, count, first), out), out
        c.answer("40003", "(1 to 125 or only 16 STRING-256) ")
        out = c.answer("1", "A=Auto) ? ")
        assert "Data type is Unsigned 16 Bit (HEXADECIMAL)\n40003)- 00ff\n" in out, out
        out = c.answer("f", "A=Auto) ? ")
        assert "(FORMATTED)\n40003)-   255\n" in out, out
        out = c.answer("b", "A=Auto) ? ")
        assert "(BINARY HIGH to LOW Bits)\n40003)- 00000000-11111111\n" in out, out
        out = c.answer("o", "A=Auto) ? ")
        assert "(ONLINE/offline)\n40003)- ONLINE\n" in out, out
        c.answer("n", "Enter Rtu Address ")
        c.answer("5", "Enter Starting Point Address ")
        c.answer("40001", "(1 to 125 or only 16 STRING-256) ")
        out = c.answer("251", "Enter Rtu Address ")
        assert "ERROR: Too many registers requested 251" in out, out
        c.answer("", MENU)

        # The override: 2.5 into the REAL32 point 40020, straight into the database.
        c.answer("518", "Enter Channel Number ? ")
        c.answer("1", "Enter Rtu Address ")
        c.answer("5", "Enter Starting Point Address ")
        c.answer("40020", "Enter Point Count (1 to 125) ")
        c.answer("1", "Enter Real32 @ 40020 (-NAN+1 to +NAN-1) [0] ")
        out = c.answer("2.5", "Press ENTER")
        assert "Set 1 Values @ 40020." in out, out
        c.answer("", "Enter Starting Point Address ")
        c.answer("", MENU)
        out = site.gwtool(1, 5, "RC_LIST", 40020)
        assert re.search(r"\b2\.5\b", out), out

        # RTDB Diags on channel 1: every node off, then every node on (mask mode 0).
        for on, cats in (("0", "None"), ("1", "All")):
            c.answer("16", "Enter Channel (0 to 15) ? ")
            c.answer("1", "Debug Level 0-4 ? ")
            c.answer("4", "Enter RTU Address (-1 for all) ? ")
            c.answer("-1", "[Default=1] ? ")
            out = c.answer(on, "Press ENTER ")
            assert "Setting RTDB-Rtu -1 to %s\nDump" % ("Enable" if on == "1" else "Disable") in out, out
            c.answer("", "Debug Level 0-4 ? ")
            c.answer("", MENU)
            out = c.answer("5", "Redisplay (Y/N) ? ")
            assert re.search(r"- CHN01DBM +Dump +\( ?%s\)" % cats, out), out
            c.answer("n", MENU)

        # RTDB Status: the node table shows RTU 5's log switched on.
        out = c.answer("15", "Redisplay (Y/N) ? ")
        assert re.search(r"\n +1 +5 FIEL5 +ON ", out), out
        c.answer("n", MENU)
