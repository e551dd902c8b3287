"""The system- and directory-services menus on a running unit, typed into
the console through tmux (a local login and a TCP login) and through a pty
held by pexpect for the transfers, with lrzsz as the remote PC."""
import filecmp
import os
import re
import subprocess
import time

import pexpect

from saltrune_test.console_site import ARGS, MENU, assert_gone, console_pid, tcp_console, tmux_console
from saltrune_test.harness import wait_until

SYS_MENU = " 9) RPN Calculator      10) New Master Key"
DIR_MENU = "21) Store-N-Forward File"


def stub_lines(s, name):
    return [c for c in s.stub_calls() if c.split(" ")[0] == name]


def test_system_services(site, tmp_path):
    s = site.unit.s
    for name in ("date", "hwclock"):
        s.stub(name)
    with tmux_console(site, tmp_path, "sys") as t:
        t.wait_for(MENU)
        pid = console_pid(site.unit.root)
        t.type("1")
        t.wait_for(SYS_MENU)
        # Set Clock through the root, and the hardware clock on Y.
        t.type("2")
        t.wait_for("Set Date & Time? (Y/N)")
        t.type("y")
        t.wait_for("123123592015.58) :")
        t.type("123123592015")
        t.wait_for("Write to Hardware clock (Y/N) ?")
        assert "date 123123592015" in stub_lines(s, "date")
        t.type("y")
        t.wait_for("Wrote system time to hardware clock")
        assert wait_until(lambda: "hwclock --systohc" in stub_lines(s, "hwclock"), 10)
        t.type("")
        for n, bad in enumerate(("12312359201", "1231235920155", "12312359201.58"), 1):
            t.wait_count(SYS_MENU, n + 1)
            t.type("2")
            t.wait_count("Set Date & Time? (Y/N)", n + 1)
            t.type("y")
            t.wait_count("123123592015.58) :", n + 1)
            t.type(bad)
            t.wait_count("ERROR: must enter exactly 12 or 15 characters.  No Action.", n)
            t.type("")
        assert not [c for c in stub_lines(s, "date") if "1231235920155" in c or "12312359201 " in c]
        # Channel 1 disabled: its RTU stops and the log says so first.
        t.wait_count(SYS_MENU, 5)
        t.type("4")
        t.wait_for("Channel 0-15")
        t.type("1")
        t.wait_for("0=Disable 1=Enable ?")
        t.type("0")
        t.wait_for("Channel(1) Disable sent")
        assert wait_until(lambda: "Stopped" in site.gwtool(1, 5, "DS"), 20), site.gwtool(1, 5, "DS")
        with open(s.path("/tmp/mmi_cmd.log")) as f:
            assert "Channel-1: Disabled" in f.readline()
        t.wait_count(SYS_MENU, 6)
        t.type("4")
        t.wait_count("Channel 0-15", 2)
        t.type("1")
        t.wait_count("0=Disable 1=Enable ?", 2)
        t.type("1")
        t.wait_for("Channel(1) Enable sent")
        assert wait_until(lambda: "Stopped" not in site.gwtool(1, 5, "DS"), 30), site.gwtool(1, 5, "DS")
        # RTU enable: the status report, no answer awaited.
        t.wait_count(SYS_MENU, 7)
        t.type("7")
        t.wait_count("Channel 0-15", 3)
        t.type("1")
        t.wait_for("Enter Rtu to Modify")
        t.type("5")
        t.wait_for(" 0=Disable, 1=Enable ?")
        t.type("1")
        t.wait_for("Channel(1) sent Rtu00005...Enabled")
        # Single poll of scan index 0, with the scan table shown.
        t.wait_count(SYS_MENU, 8)
        t.type("6")
        t.wait_count("Channel 0-15", 4)
        t.type("1")
        t.wait_for("Do you want to see the Scan Table? (y/n)")
        t.type("y")
        t.wait_for("Enter Scan Index (0 to 0)")
        assert re.search(r"\n +0 +5 +1 +1\n", t.screen()), t.screen()
        t.type("0")
        t.wait_for("Channel(1) sent scan index=0")
        t.wait_count("Do you want to see the Scan Table? (y/n)", 2)
        t.type("n")
        t.wait_count("Enter Scan Index (0 to 0)", 2)
        t.type("")
        # An item not in this console yet, and the way back.
        t.wait_count(SYS_MENU, 9)
        t.type("17")
        t.wait_for("Unknown Option 17")
        t.wait_count(SYS_MENU, 10)
        t.type("0")
        t.wait_count(MENU, 2)
        t.type("99")
        t.wait_dead()
        assert_gone(pid)


def test_directory_housekeeping(site, tmp_path):
    s = site.unit.s
    home = s.path("/home/saltrune")
    for name in ("rw", "ro"):
        s.stub(name)
    for i in range(3):
        with open(os.path.join(home, "src%d" % i), "w") as f:
            f.write("%d\n" % i)
    prog = os.path.join(s.bindir, "UffCompiler")
    had = os.path.exists(prog)
    os.makedirs(os.path.join(s.bindir, "zoneinfo"), exist_ok=True)
    tim = os.path.join(s.bindir, "zoneinfo", "01_00005.tim")
    with open(tim, "w") as f:
        f.write("1700000000\n")
    hostile = ["a';touch mk;'", "$(touch mk)", "../x"]
    with tmux_console(site, tmp_path, "dir") as t:
        t.wait_for(MENU)
        pid = console_pid(site.unit.root)
        t.type("2")
        t.wait_for(DIR_MENU)
        n = 1
        for i, name in enumerate(hostile):
            t.type("6")
            t.wait_count("Enter Original File  Name", i + 1)
            t.type("src%d" % i)
            t.wait_count("Enter New File Name", i + 1)
            t.type(name)
            t.wait_count("Press ENTER", 2 * i + 1)
            t.type("")
            n += 1
            t.wait_count(DIR_MENU, n)
            t.type("7")
            t.wait_count("Enter File  Name  to delete", i + 1)
            t.type(name)
            t.wait_count("Press ENTER", 2 * i + 2)
            t.type("")
            n += 1
            t.wait_count(DIR_MENU, n)
        t.type("8")
        t.wait_for("Enter File Name  to delete")
        t.type("UffCompiler")
        n += 1
        t.wait_count(DIR_MENU, n)
        # The last reported time back by half a day: nothing after n, the
        # root writes it after y.
        for k, answer in enumerate(("n", "y"), 1):
            t.type("21")
            t.wait_count("Select folder (0,1 or 2)?", k)
            t.type("2")
            t.wait_count("Enter Channel Number (0-15)", k)
            t.type("1")
            t.wait_count("Enter Rtu Address (0 - 65535)", k)
            t.type("5")
            t.wait_count("DAYs forward (positive)", k)
            t.type("-0.5")
            t.wait_count("Is this acceptable as the new reporting time? (y/n)", k)
            t.type(answer)
            n += 1
            t.wait_count(DIR_MENU, n)
            with open(tim) as f:
                assert int(f.read().split()[0]) == (1700000000 if answer == "n" else 1700000000 - 43200)
        t.type("4")
        t.wait_for("ERROR: cannot run XferTool over TCP/IP!")
        t.type("")
        t.wait_count(DIR_MENU, n + 1)
        t.type("0")
        t.wait_count(MENU, 2)
        t.type("99")
        t.wait_dead()
        assert_gone(pid)
    found = subprocess.run(["find", s.path("/"), "-name", "mk"], capture_output=True, text=True).stdout
    assert found == ""
    # The two plain names were taken as names and removed through the root;
    # the one with '/' changed nothing.
    assert sorted(os.listdir(home)) == sorted(set(os.listdir(home)) - {"src0", "src1"})
    assert os.path.exists(os.path.join(home, "src2"))
    assert not os.path.exists(s.path("/home/x"))
    assert os.path.exists(prog) == had
    assert not [c for c in s.stub_calls() if c in ("rw", "ro")]


def test_tcp_login_runs_no_transfer(site, tmp_path):
    s = site.unit.s
    for name in ("rz", "XferTool"):
        s.stub(name)
    with tcp_console(site, "tcpdir", tmp_path) as t:
        t.wait_for(MENU, timeout=20)
        pid = console_pid(site.unit.root)
        t.type("2")
        t.wait_for(DIR_MENU)
        for n, item in enumerate(("4", "17"), 1):
            t.type(item)
            t.wait_count("ERROR: cannot run XferTool over TCP/IP!", n)
            t.type("")
            t.wait_count(DIR_MENU, n + 1)
        t.type("0")
        t.wait_count(MENU, 2)
        t.type("99")
        assert_gone(pid)
    assert not stub_lines(s, "rz") and not stub_lines(s, "XferTool")


def _transfer(child, argv, cwd):
    """The remote PC's side of one transfer on the console's line."""
    p = subprocess.Popen(argv, cwd=cwd, stdin=child.child_fd, stdout=child.child_fd, stderr=subprocess.DEVNULL)
    return p.wait(timeout=60)


def test_transfers_on_the_serial_line(site, tmp_path):
    s = site.unit.s
    for name in ("rz", "XferTool"):
        path = os.path.join(s.stubdir, name)
        if os.path.exists(path):
            os.remove(path)
    tty = s.stub("tty", "echo /dev/ttyS0")
    s.install("XferTool", os.path.join(site.build_dir, "tools/xfertool/XferTool"))
    home = s.path("/home/saltrune")
    pc = tmp_path / "pc"
    pc.mkdir()
    payload = bytes(range(256)) * 37 + b"end"
    (pc / "ymodem.bin").write_bytes(payload)
    (pc / "zmodem.bin").write_bytes(payload[::-1])
    env = site.unit.env()
    env.pop("SALTRUNE_DIAG_STDERR", None)
    child = pexpect.spawn("sh", [site.console_script("ser")] + ARGS, env=env, timeout=30)
    try:
        child.setecho(False)
        child.expect_exact(MENU)
        pid = console_pid(site.unit.root)
        child.sendline("2")
        child.expect_exact("Make selection: ")
        # Item 4: the unit receives by YMODEM from sb.
        child.sendline("4")
        child.expect_exact("Ready to receive file...")
        assert _transfer(child, ["sb", "ymodem.bin"], str(pc)) == 0
        child.expect_exact("Press ENTER to continue")
        child.sendline("")
        with open(os.path.join(home, "ymodem.bin"), "rb") as f:
            assert f.read() == payload
        # Item 17: the same by ZMODEM through rz.
        child.expect_exact("Make selection: ")
        child.sendline("17")
        child.expect_exact("Ready to receive file...")
        assert _transfer(child, ["sz", "zmodem.bin"], str(pc)) == 0
        child.expect_exact("Press ENTER to continue")
        child.sendline("")
        assert filecmp.cmp(os.path.join(home, "zmodem.bin"), str(pc / "zmodem.bin"), shallow=False)
        # Item 5: the unit sends the named file to rb.
        child.expect_exact("Make selection: ")
        child.sendline("5")
        child.expect_exact("Enter name of File to Receive ")
        (pc / "ymodem.bin").unlink()
        child.sendline("ymodem.bin")
        time.sleep(0.5)
        assert _transfer(child, ["rb"], str(pc)) == 0
        # XferTool ends once rb stays silent after the end of the batch
        # (about 40 s).
        child.expect_exact("Press ENTER to continue", timeout=120)
        assert (pc / "ymodem.bin").read_bytes()[:len(payload)] == payload
        child.sendline("")
        child.expect_exact("Make selection: ")
        child.sendline("0")
        child.expect_exact(MENU)
        child.sendline("99")
        child.expect(pexpect.EOF)
        assert_gone(pid)
    finally:
        child.close(force=True)
        os.remove(tty)


def test_pager_starts_no_shell(site, tmp_path):
    s = site.unit.s
    with open(s.path("/home/saltrune/Zombie.log"), "w") as f:
        f.write("".join("line %d\n" % i for i in range(200)))
    marker = tmp_path / "mk"
    with tmux_console(site, tmp_path, "pager") as t:
        t.wait_for(MENU)
        pid = console_pid(site.unit.root)
        t.type("2")
        t.wait_for(DIR_MENU)
        t.type("9")
        t.wait_for("line 1")
        # The pager's shell and editor commands are refused.
        t.type("!", enter=False)
        t.wait_for("Command not available")
        t.type("touch %s" % marker)
        t.keys("Escape")
        t.type("v", enter=False)
        t.type("q", enter=False)
        time.sleep(0.5)
        if "Press ENTER..." not in t.screen():
            t.type("q", enter=False)
        t.wait_for("Press ENTER...")
        t.type("")
        t.wait_count(DIR_MENU, 2)
        t.type("0")
        t.wait_count(MENU, 2)
        t.type("99")
        t.wait_dead()
        assert_gone(pid)
    assert not marker.exists()
