import os
import shutil

import pytest

from saltrune_test.harness import program_path
from saltrune_test import modbus as rig
from saltrune_test.omni_sim import Device, SerialSim, TcpSim
from saltrune_test.sos_channel import CHANNEL, COM_PORT, SERIAL_RTU, TCP_RTU, channel_uff
from saltrune_test.fixtures import scratch  # noqa: F401


@pytest.fixture(scope="session")
def programs():
    for var in ("SOS_POLLER", "POINT_DATABASE", "UFF_COMPILER"):
        program_path(var)


@pytest.fixture(scope="session")
def line():
    folder = rig.scratch_dir()
    pty = rig.PtyPair(folder)
    yield pty
    pty.close()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def omni(line):
    """The serial flow computer (unit 7) and the TCP one (unit 8)."""
    serial_dev, tcp_dev = Device(SERIAL_RTU), Device(TCP_RTU)
    s = SerialSim(line.device_end, serial_dev)
    t = TcpSim(tcp_dev, mbap=True)
    yield {"serial": serial_dev, "tcp": tcp_dev, "tcp_port": t.port}
    s.close()
    t.close()


@pytest.fixture(scope="session")
def channel(programs, omni):
    folder = rig.scratch_dir()
    wanted = ["DBM.1.cfg"] + ["SosPoller%05d.1.cfg" % r for r in (SERIAL_RTU, TCP_RTU)]
    yield rig.compile_uff(os.path.join(folder, "uff"), channel_uff(omni["tcp_port"]), wanted)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def unit(scratch, channel, omni, line):
    for d in (omni["serial"], omni["tcp"]):
        d.clear()
    line.link_as_com(scratch, COM_PORT)
    u = rig.Unit(scratch, channel, program_var="SOS_POLLER", service="SosPoller", logname="SOSQRY%02d" % CHANNEL)
    return u


@pytest.fixture
def running(unit):
    unit.configure_all(rtus=(SERIAL_RTU, TCP_RTU))
    return unit
