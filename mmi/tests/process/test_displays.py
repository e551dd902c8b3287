"""The shared displays no menu reaches yet (the point-database table, the
walk of the channels' processes), against the running unit; the others are
checked through the menus (process_menus)."""
import re


def test_node_table(site):
    # No menu of this console reaches the point-database table yet.
    out = site.probe("rtdbs")
    assert re.search(r"\n   1     5 FIEL5 +(ON|OFF) ", out), out
    assert re.search(r"\n   2 x012c PLAN300 +(ON|OFF) ", out), out


def test_channel_processes_are_collected(site):
    # Each channel's launch file names its point database, scan scheduler and
    # Modbus RTU task; a second walk without a fresh start appends again.
    out = site.probe("processes")
    m = re.search(r"root (\d+) once (\d+) twice (\d+)", out)
    assert m, out
    root, once, twice = map(int, m.groups())
    assert root >= 1, out
    assert once - root >= 6, out
    assert twice - once == once - root, out
