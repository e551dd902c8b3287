"""The AT-silence watchdog: MuxU power-cycles the modem and brings it up
again after the fourth AT write without a DLCI 2 answer; MuxE keeps going."""

import os
import termios
import time

from saltrune_test.harness import wait_until

from saltrune_test.mux_rig import uih


def test_fourth_unanswered_at_write_restarts_muxu(make_rig):
    rig = make_rig()
    assert rig.wait_pump(), "the pump did not start"
    assert rig.power_writes == ["0", "255"]
    at = rig.port("/dev/obncomm85")
    rig.sim.silent_dlcis.add(2)
    for k in range(3):
        at.write(b"AT+CREG?\r")
        assert wait_until(lambda: rig.sim.commands().count("AT+CREG?") == k + 1, 10)
        time.sleep(0.3)
    # Three unanswered writes: nothing yet.
    time.sleep(1.0)
    assert rig.power_writes == ["0", "255"]
    assert rig.sabms(0) == 1
    at.write(b"AT+CREG?\r")
    assert wait_until(lambda: rig.power_writes == ["0", "255", "0", "255"], 60), rig.power_writes
    assert "lNumLEDs=4" in rig.log()
    # The fourth write was not sent; pppd was ended before the new bring-up.
    assert rig.sim.commands().count("AT+CREG?") == 3
    assert "killall pppd" in rig.scratch.stub_calls()
    assert wait_until(lambda: rig.sabms(0) == 2 and rig.sabms(4) == 2, 60)
    assert rig.wait_pump()


def test_muxe_has_no_at_watchdog(make_rig):
    rig = make_rig("MUXE")
    assert rig.wait_pump(), "the pump did not start"
    # MuxE keeps the rate as given: 115200 is no handshake (CLOCAL, no HUPCL).
    fd = os.open(rig.line.master_end, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    cflag = termios.tcgetattr(fd)[2]
    os.close(fd)
    assert cflag & termios.CLOCAL and not cflag & termios.HUPCL
    at = rig.port("/dev/obncomm85")
    rig.sim.silent_dlcis.add(2)
    for k in range(5):
        at.write(b"AT+CREG?\r")
        assert wait_until(lambda: rig.sim.commands().count("AT+CREG?") == k + 1, 10)
        time.sleep(0.3)
    time.sleep(1.0)
    assert rig.power_writes == ["0", "255"]
    assert rig.proc.poll() is None
    # Its frames carry up to 120 octets.
    ppp = rig.port("/dev/ttyMUXE0")
    ppp.write(bytes(121))
    assert rig.sim.wait_raw(bytes.fromhex("F9 07 EF F1") + bytes(120))


def test_bad_frames_after_two_silent_minutes_restart_muxu(make_rig):
    rig = make_rig()
    assert rig.wait_pump(), "the pump did not start"
    # Two select time-outs (a minute each, on the daemon's faster clock).
    assert wait_until(lambda: rig.output().count("Watchdog?") >= 2, 90)
    bad = bytes.fromhex("F9 17 EF 01 00 F9")
    for _ in range(3):
        rig.sim.write(bad)
        time.sleep(0.3)
    time.sleep(1.5)
    assert "killall pppd" not in rig.scratch.stub_calls()
    rig.sim.write(bad)
    assert wait_until(lambda: rig.power_writes == ["0", "255", "0", "255"], 60), rig.power_writes
    assert rig.log().count("DLCI_CHAN > 4") == 4
    assert rig.wait_pump()
