"""The module start-up, configuration hand-shake and control thread, seen
from outside: a real module process and the test acting as its parent."""

import os
import signal
import struct
import subprocess
import time

import pytest
import sysv_ipc

from saltrune_test.harness import (
    CMD_CONFIGURE, CMD_GET_DIAG, CMD_GET_DIAG_NAME, CMD_GET_CFG_NAME, CMD_MOD_STAT,
    CMD_REGISTER, CMD_SET_DIAG, CMD_TERMINATE, MSG_ERROR, MSG_REPLY, MT_CONFIGURE,
    MT_CONTROL, MT_REGISTER, MT_REQUEST, Msg, TERMINATE_MAGIC, queue_exists, queue_of_pid, send_to, word,
)

PROBE_VERSION, PROBE_REVISION = 2, 5


def running(scratch, probe, **kw):
    """A probe registered and configured with a good file."""
    m = scratch.start(probe, **kw)
    assert scratch.register(m) is not None, m.log()
    path = scratch.write_config("Probe.1.cfg", PROBE_VERSION, PROBE_REVISION)
    reply = scratch.configure(m, path)
    assert reply is not None, m.log()
    return m


def test_registers_then_answers_configuration(scratch, probe):
    m = scratch.start(probe, service="ProbeSvc")
    reg = scratch.register(m)
    assert reg is not None, m.log()
    assert (reg.mtype, reg.cmd, reg.length) == (MT_REGISTER, CMD_REGISTER, 57)
    assert reg.text() == "ProbeSvc"
    # The module's queue is keyed by its pid, for owner and group only.
    q = sysv_ipc.MessageQueue(m.proc.pid)
    assert q.id == reg.reply_id
    assert q.mode & 0o777 == 0o660

    # A stray configuration reply is not taken for the request.
    send_to(m.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE | MSG_REPLY, scratch.parent.id, b"/nonexistent\0"))
    path = scratch.write_config("Probe.1.cfg", PROBE_VERSION, PROBE_REVISION - 1)
    reply = scratch.configure(m, path)
    assert reply is not None, m.log()
    assert (reply.mtype, reply.cmd, reply.length, reply.reply_id) == (MT_CONFIGURE, 0x4007, 16, m.qid)
    assert m.wait_log("Probe running")


@pytest.mark.parametrize(
    "version,revision,lines",
    [
        (PROBE_VERSION + 1, 0, ["wrong version/revision", f"Version {PROBE_VERSION + 1} must be version {PROBE_VERSION}"]),
        (PROBE_VERSION, PROBE_REVISION + 1,
         ["wrong version/revision", f"Revision {PROBE_REVISION + 1} must be equal or below {PROBE_REVISION}"]),
    ],
)
def test_refused_configuration_ends_without_answer(scratch, probe, version, revision, lines):
    m = scratch.start(probe)
    assert scratch.register(m) is not None
    path = scratch.write_config("Probe.1.cfg", version, revision)
    assert scratch.configure(m, path, timeout=1.0) is None
    assert m.wait_exit() == 1
    assert m.wait_log(lines[-1])
    log = "\n".join(m.log())
    assert f"Config file {path} wrong version/revision" in log
    for text in lines:
        assert text in log
    assert not queue_exists(m.qid)


@pytest.mark.parametrize("content", [None, b"\x02"])
def test_missing_or_short_file_ends_the_module(scratch, probe, content):
    m = scratch.start(probe)
    assert scratch.register(m) is not None
    path = scratch.path("/usr/saltrune/config/Probe.1.cfg")
    if content is not None:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    assert scratch.configure(m, path, timeout=1.0) is None
    assert m.wait_exit() == 1
    expected = "Failed to open config file" if content is None else "wrong version/revision"
    assert m.wait_log(expected), m.log()
    assert not queue_exists(m.qid)


def test_without_config_place_registers_only(scratch, probe):
    m = scratch.start(probe, env=scratch.env(PROBE_NO_CONFIG="1"))
    assert scratch.register(m) is not None
    r = m.request(CMD_MOD_STAT)
    assert r is not None and r.cmd == 0x4001 and r.word() == 0


def test_control_requests(scratch, probe):
    m = running(scratch, probe, logname="CHANNL01")
    r = m.request(CMD_MOD_STAT)
    assert (r.cmd, r.length, r.reply_id, r.word()) == (0x4001, 16, m.qid, 0)

    for sent, level in [(1, 2), (9, 6), (-1, 6), (5, 5)]:
        r = m.request(CMD_SET_DIAG, word(sent))
        assert (r.cmd, r.length, r.word()) == (0x4003, 16, sent)
        r = m.request(CMD_GET_DIAG)
        assert (r.cmd, r.word()) == (0x4004, level)

    r = m.request(CMD_GET_DIAG_NAME)
    assert (r.cmd, r.length, r.text()) == (0x400A, 20, "CHANNL01")

    for code in (0x1234, CMD_GET_CFG_NAME, 0x2053):
        r = m.request(code, word(3))
        assert r.cmd == code | MSG_REPLY | MSG_ERROR
        assert (r.length, r.word()) == (16, 1)


def test_no_reply_queue_and_stray_replies_get_nothing(scratch, probe):
    m = running(scratch, probe)
    send_to(m.qid, Msg(MT_CONTROL, CMD_MOD_STAT, -1))
    send_to(m.qid, Msg(MT_CONTROL, CMD_MOD_STAT | MSG_REPLY, scratch.parent.id))
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, -1, word(TERMINATE_MAGIC)))
    r = m.request(CMD_GET_DIAG)  # answered, and the only answer
    assert r.cmd == 0x4004
    assert scratch.parent.recv(0, timeout=0.3) is None
    assert m.proc.poll() is None


@pytest.mark.parametrize("level,want", [("0", 2), ("1", 2), ("9", 6), ("-1", 6), ("3", 3)])
def test_level_argument_is_clamped(scratch, probe, level, want):
    m = running(scratch, probe, level=level)
    assert m.request(CMD_GET_DIAG).word() == want


def test_terminate_needs_the_guard(scratch, probe):
    m = running(scratch, probe)
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, scratch.parent.id, word(0x1234)))
    assert m.wait_log("BAD Magic Number 0x1234")
    assert scratch.parent.recv(0, timeout=0.3) is None  # not answered
    assert m.request(CMD_MOD_STAT).word() == 0  # still alive

    assert m.request(CMD_SET_DIAG, word(5)) is not None  # the stop's line is a notice
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.wait_log("notice PROBE: Stopping for Reconfigure")
    assert m.wait_exit(timeout=10) == 0
    assert not queue_exists(m.qid)
    assert scratch.parent.recv(0, timeout=0.1) is None  # stops without a reply


def test_sigterm_removes_the_queue(scratch, probe):
    m = running(scratch, probe)
    m.proc.send_signal(signal.SIGTERM)
    assert m.wait_exit() == 0
    assert not queue_exists(m.qid)


def test_oversize_messages_do_not_wedge_the_queue(scratch, probe):
    m = running(scratch, probe)
    big = Msg(MT_REQUEST, 0x8002, scratch.parent.id, b"\xAA" * 4100)  # 4112 > 4056
    send_to(m.qid, big)
    r = m.request(0x8002, word(77), mtype=MT_REQUEST)
    assert r is not None and r.word() == 77, m.log()
    send_to(m.qid, Msg(MT_CONTROL, CMD_MOD_STAT, scratch.parent.id, b"\0" * 5000))
    assert m.request(CMD_GET_DIAG) is not None
    assert m.wait_log("Dropped oversize message")
    assert m.proc.poll() is None


@pytest.mark.parametrize("arg", ["--version", "--help"])
def test_version_and_help(probe, arg):
    out = subprocess.run([probe, arg, "more", "args"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
    assert out.stdout == f"probe_module version {PROBE_VERSION}.{PROBE_REVISION}\n"


@pytest.mark.parametrize("args", [[], ["1", "a", "4"], ["1", "a", "4", "LOG", "extra"]])
def test_wrong_argument_count_prints_usage(probe, args):
    out = subprocess.run([probe] + args, capture_output=True, text=True, timeout=10)
    assert out.returncode == 1
    assert out.stdout.splitlines() == [
        "The command line parameters should be as follows...",
        "MSQID of parent process.",
        "Service name to be reported by Init_Child.",
        "Initial diagnostic service level.",
        "Diagnostic logging module name.",
    ]


def test_unusable_parent_queue_ends_at_once(scratch, probe):
    m = scratch.start(probe, args=["999999999", "Probe", "4", "PROBE"])
    assert m.wait_exit() == 1
    assert m.wait_log("Init_Child failed sending MSQID"), m.log()
    assert queue_of_pid(m.proc.pid) is None


def test_looks_names_up_at_the_root(scratch, probe):
    root = scratch.root_server({"DBM": 4242})
    m = running(scratch, probe, env=scratch.env(PROBE_FIND="DBM"))
    assert m.wait_log("Found DBM at 4242"), m.log()
    assert root.asked == ["DBM"]


def test_unknown_name_at_the_root_is_minus_one(scratch, probe):
    scratch.root_server({"DBM": 4242})
    m = running(scratch, probe, env=scratch.env(PROBE_FIND="SCAN"))
    assert m.wait_log("Found SCAN at -1"), m.log()
