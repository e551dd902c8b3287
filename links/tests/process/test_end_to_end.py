"""Host to field device and back through the real programs: ModbusPoller
polls a pymodbus device into channel 1's PointDatabase (RTU 17), and real
Modbus clients ask ModbusSlave (on a socat pty pair) and MbTcpSlaved for
the values; writes travel slave -> engine -> "Rtu00017" -> ModbusPoller ->
device. The test is the root and the channel launcher."""

import os
import select
import subprocess
import tty

import pytest

from saltrune_harness import MSG_ERROR, MSG_REPLY
import host_rig
import modbus_rig as rig
from field_peers import Farm

from pymodbus.client import ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer

ub = rig.ub
RTU, CHANNEL, COM = 17, 1, 1
SERIAL_UNIT, TCP_UNIT = 5, 7
N_HR = 10
VALUES = [1000 + 11 * k for k in range(N_HR)]
RTU_NAME = "Rtu%05d" % RTU


def channel_image(port):
    """Channel 1: RTU 17, Modbus/TCP to the device, ten holding registers."""
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=500, entries=[(RTU, 1)])),
        ("os0101%06d" % RTU, ub.rtu_obj(name="FIELD", address=RTU, protocol=14, retries=0,
                                        polls=ub.modbus_poll(40001, 4, N_HR, 40001))),
        ("rt0101%06d" % RTU, ub.rtdb_obj([(N_HR, 4, 40001)])),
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
    assert r is not None and not r.cmd & MSG_ERROR, unit.log_tail()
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
