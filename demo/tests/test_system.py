"""The whole unit from a UFF file: the sample configuration compiled and
started as the unit's start script does, simulated field devices behind a
Modbus/TCP RTU and a serial Modbus RTU, and the SCADA side on the gateway's
Modbus/TCP slave and serial slave. Every unit is stopped through the
reconfigure path and must leave no process, queue or semaphore set."""
import copy
import json
import os
import re
import signal
import struct
import subprocess
import time

import pytest

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.exceptions import ConnectionException
from pymodbus.pdu import ExceptionResponse

from saltrune_test import devices as field_devices
from saltrune_test import uffgen
from saltrune_test.commands import CMD_CTRL_RBE, CMD_NODE_STAT
from saltrune_test.harness import free_port
from saltrune_test.unit import MSG_ERROR, Unit, own_ipc_namespace, processes_of, queue_key, wait_until

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

SAMPLE = uffgen.load()
SCADA_COM = SAMPLE["modbus_slaves"]["serial"][0]["com"]
FIELD_COM = 1
PUMP, TANK, PUMP3 = 1, 2, 3  # RTU addresses, and the units the slaves answer for
SCANS = 10.0  # a few scan intervals (1 s) with the retries of a silent device


def with_third_rtu(desc):
    """The sample with a second pump on the same Modbus/TCP device."""
    d = copy.deepcopy(desc)
    pump = copy.deepcopy(d["channels"][0]["rtus"][0])
    pump.update(address=PUMP3, name="PUMP3")
    d["channels"][0]["rtus"].append(pump)
    d["modbus_slaves"]["attachments"].append({"slave": 1, "unit": PUMP3, "channel": 1, "rtu": PUMP3})
    return d


@pytest.fixture(scope="session")
def build_dir():
    d = os.environ.get("SALTRUNE_BUILD_DIR")
    if not d:
        pytest.fail("SALTRUNE_BUILD_DIR must name the build tree")
    if not own_ipc_namespace():
        pytest.skip("run under unshare --ipc (the CTest entry does)")
    return d


class Site:
    """A running unit with its field devices and a SCADA host on each slave."""

    def __init__(self, build_dir):
        self.unit = Unit(build_dir)
        self.devices = self.tcp = self.serial = None

    def start(self):
        # The sample on free TCP ports: other test runs may hold the fixed ones.
        self.slave_port = free_port()
        self.desc = uffgen.with_ports(SAMPLE, free_port(), self.slave_port)
        self.scada_path = os.path.realpath(self.unit.serial_line(SCADA_COM).device_end)
        # Devices for every RTU the tests configure, the third pump included.
        self.devices = field_devices.FieldDevices(with_third_rtu(self.desc),
                                                  {FIELD_COM: self.unit.serial_line(FIELD_COM).device_end},
                                                  animate=False)
        self.compile(self.desc)
        self.unit.start()
        self.unit.wait_ready(names=("ModbusSlave01", "MbTcpSlave01d"))
        self.tcp = ModbusTcpClient("127.0.0.1", port=self.slave_port, timeout=2, retries=0)
        self.serial = ModbusSerialClient(port=self.scada_path, baudrate=19200, timeout=2, retries=0)

    def compile(self, desc):
        path = self.unit.s.path("/tmp/TEST.UFF")
        with open(path, "wb") as f:
            f.write(uffgen.uff(desc))
        ok, out = self.unit.compile(path)
        assert ok, out

    def log(self):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def tcp_hr(self, unit, addr, count):
        try:
            rr = self.tcp.read_holding_registers(addr, count, slave=unit)
        except ConnectionException:  # the slave's daemon is not listening (yet)
            return None
        return None if rr.isError() else rr.registers

    def serial_hr(self, unit, addr, count):
        rr = self.serial.read_holding_registers(addr, count, slave=unit)
        return None if rr.isError() else rr.registers

    def up(self, rtu):
        st = self.unit.node_stat(rtu)
        return st is not None and st["state"] == 0

    def down(self, rtu):
        st = self.unit.node_stat(rtu)
        return st is not None and st["state"] in (2, 3, 4)

    def dbm(self, cmd, *words):
        r = self.unit.ask(self.unit.channel_queue("DBM"), cmd, struct.pack("<%di" % len(words), *words))
        assert r is not None and not r.cmd & MSG_ERROR, r
        return r

    def rbe_pending(self, rtu, cls=0):
        return self.dbm(CMD_NODE_STAT, rtu).word(4 + cls)

    def quality(self, rtu, addr, count):
        return {good for _, good in self.unit.points(rtu, addr, count) or [(0, None)]}

    def close(self):
        for client in (self.tcp, self.serial):
            if client:
                client.close()
        self.unit.track()
        stopped = self.unit.stop()
        left = self.unit.leftovers(True)
        if self.devices:
            self.devices.close()
        self.unit.close()
        return stopped, left


@pytest.fixture
def site(build_dir):
    s = Site(build_dir)
    try:
        s.start()
    except BaseException:
        s.close()
        raise
    yield s
    stopped, (queues, sems) = s.close()
    assert stopped, "processes of the unit outlived the stop"
    assert not queues and not sems, (queues, sems)


def test_field_values_reach_both_slaves(site):
    d = site.devices
    d.set_hr(PUMP, 2, [1111, 2222, 3333])
    d.set_hr(TANK, 2, [4444, 5555])
    d.set_coils(PUMP, 0, [1, 0, 1, 1, 0, 0, 1, 0])
    assert wait_until(lambda: site.tcp_hr(PUMP, 2, 3) == [1111, 2222, 3333], SCANS), site.log()
    assert wait_until(lambda: site.tcp_hr(TANK, 2, 2) == [4444, 5555], SCANS), site.log()
    rr = site.tcp.read_coils(0, 8, slave=PUMP)
    assert not rr.isError() and rr.bits[:8] == [True, False, True, True, False, False, True, False]
    assert site.serial_hr(TANK, 2, 2) == [4444, 5555]
    assert site.serial_hr(PUMP, 2, 3) == [1111, 2222, 3333]
    assert site.quality(PUMP, 40001, 8) == {True} and site.quality(TANK, 40001, 4) == {True}

    # Report by exception with the compiled dead band: 40002 has a band of
    # 10, 40003 none. A change inside the band is stored but not reported.
    site.dbm(CMD_CTRL_RBE, PUMP, 0, 0)
    time.sleep(2.5)  # two scans of unchanged values mark nothing
    assert site.rbe_pending(PUMP) == 0
    d.set_hr(PUMP, 1, [5])
    assert wait_until(lambda: site.tcp_hr(PUMP, 1, 1) == [5], SCANS)
    assert site.rbe_pending(PUMP) == 0
    d.set_hr(PUMP, 1, [16])
    d.set_hr(PUMP, 2, [1112])
    assert wait_until(lambda: site.tcp_hr(PUMP, 1, 2) == [16, 1112], SCANS)
    assert site.rbe_pending(PUMP) == 2


def test_scada_writes_reach_the_devices(site):
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(site.slave_port), "-a", str(PUMP), "-t", "4", "-r", "4",
                          "-1", "-o", "3", "127.0.0.1", "4321"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stdout + out.stderr + site.log()
    assert site.devices.hr(PUMP, 3, 1) == [4321]
    rr = site.serial.write_register(1, 1234, slave=TANK)
    assert not rr.isError(), rr
    assert site.devices.hr(TANK, 1, 1) == [1234]
    # ... and come back from the device with the next scans.
    assert wait_until(lambda: site.tcp_hr(TANK, 1, 1) == [1234], SCANS)


def test_stopped_device_goes_bad_and_comes_back(site):
    assert wait_until(lambda: site.up(PUMP) and site.up(TANK), SCANS), site.log()
    tcp_site = site.devices.site_of(PUMP)
    site.devices.stop(tcp_site)
    assert wait_until(lambda: site.down(PUMP) and site.quality(PUMP, 40001, 8) == {False}, SCANS), \
        (site.unit.node_stat(PUMP), site.log())
    assert site.quality(PUMP, 1, 8) == {False}
    assert site.up(TANK) and site.quality(TANK, 40001, 4) == {True}  # the serial RTU polls on

    site.devices.start(tcp_site)
    site.devices.set_hr(PUMP, 2, [777])
    assert wait_until(lambda: site.up(PUMP) and site.quality(PUMP, 40001, 8) == {True}, SCANS), site.log()
    assert wait_until(lambda: site.tcp_hr(PUMP, 2, 1) == [777], SCANS)


def test_killed_master_counts_failed_polls_and_the_unit_serves_on(site):
    assert wait_until(lambda: site.up(PUMP), SCANS)
    before = site.unit.node_stat(PUMP)
    master = queue_key(site.unit.channel_queue("Rtu%05d" % PUMP))
    assert master
    os.kill(master, signal.SIGKILL)

    def failing():
        st = site.unit.node_stat(PUMP)
        return st and st["failed"] >= before["failed"] + 3 and st["state"] == 2
    assert wait_until(failing, SCANS), (site.unit.node_stat(PUMP), site.log())
    assert "Master of RTU %d is gone" % PUMP in site.log()
    assert site.quality(PUMP, 40001, 8) == {False}
    # The channel goes on scanning: the counters keep moving.
    n = site.unit.node_stat(PUMP)["failed"]
    assert wait_until(lambda: site.unit.node_stat(PUMP)["failed"] > n, SCANS)
    # The rest of the unit serves: reads from the database, and a write to
    # the dead master's RTU is refused at once instead of hanging the slave.
    assert site.tcp_hr(PUMP, 2, 2) == [102, 103]
    assert site.serial_hr(TANK, 2, 2) == [202, 203]
    t0 = time.monotonic()
    rr = site.tcp.write_register(5, 1, slave=PUMP)
    assert isinstance(rr, ExceptionResponse), rr
    assert time.monotonic() - t0 < 5
    assert site.unit.find("Channel01") is not None


def test_reconfiguration_with_a_second_pump_restarts_the_unit(site):
    u = site.unit
    old_core = u.core_pid()
    u.track()
    old = set(u.processes())
    site.compile(with_third_rtu(site.desc))
    site.devices.set_hr(PUMP3, 2, [3030, 3031])
    u.request("reconfigure")
    # The root stops every module and runs the start script, whose
    # supervisor starts the unit anew on the new tree.
    assert wait_until(lambda: u.core_pid() not in (None, old_core), 60), site.log()
    u.wait_ready(names=("ModbusSlave01", "MbTcpSlave01d"), timeout=60)
    assert u.s.stub_calls().count("start") == 2  # ours, then the root's
    assert wait_until(lambda: not any(p in old for p in u.processes()), 30), site.log()
    assert u.channel_queue("Rtu%05d" % PUMP3) is not None
    assert wait_until(lambda: site.up(PUMP3), SCANS * 2), site.log()
    assert wait_until(lambda: site.tcp_hr(PUMP3, 2, 2) == [3030, 3031], 30), site.log()
    assert wait_until(lambda: site.up(PUMP) and site.up(TANK), SCANS)


def demo_command(build_dir, tmp_path, *args):
    """scripts/demo on the sample description moved to free TCP ports."""
    desc = tmp_path / "sample-free-ports.json"
    desc.write_text(json.dumps(uffgen.with_ports(SAMPLE, free_port(), free_port())))
    return [os.path.join(DEMO, "..", "scripts", "demo"), "--no-build", "--description", str(desc), *args], \
        dict(os.environ, BUILD_DIR=build_dir)


def scratch_root(out):
    m = re.search(r"^Scratch root (\S+)", out, re.M)
    return m.group(1) if m else None


def run_demo(build_dir, tmp_path, *args, timeout=120):
    argv, env = demo_command(build_dir, tmp_path, *args)
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    return r, scratch_root(r.stdout)


def left_of(root):
    """Processes of a finished demo: the unit's (by their environment) and
    any other naming its scratch root, such as the serial lines' socat."""
    named = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if root.encode() in f.read():
                    named.append(int(pid))
        except OSError:
            pass
    return processes_of(root) + named


def value_lines(out):
    return [l for l in out.splitlines() if re.match(r"\s+\d+s ", l) and "RTU 1 up" in l]


def test_demo_runs_and_leaves_nothing_behind(build_dir, tmp_path):
    r, root = run_demo(build_dir, tmp_path, "--seconds", "20")
    assert r.returncode == 0, r.stdout + r.stderr
    assert root and not os.path.exists(root) and not left_of(root), r.stdout
    assert "Stopped: no process, queue or semaphore set left behind." in r.stdout
    # Values as they change: the pump's running counter, with the RTUs up.
    counters = [int(l.split()[1]) for l in value_lines(r.stdout)]
    assert len(set(counters)) >= 5, r.stdout


def test_demo_stops_cleanly_on_ctrl_c(build_dir, tmp_path):
    argv, env = demo_command(build_dir, tmp_path)
    # A terminal's Ctrl-C goes to the whole foreground process group.
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    out = []
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and len(value_lines("\n".join(out))) < 2:
            line = p.stdout.readline()
            if not line:
                break
            out.append(line)
        assert len(value_lines("\n".join(out))) >= 2, "".join(out)
        os.killpg(p.pid, signal.SIGINT)
        rest, _ = p.communicate(timeout=90)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=10)
    text = "".join(out) + rest
    assert p.returncode == 0, text
    assert "Stopped: no process, queue or semaphore set left behind." in text
    root = scratch_root(text)
    assert root and not os.path.exists(root) and not left_of(root)


@pytest.mark.parametrize("image", [b"\x03\x00too short for a header", uffgen.uff(SAMPLE)[:-40]],
                         ids=["tiny", "cut short"])
def test_demo_refuses_a_malformed_uff(build_dir, tmp_path, image):
    bad = tmp_path / "BAD.UFF"
    bad.write_bytes(image)
    r, root = run_demo(build_dir, tmp_path, "--uff", str(bad), timeout=60)
    assert r.returncode != 0
    assert "UffCompiler refused" in r.stdout and "ERROR-10" in r.stdout, r.stdout
    assert "Unit started" not in r.stdout
    assert root and not os.path.exists(root) and not left_of(root)
