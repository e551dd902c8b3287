"""The Modbus conversions: mbpoll speaks Modbus TCP to the terminal server,
a pymodbus device answers in RTU or ASCII on the port's line, and a socat
in the middle of the line shows what the server put on it."""

import subprocess
import struct

import pytest

from saltrune_test.devices import Farm
from saltrune_test.harness import modbus_crc, wait_until
from saltrune_test.host import mbpoll_values
from tserv_rig import HALF, MBAP_ASCII, MBAP_RTU, OPEN_MODBUS, recv_exact, settings

UNIT = 1


def mbpoll(port, count=2, ref=1):
    return subprocess.run(["mbpoll", "-m", "tcp", "-a", str(UNIT), "-t", "4", "-r", str(ref), "-c", str(count),
                           "-p", str(port), "-1", "-o", "3", "127.0.0.1"], capture_output=True, text=True, timeout=20)


@pytest.fixture
def device(rig):
    """A captured COM1 with a pymodbus device of the given framing on it."""
    made = []

    def make(kind):
        cap = rig.capture(1)
        farm = Farm({"line": (kind, cap.device_path)}, [UNIT])
        farm.set_hr(UNIT, 0, [1234, 5678, 42])
        made.append(farm)
        return cap, farm
    yield make
    for f in made:
        f.close()


@pytest.mark.parametrize("flags", [HALF | MBAP_RTU, HALF | MBAP_RTU | OPEN_MODBUS])
def test_mbpoll_reads_an_rtu_device_and_the_line_carries_the_crc(rig, device, flags):
    cap, farm = device("rtu")
    rig.start([(0, 1, settings())], flags=flags, timeout=2000)
    out = mbpoll(rig.port)
    assert out.returncode == 0, out.stdout + out.stderr + rig.log_text()
    assert mbpoll_values(out) == {1: 1234, 2: 5678}
    request = bytes([UNIT, 3, 0, 0, 0, 2])
    crc = modbus_crc(request)
    assert cap.to_device() == request + bytes([crc & 0xFF, crc >> 8]), rig.log_text()


def test_ascii_flag_puts_an_ascii_frame_with_lrc_on_the_line(rig, device):
    cap, farm = device("ascii")
    rig.start([(0, 1, settings())], flags=HALF | MBAP_ASCII | MBAP_RTU, timeout=2000)
    out = mbpoll(rig.port, count=3)
    assert out.returncode == 0, out.stdout + out.stderr + rig.log_text()
    assert mbpoll_values(out) == {1: 1234, 2: 5678, 3: 42}
    body = bytes([UNIT, 3, 0, 0, 0, 3])
    lrc = (-sum(body)) & 0xFF
    assert cap.to_device() == b":" + (body + bytes([lrc])).hex().upper().encode() + b"\r\n"


@pytest.mark.parametrize("flags", [HALF | MBAP_RTU, HALF | MBAP_RTU | OPEN_MODBUS])
def test_short_mbap_request_gets_exception_3_and_nothing_on_the_line(rig, device, flags):
    cap, farm = device("rtu")
    rig.start([(0, 1, settings())], flags=flags, timeout=1000)
    with rig.connect() as s:
        s.sendall(bytes.fromhex("1234 0000 0002 01 03"))
        assert recv_exact(s, 9) == bytes.fromhex("1234 0000 0003 01 83 03"), rig.log_text()
        # The link stays: a proper request after it is served.
        s.sendall(struct.pack(">HHHBBHH", 7, 0, 6, UNIT, 3, 2, 1))
        assert recv_exact(s, 11) == struct.pack(">HHHBBBH", 7, 0, 5, UNIT, 3, 2, 42)
    request = bytes([UNIT, 3, 0, 2, 0, 1])
    crc = modbus_crc(request)
    assert cap.to_device() == request + bytes([crc & 0xFF, crc >> 8]), "only the proper request went out"


def test_device_exception_comes_back_with_the_transaction(rig, device):
    cap, farm = device("rtu")
    farm.exceptions[UNIT] = 2
    rig.start([(0, 1, settings())], flags=HALF | MBAP_RTU, timeout=2000)
    with rig.connect() as s:
        s.sendall(struct.pack(">HHHBBHH", 0x4321, 0, 6, UNIT, 3, 0, 1))
        assert recv_exact(s, 9) == bytes.fromhex("4321 0000 0003 01 83 02"), rig.log_text()


def test_long_answer_fits_a_server_with_the_smallest_buffer(rig, device):
    cap, farm = device("rtu")
    farm.set_hr(UNIT, 0, list(range(1000, 1125)))
    rig.start([(0, 1, settings())], flags=HALF | MBAP_RTU, bufsize=0, timeout=2000)
    out = mbpoll(rig.port, count=125)
    assert out.returncode == 0, out.stdout + out.stderr + rig.log_text()
    assert mbpoll_values(out) == {k + 1: 1000 + k for k in range(125)}
