"""The hand-made Modbus polls and the point trend on a running unit,
through tmux: frames through RTU 1's task to a pymodbus RTU device on a
pty line, and a point that the test rewrites with gwtool while the console
plots it."""
import os
import re
import statistics
import subprocess
import time

from saltrune_test.console_site import EVENTS_AT, MENU, POLL_RTU, TREND_AT, diag_console

SUMMARY = re.compile(r"(\d+) Samples, Avg=\s*(\S+), StdDev=\s*(\S+)\. Press")


def requests_of(farm, function):
    return [r for r in list(farm.requests) if r[2] == function]


def test_modbus_poll_builders(site, tmp_path):
    farm = site.farm()
    farm.set_hr(POLL_RTU, 0, [0x0102, 0x0304, 0x0506, 0x0708])
    farm.set_coils(POLL_RTU, 0, [0] * 10)
    with diag_console(site, tmp_path, "tools") as c:
        c.answer("511", "Enter Channel Number ? ")
        c.answer("1", "Enter Rtu Address ")

        # FC 15, ten coils with 0 and 9 on.
        coils = ["1"] + ["0"] * 8 + ["1"]
        steps = [(str(POLL_RTU), "[1,2,3,4,5,6,15,16] ? "), ("15", "[0 to 65535] "), ("0", "[1 to 1980] ")]
        steps += [("10", "Enter Coil[0] 0 or 1? ")]
        steps += [(v, "Enter Coil[%d] 0 or 1? " % (k + 1)) for k, v in enumerate(coils[:-1])]
        steps += [(coils[-1], "Correct? (y/n) ")]
        out = c.dialogue(steps)
        assert " 01 0f 00 00 00 0a 02 01 02 65 69\nPreparing to send 11 bytes to Channel-1 / Rtu-1" in out, out
        out = c.answer("y", "Press ENTER ")
        assert "\nReply\n 01 0f 00 00 00 0a" in out, out
        assert "parsed data" not in out, out
        assert farm.coils(POLL_RTU, 0, 10) == [True] + [False] * 8 + [True]
        written = requests_of(farm, 15)
        assert len(written) == 1 and written[0][1] == POLL_RTU and written[0][3] == 0, farm.requests

        # FC 3 of four registers, parsed as UINT16 with the bytes swapped.
        c.answer("", "Enter Rtu Address ")
        out = c.dialogue([(str(POLL_RTU), "[1,2,3,4,5,6,15,16] ? "), ("3", "[0 to 65535] "),
                          ("0", "62 if 32-BITS] "), ("4", "Correct? (y/n) ")])
        assert " 01 03 00 00 00 04 44 09\n" in out, out
        out = c.answer("y", "parsed data? (y/n) ")
        assert "\nReply\n 01 03 08 01 02 03 04 05 06 07 08" in out, out
        out = c.dialogue([("y", "Select data processing (1 to 4) "), ("1", "Swap bytes? (y/n) "),
                          ("y", "Swap words? (y/n) "), ("n", "Press ENTER ")])
        assert re.search(r"\n40001 :\s+258\s+772\s+1286\s+1800\n", out), out

        # FC 16 in 32-bit mode: 0x11223344 goes low half first.
        c.answer("", "Enter Rtu Address ")
        out = c.dialogue([(str(POLL_RTU), "[1,2,3,4,5,6,15,16] ? "), ("16", "[0 to 65535] "),
                          ("10", "61 if 32-BITs] "), ("1", "1=32-Bit-Mode "), ("1", "Enter Int32[0] "),
                          (str(0x11223344), "Correct? (y/n) ")])
        assert " 01 10 00 0a 00 01 04 33 44 11 22" in out, out
        # A device of 16-bit registers refuses a quantity of 32-bit values
        # (illegal data value); what it answers is shown as it came.
        out = c.answer("y", "Press ENTER ")
        assert re.search(r"\nReply\n 01 (10 00 0a 00 01|90 03) ", out), out
        assert "parsed data" not in out, out

        # "n" at the question sends nothing and shows the channel list again.
        c.answer("", "Enter Rtu Address ")
        before, held = len(requests_of(farm, 6)), farm.hr(POLL_RTU, 20, 1)
        c.dialogue([(str(POLL_RTU), "[1,2,3,4,5,6,15,16] ? "), ("6", "[0 to 65535] "),
                    ("20", "[0 to 65535] "), ("77", "Correct? (y/n) ")])
        out = c.answer("n", "Enter Channel Number ? ")
        assert "Chan Name" in out, out
        time.sleep(1.0)
        assert len(requests_of(farm, 6)) == before
        assert farm.hr(POLL_RTU, 20, 1) == held != [77]
        c.answer("", MENU)

        # The TCP builder's frame for the same coils.
        c.answer("512", "Enter Channel Number ? ")
        c.answer("1", "Enter Rtu Address ")
        steps[-1] = (coils[-1], "Correct? (y/n) ")
        out = c.dialogue(steps)
        assert " 00 01 00 00 00 09 01 0f 00 00 00 0a 02 01 02\nPreparing to send 15 bytes" in out, out
        c.answer("n", "Enter Channel Number ? ")
        c.answer("", MENU)


def gwtool(site, *args):
    r = subprocess.run([os.environ["GWTOOL"]] + [str(a) for a in args], env=site.unit.env(), cwd=site.unit.s.bindir,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_trend_of_a_rewritten_point(site, tmp_path):
    values = [120, 95, 133, 101, 150]
    with diag_console(site, tmp_path, "trend") as c:
        c.answer("510", "Enter Channel Number ? ")
        c.answer("1", "Enter Rtu Address ")
        out = c.answer(str(POLL_RTU), "Enter Point Address ")
        assert re.search(r"\n  EVENTS +\d+ +%d" % EVENTS_AT, out), out
        assert re.search(r"\n  UINT16 +4 +40001", out), out

        # The point changes once a second; ENTER takes each next sample.
        gwtool(site, 1, POLL_RTU, "WV_DBM", TREND_AT, "UINT16", values[0])
        c.answer(str(TREND_AT), "(5 to 60) ")
        out = c.answer("60", "Press 'X' Enter .")
        assert SUMMARY.findall(out)[-1][:2] == ("1", str(values[0])), out
        for k, v in enumerate(values[1:], start=2):
            time.sleep(1.0)
            gwtool(site, 1, POLL_RTU, "WV_DBM", TREND_AT, "UINT16", v)
            out = c.answer("", "Press 'X' Enter .")
            assert SUMMARY.findall(out)[-1][0] == str(k), out
        last = out
        n, avg, dev = SUMMARY.findall(last)[-1]
        assert int(n) == len(values)
        assert abs(float(avg) - statistics.mean(values)) < 1e-3 * statistics.mean(values), last[-2500:]
        assert abs(float(dev) - statistics.stdev(values)) < 1e-3 * statistics.stdev(values), last[-2500:]
        assert re.search(r"60 sec, \d\d:\d\d:\d\d from 1/%d/%d" % (POLL_RTU, TREND_AT), last), last[-2500:]
        c.answer("x", MENU)

        # An EVENTS point ends the trend without a sample.
        c.answer("510", "Enter Channel Number ? ")
        c.answer("1", "Enter Rtu Address ")
        c.answer(str(POLL_RTU), "Enter Point Address ")
        c.answer(str(EVENTS_AT), "(5 to 60) ")
        out = c.answer("5", MENU)
        assert "Samples" not in out, out
