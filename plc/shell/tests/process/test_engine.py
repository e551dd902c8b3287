"""PlcEngine as a process: the gateway module configured by its
PlcModuleConfig with the link on /dev/obncomm78 of a scratch root, and the
stand-alone PLC started under a name containing "RuvirAri" with its link on
/dev/ttyS0 of the root. The workbench side is the link client of the test
support package on the other end of a socat pty pair."""
import os
import select
import signal
import struct
import time

import pytest

from saltrune_test import plc_link as pl
from saltrune_test.harness import (
    CMD_GET_DIAG, CMD_GET_DIAG_NAME, CMD_MOD_STAT, CMD_SET_DIAG, CMD_TERMINATE, MSG_REPLY, MT_CONTROL,
    TERMINATE_MAGIC, Msg, NameServer, Queue, queue_exists, queue_of_pid, send_to, wait_until,
)
from saltrune_test.plc_engine import LINUX_3, MOLTRAZE, control, identify_until_up, plc_config


@pytest.mark.parametrize("channel_word", [LINUX_3 | 1, 1, MOLTRAZE | LINUX_3 | 1, MOLTRAZE | 1],
                         ids=["newer_driver", "older_driver", "moltraze", "moltraze_older_driver"])
def test_module_answers_the_workbench_and_its_control(module_plc, pty, channel_word):
    m = module_plc(channel_word)
    with pl.LinkClient(pty.device_end, slave=1, timeout=1.0) as client:
        ident = identify_until_up(client)
        assert (ident.status, ident.running, ident.target) == (0, False, ".X8M")
        # The same frame again is a repeat: its answer again, nothing done twice.
        assert client.repeat().data[:1] == b"\x0a"
        # A frame for another slave gets no answer.
        other = pl.LinkClient(pty.device_end, slave=2, timeout=0.5)
        try:
            other.send("A", bytes([10, 0, 0]))
            other.expect_silence(0.5)
        finally:
            other.close()
        assert client.identify().target == ".X8M"

    r = control(m, CMD_MOD_STAT)
    assert r is not None and r.cmd == CMD_MOD_STAT | MSG_REPLY
    assert r.length == 19 + 4
    assert struct.unpack_from("<iH", r.payload) == (0, 32000)
    assert r.payload[6:11] == b"NONE\0"
    assert m.wait_log("Func=NONE Line=32000")
    assert control(m, CMD_GET_DIAG_NAME).text() == "KALVET"


def test_module_diag_levels_guard_and_terminate(module_plc, pty):
    m = module_plc(LINUX_3 | 1)
    for asked, level in [(9, 6), (0, 2), (1, 2), (-1, 6), (4, 4)]:
        r = control(m, CMD_SET_DIAG, struct.pack("<i", asked))
        assert r is not None and not r.refused
        assert control(m, CMD_GET_DIAG).word(0) == level, asked

    r = control(m, CMD_TERMINATE, struct.pack("<I", 0x12345678))
    assert r is not None and r.refused
    assert struct.unpack_from("<i", r.payload)[0] == -99
    assert m.wait_log("BAD Magic Number 0x12345678")
    # A terminate that wants no answer is taken for a stray reply and ignored.
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, -1, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.wait_log("Captured a PRIORITY_LOW Reply = 0x0")
    assert m.proc.poll() is None

    # A reply on the control type is put back for the main thread, and
    # dropped once it has come round often enough without a taker.
    send_to(m.qid, Msg(MT_CONTROL, CMD_MOD_STAT | MSG_REPLY, 4242, struct.pack("<i", 0)))
    assert m.wait_log("Reply 0x4001 from 4242 taken by nobody, dropped", timeout=5.0)
    assert control(m, CMD_GET_DIAG).word(0) == 4

    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, m.scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.wait_exit(10.0) == 0
    assert m.wait_log("Exiting", timeout=1.0)
    assert not queue_exists(m.qid)
    with open(m.dbg, "rb") as f:
        data = f.read()
    # The old content is gone, not overwritten from the start and left behind.
    assert b"Z" not in data
    assert b"\nRuvirAri: " in data


def test_module_waits_as_kalwait_says_and_survives_sigpipe_and_sigchld(module_plc, pty, scratch):
    with open(scratch.path("/KalWait.txt"), "w") as f:
        f.write("2\n")
    started = time.monotonic()
    m = module_plc(LINUX_3 | 1)
    assert m.wait_log("KalWait 2 s")
    with pl.LinkClient(pty.device_end, slave=1, timeout=1.0) as client:
        identify_until_up(client)
    # The 2 s wait, then the 3 s before the discovery.
    assert time.monotonic() - started >= 5.0
    for sig, line in [(signal.SIGPIPE, "Detected SIGPIPE"), (signal.SIGCHLD, "Detected SIGCHLD")]:
        m.proc.send_signal(sig)
        assert m.wait_log(line), line
    assert m.proc.poll() is None
    assert control(m, CMD_MOD_STAT) is not None


def test_module_discovers_the_channels_modules_through_the_root(module_plc, pty, scratch):
    chan = NameServer({"DBM": 0x111, "SCAN": 0x222, "Rtu00005": 0x333, "Rtu00249": 0x344}, launcher=True)
    scratch.servers.append(chan)
    root = scratch.root_server({"Channel01": chan.id, "MqttLegacyClient": 0x555})
    m = module_plc(LINUX_3 | 1)
    assert m.wait_log("Discovered Channel01 = %x" % chan.id, timeout=10.0)
    assert m.wait_log("Discovered MqttLegacyClient @ %d" % 0x555)
    with pl.LinkClient(pty.device_end, slave=1, timeout=1.0) as client:
        identify_until_up(client)
    asked = list(root.asked)
    assert ["Channel%02d" % ch for ch in range(18)] == asked[:18]
    assert "MqttLegacyClient" in asked
    # The channel that answered is asked for its modules and its RTUs 0..249.
    assert chan.asked[:2] == ["DBM", "SCAN"]
    assert chan.asked[2:] == ["Rtu%05d" % r for r in range(250)]
    with open(m.dbg, "rb") as f:
        data = f.read().decode(errors="replace")
    for line in ("Discovered DBM01 = 111", "Discovered SCAN01 = 222", "Discovered Rtu0100005 = 333",
                 "Discovered Rtu0100249 = 344"):
        assert line in data, line


def test_module_with_a_silent_root_waits_once_then_starts(module_plc, pty, scratch):
    silent = Queue()
    scratch.queues.append(silent)
    scratch.write_core_msqid(silent.id)
    started = time.monotonic()
    m = module_plc(LINUX_3 | 1)
    with pl.LinkClient(pty.device_end, slave=1, timeout=1.0) as client:
        identify_until_up(client, deadline=15.0)
    # One bounded look-up, not one per name.
    assert time.monotonic() - started < 14.0
    assert m.wait_log("its other look-ups skipped")


def test_module_without_its_link_port_ends_with_a_clear_line(module_plc):
    m = module_plc(LINUX_3 | 1, port=80, link=False)
    assert m.wait_exit(10.0) == 255
    assert wait_until(lambda: any("ERROR: could not open ObnPort 80" in l for l in m.output()), 2.0), m.output()
    assert not queue_exists(m.qid)


def test_module_with_a_configuration_it_cannot_read_ends(scratch, engine):
    m = scratch.start(scratch.install("PlcEngine", engine), service="Kalvet", level="4", logname="KALVET")
    assert scratch.register(m) is not None
    cfg = scratch.write_config("Kalvet01.1.cfg", 1, 1, plc_config(1)[:30])
    scratch.configure(m, cfg)
    assert m.wait_exit(10.0) == 1
    assert m.wait_log("cannot be read")


# ------------------------------------------------------------ stand-alone

USAGE_HEAD = "usage: RuvirAri -sSERIAL -bBAUD -pPARITY -wWORD "


def tty0(scratch, pty):
    dev = scratch.path("/dev/ttyS0")
    os.makedirs(os.path.dirname(dev), exist_ok=True)
    os.symlink(os.path.realpath(pty.master_end), dev)
    return dev


def read_raw(fd, n, timeout=5.0):
    got = b""
    end = time.monotonic() + timeout
    while len(got) < n and time.monotonic() < end:
        if select.select([fd], [], [], 0.05)[0]:
            got += os.read(fd, n - len(got))
    return got


def standalone(scratch, engine, args):
    name = scratch.install("RuvirAri", engine)
    m = scratch.start(name, args=args)
    return m


def own_queue(m):
    assert wait_until(lambda: queue_of_pid(m.proc.pid) is not None, 5.0)
    m.qid = queue_of_pid(m.proc.pid).id
    return m.qid


def test_standalone_without_arguments_prints_the_usage_and_starts_on_ttyS0(scratch, pty, engine):
    tty0(scratch, pty)
    with pl.LinkClient(pty.device_end, slave=1, timeout=1.0) as client:
        m = standalone(scratch, engine, [])
        assert read_raw(client.fd, 8) == b"STARTING"
        assert wait_until(lambda: any(USAGE_HEAD in l for l in m.output()), 3.0), m.output()
        out = "\n".join(m.output())
        assert "   CIRCUIT  Kalvet Circuit (to get Pbc)  (dflt=0)" in out
        # The default debug name, made in the scratch root's /dev.
        assert "/dev/debug_p=" in out
        assert os.path.isfile(scratch.path("/dev/debug_p"))
        ident = identify_until_up(client)
        assert ident.target == ".X8M"
    own_queue(m)
    r = control(m, CMD_MOD_STAT)
    assert r.payload[6:11] == b"NONE\0" and struct.unpack_from("<iH", r.payload) == (0, 32000)
    assert control(m, CMD_GET_DIAG_NAME).text() == "ITSK00"
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.wait_exit(10.0) == 0


def test_standalone_options_debug_file_and_starting(scratch, pty, engine):
    tty0(scratch, pty)
    dbg = scratch.path("/tmp/saltrune/sa.dbg")
    with open(dbg, "w") as f:
        f.write("Z" * 5000)
    with open(scratch.path("/KalPorts"), "w") as f:
        f.write("-3\n")
    with pl.LinkClient(pty.device_end, slave=7, timeout=1.0) as client:
        m = standalone(scratch, engine, ["-C3", "-dON", "-s/dev/ttyS0", "-R7", "-x", "plain",
                                         "-n/tmp/saltrune/sa.dbg", "-b9600"])
        assert read_raw(client.fd, 8) == b"STARTING"
        ident = identify_until_up(client)
        assert ident.status == 0
    own_queue(m)
    assert control(m, CMD_GET_DIAG_NAME).text() == "ITSK03"
    assert m.wait_log("KalPorts: port count -3 refused")
    # Neither ends the stand-alone PLC.
    for sig in (signal.SIGALRM, signal.SIGABRT):
        m.proc.send_signal(sig)
        assert m.wait_log("Detected signal %d" % sig), sig
    assert m.proc.poll() is None
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m.wait_exit(10.0) == 0
    # Read once it ended: some of these lines end without a line feed.
    assert wait_until(lambda: "ERROR opening CoreMSQID" in "\n".join(m.output()), 2.0), m.output()
    out = "\n".join(m.output())
    assert "Kalvet Channel= 3" not in out          # before -dON: applied, not echoed
    assert "Debugging enabled " in out
    assert "Device = /dev/ttyS0 " in out
    assert "Kalvet RtuAddress = 7 " in out
    assert "Unknown Parameter flag indicator (x)" in out
    assert "ERROR: no dash in setup param plain " in out
    assert "Baud = 9600 " in out
    assert "/tmp/saltrune/sa.dbg=" in out
    assert "MsqID (msgget)=%d PID=%d" % (m.qid, m.proc.pid) in out
    assert "ERROR opening CoreMSQID" in out
    with open(dbg, "rb") as f:
        data = f.read()
    assert b"Z" not in data and b"\nRuvirAri: " in data


def test_standalone_device_that_does_not_open(scratch, engine):
    dbg = scratch.path("/tmp/saltrune/sa.dbg")
    m = standalone(scratch, engine, ["-dON", "-n/tmp/saltrune/sa.dbg", "-s/dev/ttyS9"])
    assert m.wait_exit(10.0) == 255
    with open(dbg, "rb") as f:
        assert b"ERROR opening /dev/ttyS9 " in f.read()
    assert wait_until(lambda: "could not open" in "\n".join(m.output()), 2.0), m.output()
    # Any other device name opens no link at all: the PLC runs without one.
    m2 = standalone(scratch, engine, ["-s/tmp/not-a-tty"])
    own_queue(m2)
    assert control(m2, CMD_MOD_STAT) is not None
    send_to(m2.qid, Msg(MT_CONTROL, CMD_TERMINATE, scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert m2.wait_exit(10.0) == 0
