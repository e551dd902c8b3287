"""The custom report page on a running unit, through tmux: values that
gwtool set, the refused password, one write block of three edits, and a
blank password that still asks."""
import os

from saltrune_test.console_site import MENU, diag_console


PAGE = "A'lter "
TWO = "Title=Plant_A\nPassword=%s\n{000}=Flow=f 2:5:40001 e\n{001}=*Setpoint=D 2:5:40010 e\n"
FOUR = TWO + "{002}=*Sp2=D 2:5:40011 e\n{003}=*Sp3=D 2:5:40012 e\n"


def gwtool(site, *args):
    r = site.gwtool_run(2, 5, *args)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def write_report(site, password, text=FOUR):
    path = os.path.join(site.unit.config_dir, "css.001")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text % password)


def test_report_page_values_password_and_one_write_block(site, tmp_path):
    s = site.unit.s
    s.stub("clear")  # the pane keeps every page for the checks
    write_report(site, "se_cret", TWO)
    gwtool(site, "WV_DBM", 40001, "REAL32", "12.5")
    gwtool(site, "WM_DBM", 40010, "UINT16", 3, 7, 8, 9)
    with diag_console(site, tmp_path, "report") as c:
        t = c.t
        out = c.answer("535", "(5 to 60) ")
        assert "css.001:Title=Plant_A" in out and "Enter Custom Screen Shot" not in out, out
        out = c.answer("5", PAGE)
        assert "<Plant_A : Changes-No>" in out, out
        assert "> Flow=12.5\n *Setpoint=7\n\nE'xit " in out, out
        assert "(Ch2/Rtu5/@40001) 1/2" in out, out
        # The same page with the two setpoints that follow, for the edits.
        # (the file is read before the interval is asked)
        write_report(site, "se_cret")
        c.answer("e", "(5 to 60) ")
        out = c.answer("5", PAGE)
        assert "> Flow=12.5\n *Setpoint=7\n *Sp2=8\n *Sp3=9\n" in out, out

        # A wrong password: refused, its text nowhere on the screen.
        c.answer("n", "C'hange>(Ch2/Rtu5/@40010) 2/4")
        c.answer("c", "Enter Password (characters not echoed)")
        out = c.answer("wrong-one", "Incorrect password")
        c.answer("", PAGE)
        assert "wrong-one" not in t.screen()

        # The right one: three consecutive edits, one block on "y".
        c.answer("c", "Enter Password (characters not echoed)")
        c.answer("se_cret", "Int[7] ")
        c.answer("101", "Int[8] ")
        c.answer("102", "Int[9] ")
        c.answer("103", "Okay to write current entries? (y/n)")
        out = c.answer("y", "Changes-Yes")
        assert "se_cret" not in t.screen()
        assert gwtool(site, "RC_BLOCK", 40010, 3) == \
            "40010, UINT16, 101, \n40011, UINT16, 102, \n40012, UINT16, 103, \n"
        c.answer("e", "(5 to 60) ")
        c.answer("", MENU)

        # A blank password is a password: the page asks for it.
        write_report(site, " ")
        c.answer("535", "(5 to 60) ")
        out = c.answer("5", PAGE)
        assert "Changes-No" in out, out
        c.answer("c", "Enter Password (characters not echoed)")
        c.answer("", "(5 to 60) ")
        c.answer("", MENU)
        t.type("0")
