"""Stop, reboot and reconfiguration through the pulser: the reset and
reconfigure files, the hand-shake with the supervisor (the test plays it),
the guards of CMD_TERMINATE and the reaping of ended children."""

import os
import signal
import struct
import subprocess
import time

import pytest

from saltrune_test.harness import (
    CMD_MOD_STAT, CMD_TERMINATE, MSG_ERROR, MSG_REPLY, MT_CONTROL, MT_REQUEST, RECONFIG_MAGIC, TERMINATE_MAGIC, Msg,
    children, queue_exists, send_to,
)
from saltrune_test.pulser import (
    CMD_READ_DATA, CMD_RECONFIGURE, MT_WATCHDOG, ask, assert_running, file_size, make_device, root_queue,
    shell_quote, start_pulser, wait_until, write_atomic,
)

BAD_GUARD = 0x12345678
# The stop and reboot paths' pauses and the supervisor's time-out, on a
# faster clock; the hand-shake tests answer the pulser, hence the modest one.
# The faster clock cuts whole-second alarms short to nothing, so those tests
# tick once a real second with a period of STOP_SPEED seconds.
STOP_SPEED = 10
SILENT_SPEED = 20


def stopping_command(scratch):
    return "echo WAIT > %s ; killall RMNOTLD.sh" % shell_quote(scratch.path("/tmp/saltrune/stopping"))


def take_reconfigure(scratch, root, m, timeout=5.0):
    """The pulser's CMD_RECONFIGURE at the root, checked field by field."""
    msg = root.recv(MT_REQUEST, timeout)
    assert msg is not None, m.log()
    assert (msg.cmd, msg.reply_id, msg.length) == (CMD_RECONFIGURE, m.qid, 256)
    assert msg.word() & 0xFFFFFFFF == RECONFIG_MAGIC
    assert msg.text(4) == stopping_command(scratch)
    return msg


def run_as_supervisor(scratch, text):
    """Runs a command text as the supervisor would, with the stubs on PATH."""
    subprocess.run(["/bin/sh", "-c", text], env=scratch.env(), cwd=scratch.root, check=True, timeout=10)


def terminate(m, guard, reply_id, mtype=MT_WATCHDOG):
    send_to(m.qid, Msg(mtype, CMD_TERMINATE, reply_id, struct.pack("<I", guard)))


def stub_names(scratch):
    return [c.split(" ", 1)[0] for c in scratch.stub_calls()]


@pytest.mark.parametrize("trigger", ["reset", "reconfigure"])
def test_reconfiguration_handshake(scratch, pulser, trigger):
    dev = make_device(scratch, "/dev/watchdog")
    root = root_queue(scratch)
    # A long period: only the hand-shake pulses the device often.
    m = start_pulser(scratch, pulser, period=100)
    if trigger == "reset":
        write_atomic(scratch.path("/home/saltrune/reset"), b"reconfigure\n")
    else:
        write_atomic(scratch.path("/home/saltrune/reconfigure"), b"")
    ask(scratch, m, CMD_READ_DATA, 0)  # a request runs a tick

    take_reconfigure(scratch, root, m)
    assert m.wait_log("reconfigure file located, reconfiguring...")
    assert m.wait_log("Waiting on CORE to finish Stopping Children")
    assert not os.path.exists(scratch.path("/home/saltrune/reset"))
    assert not os.path.exists(scratch.path("/home/saltrune/reconfigure"))
    assert "killall NetMon.sh" in scratch.stub_calls()
    # The supervisor runs the command it was given.
    run_as_supervisor(scratch, stopping_command(scratch))
    with open(scratch.path("/tmp/saltrune/stopping")) as f:
        assert f.read() == "WAIT\n"

    # Fed every 240 ms while the supervisor stops the system.
    start = file_size(dev)
    assert wait_until(lambda: file_size(dev) >= start + 8, timeout=6), (start, file_size(dev))

    # Other messages are dropped unanswered; a wrong guard does not end it.
    send_to(m.qid, Msg(MT_REQUEST, CMD_MOD_STAT, scratch.parent.id))
    terminate(m, BAD_GUARD, root.id)
    assert m.wait_log("Wrong Magic Number 0x12345678"), m.log()
    assert scratch.parent.recv(MT_REQUEST, timeout=0.6) is None
    assert root.recv(0, timeout=0.6) is None
    assert_running(m)

    terminate(m, TERMINATE_MAGIC, root.id)
    answer = root.recv(MT_WATCHDOG, timeout=5)
    assert answer is not None, m.log()
    assert (answer.cmd, answer.reply_id, answer.length) == (CMD_TERMINATE, m.qid, 256)
    assert answer.word() & 0xFFFFFFFF == TERMINATE_MAGIC
    assert answer.text(4) == "rm " + shell_quote(scratch.path("/tmp/saltrune/stopping"))
    assert m.wait_exit() == 0
    assert "Watchdog STOPPING msg to %d" % root.id in "\n".join(m.log())
    assert not queue_exists(m.qid)
    run_as_supervisor(scratch, answer.text(4))
    assert not os.path.exists(scratch.path("/tmp/saltrune/stopping"))
    assert "reboot" not in stub_names(scratch) and "sync" in stub_names(scratch)


def test_reset_stop_halts(scratch, pulser):
    os.makedirs(scratch.path("/root"))
    m = start_pulser(scratch, pulser, period=STOP_SPEED, speed=STOP_SPEED)
    write_atomic(scratch.path("/home/saltrune/reset"), b"stop\n")
    assert m.wait_log("Reset file located, reboot..."), m.log()
    assert m.wait_log("System going down for reboot")
    assert m.wait_exit(timeout=25) == 0, m.log()
    assert scratch.stub_calls() == [
        "sync",
        "umount " + scratch.path("/tmp/sdcard1/"),
        "umount " + scratch.path("/tmp/usb1/"),
        "date",
        "halt",
    ]
    with open(scratch.path("/root/halted.txt")) as f:
        assert len(f.read().strip()) > 10
    assert not os.path.exists(scratch.path("/home/saltrune/reset"))
    assert not queue_exists(m.qid)


def write_mux_scripts(scratch):
    """The multiplexer's init scripts, recording into the stub log."""
    make_device(scratch, "/etc/cmux.conf", b"")
    for name in ("S11muxe", "S03muxe"):
        path = scratch.path("/etc/init.d/" + name)
        make_device(scratch, "/etc/init.d/" + name,
                    ('#!/bin/sh\nprintf "%%s\\n" "%s $*" >> "%s"\n' % (name, scratch.stub_log)).encode())
        os.chmod(path, 0o755)


@pytest.mark.parametrize("content,mux", [(b"reboot\n", True), (b"", False)], ids=["text_with_mux", "empty"])
def test_reset_other_reboots_after_asking_supervisor(scratch, pulser, content, mux):
    if mux:
        write_mux_scripts(scratch)
    root = root_queue(scratch)
    m = start_pulser(scratch, pulser, period=STOP_SPEED, speed=STOP_SPEED)
    write_atomic(scratch.path("/home/saltrune/reset"), content)
    take_reconfigure(scratch, root, m)
    assert os.path.exists(scratch.path("/tmp/saltrune/shutdown"))
    assert wait_until(lambda: "reboot" in stub_names(scratch), timeout=15), scratch.stub_calls()
    calls = scratch.stub_calls()
    assert calls[calls.index("sync"):calls.index("reboot") + 1] == [
        "sync", "umount " + scratch.path("/tmp/sdcard1/"), "umount " + scratch.path("/tmp/usb1/"), "reboot"]
    if mux:
        assert {"S11muxe stop", "S03muxe stop"} <= set(calls)
    assert_running(m)

    # The supervisor's order, when it comes, takes the stop path.
    terminate(m, TERMINATE_MAGIC, root.id)
    assert m.wait_exit(timeout=20) == 0, m.log()
    assert stub_names(scratch).count("reboot") == 2
    assert "halt" not in stub_names(scratch)
    assert root.recv(MT_WATCHDOG, timeout=0.2) is None
    assert not queue_exists(m.qid)


@pytest.mark.parametrize("mtype,answered", [(MT_REQUEST, True), (MT_WATCHDOG, True), (MT_CONTROL, False)])
def test_terminate_with_wrong_guard_keeps_running(scratch, pulser, mtype, answered):
    m = start_pulser(scratch, pulser, period=1)
    terminate(m, BAD_GUARD, scratch.parent.id, mtype)
    assert m.wait_log("BAD Magic Number 0x12345678"), m.log()
    reply = scratch.parent.recv(mtype, timeout=1.0)
    if answered:
        assert reply is not None
        assert (reply.cmd, reply.word(), reply.length, reply.reply_id) == (
            CMD_TERMINATE | MSG_REPLY | MSG_ERROR, -99, 16, m.qid)
    else:
        assert reply is None
    time.sleep(1.5)
    assert_running(m)
    assert ask(scratch, m, CMD_READ_DATA, 0) is not None
    assert scratch.stub_calls() == []


def test_ended_children_are_all_reaped(scratch, pulser):
    # The shell's children become the pulser's when it execs the program.
    script = 'sleep 4 & sleep 4 & sleep 4 & exec "$0" "$@"'
    args = ["-c", script, pulser, str(scratch.parent.id), "Watchdog", "5", "WATCHDOG"]
    m = start_pulser(scratch, pulser, period=100, program="/bin/sh", args=args)
    pid = m.proc.pid
    assert [s for _, s in children(pid)] == ["S", "S", "S"], children(pid)
    # Stopped, the pulser sees the three ends as one pending signal.
    os.kill(pid, signal.SIGSTOP)
    try:
        assert wait_until(lambda: [s for _, s in children(pid)] == ["Z", "Z", "Z"], timeout=10), children(pid)
    finally:
        os.kill(pid, signal.SIGCONT)
    assert wait_until(lambda: children(pid) == [], timeout=5), children(pid)
    assert m.wait_log("Signal Child"), m.log()
    assert_running(m)


@pytest.mark.slow
def test_silent_supervisor_times_out_and_reboots(scratch, pulser):
    root = root_queue(scratch)
    m = start_pulser(scratch, pulser, period=100, level="4", speed=SILENT_SPEED)
    write_atomic(scratch.path("/home/saltrune/reconfigure"), b"")
    began = time.monotonic()
    ask(scratch, m, CMD_READ_DATA, 0)
    take_reconfigure(scratch, root, m)
    assert m.wait_exit(timeout=200 / SILENT_SPEED + 30) == 0, m.log()
    # Not before 100 s of the pulser's own clock.
    assert (time.monotonic() - began) * SILENT_SPEED > 100
    assert "Timeout(120 sec) on all processes stopping, rebooting..." in "\n".join(m.log())
    assert stub_names(scratch)[-2:] == ["sync", "reboot"]
    assert not queue_exists(m.qid)
