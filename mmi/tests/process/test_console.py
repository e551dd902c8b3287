"""The console as technicians reach it on a running unit: a local login, the
serial console line and a TCP login, each driven through tmux; every way
out leaves no queue, segment or process of the console behind."""
import os
import signal
import socket
import subprocess
import time

import pytest

from saltrune_test.console_site import (
    ARGS, BUILD, MENU, SYSTEM, TARBALL, assert_gone, console_pid, owned_ipc, tcp_console, tmux_console,
)
from saltrune_test.devices import PtyPair
from saltrune_test.tmux_term import TmuxTerm


def assert_main_menu(screen):
    assert "================ Main Menu ==============" in screen
    assert "Kestrow(V:5.%d.%s)" % (BUILD, TARBALL) in screen
    assert "%s : %d @ " % (socket.gethostname(), SYSTEM) in screen
    assert "ORVANE-2.6" in screen
    for line in (" 1) System      Services", " 2) Directory   Services", " 3) Diagnostics Services", "99 Log Off"):
        assert line in screen


@pytest.fixture
def folder(site, tmp_path):
    return str(tmp_path)


def test_local_login_menu_selections_and_log_off(site, folder):
    script = site.console_script("local")
    with TmuxTerm(folder, ["sh", script] + ARGS) as t:
        assert_main_menu(t.wait_for(MENU))
        pid = console_pid(site.unit.root)
        queues, segments = owned_ipc(pid)
        assert len(queues) == 1 and len(segments) == 1 and segments[0]["size"] == 4056
        # Owner and group only, as every module's queue (the table gives the
        # mode in octal digits): no other local user feeds it answers.
        assert [int(str(r["perms"]), 8) & 0o777 for r in queues + segments] == [0o660, 0o660]
        t.type("4")
        t.wait_for("Unknown Option")
        t.wait_count(MENU, 2)
        t.type("")  # an empty entry shows the menu again
        t.wait_count(MENU, 3)
        t.type("5")  # no such menu
        t.wait_count("Unknown Option", 2)
        t.wait_count(MENU, 4)
        t.type("99")
        t.wait_dead()
        assert_gone(pid)


def test_negative_selection_logs_off(site, folder):
    with tmux_console(site, folder, "neg") as t:
        t.wait_for(MENU)
        pid = console_pid(site.unit.root)
        t.type("-3")
        t.wait_dead()
        assert_gone(pid)


def test_three_arguments_print_usage(site, folder):
    status = os.path.join(str(folder), "usage.status")
    with TmuxTerm(folder, ["sh", site.console_script("usage", status_file=status), "1", "x.txt", "4"]) as t:
        t.wait_dead()
        screen = t.screen()
        for line in ("The command line parameters should be as follows...", "Instance of this process.",
                     "Config Text file (e.g. /tmp/saltrune/nameXX.txt).", "Initial diagnostic service level.",
                     "Diagnostic logging module name."):
            assert line in screen
        with open(status) as f:
            assert f.read().strip() == "1"


def test_interrupt_key_removes_queue_and_segment(site, folder):
    with tmux_console(site, folder, "intr") as t:
        t.wait_for(MENU)
        pid = console_pid(site.unit.root)
        t.keys("C-c")
        t.wait_dead()
        assert_gone(pid)


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM])
def test_stop_signals_remove_queue_and_segment(site, folder, sig):
    with tmux_console(site, folder, "sig") as t:
        t.wait_for(MENU)
        pid = console_pid(site.unit.root)
        os.kill(pid, sig)
        assert_gone(pid)


def test_idle_menu_times_out(site, folder):
    # One minute of entry time-out on a clock ten times faster.
    env = site.unit.s.env(speed=10)
    script = site.console_script("idle", {k: env[k] for k in env if k.startswith(("LD_PRELOAD", "FAKETIME"))})
    with TmuxTerm(folder, ["sh", script] + ARGS) as t:
        t.wait_for(MENU)
        pid = console_pid(site.unit.root)
        t.wait_for("Timed out on entry.  Logging off...", timeout=30)
        t.wait_dead()
        assert_gone(pid)


def test_serial_console(site, folder):
    line = PtyPair(folder)
    script = site.console_script("serial", device=os.path.realpath(line.device_end))
    getty = subprocess.Popen(["setsid", "sh", script] + ARGS, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with TmuxTerm(folder, ["socat", "-,raw,echo=0", line.master_end]) as t:
            t.keys("Enter")  # a terminal's first key at a getty's console
            assert_main_menu(t.wait_for(MENU, timeout=20))
            pid = console_pid(site.unit.root)
            t.type("4")
            t.wait_for("Unknown Option")
            t.type("99")
            assert getty.wait(timeout=15) == 0
            assert_gone(pid)
    finally:
        if getty.poll() is None:
            getty.kill()
            getty.wait()
        line.close()


def test_tcp_login_and_dropped_client(site, folder):
    with tcp_console(site, "tcp", folder) as t:
        assert_main_menu(t.wait_for(MENU, timeout=20))
        pid = console_pid(site.unit.root)
        t.type("4")
        t.wait_for("Unknown Option")
        t.wait_count(MENU, 2)
        # The client goes away without logging off: the console must
        # end, not redraw its menu for ever.
        os.kill(t.pane_pid(), signal.SIGKILL)
        t.wait_dead()
        assert_gone(pid)


def test_version(site):
    r = subprocess.run([os.path.join(site.unit.s.bindir, "ConsoleMmi"), "--version"], cwd=site.unit.s.bindir,
                       env=site.unit.env(), capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout) == (0, "ConsoleMmi version 1.3\n")
