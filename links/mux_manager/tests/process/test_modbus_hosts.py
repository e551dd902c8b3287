"""Two pymodbus RTU masters on host lines share one field line with two
pymodbus units behind it; a spy line sees the traffic both ways."""

import os
import struct
import threading

import pytest
from pymodbus.client import ModbusSerialClient

from saltrune_test.devices import Farm
from saltrune_test.harness import modbus_crc, program_path, queue_exists

from mux_rig import MODBUS_RTU, SPY, drain, mux_file

READS = 100


def crc(b):
    return struct.pack("<H", modbus_crc(b))


def test_two_masters_each_get_their_own_units_replies(rig):
    shared, h1, h2, spy = rig.line(1), rig.line(2), rig.line(3), rig.line(4)
    for l in (shared, h1, h2, spy):
        l.open()
    rig.start(mux_file(1, [(2, MODBUS_RTU, 256, 0, 0, 0, "SCADA A"), (3, MODBUS_RTU, 256, 0, 0, 0, "SCADA B"),
                           (4, SPY, 256, 0, 0, 0, "Spy")]), 3)
    # The start byte on every line goes before the peers take the lines.
    for l in (shared, h1, h2):
        drain(l.fd)
        os.close(l.fd)
        l.fd = None
    drain(spy.fd)
    farm = Farm({"rtu": ("rtu", shared.path)}, units=[1, 2], size=20)
    try:
        farm.set_hr(1, 0, [1001, 1002])
        farm.set_hr(2, 0, [2001, 2002])

        results = {}

        def master(path, unit, want):
            c = ModbusSerialClient(port=path, baudrate=19200, timeout=3, retries=3)
            assert c.connect()
            got = []
            for _ in range(READS):
                rr = c.read_holding_registers(0, 2, slave=unit)
                got.append(None if rr.isError() else list(rr.registers))
            c.close()
            results[unit] = (got, want)

        spied = bytearray()
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                spied.extend(drain(spy.fd, 0.1))

        w = threading.Thread(target=watch)
        w.start()
        t = [threading.Thread(target=master, args=(h1.path, 1, [1001, 1002])),
             threading.Thread(target=master, args=(h2.path, 2, [2001, 2002]))]
        for x in t:
            x.start()
        for x in t:
            x.join(120)
        stop.set()
        w.join(5)
        spied.extend(drain(spy.fd, 0.3))

        for unit, (got, want) in results.items():
            assert got == [want] * READS, "unit %d: %d of %d replies right" % (
                unit, sum(g == want for g in got), READS)
        assert len(results) == 2
        # Requests and replies of both units pass the spy.
        for unit, regs in ((1, (1001, 1002)), (2, (2001, 2002))):
            req = bytes([unit, 3, 0, 0, 0, 2])
            req += crc(req)
            rep = bytes([unit, 3, 4]) + b"".join(r.to_bytes(2, "big") for r in regs)
            rep += crc(rep)
            assert bytes(spied).count(req) >= READS, unit
            assert bytes(spied).count(rep) >= READS, unit
    finally:
        farm.close()


def test_shared_line_as_a_raw_tty(rig):
    from mux_rig import FLAG_COUNT, FLAG_TTY
    shared, h1 = rig.line(5, tty=True), rig.line(2)
    for l in (shared, h1):
        l.open()
    rig.start(mux_file(5, [(2, MODBUS_RTU, 256, 0, 0, 0, "SCADA A")], flags=FLAG_COUNT | FLAG_TTY), 1)
    assert drain(shared.fd) == b"$z"  # the tty's start byte, then the module's
    for l in (shared, h1):
        os.close(l.fd)
        l.fd = None
    farm = Farm({"rtu": ("rtu", shared.path)}, units=[1], size=20)
    try:
        farm.set_hr(1, 0, [4242])
        c = ModbusSerialClient(port=h1.path, baudrate=19200, timeout=3, retries=3)
        assert c.connect()
        got = [c.read_holding_registers(0, 1, slave=1) for _ in range(10)]
        c.close()
        assert [None if r.isError() else r.registers for r in got] == [[4242]] * 10
    finally:
        farm.close()


def test_shared_tty_that_does_not_open_ends_the_module(rig):
    # No /dev/ttyS6 under the root: nothing to carry, so the module ends as
    # it does for a board port that does not open.
    from mux_rig import FLAG_COUNT, FLAG_TTY
    h1 = rig.line(2)
    h1.open()
    path = rig.scratch.write_config("MuxManager01.1.cfg", 1, 1,
                                    mux_file(6, [(2, MODBUS_RTU, 256, 0, 0, 0, "SCADA A")], flags=FLAG_COUNT | FLAG_TTY))
    m = rig.scratch.start(program_path("MUX_MANAGER"), service="MuxManager01", level="6", logname="MUXMGR01")
    rig.module = m
    assert rig.scratch.register(m) is not None, m.log()
    rig.scratch.configure(m, path)
    assert m.wait_exit(10) == 1, m.log()
    assert any("could not open %s" % rig.scratch.path("/dev/ttyS6") in l for l in m.log()), m.log()
    assert any("Shared Port Failed to open com port6" in l for l in m.log()), m.log()
    assert not queue_exists(m.qid)


def test_driver_count_taken_as_is_without_the_newer_driver_flag(rig):
    # The serial driver of this build answers the bytes waiting whatever the
    # file's flag says: a file without it must still pass replies.
    shared, h1 = rig.line(1), rig.line(2)
    for l in (shared, h1):
        l.open()
    rig.start(mux_file(1, [(2, MODBUS_RTU, 256, 0, 0, 0, "SCADA A")], flags=0), 1)
    for l in (shared, h1):
        drain(l.fd)
        os.close(l.fd)
        l.fd = None
    farm = Farm({"rtu": ("rtu", shared.path)}, units=[1], size=20)
    try:
        farm.set_hr(1, 0, [777])
        c = ModbusSerialClient(port=h1.path, baudrate=19200, timeout=3, retries=3)
        assert c.connect()
        got = [c.read_holding_registers(0, 1, slave=1) for _ in range(5)]
        c.close()
        assert [None if r.isError() else r.registers for r in got] == [[777]] * 5
    finally:
        farm.close()
