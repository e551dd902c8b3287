"""Channel prompts, the calculator, the channel and RTU displays and the
system-services controls, typed into the console's menus through tmux on a
running unit."""
import os
import re
import signal
import time

from saltrune_test import console_site
from saltrune_test.console_site import MENU, argv_of, poller_of_channel
from saltrune_test.harness import processes_of, wait_until

SYS_MENU = " 9) RPN Calculator      10) New Master Key"
CALC = "Value\\Operator (+,-,*,/,?,I,L,M,C,Q,D,R,P,S,T,E,A,F,FF,X) Stack>"


class Console(console_site.Console):
    """The console in tmux for a with block, its answers cut at what was
    waited for."""

    def __init__(self, site, folder, name):
        super().__init__(console_site.tmux_console(site, folder, name))

    def answer(self, keys, expect, timeout=30.0):
        """Types keys and returns what the console printed after them, up to
        and with expect."""
        # The pane's blank lines below the cursor are no output yet.
        self.start = start = len(self.t.screen().rstrip())
        self.t.type(keys)
        s = self.t.wait_for(expect.rstrip(), timeout=timeout, after=start)
        return s[start:s.find(expect.rstrip(), start) + len(expect.rstrip())]

    def then(self, expect, timeout=30.0):
        """Waits for expect later in the output of the last keys typed."""
        return self.t.wait_for(expect.rstrip(), timeout=timeout, after=self.start)[self.start:]

    def log_off(self):
        self.answer("0", MENU)
        self.t.type("99")
        self.t.wait_dead()

    def __enter__(self):
        self.t.wait_for(MENU)
        return self

    def __exit__(self, *exc):
        self.t.close()


def system_menu(c):
    return c.answer("1", SYS_MENU)


def test_channel_prompt_entries(site, tmp_path):
    # Channel Scan, answered n: the prompt's number is all that happens.
    with Console(site, str(tmp_path), "chan") as c:
        system_menu(c)
        for keys, expect in (("x1F", "WARNING: Channel-31 not found"), ("0x1F", "Scan Channel-1 (Y/N) ? "),
                             ("12abc", "WARNING: Channel-12 not found")):
            c.answer("5", "Channel 0-15 ")
            c.answer(keys, expect)
            if "Scan" in expect:
                c.answer("n", "Command aborted")
            c.then(SYS_MENU)
        c.log_off()


def test_calculator(site, tmp_path):
    with Console(site, str(tmp_path), "calc") as c:
        system_menu(c)
        c.answer("9", CALC + "0")
        c.answer("7", CALC + "1")
        c.answer("2", CALC + "2")
        assert "Stack[0] = 5" in c.answer("-", CALC + "1")
        c.answer("C", CALC + "0")
        c.answer("7", CALC + "1")
        c.answer("0", CALC + "2")
        out = c.answer("/", CALC)
        assert "ERROR: Divide by zero" in out, out
        assert c.t.screen().rstrip().endswith(CALC + "0"), c.t.screen()[-500:]
        for n, v in enumerate("24445579", 1):
            c.answer(v, CALC + str(n))
        out = c.answer("A", "Do you want to see a plot of the data? ")
        assert "Average Value=5" in out and "Standard Dev=2.13809" in out, out
        c.answer("n", CALC)
        c.answer("C", CALC + "0")
        c.answer("F", "Enter a Floating point value (0.0 to exit) ")
        out = c.answer("1.0", "Enter Hex Byte 3 ")
        assert "Hex MSB to LSB = 3f 80 0 0" in out, out
        for k, b in zip((2, 1, 0), ("40", "49", "f")):
            c.answer(b, "Enter Hex Byte %d " % k)
        out = c.answer("0", "Enter a Floating point value (0.0 to exit) ")
        m = re.search(r"Floating value = +([0-9.]+)", out)
        assert m and abs(float(m.group(1)) - 3.1415) < 1e-3, out
        c.answer("0.0", CALC)
        c.answer("Q", SYS_MENU)
        c.log_off()




STATUS_PROMPT = "(Y/N/E/A where E is Extended Info, A=Auto) ? "


def test_displays(site, tmp_path):
    with Console(site, str(tmp_path), "disp") as c:
        # The channel table of system services.
        system_menu(c)
        redisplay = "Redislay (Y/N/L where L is Log of Enables/Disables) ? "
        out = c.answer("3", redisplay)
        both = r"\n   1 FIELD +Normal +1  \w.*\n   2 PLANT +Normal +2  \w"
        # Until each RTU has answered once a channel may show w/Errors.
        deadline = time.monotonic() + 40
        while not re.search(both, out) and time.monotonic() < deadline:
            time.sleep(1)
            out = c.answer("y", redisplay)
        assert re.search(both, out), out
        c.answer("n", SYS_MENU)
        c.answer("0", MENU)
        c.answer("3", "Monitor Diag's")
        # The RTU list of channel 2 in the channel screen's debug list.
        c.answer("7", "(Y/N/D where D is Debug List) ? ")
        c.answer("D", "Enter a Channel Number (0 to 15) ? ")
        out = c.answer("2", "Press ENTER ")
        assert "\n    7 PLAN7 " in out and "\nx012c PLAN300 " in out, out
        c.answer("", "(Y/N/D where D is Debug List) ? ")
        c.answer("n", MENU)
        # The RTU status table: the served RTU polled, then a stopped farm.
        c.answer("9", "-1 for all) ? ")
        out = c.answer("1", STATUS_PROMPT)
        assert re.search(r"\n    5 FIEL5 +\S+ +PollDone \d\d:\d\d:\d\d +[1-9]\d* +\d+ +\d+ +\d+", out), out
        c.answer("n", "-1 for all) ? ")
        site.devices.stop(site.site_of_channel(2))
        try:
            out = c.answer("2", STATUS_PROMPT)
            deadline = time.monotonic() + 40
            while "Timeout" not in out and time.monotonic() < deadline:
                time.sleep(1)
                out = c.answer("y", STATUS_PROMPT)
            assert "Timeout" in out, out
        finally:
            site.devices.start(site.site_of_channel(2))
        # An RTU task that does not answer: its row says so and the table
        # goes on to RTU 300.
        pid = poller_of_channel(site.unit.root, 2)
        assert pid, "no RTU task process of channel 2"
        os.kill(pid, signal.SIGSTOP)
        try:
            started = time.monotonic()
            out = c.answer("y", STATUS_PROMPT, timeout=60)
            assert time.monotonic() - started >= 5, out  # each silent request costs its 6 s
        finally:
            os.kill(pid, signal.SIGCONT)
        assert re.search(r"Zombie=1\? [0-9a-f]+\n", out), out
        assert "x012c" in out, out
        c.answer("n", "-1 for all) ? ")
        c.answer("", MENU)
        c.log_off()  # from the diagnostics menu


def reads_of(site, channel, rtu):
    farm = site.devices.farms[site.site_of_channel(channel)]
    return sum(1 for r in list(farm.requests) if r[1] == rtu and r[2] == 3)


def test_single_poll_reads_the_device(site, tmp_path):
    with Console(site, str(tmp_path), "poll") as c:
        system_menu(c)
        c.answer("6", "Channel 0-15 ")
        c.answer("1", "Do you want to see the Scan Table? (y/n) ")
        out = c.answer("y", "Enter Scan Index (0 to 0)")
        assert re.search(r"\n +0 +5 +1 +60\n", out), out
        # Between two scheduled polls a minute apart, the asked one.
        assert wait_until(lambda: reads_of(site, 1, 5) >= 1, 90, step=0.5)
        before = reads_of(site, 1, 5)
        c.answer("0", "Channel(1) sent scan index=0")
        assert wait_until(lambda: reads_of(site, 1, 5) > before, 2, step=0.05), (before, reads_of(site, 1, 5))
        c.answer("n", "Enter Scan Index (0 to 0)")
        c.answer("", SYS_MENU)
        c.log_off()


def request_file(site, name):
    try:
        with open(site.unit.s.path("/home/saltrune/" + name)) as f:
            return f.read()
    except FileNotFoundError:
        return None


def pulser(root):
    for pid in processes_of(root):
        argv = argv_of(pid)
        if argv and os.path.basename(argv[0]) == "WatchdogPulser":
            return pid
    return None


def test_boot_reconfigure_and_stop_files(site, tmp_path):
    # Last, and with the watchdog pulser held: it would take the unit down
    # on these files.
    s = site.unit.s
    pid = pulser(site.unit.root)
    assert pid, "no watchdog pulser"
    os.kill(pid, signal.SIGSTOP)
    try:
        _boot_items(site, s, tmp_path)
    finally:
        for name in ("reset", "reconfigure"):
            try:
                os.remove(s.path("/home/saltrune/" + name))
            except FileNotFoundError:
                pass
        os.kill(pid, signal.SIGCONT)


def _boot_items(site, s, tmp_path):
    with Console(site, str(tmp_path), "boot") as c:
        for keys, file, word in ((["y"], "reset", "reset"), (["R"], "reconfigure", "recon"),
                                 (["S", "y"], "reset", "stop")):
            for name in ("reset", "reconfigure"):
                try:
                    os.remove(s.path("/home/saltrune/" + name))
                except FileNotFoundError:
                    pass
            system_menu(c)
            c.answer("1", "Restart Unit (Y/N/R/S) ? ")
            if len(keys) > 1:
                c.answer(keys[0], "Really HALT the Moltraze-400 without RESTART (y/n) ? ")
            c.answer(keys[-1], "Sending %s file to /home/saltrune/" % ("stop" if word == "stop" else file))
            assert wait_until(lambda: request_file(site, file) == word + "\n", 10, step=0.05), request_file(site, file)
            c.then(SYS_MENU, timeout=120)
            c.answer("0", MENU)
        c.t.type("99")
        c.t.wait_dead()
