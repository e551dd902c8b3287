"""S7Poller on a serial port: MPI through a PC adapter, against the scripted
adapter of testsupport on a socat pty pair, with a real point database. The
bytes the master puts on the line are checked against the adapter's
protocol as it is published, apart from the simulator."""

import json
import os
import struct
import time
from functools import reduce

import pytest

from saltrune_test import s7_files as sf
from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA
from saltrune_test.devices import PortSem, PtyPair
from saltrune_test.mpi_adapter import MpiAdapter

from conftest import BOOL_BASE, REAL_BASE, RTU, U32_BASE, W16_BASE, Unit, error_code, good

COM = 6
COM_KEY = 0x53374D51

POLLS = [
    sf.poll(sf.DATABLOCK, sf.W16, 1, 0, 10, W16_BASE),           # 1: DB1 words
    sf.poll(sf.OUTPUTS, sf.BITS, 0, 0, 8, BOOL_BASE + 40),        # 2: Q bits
    sf.poll(sf.INPUTS, sf.BITS, 0, 0, 16, BOOL_BASE + 20),        # 3: I bits
    sf.poll(sf.MFLAGS, sf.W16, 0, 2, 1, W16_BASE + 35),           # 4: M word 2
    sf.poll(sf.TIMERS, sf.W16, 0, 0, 2, REAL_BASE),               # 5: T0, T1
    sf.poll(sf.COUNTERS, sf.W16, 0, 0, 2, REAL_BASE + 4),         # 6: C0, C1
    sf.poll(sf.XTRA, sf.W16, 1, 0, 2, W16_BASE + 60),             # 7: DI1 words
    sf.poll(sf.SZL, 0, 0x8AE, 0, 1, U32_BASE + 5),                # 8: the PLC clock
    sf.poll(sf.DATABLOCK, sf.BITS, 2, 0, 16, BOOL_BASE),          # 9: DB2 bits
    sf.poll(sf.DATABLOCK, sf.W32, 3, 0, 2, U32_BASE),             # 10: DB3 32-bit words
    sf.poll(sf.DATABLOCK, sf.W32, 3, 8, 2, REAL_BASE + 8),        # 11: DB3 REAL32
]


# ------------------------------------------------ the protocol, on its own
STX, DLE, ETX = b"\x02", b"\x10", b"\x03"


def on_line(body_hex):
    """A message as the sender puts it on the line after STX and the
    receiver's DLE: DLEs doubled, DLE ETX, the XOR of all bytes sent after
    STX up to ETX."""
    body = bytes.fromhex(body_hex)
    line = body.replace(DLE, DLE + DLE) + DLE + ETX
    return line + bytes([reduce(lambda a, b: a ^ b, line, 0)])


class Site:
    def __init__(self, scratch, mode="normal", rtus=(RTU,)):
        self.pty = PtyPair(scratch.path("/tmp"))
        scratch.servers.append(self)
        self.pty.link_as_com(scratch, COM)
        self.log = scratch.path("/tmp/mpi-line.jsonl")
        self.adapter = MpiAdapter(self.pty.device_end, mode=mode, log=self.log).start()
        self.unit = Unit(scratch, rtus=rtus)

    def serial(self, address=RTU, polls=POLLS, slot=2, **kw):
        self.unit.configure(address, sf.rtu_file(address, polls, sf.serial_circuit(port=COM, key=COM_KEY, baud=19200),
                                                 slot=slot, **kw))
        return self.unit

    def line(self, key="rx"):
        out = b""
        with open(self.log) as f:
            for raw in f:
                e = json.loads(raw)
                if key in e:
                    out += bytes.fromhex(e[key])
        return out

    def close(self):
        self.adapter.stop()
        self.pty.close()


@pytest.fixture
def site(programs, scratch):
    return Site(scratch)


def values(unit, addr, count, rtu=None):
    return [v for v, _ in unit.points(addr, count, rtu=rtu)]


def f32(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def test_initialisation_connect_and_a_read_job_byte_for_byte(site):
    unit = site.serial(speed=1)
    good(unit, unit.poll(1), CMD_POLL)
    setup = "3201" "0000" "0001" "0008" "0000" "f000" "0001" "0001" "01e0"
    read = "3201" "0000" "0002" "000e" "0000" "0401120a10020014000184000000"
    expected = (
        STX + on_line("010d0200" "001f" "01" "00")          # the adapter's initialisation, bus speed 19k
        + DLE + DLE                                        # its answer: ready, taken
        + STX + on_line("04" "82" "80" "00" "01" "e0" "0102")  # connect to MPI 2 from 0, our reference 1, rack 0 slot 2
        + DLE + DLE                                        # the confirm
        + STX + on_line("0482802001" "f1" "01" + setup)     # Setup Communication, our message 1
        + DLE + DLE + DLE + DLE                            # the PLC's acknowledgement, its answer
        + STX + on_line("0482802001" "b001" "01")           # our acknowledgement of its message 1
        + STX + on_line("0482802001" "f1" "02" + read)      # Read Var DB1 20 bytes, our message 2
        + DLE + DLE + DLE + DLE
        + STX + on_line("0482802001" "b001" "02")
    )
    assert site.line("rx") == expected, site.line("rx").hex()
    # The adapter's side, as it went back: the init answer and the confirm.
    tx = site.line("tx")
    assert tx.startswith(DLE + DLE + STX + on_line("010d2000") + DLE + DLE + STX + on_line("048082" "01" "20" "d0")), \
        tx.hex()
    assert site.adapter.init_speed == 1
    assert values(unit, W16_BASE, 10) == [struct.unpack_from(">H", bytes(range(40)), 2 * i)[0] for i in range(10)]


def test_reads_of_every_area(site):
    unit = site.serial()
    for index in range(1, 9):
        good(unit, unit.poll(index), CMD_POLL)
    assert values(unit, BOOL_BASE + 40, 8) == [0, 0, 1, 1, 1, 1, 0, 0]          # Q0 = 0x3C
    assert values(unit, BOOL_BASE + 20, 16) == [1, 0, 0, 0, 0, 0, 0, 1, 1] + [0] * 7  # I = 81 01
    assert values(unit, W16_BASE + 35, 1) == [0xFFFE]
    assert values(unit, REAL_BASE, 2) == [f32(23.4), f32(5.0)]               # S5TIME 1234, 2005
    assert values(unit, REAL_BASE + 4, 2) == [f32(0.42), f32(1.0)]
    assert values(unit, W16_BASE + 60, 2) == [0x6465, 0x6667]
    clock = values(unit, U32_BASE + 5, 1)[0]
    assert abs(clock - time.time()) < 2 * 86400, clock
    areas = [pdu[20] for _, pdu in site.adapter.jobs if pdu[10] == 0x04]
    assert areas == [0x84, 0x82, 0x81, 0x83, 0x1D, 0x1C, 0x85]


def test_typed_writes_reach_the_plc(site):
    unit = site.serial()
    for index in (1, 9, 10, 11):
        good(unit, unit.poll(index), CMD_POLL)
    plc = site.adapter.plcs[2]
    good(unit, unit.write(W16_BASE + 2, [0x1234, 0xBEEF]), CMD_WRITE_DATA)
    assert plc.get("db", 1)[4:8] == bytes.fromhex("1234beef")
    good(unit, unit.write(BOOL_BASE + 3, [1]), CMD_WRITE_DATA)
    assert plc.get("db", 2)[0] == 0x08
    good(unit, unit.write(BOOL_BASE + 3, [0]), CMD_WRITE_DATA)
    assert plc.get("db", 2)[0] == 0x00
    good(unit, unit.write(BOOL_BASE + 9, [1, 1, 0, 1]), CMD_WRITE_DATA)
    assert plc.get("db", 2)[1] == 0x0B << 1
    good(unit, unit.write(U32_BASE + 1, [0x01020304]), CMD_WRITE_DATA)
    assert plc.get("db", 3)[4:8] == bytes.fromhex("01020304")
    good(unit, unit.write(REAL_BASE + 9, [struct.unpack("<i", struct.pack("<f", -2.5))[0]]), CMD_WRITE_DATA)
    assert plc.get("db", 3)[12:16] == bytes.fromhex("c0200000")
    good(unit, unit.poll(1), CMD_POLL)
    assert values(unit, W16_BASE + 2, 2) == [0x1234, 0xBEEF]


def test_dle_bytes_are_doubled_on_the_line_and_single_in_the_values(site):
    unit = site.serial()
    plc = site.adapter.plcs[2]
    plc.set("db", 1, bytes.fromhex("1010" "0010" "1000"))
    good(unit, unit.poll(1), CMD_POLL)
    assert values(unit, W16_BASE, 3) == [0x1010, 0x0010, 0x1000]
    assert bytes.fromhex("10101010" "00" "1010" "1010" "00") in site.line("tx")
    good(unit, unit.write(W16_BASE + 4, [0x1010]), CMD_WRITE_DATA)
    assert plc.get("db", 1)[8:10] == b"\x10\x10"
    assert bytes.fromhex("0004" "001010" "10101010") in site.line("rx")  # the write's item: 16 bits, 10 10


def test_two_rtus_on_one_port_share_it_with_a_connection_each(programs, scratch):
    site = Site(scratch, rtus=(RTU, 7))
    sem = PortSem(COM_KEY)
    try:
        unit = site.serial(RTU)
        site.serial(7, slot=3)
        good(unit, unit.poll(1), CMD_POLL)
        good(unit, unit.poll(1, rtu=7), CMD_POLL)
        good(unit, unit.poll(1), CMD_POLL)
        assert site.adapter.connects == [(2, 0, 2), (2, 0, 3)]
        assert len(site.adapter.conns) == 2
        assert sem.value() == 1, "the port's semaphore was not given back"
        stat = lambda rtu: struct.unpack_from("<9i", unit.master.request(0x2, struct.pack("<i", rtu)).payload)
        assert stat(RTU)[1] == 0 and stat(7)[1] == 0
        assert sum(1 for l in unit.master.log() if "nodave CONNECTED!" in l) == 2
        assert values(unit, W16_BASE, 1, rtu=7) == [0x0001]
        inits = site.line("rx").count(on_line("010d0200001f0000"))
        assert inits == 1, "the adapter is initialised once per port"
    finally:
        sem.remove()


@pytest.mark.parametrize("mode, why", [
    ("mute", "a PLC that does not answer"),
    ("badcheck", "answers with a wrong block check"),
    ("silent-mid", "a line that goes silent mid-frame"),
])
def test_failed_exchanges_store_nothing(programs, scratch, mode, why):
    site = Site(scratch, mode=mode)
    unit = site.serial(timeout=500)
    if mode != "mute":
        # Connected first, on a line that answers whole.
        site.adapter.mode = "normal"
        good(unit, unit.poll(4), CMD_POLL)
        site.adapter.mode = mode
    t0 = time.monotonic()
    assert error_code(unit.poll(1)) == 5, why
    assert time.monotonic() - t0 < 5, "the wait is bounded"
    assert values(unit, W16_BASE, 10) == [0] * 10, why
    if mode == "mute":
        assert unit.master.wait_log("nodave NOT Connected!")
        assert error_code(unit.write(W16_BASE, [1])) == 5
        # A PLC that comes up later is connected at the next exchange.
        site.adapter.mode = "normal"
        good(unit, unit.poll(1), CMD_POLL)
        assert unit.master.wait_log("nodave CONNECTED!")
    if mode == "badcheck":
        assert b"\x15" in site.line("rx"), "the master refuses the message with NAK"
    # The port stays open, and the next whole answer is taken.
    site.adapter.mode = "normal"
    good(unit, unit.poll(1), CMD_POLL)
    assert values(unit, W16_BASE, 1) == [0x0001]
