"""An RTU's failures as an operator reads them in the master's log: one
line when it goes down or its reason changes, one when it is back up with
the count of failed polls in between, each naming the RTU, where it is
reached and why; nothing more while it stays as it is."""
import os
import re
import shutil
import socket

import pytest

from saltrune_test import modbus as rig
from saltrune_test.devices import Farm, PtyPair, RawResponder
from saltrune_test.harness import free_port, wait_until
from saltrune_test.modbus import HR_POLL, SERIAL_RTU, TCP_RTU, error_code, is_good

STATE_LINE = re.compile(r"MBQURY01: (RTU \d+ \(\w+\) at .* (down: .*|back up))$")


def back_up(where, polls):
    return f"{where}, down for {polls} failed poll{'' if polls == 1 else 's'}, back up"


def state_lines(unit):
    return [m.group(1) for m in (STATE_LINE.search(l) for l in unit.master.log()) if m]


def lines_when(unit, ok, timeout=3):
    """The state lines once ok(lines) holds (a line may follow the reply by a
    moment), or as they are when the wait ends."""
    wait_until(lambda: ok(state_lines(unit)), timeout)
    return state_lines(unit)


def poll_twice(unit, rtu, good):
    """Two polls in the same condition: the second may add no line."""
    for _ in range(2):
        r = unit.poll(rtu, HR_POLL)
        assert is_good(r) == good, (r, unit.log_tail())
        if not good:
            assert error_code(r) in (5, 10, 11), unit.log_tail()


@pytest.fixture
def own_line():
    folder = rig.scratch_dir()
    pty = PtyPair(folder)
    yield pty
    pty.close()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def quiet_unit(programs, scratch, own_line):
    """Master and database on a channel whose TCP device port nobody serves
    yet and whose serial line has no device on it. Level 4: what a unit logs."""
    port = free_port()
    folder = rig.scratch_dir()
    ch = rig.compile_channel(os.path.join(folder, "uff"), port)
    own_line.link_as_com(scratch, rig.COM_PORT)
    u = rig.Unit(scratch, ch, level="4")
    u.configure_all()
    u.port = port
    yield u
    shutil.rmtree(folder, ignore_errors=True)


def test_refused_silent_exception_then_back_up_one_line_each(quiet_unit):
    u = quiet_unit
    where = f"RTU {TCP_RTU} (TCP1) at 127.0.0.1:{u.port} unit {TCP_RTU}"

    poll_twice(u, TCP_RTU, good=False)  # nothing listens: refused
    want = [f"{where} down: connection refused"]
    assert lines_when(u, lambda l: l == want) == want, u.log_tail()

    # A listener that takes the connection and never answers.
    silent = socket.socket()
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind(("127.0.0.1", u.port))
    silent.listen(4)
    try:
        poll_twice(u, TCP_RTU, good=False)
    finally:
        silent.close()
    want = [f"{where} down: no answer within the time-out of {rig.TIMEOUT_MS} ms"]
    assert lines_when(u, lambda l: l[-1:] == want)[-1:] == want, u.log_tail()

    farm = Farm({"tcp": ("tcp", u.port)}, (TCP_RTU,), size=100)
    try:
        farm.exceptions[TCP_RTU] = 4
        # The first poll may find the silent listener's connection gone.
        assert wait_until(lambda: u.poll(TCP_RTU, HR_POLL) and f"{where} down: exception 4" in state_lines(u),
                          10, step=0), u.log_tail()
        poll_twice(u, TCP_RTU, good=False)
        del farm.exceptions[TCP_RTU]
        poll_twice(u, TCP_RTU, good=True)
    finally:
        farm.close()

    lines = lines_when(u, lambda l: l[-1:] and l[-1].endswith(" back up"))
    reasons = [l for l in lines if " down: " in l]
    for why in ("connection refused", f"no answer within the time-out of {rig.TIMEOUT_MS} ms", "exception 4"):
        assert sum(l.endswith("down: " + why) for l in reasons) == 1, lines
    # Two refused, two silent, the exception's polls until its line and two more.
    m = re.fullmatch(re.escape(where) + r", down for (\d+) failed polls, back up", lines[-1])
    assert m and int(m.group(1)) >= 7, lines
    assert sum(l.endswith(" back up") for l in lines) == 1, lines
    assert all(a != b for a, b in zip(lines, lines[1:])), lines  # only changes
    # Down is an error, back up a status line.
    log = u.master.log()
    assert any(" err MBQURY01: " + reasons[0] in l for l in log), log[-20:]
    assert any(" warning MBQURY01: " + lines[-1] in l for l in log), log[-20:]


def test_serial_silent_bad_crc_and_framing_name_the_com_port(quiet_unit, own_line):
    u = quiet_unit
    where = f"RTU {SERIAL_RTU} (SER2) at COM{rig.COM_PORT} unit {SERIAL_RTU}"
    dev = RawResponder(own_line.device_end)
    try:
        good = rig.rtu_frame("02 03 08 00 01 00 02 00 03 00 04")
        answers = {"now": None}
        dev.script = lambda req: answers["now"]

        poll_twice(u, SERIAL_RTU, good=False)
        answers["now"] = good[:-1] + bytes([good[-1] ^ 0xFF])
        poll_twice(u, SERIAL_RTU, good=False)
        answers["now"] = good[:3]  # a reply that stops after its byte count
        poll_twice(u, SERIAL_RTU, good=False)
        answers["now"] = good
        poll_twice(u, SERIAL_RTU, good=True)
    finally:
        dev.close()
    want = [
        f"{where} down: no answer within the time-out of {rig.TIMEOUT_MS} ms",
        f"{where} down: CRC error",
        f"{where} down: framing error",
        back_up(where, 6),
    ]
    assert lines_when(u, lambda l: l == want) == want, u.log_tail()
