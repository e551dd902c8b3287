"""XferTool ends when it should: at once without arguments or with a line
speed its line does not run at (named in the error), and promptly on
SIGTERM or SIGINT in every wait of a transfer, with the line's settings
given back and the peer told by CANs."""
import os
import pty
import select
import signal
import subprocess
import termios
import time

import pytest

from saltrune_test.xfer import BOARD_PORT

EXIT_NO_TRANSFER = 64
EXIT_CANCELLED = 6  # result -606
CAN = 0x18
ENDS = 10  # s: the bound of a prompt end, generous for a loaded machine


def read_until(fd, want, timeout=10):
    """Bytes read from fd until want is among them (or the time is up)."""
    got = b""
    deadline = time.monotonic() + timeout
    while want not in got and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try:
                got += os.read(fd, 4096)
            except OSError:
                break
    return got


def test_no_arguments_print_the_usage_and_end_at_once(rig):
    p = rig.tool.run(timeout=ENDS)
    assert p.returncode == EXIT_NO_TRANSFER, p
    assert p.stdout.startswith(b"XferTool version 1.2\n\n\nusage: XferTool -sSERIAL"), p.stdout
    assert rig.debug_log() == b""  # no line, no debug file: nothing was started


@pytest.mark.parametrize("args, named", [
    (["-b300"], b"line speed 300 is not one a serial port"),
    (["-b19200x"], b"line speed 19200x is not a rate"),
    (["-A", "-b31250"], b"line speed 31250 is not one an Obn device"),
])
def test_a_line_speed_the_line_does_not_take_is_named_and_nothing_opened(rig, args, named):
    end = rig.pty_pair(BOARD_PORT)
    fd = os.open(end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        p = rig.tool.run("-S", f"-s{BOARD_PORT}", "-fnone", *args, timeout=ENDS)
        assert p.returncode == EXIT_NO_TRANSFER, p
        assert named in p.stdout, p.stdout
        assert read_until(fd, b"STARTING", timeout=0.5) == b""  # the line was left alone
    finally:
        os.close(fd)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("state", ["send-waiting-for-C", "send-waiting-for-ACK", "get-waiting-for-a-block"])
def test_a_stop_signal_ends_every_wait_and_gives_the_port_back(rig, sig, state):
    rig.write("f.bin", bytes(range(256)) * 8)
    end = rig.pty_pair(BOARD_PORT)
    tool_end = rig.tool.path(BOARD_PORT)
    # The settings the port had before: given back at the end.
    tfd = os.open(tool_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    before = termios.tcgetattr(tfd)
    before[3] |= termios.ECHO | termios.ICANON
    termios.tcsetattr(tfd, termios.TCSANOW, before)
    peer = os.open(end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        if state.startswith("send"):
            tool = rig.start_tool(["-S", f"-s{BOARD_PORT}", "-b115200", "-ff.bin"], rig.src)
            assert b"STARTING" in read_until(peer, b"STARTING"), rig.tool_output()
            if state == "send-waiting-for-ACK":
                os.write(peer, b"C")  # the header block comes and is never answered
                assert b"f.bin\0" in read_until(peer, b"f.bin\0"), rig.tool_output()
        else:
            tool = rig.start_tool(["-G", f"-s{BOARD_PORT}", "-b115200"], rig.dst)
            assert b"C" in read_until(peer, b"C"), rig.tool_output()
        tool.send_signal(sig)
        assert rig.wait(tool, ENDS) == EXIT_CANCELLED, rig.tool_output()
        assert bytes([CAN]) * 2 in read_until(peer, bytes([CAN]) * 2, timeout=2)
        after = termios.tcgetattr(tfd)
        assert after[3] & (termios.ECHO | termios.ICANON) == termios.ECHO | termios.ICANON
        assert after[4:6] == before[4:6]  # the speeds too
        assert rig.received() == []  # no partial file
    finally:
        os.close(peer)
        os.close(tfd)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_in_login_terminal_mode_gives_the_terminal_back(rig, sig):
    master, slave = pty.openpty()
    try:
        tool = subprocess.Popen([rig.tool.program, "-dOFF", "-G", "-V"], cwd=rig.dst, env=rig.tool.env(),
                                stdin=slave, stdout=slave, stderr=subprocess.DEVNULL)
        rig.procs.append(tool)
        assert b"C" in read_until(master, b"C")
        raw = termios.tcgetattr(slave)
        assert not raw[3] & termios.ECHO  # the tool made it raw
        tool.send_signal(sig)
        assert rig.wait(tool, ENDS) == EXIT_CANCELLED
        sane = termios.tcgetattr(slave)
        assert sane[3] & (termios.ECHO | termios.ICANON) == termios.ECHO | termios.ICANON
    finally:
        os.close(master)
        os.close(slave)
