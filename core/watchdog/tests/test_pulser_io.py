"""The pulser's start-up, pulses, run LED and I/O-port requests, seen from
outside: the real program under a scratch root, the test as its parent."""

import os
import time

import pytest

from saltrune_test.harness import MSG_ERROR, MSG_REPLY, MT_REQUEST, Msg, send_to, word
from saltrune_test.pulser import (
    BOARD_FLAG, CMD_READ_DATA, CMD_STATUS_OUTPUT, CMD_WRITE_DATA, DEFAULT_BASE, ask, assert_running,
    count_log, file_size, make_device, make_port_file, port_byte, port_word, start_pulser, wait_until,
)


def test_pulses_device_once_per_period(scratch, pulser):
    dev = make_device(scratch, "/dev/watchdog")
    m = start_pulser(scratch, pulser, period=1)
    log = "\n".join(m.log())
    assert "Read 1 from the config file" in log
    assert "1 second Watchdog" in log
    assert wait_until(lambda: file_size(dev) >= 3, timeout=10), m.log()
    # Each alarm pulses once and re-arms for one period: no burst, no stall.
    before = file_size(dev)
    time.sleep(3.0)
    grown = file_size(dev) - before
    assert 1 <= grown <= 5, (grown, m.log())
    with open(dev, "rb") as f:
        assert set(f.read()) == {ord("w")}
    assert "Signal=14" in "\n".join(m.log())


@pytest.mark.parametrize(
    "period,device,line",
    [
        (150, True, "100 second Watchdog"),
        (0, True, None),
        (5, False, "Failed openning hd wdog drvr"),
    ],
    ids=["clamped_to_100", "period_0_unused", "device_missing"],
)
def test_period_and_device(scratch, pulser, period, device, line):
    dev = make_device(scratch, "/dev/watchdog") if device else scratch.path("/dev/watchdog")
    m = start_pulser(scratch, pulser, period=period, device=device)
    log = "\n".join(m.log())
    if line:
        assert line in log
    else:
        assert "second Watchdog" not in log
    # Any request pulses at once (an unknown code is answered with error 1).
    reply = ask(scratch, m, 0x2000, 1)
    assert reply is not None, m.log()
    assert (reply.cmd, reply.word(), reply.length, reply.reply_id) == (0x2000 | MSG_REPLY | MSG_ERROR, 1, 16, m.qid)
    if period == 150:
        # The pulse after the request and the tick's own; no alarm for 100 s.
        assert wait_until(lambda: file_size(dev) >= 1), m.log()
        time.sleep(0.3)
        assert file_size(dev) <= 2
    elif device:
        time.sleep(0.3)
        assert file_size(dev) == 0
    else:
        assert not os.path.exists(dev)
    assert_running(m)


def test_run_led_device_blinks(scratch, pulser):
    led = make_device(scratch, "/dev/RunLed", b"\x00")
    make_port_file(scratch)  # present, but the LED device comes first
    m = start_pulser(scratch, pulser, period=1)
    seen = set()

    def both():
        with open(led, "rb") as f:
            seen.add(f.read())
        return seen >= {b"\x00", b"\x01"}

    assert wait_until(both, timeout=8), (seen, m.log())
    # Without port access a port write is echoed and changes nothing.
    reply = ask(scratch, m, CMD_WRITE_DATA, port_word(0xFF, 0xFF, 0))
    assert (reply.cmd, reply.word()) == (CMD_WRITE_DATA | MSG_REPLY, port_word(0xFF, 0xFF, 0))
    assert port_byte(scratch.path("/dev/port"), DEFAULT_BASE) == 0


def sample_port(path, port, seconds):
    seen = set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        seen.add(port_byte(path, port))
        time.sleep(0.05)
    return seen


def test_port_board_blink_and_takeover(scratch, pulser):
    port = make_port_file(scratch)
    m = start_pulser(scratch, pulser, period=1)
    # Output byte 0 starts at 2 (status output); the blink toggles bit 0.
    assert wait_until(lambda: port_byte(port, DEFAULT_BASE) == 3, timeout=5), m.log()
    assert wait_until(lambda: port_byte(port, DEFAULT_BASE) == 2, timeout=5), m.log()

    reply = ask(scratch, m, CMD_WRITE_DATA, port_word(1, 1, 0))
    assert (reply.cmd, reply.word(), reply.length) == (CMD_WRITE_DATA | MSG_REPLY, port_word(1, 1, 0), 16)
    ticks = count_log(m, "EndLoop")
    seen = sample_port(port, DEFAULT_BASE, 2.5)
    assert count_log(m, "EndLoop") >= ticks + 2, m.log()
    assert seen == {3}, seen

    reply = ask(scratch, m, CMD_WRITE_DATA, port_word(0xA5, 0xF0, 2))
    assert reply.cmd == CMD_WRITE_DATA | MSG_REPLY
    assert port_byte(port, DEFAULT_BASE + 2) == 0xA0

    # A mask-0 write gives port 0 back to the blink.
    ask(scratch, m, CMD_WRITE_DATA, port_word(2, 0, 0))
    assert sample_port(port, DEFAULT_BASE, 2.5) == {2, 3}


def test_status_output_acts_once(scratch, pulser):
    port = make_port_file(scratch)
    m = start_pulser(scratch, pulser, period=0)  # ticks only on requests
    status = lambda: port_byte(port, DEFAULT_BASE) & 0x02  # noqa: E731

    reply = ask(scratch, m, CMD_STATUS_OUTPUT, 1)
    assert (reply.cmd, reply.word()) == (CMD_STATUS_OUTPUT | MSG_REPLY, 1)
    assert status() == 0
    ask(scratch, m, CMD_STATUS_OUTPUT, 0)
    assert status() == 0, "a second status request changed the output"
    ask(scratch, m, CMD_WRITE_DATA, port_word(0, 0, 0))
    ask(scratch, m, CMD_STATUS_OUTPUT, 0)
    assert status() == 2


def test_read_data_and_index_checks(scratch, pulser):
    base = 0x280
    data = bytearray(base + 3)
    data[base + 1] = 0x5A
    port = make_port_file(scratch, base, bytes(data))
    # Only the low 16 bits of the port word count.
    m = start_pulser(scratch, pulser, period=0, port=0x12340000 | base)

    reply = ask(scratch, m, CMD_READ_DATA, port_word(0, 0, 1), mtype=105)
    assert (reply.mtype, reply.cmd, reply.reply_id, reply.length) == (105, CMD_READ_DATA | MSG_REPLY, m.qid, 16)
    assert reply.word() == port_word(0x5A, 0, 1)
    for cmd in (CMD_READ_DATA, CMD_WRITE_DATA):
        reply = ask(scratch, m, cmd, port_word(1, 1, 3))
        assert (reply.cmd, reply.word()) == (cmd | MSG_REPLY | MSG_ERROR, 2)
    assert port_byte(port, base) in (2, 3)  # the blink writes at the given base


def test_requests_without_reply_or_replies_are_dropped(scratch, pulser):
    dev = make_device(scratch, "/dev/watchdog")
    port = make_port_file(scratch)
    m = start_pulser(scratch, pulser, period=100)
    # Neither carried out nor followed by a pulse and tick.
    ask(scratch, m, CMD_WRITE_DATA, port_word(0xA5, 0xFF, 1), reply_id=-1)
    send_to(m.qid, Msg(MT_REQUEST, CMD_WRITE_DATA | MSG_REPLY, scratch.parent.id, word(port_word(0xA5, 0xFF, 1))))
    time.sleep(0.5)
    assert port_byte(port, DEFAULT_BASE + 1) == 0
    assert port_byte(port, DEFAULT_BASE) == 0
    assert file_size(dev) == 0
    assert scratch.parent.recv(MT_REQUEST, timeout=0.2) is None

    reply = ask(scratch, m, CMD_WRITE_DATA, port_word(0xA5, 0xFF, 1))
    assert reply is not None and port_byte(port, DEFAULT_BASE + 1) == 0xA5
    assert wait_until(lambda: file_size(dev) >= 1)


def test_short_request_reads_missing_word_as_zero(scratch, pulser):
    port = make_port_file(scratch)
    m = start_pulser(scratch, pulser, period=0)
    ask(scratch, m, CMD_WRITE_DATA, port_word(0x77, 0xFF, 1))
    # Length 8: no payload at all; the earlier word must not be reused.
    send_to(m.qid, Msg(MT_REQUEST, CMD_WRITE_DATA, scratch.parent.id, b"", length=8))
    reply = scratch.parent.recv(MT_REQUEST, timeout=5)
    assert reply is not None and reply.cmd == CMD_WRITE_DATA | MSG_REPLY
    assert port_byte(port, DEFAULT_BASE + 1) == 0x77
    assert port_byte(port, DEFAULT_BASE) in (0, 1)  # value 0, mask 0 on port 0, then a blink


def test_waits_while_stop_in_progress(scratch, pulser):
    stopping = make_device(scratch, "/tmp/saltrune/stopping", b"WAIT\n")
    m = start_pulser(scratch, pulser, period=1, started=False)
    assert m.wait_log("Wait on removal of 'stopping' file 0/0"), m.log()
    time.sleep(1.5)
    assert count_log(m, "Watchdog started") == 0
    assert count_log(m, "Wait on removal") >= 2
    os.remove(stopping)
    assert m.wait_log("Watchdog started", timeout=5), m.log()


@pytest.mark.parametrize(
    "no_gpio,flag",
    [(False, False), (True, False), (True, True)],
    ids=["i2c_expander", "led_file", "led_file_board_flag"],
)
def test_harl_board_led(scratch, pulser, no_gpio, flag):
    make_device(scratch, "/proc/cpuinfo", b"processor\t: 0\nmodel name\t: XScale-PXA270 rev 7 (v5l)\n")
    if no_gpio:
        make_device(scratch, "/usr/saltrune/bin/customer", b"ACME\nGPIO_NOT_READY=1\n")
    led = scratch.path("/sys/class/leds/led:0/brightness" if flag else "/sys/class/leds/led:yellow:middle/brightness")
    os.makedirs(os.path.dirname(led), exist_ok=True)
    m = start_pulser(scratch, pulser, period=1 | (BOARD_FLAG if flag else 0))
    if no_gpio:
        assert m.wait_log("Skipping i2c-regs")
        seen = set()

        def both():
            if os.path.exists(led):
                with open(led) as f:
                    seen.add(f.read())
            return seen >= {"255", "0"}

        assert wait_until(both, timeout=8), (seen, m.log())
        # Output byte 0 starts at 2; the blink toggles bit 3.
        assert m.wait_log("LED=a/%d/1" % (1 if flag else 0)), m.log()
        assert not any(c.startswith("i2c-regs") for c in scratch.stub_calls())
    else:
        want = ["i2c-regs 0x21 6 0xc0", "i2c-regs 0x21 7 0x7a", "i2c-regs 0x21 3 0x85",
                "i2c-regs 0x21 2 0x3d", "i2c-regs 0x21 2 0x35"]
        assert wait_until(lambda: scratch.stub_calls()[:5] == want, timeout=8), scratch.stub_calls()
        assert m.wait_log("LED=3d/0/0"), m.log()
        assert os.path.exists(scratch.path("/tmp/saltrune/gpio_c0"))
        # Every command's status reached its caller, none went to the reaper.
        assert not any("Shell command" in l for l in m.log()), m.log()
    assert_running(m)
