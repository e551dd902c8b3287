"""DialFallback between a fake modem and two channels, each a real
ModbusPoller with its point database, its serial RTU on a pty to a pymodbus
device; the channel launchers are scripted (they only list their
children). The caller is mbpoll on the modem's far line."""

import os
import select
import shutil
import struct
import subprocess
import time

import pytest

from saltrune_test import modbus as rig
from saltrune_test.commands import CMD_LIST_CHILD, CMD_PASS_THRU, CMD_STATUS_OUTPUT
from saltrune_test.harness import (MSG_ERROR, MSG_REPLY, Responder, Scratch, kill_processes_of, program_path,
                                   wait_until, word)
from saltrune_test.fixtures import scratch_fixture
from fake_modem import FakeModem

MODEM_COM = 5
# The quiet call's 75 s, counted in line waits, on a faster clock.
IDLE_SPEED = 10


def settings(baud=19200, mode=3):
    return struct.pack("<Iiiiiiiii", baud, 1, 8, 0, 0, 0, mode, -1, 0)


def fallback_file(channels, port=MODEM_COM, max_msg=256, min_msg=4, demark=50):
    body = struct.pack("<i", port) + settings()
    body += struct.pack("<iiiiiii", max_msg, min_msg, demark, -1, -1, 0, -1) + settings() + struct.pack("<I", 0)
    body += b"\0" * 68 + struct.pack("<iiii", 0, 0, 0, 0)
    return body + struct.pack("<i", len(channels)) + b"".join(struct.pack("<i", c) for c in channels)


def launcher(child_qid, rtu):
    """A channel launcher that lists one RTU task and then says no more."""
    def answer(m):
        if m.cmd != CMD_LIST_CHILD:
            return None
        index = struct.unpack_from("<i", m.payload)[0]
        if index == 0:
            return CMD_LIST_CHILD | MSG_REPLY, struct.pack("<i", child_qid) + b"Rtu%05d\0" % rtu
        return CMD_LIST_CHILD | MSG_REPLY | MSG_ERROR, word(3)
    return Responder(answer)


def read_for(fd, want, timeout=5.0):
    got = b""
    deadline = time.monotonic() + timeout
    while want not in got and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            got += os.read(fd, 4096)
    return got


@pytest.fixture(scope="module")
def field():
    """Two serial lines with a pymodbus unit 2 each, and the compiled channel."""
    for var in ("MODBUS_POLLER", "POINT_DATABASE", "UFF_COMPILER", "DIAL_FALLBACK"):
        program_path(var)
    folder = rig.scratch_dir()
    lines = []
    for k in (1, 2):
        os.makedirs(os.path.join(folder, "l%d" % k), exist_ok=True)
        lines.append(rig.PtyPair(os.path.join(folder, "l%d" % k)))
    farms = [rig.channel_devices(l.device_end) for l in lines]
    channel = rig.compile_channel(os.path.join(folder, "uff"), farms[0].tcp_port)
    yield lines, farms, channel
    for f in farms:
        f.close()
    for l in lines:
        l.close()
    shutil.rmtree(folder, ignore_errors=True)


scratch = scratch_fixture(log_lines=150)


def test_modem_frame_reaches_both_channels_and_one_answer_returns(field, scratch):
    lines, farms, channel = field
    units, roots, launchers = [], [], []
    modem = None
    try:
        for k in range(2):
            root = Scratch()
            roots.append(root)
            lines[k].link_as_com(root, rig.COM_PORT)
            farms[k].reset()
            farms[k].set_hr(rig.SERIAL_RTU, 0, [0x1111 * (k + 1), 0x0A0B])
            u = rig.Unit(root, channel)
            u.configure_all(rtus=(rig.SERIAL_RTU,))
            units.append(u)
            launchers.append(launcher(u.master.qid, rig.SERIAL_RTU))
        scratch.root_server({"Channel01": launchers[0].id, "Channel02": launchers[1].id})
        modem = FakeModem(scratch, MODEM_COM)

        fb = scratch.start(program_path("DIAL_FALLBACK"), service="DIALFB00", logname="DIALFB00", level="6")
        assert scratch.register(fb) is not None, fb.log()
        path = scratch.write_config("DialFallback00.1.cfg", 1, 1, fallback_file([1, 2]))
        assert scratch.configure(fb, path) is not None, fb.log()
        assert fb.wait_log("Monitoring DialFallback on COM5", 15), fb.log()
        assert fb.wait_log("Modem DCD State now OFF", 5), fb.log()
        assert b"AT S0=1" in modem.commands and b"AT E0v0 &C1 Q0" in modem.commands, modem.commands
        modem.answer_call()
        assert fb.wait_log("Modem DCD State now ON", 5), fb.log()

        # An escape and a frame below the minimum never reach the channels.
        caller = os.open(modem.caller_tty, os.O_RDWR | os.O_NOCTTY)
        for junk in (b"+++", b"ab"):
            os.write(caller, junk)
            time.sleep(0.3)
        os.close(caller)
        assert not any("Multicasting" in l for l in fb.log()), fb.log()

        r = subprocess.run(["mbpoll", "-m", "rtu", "-a", "2", "-r", "1", "-c", "2", "-t", "4:hex", "-b", "19200",
                            "-P", "none", "-1", "-o", "3", modem.caller_tty], capture_output=True, timeout=30)
        out = r.stdout.decode(errors="replace")
        assert r.returncode == 0, out + "\n".join(fb.log()[-30:])
        # One of the two units answered; either is right.
        assert "[1]: \t0x1111" in out or "[1]: \t0x2222" in out, out
        assert "[2]: \t0x0A0B" in out, out
        assert fb.wait_log("Multicasting to 2 Channels")
        # Both masters put the frame on their lines and got their unit's answer.
        for u in units:
            assert u.master.wait_log("02 03 00 00 00 02 c4 38"), u.log_tail()
        assert fb.wait_log("Stale Channel[", 5), "\n".join(fb.log()[-30:])
        assert not any("Resetting modem" in l for l in fb.log())
    finally:
        if modem:
            modem.close()
        for l in launchers:
            l.close()
        for root in roots:
            root.close()


def test_carrier_reports_to_the_watchdog_and_idle_call_resets_the_modem(scratch):
    """One channel whose RTU task is scripted, and a stand-in watchdog: the
    carrier and the traffic show on its status output, and a call that stays
    quiet for 75 s is hung up and the modem set up again."""
    answer = bytes.fromhex("02 03 04 11 11 0A 0B")
    rtu = Responder(lambda m: (CMD_PASS_THRU | MSG_REPLY, struct.pack("<iI", 7, len(answer)) + answer)
                    if m.cmd == CMD_PASS_THRU else None)
    watchdog = Responder(lambda m: (CMD_STATUS_OUTPUT | MSG_REPLY, word(0)) if m.cmd == CMD_STATUS_OUTPUT else None)
    chan = launcher(rtu.id, 7)
    modem = None

    def outputs():
        return [struct.unpack_from("<i", m.payload)[0] for m in watchdog.got if m.cmd == CMD_STATUS_OUTPUT]

    try:
        scratch.root_server({"Channel01": chan.id, "Watchdog": watchdog.id})
        modem = FakeModem(scratch, MODEM_COM)
        fb = scratch.start(program_path("DIAL_FALLBACK"), service="DIALFB00", logname="DIALFB00", level="6",
                           env=scratch.env(speed=IDLE_SPEED))
        assert scratch.register(fb) is not None, fb.log()
        path = scratch.write_config("DialFallback00.1.cfg", 1, 1, fallback_file([1]))
        assert scratch.configure(fb, path) is not None, fb.log()
        assert fb.wait_log("Modem DCD State now OFF", 15), fb.log()
        assert wait_until(lambda: outputs() == [0], 5), outputs()
        modem.answer_call()
        assert fb.wait_log("Modem DCD State now ON", 5), fb.log()
        assert wait_until(lambda: outputs() == [0, 1], 5), outputs()

        # A frame (0) and the channel's answer (1) show as traffic.
        caller = os.open(modem.caller_tty, os.O_RDWR | os.O_NOCTTY)
        try:
            os.write(caller, bytes.fromhex("02 03 00 00 00 02 c4 38"))
            assert read_for(caller, answer) == answer, fb.log()
        finally:
            os.close(caller)
        assert wait_until(lambda: outputs() == [0, 1, 0, 1], 5), outputs()
        assert [m.mtype for m in watchdog.got] == [2, 2, 2, 2]

        # 75 s of the module's clock without a frame while the carrier stays:
        # DTR drops, the modem hangs up and is set up again.
        assert not fb.wait_log("Resetting modem", 60 / IDLE_SPEED)
        assert fb.wait_log("Resetting modem on COM5 from 75 sec. inactivity", 60 / IDLE_SPEED + 30), fb.log()[-20:]
        assert fb.wait_log("Current DCD State is 0", 20), fb.log()[-20:]
        assert modem.commands[-3:] == [b"ATZ", b"AT S0=1", b"AT E0v0 &C1 Q0"], modem.commands
        assert wait_until(lambda: sum("Modem DCD State now OFF" in l for l in fb.log()) == 2, 5), fb.log()[-20:]
        assert wait_until(lambda: outputs() == [0, 1, 0, 1, 0], 5), outputs()
    finally:
        if modem:
            modem.close()
        for r in (chan, rtu, watchdog):
            r.close()


def test_channels_launched_by_the_real_channel_launcher(field, scratch):
    """The same pass-through with each channel a real SaltruneChan that
    launched its point database and ModbusPoller from its Launch.conf."""
    from saltrune_test.core import launch_record
    from saltrune_test.harness import processes_of, queue_of_pid
    lines, farms, channel = field
    roots, chans = [], []
    modem = None
    try:
        for k in range(2):
            root = Scratch()
            roots.append(root)
            name = "Channel%02d" % (k + 1)
            lines[k].link_as_com(root, rig.COM_PORT)
            farms[k].reset()
            farms[k].set_hr(rig.SERIAL_RTU, 0, [0x3333 * (k + 1), 0x0C0D])
            root.install("PointDatabase", os.environ["POINT_DATABASE"])
            root.install("ModbusPoller", os.environ["MODBUS_POLLER"])
            sub = root.path("/usr/saltrune/config/" + name)
            shutil.copytree(channel, sub)
            with open(os.path.join(sub, "Launch.conf"), "w") as f:
                f.write(launch_record(1, "DBM.1.cfg", "PointDatabase", "CHN%02dDBM" % (k + 1))
                        + launch_record(-999, "ModbusPoller%05d.1.cfg" % rig.SERIAL_RTU, "ModbusPoller",
                                        "MBQURY%02d" % (k + 1), level=6))
            chan = root.start(program_path("SALTRUNE_CHAN"), service=name, logname="CHANNL%02d" % (k + 1))
            assert root.register(chan) is not None, chan.log()
            path = root.write_config(name + ".1.cfg", 1, 1, b"Field %d" % k + b"\0" * 9)
            assert root.configure(chan, path, timeout=15) is not None, chan.log()
            chans.append(chan)
        scratch.root_server({"Channel01": chans[0].qid, "Channel02": chans[1].qid})
        modem = FakeModem(scratch, MODEM_COM)
        fb = scratch.start(program_path("DIAL_FALLBACK"), service="DIALFB00", logname="DIALFB00", level="6")
        assert scratch.register(fb) is not None, fb.log()
        path = scratch.write_config("DialFallback00.1.cfg", 1, 1, fallback_file([1, 2]))
        assert scratch.configure(fb, path) is not None, fb.log()
        assert fb.wait_log("Monitoring DialFallback on COM5", 15), fb.log()
        assert not any("No RTUs" in l for l in fb.log()), fb.log()
        # Discovery turned on both channels' log categories; the node status shows it.
        from saltrune_test.commands import CMD_NODE_STAT
        for n in (1, 2):
            assert fb.request(CMD_NODE_STAT, word(n)).word(0) & 0xFFFFFFFF == 0x80000000 | n
        assert fb.request(CMD_NODE_STAT, word(7)).word(0) == 7
        # The call comes in once the modem has been set up (else the set-up would reach the caller).
        assert fb.wait_log("Modem DCD State now OFF", 5), fb.log()
        assert b"AT E0v0 &C1 Q0" in modem.commands, modem.commands
        modem.answer_call()
        assert fb.wait_log("Modem DCD State now ON", 5), fb.log()
        r = subprocess.run(["mbpoll", "-m", "rtu", "-a", "2", "-r", "1", "-c", "2", "-t", "4:hex", "-b", "19200",
                            "-P", "none", "-1", "-o", "3", modem.caller_tty], capture_output=True, timeout=30)
        out = r.stdout.decode(errors="replace")
        assert r.returncode == 0, out + "\n".join(fb.log()[-30:])
        assert "[1]: \t0x3333" in out or "[1]: \t0x6666" in out, out
        assert fb.wait_log("Stale Channel[", 5), "\n".join(fb.log()[-30:])
    finally:
        if modem:
            modem.close()
        for root in roots:
            # The launcher's children are no modules of the test: end them and their queues.
            pids = processes_of(root.root)
            queues = [queue_of_pid(p) for p in pids]
            kill_processes_of(root.root)
            for q in queues:
                try:
                    if q is not None:
                        q.remove()
                except Exception:
                    pass  # its launcher removed it first
            root.close()
