"""Host to field device and back through the real programs: ModbusPoller
polls a pymodbus device into channel 1's PointDatabase (RTU 17), and real
Modbus clients ask ModbusSlave (on a socat pty pair) and MbTcpSlaved for
the values; writes travel slave -> engine -> "Rtu00017" -> ModbusPoller ->
device. The test is the root and the channel launcher."""

import os
import select
import subprocess
import threading
import time
import tty

import pytest

from saltrune_test.harness import MSG_REPLY
from saltrune_test import host as host_rig
from saltrune_test import modbus as rig
from saltrune_test.devices import Farm

from pymodbus.client import ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer

ub = rig.ub
RTU, CHANNEL, COM = 17, 1, 1
SERIAL_UNIT, TCP_UNIT = 5, 7
N_HR = 10
VALUES = [1000 + 11 * k for k in range(N_HR)]
# Two UINT32 points from 45001, polled from device registers 100-103 as
# register pairs, low word first (format 10).
PAIR_REG, PAIR_FORMAT, N_PAIRS, PAIR_POINT = 100, 10, 2, 45001
RTU_NAME = "Rtu%05d" % RTU


def channel_image(port):
    """Channel 1: RTU 17, Modbus/TCP to the device, ten holding registers."""
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=500, entries=[(RTU, 1)])),
        ("os0101%06d" % RTU, ub.rtu_obj(name="FIELD", address=RTU, protocol=14, retries=0,
                                        polls=ub.modbus_poll(40001, 4, N_HR, 40001)
                                        + ub.modbus_poll(40001 + PAIR_REG, PAIR_FORMAT, N_PAIRS, PAIR_POINT))),
        ("rt0101%06d" % RTU, ub.rtdb_obj([(N_HR, 4, 40001), (N_PAIRS, 6, PAIR_POINT)])),
    ])


@pytest.fixture(scope="session")
def farm():
    f = Farm({"tcp": ("tcp", rig.free_port())}, units=[RTU])
    yield f
    f.close()


@pytest.fixture(scope="session")
def channel(programs, farm, folder):
    port = farm.specs["tcp"][1]
    return rig.compile_uff(os.path.join(folder, "uff"), channel_image(port),
                           ("DBM.1.cfg", "ModbusPoller%05d.1.cfg" % RTU))


@pytest.fixture
def gateway(scratch, channel, farm):
    """Point database and master running, RTU 17 configured and polled
    once, the names a slave looks up served."""
    farm.reset()
    farm.set_hr(RTU, 0, VALUES)
    unit = rig.Unit(scratch, channel, level="4")
    r = unit.configure(unit.rtu_file(RTU))
    assert r is not None and r.cmd == rig.CMD_CONFIGURE | MSG_REPLY, unit.log_tail()
    unit.launcher.names.update({"DBM": unit.dbm.qid, RTU_NAME: unit.master.qid})
    scratch.root_server({"Channel%02d" % CHANNEL: unit.launcher.id, "DBM": unit.dbm.qid})
    r = unit.poll(RTU, 1)
    assert r is not None and not r.refused, unit.log_tail()
    assert [v for v, good in unit.points(RTU, 40001, N_HR) if good] == VALUES
    return unit


@pytest.fixture
def tcp_slave(scratch, gateway):
    made = []

    def start(flags=host_rig.FLAG_MBAP):
        s = host_rig.TcpSlave(scratch, [(TCP_UNIT, CHANNEL, RTU)], flags=flags, level="4")
        made.append(s)
        return s
    yield start
    for s in made:
        s.close()


def mbpoll(*args):
    return subprocess.run(["mbpoll", "-1"] + [str(a) for a in args], capture_output=True, text=True, timeout=30)


def device_registers(farm, addr, count):
    """What a second client reads from the device itself."""
    c = ModbusTcpClient("127.0.0.1", port=farm.specs["tcp"][1], timeout=3, retries=0)
    assert c.connect()
    try:
        rr = c.read_holding_registers(addr, count, slave=RTU)
        assert not rr.isError(), rr
        return rr.registers
    finally:
        c.close()


def test_serial_host_reads_the_device_values_and_an_unattached_address_is_silent(scratch, gateway):
    pty = rig.PtyPair(scratch.path("/"))
    try:
        pty.link_as_com(scratch, COM)
        host = os.open(pty.device_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(host)
            slave = host_rig.serial_slave(scratch, COM, [(SERIAL_UNIT, CHANNEL, RTU)], level="4")
            # The slave greets the line with "$" at start.
            assert select.select([host], [], [], 2)[0] and os.read(host, 16) == b"$"

            line = ["-m", "rtu", "-b", "9600", "-P", "none", "-t", "4", "-r", "1", "-c", N_HR, "-o", "1"]
            out = mbpoll(*line, "-a", SERIAL_UNIT, pty.device_end)
            assert out.returncode == 0, out.stdout + out.stderr + "\n".join(slave.log())
            assert host_rig.mbpoll_values(out) == {k + 1: v for k, v in enumerate(VALUES)}

            assert mbpoll(*line, "-a", SERIAL_UNIT + 1, pty.device_end).returncode != 0
            out = mbpoll(*line, "-a", SERIAL_UNIT, pty.device_end)
            assert out.returncode == 0, out.stdout + out.stderr
            assert host_rig.mbpoll_values(out) == {k + 1: v for k, v in enumerate(VALUES)}
        finally:
            os.close(host)
    finally:
        pty.close()


def test_tcp_host_write_reaches_the_device_and_device_exceptions_come_back(farm, gateway, tcp_slave):
    slave = tcp_slave()
    out = mbpoll("-m", "tcp", "-a", TCP_UNIT, "-t", "4", "-r", 3, "-p", slave.port, "-o", 3, "127.0.0.1", 4321)
    assert out.returncode == 0, out.stdout + out.stderr + "\n".join(gateway.log_tail().splitlines()[-10:])
    assert device_registers(farm, 2, 1) == [4321]

    # Device exception -> the master's error code -> the engine's exception.
    host = ModbusTcpClient("127.0.0.1", port=slave.port, timeout=8, retries=0)
    assert host.connect()
    try:
        for device_code, host_code in [(1, 3), (2, 2), (3, 3), (4, 4), (6, 6), (12, 1), (None, 4)]:
            farm.reset()
            if device_code is None:
                farm.muted.add(RTU)  # no answer at all: the master times out
            else:
                farm.exceptions[RTU] = device_code
            rr = host.write_register(0, 55, slave=TCP_UNIT)
            assert rr.isError() and rr.exception_code == host_code, (device_code, rr, gateway.log_tail())
        farm.reset()
        rr = host.write_register(0, 56, slave=TCP_UNIT)
        assert not rr.isError(), rr
        assert device_registers(farm, 0, 1) == [56]
    finally:
        host.close()


def test_rtu_framing_over_tcp_reads_the_device_values(gateway, tcp_slave):
    slave = tcp_slave(flags=0)
    host = ModbusTcpClient("127.0.0.1", port=slave.port, framer=ModbusRtuFramer, timeout=3, retries=0)
    assert host.connect()
    try:
        rr = host.read_holding_registers(0, N_HR, slave=TCP_UNIT)
        assert not rr.isError(), rr
        assert rr.registers == VALUES
        rr = host.read_holding_registers(4, 3, slave=TCP_UNIT)
        assert rr.registers == VALUES[4:7]
    finally:
        host.close()


def test_a_uint32_written_through_the_slave_lands_at_the_registers_it_is_read_from(farm, gateway, tcp_slave):
    """Host FC16 of two registers in the 32-bit region -> one UINT32 point ->
    the master's pair write -> the device; read back through the slave."""
    slave = tcp_slave()
    host = ModbusTcpClient("127.0.0.1", port=slave.port, timeout=8, retries=0)
    assert host.connect()
    try:
        region = PAIR_POINT - 40001  # the slave's register offset of the first 32-bit point
        for k, value in enumerate([0x12345678, 0x0BADF00D]):
            regs = [value & 0xFFFF, value >> 16]
            rr = host.write_registers(region + 2 * k, regs, slave=TCP_UNIT)
            assert not rr.isError(), (k, rr, gateway.log_tail())
            assert device_registers(farm, PAIR_REG + 2 * k, 2) == regs, k
        # the first point's registers were not touched by the second write
        assert device_registers(farm, PAIR_REG, 4) == [0x5678, 0x1234, 0xF00D, 0x0BAD]
        r = gateway.poll(RTU, 2)
        assert r is not None and not r.refused, gateway.log_tail()
        rr = host.read_holding_registers(region, 4, slave=TCP_UNIT)
        assert not rr.isError(), rr
        assert rr.registers == [0x5678, 0x1234, 0xF00D, 0x0BAD]
        # one register of a 32-bit point is refused and reaches nothing
        farm.requests.clear()
        rr = host.write_register(region, 1, slave=TCP_UNIT)
        assert rr.isError() and rr.exception_code == 2, rr
        assert not [q for q in farm.requests if q[2] in (6, 16)]
        assert device_registers(farm, PAIR_REG, 2) == [0x5678, 0x1234]
    finally:
        host.close()


SLOW_RTU = 18
DEVICE_DELAY, DEVICE_TIMEOUT_MS, HOSTS = 1.2, 2000, 6


@pytest.fixture(scope="session")
def slow_device():
    from saltrune_test.devices import SlowDevice
    d = SlowDevice(DEVICE_DELAY)
    yield d
    d.close()


@pytest.fixture(scope="session")
def slow_channel(programs, slow_device, folder):
    """Channel 1: RTU 18 on Modbus/TCP to a device that takes 1.2 s over a
    write; the master waits 2 s for an answer and does not retry."""
    image = ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=slow_device.port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=DEVICE_TIMEOUT_MS, entries=[(SLOW_RTU, 1)])),
        ("os0101%06d" % SLOW_RTU, ub.rtu_obj(name="SLOW", address=SLOW_RTU, protocol=14, retries=0,
                                             polls=ub.modbus_poll(40001, 4, N_HR, 40001))),
        ("rt0101%06d" % SLOW_RTU, ub.rtdb_obj([(N_HR, 4, 40001)])),
    ])
    return rig.compile_uff(os.path.join(folder, "uff-slow"), image, ("DBM.1.cfg", "ModbusPoller%05d.1.cfg" % SLOW_RTU))


def test_a_write_the_host_was_refused_never_reaches_the_device_later(scratch, slow_device, slow_channel):
    """Six hosts write at once to a device that needs 1.2 s a write: the
    master cannot start them all within the engine's wait. Whoever is told
    an exception finds the device's register unchanged, also seconds later;
    whoever is told done finds its value there."""
    unit = rig.Unit(scratch, slow_channel, level="4")
    r = unit.configure(unit.rtu_file(SLOW_RTU))
    assert r is not None and r.cmd == rig.CMD_CONFIGURE | MSG_REPLY, unit.log_tail()
    unit.launcher.names.update({"DBM": unit.dbm.qid, "Rtu%05d" % SLOW_RTU: unit.master.qid})
    scratch.root_server({"Channel%02d" % CHANNEL: unit.launcher.id, "DBM": unit.dbm.qid})
    r = unit.poll(SLOW_RTU, 1)  # connected, and the engine's database look-ups answered
    assert r is not None and not r.refused, unit.log_tail()

    slave = host_rig.TcpSlave(scratch, [(TCP_UNIT, CHANNEL, SLOW_RTU)], suffix=7, level="4")
    try:
        hosts = []
        for _ in range(HOSTS):
            h = ModbusTcpClient("127.0.0.1", port=slave.port, timeout=15, retries=0)
            assert h.connect()
            assert not h.read_holding_registers(0, 1, slave=TCP_UNIT).isError()  # its connection process is up
            hosts.append(h)
        start = threading.Barrier(HOSTS)
        results = [None] * HOSTS

        def write(k):
            start.wait()
            rr = hosts[k].write_register(k, 500 + k, slave=TCP_UNIT)
            results[k] = rr.exception_code if rr.isError() else 0
        threads = [threading.Thread(target=write, args=(k,)) for k in range(HOSTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        assert None not in results, results
        time.sleep(DEVICE_DELAY * HOSTS)  # anything still queued at the master would be done by now
        done = [k for k in range(HOSTS) if results[k] == 0]
        refused = [k for k in range(HOSTS) if results[k] != 0]
        assert done and refused, (results, unit.log_tail())
        assert all(results[k] in (4, 6) for k in refused), results
        written = {addr for _, addr, _ in slow_device.writes}
        for k in done:
            assert slow_device.registers(k, 1) == [500 + k], (k, results)
        for k in refused:
            assert k not in written and slow_device.registers(k, 1) == [0], (k, results, slow_device.writes)
    finally:
        for h in hosts:
            h.close()
        slave.close()


def test_a_read_past_the_configured_registers_is_exception_2(gateway, tcp_slave):
    """Registers 40001-40010 are held; in the node the 32-bit points follow.
    FC3 at offset 5 for 10 registers must not answer with their values."""
    slave = tcp_slave()
    host = ModbusTcpClient("127.0.0.1", port=slave.port, timeout=3, retries=0)
    assert host.connect()
    try:
        rr = host.read_holding_registers(5, 10, slave=TCP_UNIT)
        assert rr.isError() and rr.exception_code == 2, rr
        rr = host.read_holding_registers(5, 5, slave=TCP_UNIT)
        assert rr.registers == VALUES[5:]
    finally:
        host.close()
    out = mbpoll("-m", "tcp", "-a", TCP_UNIT, "-t", "4", "-r", 6, "-c", 10, "-p", slave.port, "-o", 3, "127.0.0.1")
    assert out.returncode != 0 and "illegal data address" in (out.stdout + out.stderr).lower(), out.stdout
