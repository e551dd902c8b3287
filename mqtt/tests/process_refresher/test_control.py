"""The refresher's control commands, signals and start-up refusals."""
import os
import signal
import struct
import subprocess
import time

import pytest

from saltrune_test import refresher as rr
from saltrune_test.harness import (
    CMD_GET_CFG_NAME, CMD_GET_DIAG, CMD_GET_DIAG_NAME, CMD_MOD_STAT, CMD_NODE_STAT, CMD_SET_DIAG, CMD_TERMINATE,
    MSG_ERROR, MSG_REPLY, MT_CONTROL, Msg, TERMINATE_MAGIC, queue_exists, send_to, word,
)


def diag(level, mode, node=0):
    return struct.pack("<BBH", level, mode, node)


# (what is asked, payload, the answer's error flag, its first word as unsigned)
STEPS = [
    ("wrong guard", CMD_TERMINATE, word(0x1234), True, 0xFFFFFF9D),
    ("module status", CMD_MOD_STAT, b"", False, 0),
    ("level 6, both categories on", CMD_GET_DIAG, b"", False, 6),
    ("node 1 while on", CMD_NODE_STAT, word(1), False, 0x80000001),
    ("node 2 while on", CMD_NODE_STAT, word(2), False, 0x80000000),
    ("another node", CMD_NODE_STAT, word(3), False, 3),
    ("node 1 off, level 4", CMD_SET_DIAG, diag(4, 3, 1), False, 0x00010304),
    ("one category on", CMD_GET_DIAG, b"", False, 0x40000004),
    ("node 1 while off", CMD_NODE_STAT, word(1), False, 1),
    ("node 2 still on", CMD_NODE_STAT, word(2), False, 0x80000000),
    ("all off", CMD_SET_DIAG, diag(5, 1), False, 0x00000105),
    ("none on", CMD_GET_DIAG, b"", False, 0x80000005),
    ("node 2 while off", CMD_NODE_STAT, word(2), False, 2),
    ("all on, level above 6", CMD_SET_DIAG, diag(9, 0), False, 0x00000009),
    ("both on again", CMD_GET_DIAG, b"", False, 6),
    ("not served", CMD_GET_CFG_NAME, b"", True, 1),
]


def test_control_commands_and_the_stop(scratch, start):
    r = start([])
    m = r.module
    for name, cmd, payload, failed, want in STEPS:
        a = r.request(cmd, payload)
        assert a is not None, name
        assert a.cmd & ~MSG_ERROR == cmd | MSG_REPLY, name
        assert bool(a.refused) == failed, name
        assert a.reply_id == m.qid, name
        assert a.word(0) & 0xFFFFFFFF == want, (name, hex(a.word(0) & 0xFFFFFFFF))
    assert m.wait_log("BAD Magic Number 0x1234")
    a = r.request(CMD_GET_DIAG_NAME)
    assert a.text() == "RBE_REFR" and a.length == 12 + len("RBE_REFR")

    # A request that wants no answer gets none.
    send_to(m.qid, Msg(MT_CONTROL, CMD_MOD_STAT, -1))
    assert scratch.parent.recv(MT_CONTROL, timeout=0.5) is None

    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, scratch.parent.id, word(TERMINATE_MAGIC)))
    assert m.wait_exit(timeout=10) == 0
    assert scratch.parent.recv(MT_CONTROL, timeout=0.2) is None
    assert not queue_exists(m.qid)
    assert m.wait_log("RbeRefresher exiting")


@pytest.mark.parametrize("sig, ends", [
    (signal.SIGTERM, True), (signal.SIGINT, True), (signal.SIGQUIT, True), (signal.SIGHUP, True),
    (signal.SIGIO, False), (signal.SIGPIPE, False),
])
def test_signal_is_noted_in_hcplog(scratch, start, sig, ends):
    log = scratch.path("/tmp/saltrune/HcpLog")
    with open(log, "wb") as f:
        f.write(b"ABCDEFGH")
    r = start([])
    r.module.proc.send_signal(sig)
    if ends:
        assert r.module.wait_exit(timeout=5) == 0
        assert not queue_exists(r.module.qid)
    else:
        assert r.request(CMD_MOD_STAT) is not None
    # The number over the file's first four bytes; the rest stays. A signal
    # that does not end the module may be handled after the request is
    # answered on a loaded machine, so its note is waited for.
    want = struct.pack("<i", sig) + b"EFGH"
    deadline = time.monotonic() + 5
    while True:
        with open(log, "rb") as f:
            got = f.read()
        if got == want or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    assert got == want


def test_hcplog_is_made_when_missing(scratch, start):
    r = start([])
    r.module.proc.send_signal(signal.SIGTERM)
    assert r.module.wait_exit(timeout=5) == 0
    with open(scratch.path("/tmp/saltrune/HcpLog"), "rb") as f:
        assert f.read() == struct.pack("<i", signal.SIGTERM)


@pytest.mark.parametrize("table_bytes, records", [(32, 1), (20, 1), (0x10, 0)])
def test_table_that_does_not_fit_the_file_is_refused(scratch, refresher_program, table_bytes, records):
    body = rr.refresh_config([rr.record(1, 5)] * records, rr.SELECT[0], table_bytes=table_bytes)
    r = rr.Refresher(scratch, refresher_program, body)
    assert r.module.wait_exit(timeout=5) == 1  # a failure: the root starts it again
    assert not queue_exists(r.module.qid)
    assert r.module.wait_log("Config file RTU table of %d bytes does not fit" % table_bytes)


def test_short_command_line_prints_the_usage(refresher_program):
    p = subprocess.run([refresher_program, "1", "RbeRefresher"], capture_output=True, text=True, timeout=10)
    assert p.returncode == 0
    assert p.stdout == "usage: RbeRefresher ParentMSQID RbeRefresher? DbgLvl RBEREFR?\n"
    v = subprocess.run([refresher_program, "--version"], capture_output=True, text=True, timeout=10)
    assert (v.returncode, v.stdout) == (0, "%s version 1.6\n" % os.path.basename(refresher_program))
