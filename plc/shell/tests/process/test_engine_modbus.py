"""Modbus RTU on PlcEngine's link port: an application with boards of the
unit's family downloaded by the workbench client, then read and written by
mbpoll on the same line; requests that must get no answer, raw. And an
application whose board no driver serves, which never starts."""
import os
import select
import struct
import subprocess
import termios
import time
import tty

import pytest

from saltrune_test import plc_link as pl
from saltrune_test.harness import wait_until
from saltrune_test.plc_engine import LINUX_3, SystemCommandRoot, identify_until_up
from saltrune_test.plc_image import PlcImage

SLAVE = 1
# R1..R10 on 40001..40010; the program keeps R1 at 1234.
R_INIT = [None, 22, -2, 44, 55, 66, 77, 88, 99, 0x12345]


def params(board_type, first_ref, width):
    return struct.pack("<5H", board_type, first_ref, width, 0, 0)


def modbus_app():
    img = PlcImage("MBUS", cycle_ms=20)
    for i, init in enumerate(R_INIT):
        img.analog("R%d" % (i + 1), group="output", init=init, key=b"M1", channel=i)
    img.analog("E1", group="output", init=5, key=b"M2", channel=0)
    img.analog("D1", group="output", init=0x12345678, key=b"M3", channel=0)
    img.analog("D2", group="output", init=-2, key=b"M3", channel=1)
    for i in range(130):
        img.analog("G%d" % (i + 1), group="output", init=i + 1, key=b"M4", channel=i)
    img.analog("SEED", init=1234)
    img.board(98, 2, 1, b"M1", 10, first=1, params=params(128, 40001, 16))
    img.board(98, 2, 1, b"M2", 1, first=11, params=params(129, 40011, 8))
    img.board(98, 2, 1, b"M3", 2, first=12, params=params(130, 40101, 32))
    img.board(98, 2, 1, b"M4", 130, first=14, params=params(128, 41001, 16))
    img.program("MAIN", kind="begin").emit("MOVI_O", "R1", "SEED").emit("END")
    return img.build()


def mbpoll(device, *args, write=()):
    """Options, then the device, then the values of a write."""
    r = subprocess.run(["mbpoll", "-m", "rtu", "-a", str(SLAVE), "-b", "19200", "-P", "none", "-1", "-o", "1",
                        *args, device, *[str(v) for v in write]], capture_output=True, text=True, timeout=20)
    return r.returncode, r.stdout + r.stderr


def registers(out):
    """{reference: value} of mbpoll's "[r]: v" lines."""
    vals = {}
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("[") and "]:" in line:
            ref, val = line[1:].split("]:", 1)
            vals[int(ref)] = int(val.split()[0])
    return vals


class RawLine:
    """The master's side of the line for hand-made frames."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd, termios.TCSANOW)

    def ask(self, frame, wait=1.0):
        termios.tcflush(self.fd, termios.TCIFLUSH)
        os.write(self.fd, frame)
        got = b""
        end = time.monotonic() + wait
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                got += os.read(self.fd, 512)
                end = min(end, time.monotonic() + 0.2)
        return got

    def close(self):
        os.close(self.fd)


def sealed(body):
    return body + pl.crc16_modbus(body).to_bytes(2, "little")


def kind7_app():
    img = PlcImage("KIND7", cycle_ms=20)
    img.analog("X", group="input", key=b"B1", channel=0)
    img.board(7, 2, 0, b"B1", 1, first=1, params=params(128, 40001, 16))
    img.program("MAIN", kind="begin").emit("END")
    return img.build()


@pytest.fixture
def running(module_plc, pty, scratch):
    SystemCommandRoot(scratch)
    module_plc(LINUX_3 | 1)
    with pl.LinkClient(pty.device_end, slave=SLAVE, timeout=2.0) as client:
        identify_until_up(client)
        assert client.download(modbus_app()) == 0
        assert client.service(pl.link_application(1)).status == 0
        assert wait_until(lambda: client.identify().running, 10.0), "the application did not start"
    return pty.device_end


def test_mbpoll_reads_and_writes_the_board_registers(running):
    rc, out = mbpoll(running, "-t", "4", "-r", "1", "-c", "10")
    assert rc == 0, out
    expect = {1: 1234, 2: 22, 3: 0xFFFE, 4: 44, 5: 55, 6: 66, 7: 77, 8: 88, 9: 99, 10: 0x2345}
    # mbpoll shows 16-bit registers signed.
    assert {k: v & 0xFFFF for k, v in registers(out).items()} == expect, out

    rc, out = mbpoll(running, "-t", "4", "-r", "5", write=[4321])
    assert rc == 0, out
    rc, out = mbpoll(running, "-t", "4", "-r", "1", "-c", "10")
    assert rc == 0 and registers(out)[5] == 4321, out
    # The program's own write wins on its register again.
    mbpoll(running, "-t", "4", "-r", "1", write=[999])
    rc, out = mbpoll(running, "-t", "4", "-r", "1", "-c", "2")
    assert registers(out)[1] == 1234, out


def test_limits_and_requests_that_get_no_answer(running):
    rc, out = mbpoll(running, "-t", "4", "-r", "1001", "-c", "123")
    assert rc == 0, out
    got = registers(out)
    assert len(got) == 123 and got[1001] == 1 and got[1123] == 123, out

    line = RawLine(running)
    try:
        # 124 registers: exception 2 (mbpoll itself stops at 125, so raw).
        assert line.ask(sealed(bytes.fromhex("01 03 03 E8 00 7C"))) == sealed(bytes.fromhex("01 83 02"))
        # A 16-bit and an 8-bit board in one read: exception 1.
        assert line.ask(sealed(bytes.fromhex("01 03 00 08 00 04"))) == sealed(bytes.fromhex("01 83 01"))
        # Two registers of the 32-bit board: 8 bytes, low register first.
        assert line.ask(sealed(bytes.fromhex("01 03 00 64 00 02"))) == \
            sealed(bytes.fromhex("01 03 08 56 78 12 34 FF FE FF FF"))
        # A spoiled check sum and another slave: silence, nothing written.
        bad = bytearray(sealed(bytes.fromhex("01 06 00 04 00 07")))
        bad[-1] ^= 0x01
        assert line.ask(bytes(bad)) == b""
        assert line.ask(sealed(bytes.fromhex("02 03 00 00 00 01"))) == b""
        assert line.ask(sealed(bytes.fromhex("01 03 00 04 00 01"))) == sealed(bytes.fromhex("01 03 02 00 37"))
    finally:
        line.close()
    rc, out = mbpoll(running, "-a", "2", "-t", "4", "-r", "1", "-c", "1")
    assert rc != 0 or "timeout" in out.lower() or "timed out" in out.lower(), out


def test_a_board_of_kind_7_keeps_the_application_from_starting(module_plc, pty, scratch):
    SystemCommandRoot(scratch)
    module_plc(LINUX_3 | 1)
    with pl.LinkClient(pty.device_end, slave=SLAVE, timeout=2.0) as client:
        identify_until_up(client)
        assert client.download(kind7_app()) == 0
        client.service(pl.link_application(1))
        seen = []

        def error_30():
            e = pl.parse_error(client.service(bytes([53])).data)
            seen.append(e)
            return e == (30, 0x2001)

        assert wait_until(error_30, 5.0), seen
        assert not client.identify().running
        # No boards without an application: every range unserved.
    line = RawLine(pty.device_end)
    try:
        assert line.ask(sealed(bytes.fromhex("01 03 00 00 00 01"))) == sealed(bytes.fromhex("01 83 02"))
    finally:
        line.close()
