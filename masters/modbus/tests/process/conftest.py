import os
import shutil

import pytest

from saltrune_test.harness import program_path
from saltrune_test import modbus as rig
from saltrune_test.fixtures import scratch  # noqa: F401


@pytest.fixture(scope="session")
def programs():
    for var in ("MODBUS_POLLER", "POINT_DATABASE", "UFF_COMPILER"):
        program_path(var)


@pytest.fixture(scope="session")
def line():
    """The serial line: a socat pty pair for the whole session."""
    folder = rig.scratch_dir()
    pty = rig.PtyPair(folder)
    yield pty
    pty.close()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def devices(line):
    """pymodbus devices: unit 1 on TCP, unit 2 on the serial line."""
    d = rig.channel_devices(line.device_end)
    yield d
    d.close()


@pytest.fixture(scope="session")
def channel(programs, devices):
    """The channel tree compiled once, pointing at the TCP device's port."""
    folder = rig.scratch_dir()
    yield rig.compile_channel(os.path.join(folder, "uff"), devices.tcp_port)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def unit(scratch, channel, devices, line):
    """Point database and master started, nothing configured yet."""
    devices.reset()
    line.link_as_com(scratch, rig.COM_PORT)
    return rig.Unit(scratch, channel)


@pytest.fixture
def running(unit):
    """Both RTUs configured."""
    unit.configure_all()
    return unit
