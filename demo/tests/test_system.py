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
from pymodbus.exceptions import ConnectionException, ModbusException
from pymodbus.pdu import ExceptionResponse

from saltrune_test import devices as field_devices
from saltrune_test import uff_builder as ub
from saltrune_test import uffgen
from saltrune_test.commands import CMD_CTRL_RBE, CMD_NODE_STAT
from saltrune_test.harness import free_port
from saltrune_test.host import mbpoll_values
from saltrune_test.unit import (PROGRAMS, Unit, build_tree, processes_of, queue_key,
                                running, wait_until)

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
    return build_tree()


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
        ok, out = self.unit.compile_image("TEST.UFF", uffgen.uff(desc), uffgen.customer_file(desc))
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
        assert r is not None and not r.refused, r
        return r

    def rbe_pending(self, rtu, cls=0):
        return self.dbm(CMD_NODE_STAT, rtu).word(4 + cls)

    def quality(self, rtu, addr, count):
        return {good for _, good in self.unit.points(rtu, addr, count) or [(0, None)]}

    def close(self):
        for client in (self.tcp, self.serial):
            if client:
                client.close()
        return self.unit.shut_down(self.devices)


@pytest.fixture
def site(build_dir):
    yield from running(Site(build_dir))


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


# ---- health: a module killed outright is noticed and the unit recovers ----

RECOVERY = 30.0  # the chosen bound: a restart plus a few scans


def unit_modules(unit):
    """pid -> parent pid of the unit's own programs (not the test's devices)."""
    out = {}
    for pid in unit.processes():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                prog = os.path.basename(f.read().split(b"\0")[0].decode())
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if prog in PROGRAMS:
            out[pid] = ppid
    return out


def orphans(unit):
    """Modules whose launcher is gone: every module but the root has its
    parent among the unit's modules."""
    mods = unit_modules(unit)
    core = unit.core_pid()
    return {p: pp for p, pp in mods.items() if p != core and pp not in mods}


def serves_live_data(site, value):
    """A value put into each device now reaches both slaves: polling runs."""
    site.devices.set_hr(PUMP, 2, [value])
    site.devices.set_hr(TANK, 2, [value + 1])

    def through_both():
        try:
            return site.tcp_hr(PUMP, 2, 1) == [value] and site.tcp_hr(TANK, 2, 1) == [value + 1] and \
                site.serial_hr(PUMP, 2, 1) == [value]
        except (ModbusException, OSError):
            return False
    return wait_until(through_both, RECOVERY, step=0.5)


def connection_child(site):
    """The TCP slave's child serving the test's connection."""
    assert site.tcp_hr(PUMP, 2, 1) is not None
    q = site.unit.find("MbTcpSlave011")
    return queue_key(q) if q is not None else None


# Module kind -> (how to find its pid, its service name in the log).
KINDS = {
    "point database": (lambda s: queue_key(s.unit.channel_queue("DBM")), "DBM"),
    "scan scheduler": (lambda s: queue_key(s.unit.channel_queue("SCAN")), "SCAN"),
    "master": (lambda s: queue_key(s.unit.channel_queue("Rtu%05d" % PUMP)), "ModbusPoller"),
    "slave listener": (lambda s: queue_key(s.unit.find("MbTcpSlave01d")), "MbTcpSlave01d"),
    "slave connection child": (connection_child, "MbTcpSlave011"),
    "serial slave": (lambda s: queue_key(s.unit.find("ModbusSlave01")), "ModbusSlave01"),
    "channel launcher": (lambda s: queue_key(s.unit.find("Channel01")), "Channel01"),
    "watchdog pulser": (lambda s: queue_key(s.unit.find("Watchdog")), "Watchdog"),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_killed_module_is_logged_and_the_unit_serves_live_data_again(site, kind):
    assert serves_live_data(site, 1000), site.log()
    find, service = KINDS[kind]
    pid = find(site)
    assert pid, kind
    site.unit.track()
    os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: f"{service} (pid {pid}) ended: signal 9 (SIGKILL)" in site.log(), 10), site.log()
    assert serves_live_data(site, 2000 + len(kind)), site.log()
    assert not orphans(site.unit), (orphans(site.unit), site.log())
    if kind == "watchdog pulser":
        # Started again: the stop at the end goes through the new one.
        assert wait_until(lambda: site.unit.find("Watchdog") not in (None,) and
                          queue_key(site.unit.find("Watchdog")) not in (None, pid), RECOVERY), site.log()


def test_killed_master_restarts_the_channel_and_the_unit_serves_on(site):
    assert wait_until(lambda: site.up(PUMP), SCANS)
    old = {n: queue_key(site.unit.channel_queue(n)) for n in ("DBM", "SCAN", "Rtu%05d" % PUMP)}
    os.kill(old["Rtu%05d" % PUMP], signal.SIGKILL)
    # A write while the channel restarts is answered (refused or carried
    # out) within the slave's wait, never left hanging.
    t0 = time.monotonic()
    try:
        site.tcp.write_register(5, 1, slave=PUMP)
    except ModbusException:
        pass
    assert time.monotonic() - t0 < 7
    assert wait_until(lambda: "Channel01 restarting its modules after the end of ModbusPoller" in site.log(), 10), \
        site.log()
    # The whole channel came back: new point database, master and scan
    # scheduler, and the RTUs are up with good points again.
    assert wait_until(lambda: site.up(PUMP) and site.up(TANK), RECOVERY), site.log()
    new = {n: queue_key(site.unit.channel_queue(n)) for n in old}
    assert not set(new.values()) & set(old.values()), (old, new)
    assert wait_until(lambda: site.quality(PUMP, 40001, 8) == {True}, SCANS)
    assert site.tcp_hr(PUMP, 2, 2) == [102, 103]
    assert site.serial_hr(TANK, 2, 2) == [202, 203]
    assert site.unit.find("Channel01") is not None


def watchdog_feeds(unit):
    return os.path.getsize(unit.s.path("/dev/watchdog"))


def test_killed_root_stops_the_watchdog_feeding_and_the_unit_comes_back(site):
    u = site.unit
    core = u.core_pid()
    mods = set(unit_modules(u))
    assert serves_live_data(site, 3000), site.log()
    fed = watchdog_feeds(u)
    assert wait_until(lambda: watchdog_feeds(u) > fed, 15), "the pulser does not feed the watchdog"
    os.kill(core, signal.SIGKILL)
    # Every module ends with it; nothing runs on as an orphan.
    assert wait_until(lambda: not unit_modules(u), 15), (unit_modules(u), site.log())
    assert not mods & set(u.processes())
    # The feeding has stopped: the hardware watchdog will reset the unit.
    fed = watchdog_feeds(u)
    time.sleep(3)
    assert watchdog_feeds(u) == fed
    # The reset runs the start script again: the unit comes back whole, the
    # dead root's queue is cleared away, and the stop leaves nothing.
    u.start()
    u.wait_ready(names=("ModbusSlave01", "MbTcpSlave01d", "Watchdog"))
    assert wait_until(lambda: "of a supervisor that ended without a stop" in site.log(), 10), site.log()
    site.tcp.close()
    assert serves_live_data(site, 4000), site.log()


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


def demo_command(build_dir, tmp_path, *args, desc=None):
    """scripts/demo on the sample description (or desc) moved to free TCP ports."""
    path = tmp_path / "sample-free-ports.json"
    path.write_text(json.dumps(uffgen.with_ports(desc or SAMPLE, free_port(), free_port())))
    return [os.path.join(DEMO, "..", "scripts", "demo"), "--no-build", "--description", str(path), *args], \
        dict(os.environ, BUILD_DIR=build_dir)


def scratch_root(out):
    m = re.search(r"^Scratch root (\S+)", out, re.M)
    return m.group(1) if m else None


def run_demo(build_dir, tmp_path, *args, timeout=120, desc=None):
    argv, env = demo_command(build_dir, tmp_path, *args, desc=desc)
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


# ---- the demo as an operator first meets it ----

def readme_serial_example():
    """The serial-slave mbpoll command as the demo's README prints it."""
    with open(os.path.join(DEMO, "README.md")) as f:
        m = re.search(r"`(mbpoll -m rtu [^`]*?) (/dev/pts/\d+)`", f.read())
    assert m, "demo/README.md shows no serial-slave mbpoll command"
    return m.group(1).split()


@pytest.fixture
def real_tank(tmp_path):
    """A "real" tank gauge the demo does not simulate: a pymodbus RTU
    server for unit 2 on one end of a pty pair, whose other end stands for
    a real serial line."""
    line = field_devices.PtyPair(str(tmp_path))
    farm = field_devices.Farm({"rtu": ("rtu", line.device_end)}, (TANK,))
    farm.set_hr(TANK, 0, [7, 8, 9, 10])
    yield line
    farm.close()
    line.close()


def test_demo_runs_against_real_devices_marks_a_down_one_and_serves_the_readme_serial_example(
        build_dir, tmp_path, real_tank):
    # A third pump that the demo does not simulate, at an address nobody
    # serves, and the tank on a line of its own.
    desc = with_third_rtu(SAMPLE)
    absent = free_port()
    desc["channels"][0]["rtus"][-1].update(device="127.0.0.1:%d" % absent, simulated=False)
    desc["channels"][0]["rtus"][1]["simulated"] = False
    next(p for p in desc["serial_ports"] if p["com"] == FIELD_COM)["device"] = real_tank.master_end
    argv, env = demo_command(build_dir, tmp_path, "--seconds", "16", desc=desc)
    # with_ports moves every Modbus/TCP device; the absent one goes back.
    written = json.loads(open(argv[3]).read())
    written["channels"][0]["rtus"][-1]["device"] = "127.0.0.1:%d" % absent
    open(argv[3], "w").write(json.dumps(written))
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    out = []
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not value_lines("".join(out)):
            line = p.stdout.readline()
            if not line:
                break
            out.append(line)
        m = re.search(r"^Serial slave: COM\d+, host end (\S+)", "".join(out), re.M)
        assert m and value_lines("".join(out)), "".join(out)
        # The README's command, on the host end the demo printed: the tank's
        # registers at the first try (no start-up "$" in the way).
        got = subprocess.run(readme_serial_example() + [m.group(1)], capture_output=True, text=True, timeout=20)
        rest, _ = p.communicate(timeout=90)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=10)
    text = "".join(out) + rest
    assert got.returncode == 0 and mbpoll_values(got) == {1: 7, 2: 8, 3: 9, 4: 10}, got.stdout + got.stderr
    assert p.returncode == 0 and "Stopped: no process, queue or semaphore set left behind." in text, text
    assert "RTU 3 PUMP3, modbus-tcp 127.0.0.1:%d, a real device" % absent in text, text
    assert re.search(r"RTU 2 TANK2, modbus-rtu on COM%d \(%s\), a real device" % (FIELD_COM, os.path.realpath(
        real_tank.master_end)), text), text

    lines = [l for l in value_lines(text) if "RTU 2 up" in l]
    assert len(lines) >= 5, text
    # PUMP1: eight registers, then its eight coils, which change every five
    # seconds; TANK2: four registers; PUMP3 answers nothing, and its
    # registers and coils say so instead of showing numbers.
    coils = [l.split()[9] for l in lines]
    assert all(re.fullmatch(r"[01]{8}", c) for c in coils) and len(set(coils)) >= 2, text
    assert all(l.split()[10:14] == ["7", "8", "9", "10"] for l in lines), text
    assert all(l.split()[14:17] == ["RTU", "down", "down"] for l in lines), text
    assert all(re.search(r"RTU 3 (down|not confirmed)", l) for l in lines), text
    assert any(re.search(r"RTU 3 down[^,]*\(connection refused\)", l) for l in lines), text  # and why

    m = re.search(r"\(unit log (\S+)\)", text)
    assert m, text
    with open(m.group(1), errors="replace") as f:
        log = f.read()
    down = re.findall(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} err \S+: RTU 3 \(PUMP3\) at 127\.0\.0\.1:%d unit 3 "
                      r"down: connection refused$" % absent, log, re.M)
    assert len(down) == 1, log[-3000:]
    # A normal run and stop: hosts closing their connections are no errors,
    # nor are the names of connections that ended before the stop.
    assert not re.search(r"^ERROR ", log, re.M), log[-3000:]
    assert not re.search(r" err \S+: Connection to .* closing", log), log[-3000:]
    # Nor is steady polling anything above notice: mbpoll's connection a read.
    assert not re.search(r" warning \S+: Connection to 127\.0\.0\.1 closing", log), log[-3000:]


def test_demo_shows_compiler_errors_and_does_not_start(build_dir, tmp_path):
    desc = copy.deepcopy(SAMPLE)  # loaded: its defaults are filled
    desc["channels"][0]["rtus"].append(copy.deepcopy(desc["channels"][0]["rtus"][0]))  # RTU 1 twice
    bad = tmp_path / "TWICE.UFF"
    bad.write_bytes(ub.build(uffgen.objects(desc, check=False), source="twice"))
    r, root = run_demo(build_dir, tmp_path, "--uff", str(bad), timeout=60)
    assert r.returncode != 0, r.stdout
    assert re.search(r"^  ERROR: .*Rtu:1", r.stdout, re.M), r.stdout
    assert "Nothing started." in r.stdout and "Unit started" not in r.stdout, r.stdout
    assert root and not os.path.exists(root) and not left_of(root)


@pytest.mark.parametrize("runner", ["demo", "unit"])
@pytest.mark.parametrize("name, typo, line", [
    ("mbtcpslv01", "mbtcpslx01", r"WARNING: UFF object mbtcpslx01 matches no known object name"),
    # A known keyword whose number is read only as far as its digits go.
    ("rt0100000001", "rt01000000O1", r'WARNING: UFF object rt01000000O1 has "0000O1" for a number in its name'),
    ("satt012", "satt0l2", r'WARNING: UFF object satt0l2 has "0l" for a number in its name'),
    ("cir0101", "cir01O1", r'WARNING: UFF object cir01O1 has "O1" for a number in its name'),
], ids=["unknown", "rtdb-O", "satt-l", "circuit-O"])
def test_a_misspelt_object_is_named_and_nothing_starts(build_dir, tmp_path, runner, name, typo, line):
    objs = [(typo if n == name else n, b) for n, b in uffgen.objects(SAMPLE)]
    assert any(n == typo for n, _ in objs)
    bad = tmp_path / "TYPO.UFF"
    bad.write_bytes(ub.build(objs, source="typo"))
    if runner == "demo":
        r, _ = run_demo(build_dir, tmp_path, "--uff", str(bad), timeout=60)
    else:
        r = subprocess.run([os.path.join(DEMO, "..", "scripts", "unit"), str(tmp_path / "typo-root"), "--uff", str(bad),
                            "--no-build"], env=dict(os.environ, BUILD_DIR=build_dir), capture_output=True, text=True,
                           timeout=60)
    assert r.returncode != 0, r.stdout
    assert re.search(r"^  " + line, r.stdout, re.M), r.stdout
    assert "Nothing started." in r.stdout and "Unit started" not in r.stdout, r.stdout


def _set(path, value):
    def change(d):
        *head, last = path
        for k in head:
            d = d[k]
        d[last] = value
    return change


@pytest.mark.parametrize("change, expected", [
    (_set(("channels", 0, "rtus", 0, "protocol"), "dnp"),
     r"channels\[0\]\.rtus\[0\]\.protocol: 'dnp' is not one of .*\"modbus-tcp\""),
    (_set(("channels", 0, "rtus", 1, "retries"), "two"), r"channels\[0\]\.rtus\[1\]\.retries: 'two' is not of type"),
    (_set(("channels", 0, "scan_periode_s"), 1), r"channels\[0\]\.scan_periode_s: unknown key 'scan_periode_s'"),
    (_set(("brokers",), {}), r"^  brokers: unknown key 'brokers'$"),
], ids=["protocol", "field type", "unknown key", "section"])
def test_demo_refuses_a_wrong_description_before_anything_starts(build_dir, tmp_path, change, expected):
    desc = copy.deepcopy(SAMPLE)
    change(desc)
    r, root = run_demo(build_dir, tmp_path, timeout=60, desc=desc)
    assert r.returncode == 2, r.stdout
    assert "is not valid; nothing started" in r.stdout and re.search(expected, r.stdout, re.M), r.stdout
    assert root is None and "Unit started" not in r.stdout
