"""XferTool on a socat pty against lrzsz's sb and rb: files arrive byte for
byte both ways, names stay in the working folder, aborts leave nothing, and
the exit status tells a good transfer from a failed one."""
import os
import signal

import pytest

from saltrune_test.harness import wait_until
from saltrune_test.xfer import BOARD_PORT, OBN_DEVICE, content

SIZES = [0, 1, 127, 128, 896, 900, 1024, 5000, 70000]
EXIT_CANCELLED = 6   # result -606
EXIT_NO_FILE = 2     # result -602


def receive_from_sb(rig, sb_args, device=BOARD_PORT, tool_args=()):
    """XferTool -G against sb on a socat pty pair; (the tool's status, sb's)."""
    end = rig.pty_pair(device)
    tool = rig.start_tool(["-G", f"-s{device}", "-b115200", *tool_args], rig.dst)
    sb = rig.start_peer(["sb", "-q", *sb_args], rig.src, end)
    return rig.wait(tool), rig.wait(sb)


def send_to_rb(rig, name):
    """XferTool -S against rb (on socat's EXEC: on a pty rb's exit drops its
    last ACK); (the tool's status, rb's)."""
    rb = rig.start_exec_peer(["rb", "-q"], rig.dst)
    tool = rig.start_tool(["-S", f"-s{BOARD_PORT}", "-b115200", f"-f{name}"], rig.src)
    status = rig.wait(tool)
    rig.wait(rb.proc)
    return status, rb.status()


@pytest.mark.parametrize("k1", [False, True], ids=["128", "1K"])
@pytest.mark.parametrize("size", SIZES)
def test_sb_sends_to_xfertool(rig, size, k1):
    data = content(size, seed=size + 1)
    rig.write("data.bin", data)
    status, sb_status = receive_from_sb(rig, (["-k"] if k1 else []) + ["data.bin"])
    assert (status, sb_status) == (0, 0), rig.tool_output()
    assert rig.received() == ["data.bin"]
    assert (rig.dst / "data.bin").read_bytes() == data


@pytest.mark.parametrize("size", SIZES)
def test_xfertool_sends_to_rb(rig, size):
    data = content(size, seed=size + 7)
    rig.write("data.bin", data)
    status, rb_status = send_to_rb(rig, "data.bin")
    assert (status, rb_status) == (0, 0), rig.tool_output()
    assert rig.received() == ["data.bin"]
    assert (rig.dst / "data.bin").read_bytes() == data


def test_header_name_with_a_path_lands_in_the_working_folder(rig):
    data = content(3000)
    (rig.base / "evil").write_bytes(data)
    status, sb_status = receive_from_sb(rig, ["-f", "../evil"])
    assert (status, sb_status) == (0, 0), rig.tool_output()
    assert rig.received() == ["evil"]
    assert (rig.dst / "evil").read_bytes() == data
    assert (rig.base / "evil").read_bytes() == data, "the file outside the working folder is untouched"


def test_sb_aborted_mid_file_leaves_no_partial_file(rig):
    # On socat's EXEC: on a pty sb's exit could drop its CANs.
    rig.write("big.bin", content(30 * 1024 * 1024))
    sb = rig.start_exec_peer(["sb", "-q", "-k", "big.bin"], rig.src)
    tool = rig.start_tool(["-G", f"-s{BOARD_PORT}"], rig.dst)

    def receiving():
        return any(os.path.getsize(rig.dst / n) > 64 * 1024 for n in os.listdir(rig.dst))

    assert wait_until(receiving, timeout=20), "the transfer never got going"
    os.kill(sb.child(), signal.SIGTERM)  # sb cancels with CANs as it goes
    assert rig.wait(tool, timeout=30) == EXIT_CANCELLED, rig.tool_output()
    rig.wait(sb.proc)
    assert sb.status() != 0
    assert rig.received() == []


def test_missing_file_ends_the_batch_and_fails(rig):
    status, rb_status = send_to_rb(rig, "nothere.bin")
    assert status == EXIT_NO_FILE
    assert rb_status == 0, "rb saw a well-formed, empty batch"
    assert rig.received() == []
    assert rig.tool.path("/tmp/getsize.txt").read_bytes().startswith(b"ERROR open nothere.bin ")


def test_obn_device_carries_a_transfer(rig):
    data = content(20000)
    rig.write("obn.bin", data)
    status, sb_status = receive_from_sb(rig, ["-k", "obn.bin"], device=OBN_DEVICE, tool_args=["-A"])
    assert (status, sb_status) == (0, 0), rig.tool_output()
    assert (rig.dst / "obn.bin").read_bytes() == data


@pytest.mark.parametrize("direction", ["get", "send"])
def test_login_terminal_mode_through_socat_exec(rig, direction):
    data = content(40000)
    rig.write("term.bin", data)
    if direction == "get":
        statuses = rig.run_terminal_mode(["-dOFF", "-G", "-V"], rig.dst, ["sb", "-q", "-k", str(rig.src / "term.bin")],
                                         rig.src)
    else:
        statuses = rig.run_terminal_mode(["-dOFF", "-S", "-V", "-fterm.bin"], rig.src, ["rb", "-q"], rig.dst)
    assert statuses == (0, 0)
    assert rig.received() == ["term.bin"]
    assert (rig.dst / "term.bin").read_bytes() == data


def test_a_line_that_cannot_be_opened_ends_the_tool(rig):
    p = rig.tool.run("-G", "-s/dev/ttyS7", "-dON")
    assert p.returncode == 255
    assert b"could not open" in p.stdout
    assert b"ERROR opening" in rig.debug_log()
