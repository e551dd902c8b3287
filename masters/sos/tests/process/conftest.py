import os
import shutil

import pytest

from saltrune_test.harness import program_path
from saltrune_test import modbus as rig
from saltrune_test import uff_builder as ub
from saltrune_test.uff_builder import sos_obj, sos_record

from saltrune_test.omni_sim import Device, SerialSim, TcpSim
from saltrune_test.fixtures import scratch  # noqa: F401

SERIAL_RTU = 7   # Modbus RTU on COM1
TCP_RTU = 8      # Modbus/TCP (MBAP)
COM_PORT = 1
CHANNEL = 1
TIMEOUT_MS = 500

# Poll indexes of the serial RTU.
P_PLAIN, P_SKIP, P_STEP, P_CHECKED, P_REPORT, P_TEMPLATE, P_NO_TAG = 1, 2, 3, 4, 5, 6, 7
# Poll indexes of the TCP RTU.
T_PLAIN, T_REPORT = 1, 2

TAG_ADDR, TAG_NAME = 123, "Meter_A"
TCP_TAG_ADDR, TCP_TAG_NAME = 124, "Meter_B"
CKSUM_POINT, STATUS_POINT, PLAIN_STATUS = 30001, 30002, 30003
PATH_POINT = 20001
TRIGGER, STEP_TRIGGER, UP_POINT, DOWN_POINT = 100, 101, 102, 103

UINT16, SINT32, STRING256 = 4, 5, 9  # UFF point type codes


def channel_uff(tcp_port, period=5, whole_unit=False):
    """The channel; for a whole unit, whose scan scheduler polls the
    channel's entries, only the plain and the report records, both listed."""
    serial_polls = (ub.modbus_poll(40001, 4, 4, 40001)             # plain, with a status record
                    + ub.modbus_poll(40011, 4, 2, 40011)           # skipped unless the trigger is 1
                    + ub.modbus_poll(40021, 4, 2, 40021)           # count step patches its address
                    + ub.modbus_poll(40031, 4, 10, 40031)          # length-checked
                    + ub.modbus_poll(40701, 0x41, TAG_ADDR, CKSUM_POINT)    # OMNI report
                    + ub.modbus_poll(40801, 0x45, STATUS_POINT, PATH_POINT)  # OMNI template
                    + ub.modbus_poll(40901, 0x41, 999, CKSUM_POINT))         # a report without tag
    entries = [(SERIAL_RTU, 1), (TCP_RTU, 1)]
    if whole_unit:
        serial_polls = ub.modbus_poll(40001, 4, 4, 40001) + ub.modbus_poll(40701, 0x41, TAG_ADDR, CKSUM_POINT)
        entries = [(SERIAL_RTU, 1), (SERIAL_RTU, 2), (TCP_RTU, 1), (TCP_RTU, 2)]
    serial_sos = [
        sos_record(P_PLAIN, extra=0, sav=PLAIN_STATUS),
        sos_record(P_SKIP, trig=TRIGGER, trig_val=1, control=0xFFFE),
        sos_record(P_STEP, trig=STEP_TRIGGER, trig_val=0, tx_byte=3, nbytes=2, src=UP_POINT, control=1,
                   extra=4, sav=DOWN_POINT),
    ]
    if whole_unit:
        # Poll 2 is the report there: no skip or step record for it.
        serial_sos = serial_sos[:1]
    points = [(50, UINT16, 40001), (3, SINT32, 30001), (1, STRING256, PATH_POINT), (10, UINT16, TRIGGER)]
    return ub.build([
        ("system", ub.system_obj()),
        ("port01", ub.port_obj(baud=19200)),
        ("cir0100", ub.serial_circuit_obj(port=COM_PORT)),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=tcp_port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=TIMEOUT_MS, period=period,
                                       entries=entries)),
        ("os0100%06d" % SERIAL_RTU, ub.rtu_obj(name="OMNI7", address=SERIAL_RTU, protocol=12, retries=1,
                                               polls=serial_polls)),
        ("os0101%06d" % TCP_RTU, ub.rtu_obj(name="OMNI8", address=TCP_RTU, protocol=14, retries=1,
                                            polls=ub.modbus_poll(40001, 4, 2, 40001)
                                            + ub.modbus_poll(40701, 0x41, TCP_TAG_ADDR, CKSUM_POINT))),
        ("sos0100%04d" % SERIAL_RTU, sos_obj(serial_sos)),
        ("sos0101%04d" % TCP_RTU, sos_obj([sos_record(T_PLAIN, extra=0, sav=PLAIN_STATUS)])),
        ("rt0100%06d" % SERIAL_RTU, ub.rtdb_obj(points)),
        ("rt0101%06d" % TCP_RTU, ub.rtdb_obj(points)),
        ("tags0100%04d" % SERIAL_RTU, ub.tags_obj([(TAG_ADDR, TAG_NAME), (40001, "Plain")])),
        ("tags0101%04d" % TCP_RTU, ub.tags_obj([(TCP_TAG_ADDR, TCP_TAG_NAME)])),
    ], source="sos-unit")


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
