"""A unit whose automation processor makes reports from a pump: channel 1
with the Modbus/TCP RTU 5 "PUMP1" (and any further RTUs on the same
device) polled from the pymodbus farm, ReportProc with the rows and report
definitions a test gives, and when asked a loopback mosquitto with the
unit's MqttLegacyClient, the SparkplugPublisher edge node and the unit's
WebPoster. The stand-ins of the programs outside the system (the WebPoster
double, hex2bin, ProcessScript3) go into the unit's bin folder. ReportProc
runs on a faster clock (its start-up sleeps half a minute); the rest of
the unit on real time."""
import ctypes
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time

from . import devices as field_devices
from . import uffgen
from .harness import free_port, wait_until
from .unit import Unit

CHANNEL, RTU, NAME = 1, 5, "PUMP1"
FIRST = 40001
SPEED = 8
REPORTS = "/tmp/saltrune/Reports"
ERROR_FILE = "/tmp/saltrune/MeasurementPublisher.err"
TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
STANDINS = os.path.join(TOP, "automation", "delivery", "tests", "standins")
CLONE_NEWUTS = 0x04000000


def own_host_name(name):
    """This process and every one it starts from now on get a host name of
    their own (a UTS namespace of the test's own)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUTS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWUTS)")
    socket.sethostname(name)


def gate_name(host):
    """The gateway name a report prints for a host name: up to the first
    control character, blanks as "_", at most 128 characters."""
    out = ""
    for c in host:
        if ord(c) < 32:
            break
        out += "_" if c == " " else c
    return out[:128]


def unit_address():
    """eth0, else eth1, else ppp0, as ReportProc prints it; "000.000.000.000"
    when none has an address (in a network namespace of the test's own)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for name in ("eth0", "eth1", "ppp0"):
            try:
                r = fcntl.ioctl(s.fileno(), 0x8915, struct.pack("256s", name.encode()))  # SIOCGIFADDR
            except OSError:
                continue
            return "%03d.%03d.%03d.%03d" % tuple(r[20:24])
        return "000.000.000.000"
    finally:
        s.close()


def rtu(address, name, device_port, registers, extra_points=()):
    """A Modbus/TCP RTU whose holding registers 40001 on are polled into
    UINT16 points; extra_points are point entries nothing polls."""
    return {"address": address, "name": name, "protocol": "modbus-tcp", "device": "127.0.0.1:%d" % device_port,
            "retries": 0, "polls": [{"source": FIRST, "count": registers, "format": "16 Bit HL", "to": FIRST}],
            "points": [{"type": "UINT16", "count": registers, "at": FIRST}] + list(extra_points)}


def find_built(build_dir, name):
    """A program of the build tree by file name, or None."""
    for top, _, files in os.walk(os.path.join(build_dir, "automation")):
        if name in files and os.access(os.path.join(top, name), os.X_OK):
            return os.path.join(top, name)
    return None


class ReportSite:
    """The unit, started and stopped as saltrune_test.unit.running() does.
    automation: the description's "automation" section (rows, reports,
    settings); held: RTU address -> its first holding registers; names:
    RTU address -> RTU name (RTU 5 is PUMP1); extra_points: RTU address ->
    point entries nothing polls. mqtt and sparkplug start a broker and the
    unit's client or edge node."""

    def __init__(self, build_dir, automation, held, names=None, registers=64, extra_points=None, mqtt=False,
                 sparkplug=False, system=(42, "PLANT NORTH"), serial="SN-77 extra", speed=SPEED, scripts=None):
        self.build_dir = build_dir
        self.automation, self.held = automation, held
        self.names = {RTU: NAME, **(names or {})}
        self.registers, self.extra_points = registers, extra_points or {}
        self.mqtt, self.sparkplug = mqtt, sparkplug
        self.system, self.serial, self.speed = system, serial, speed
        self.scripts = scripts or {}
        self.unit = Unit(build_dir)
        self.devices = self.broker = None
        self.desc = None

    def description(self, device_port):
        d = {"system": {"number": self.system[0], "name": self.system[1]},
             "channels": [{"number": CHANNEL, "name": "FIELD", "scan_period_s": 1, "reply_timeout_ms": 500,
                           "recovery_s": 2,
                           "rtus": [rtu(a, self.names[a], device_port, self.registers, self.extra_points.get(a, ()))
                                    for a in sorted(self.names)]}],
             "automation": self.automation}
        if self.mqtt:
            d["mqtt"] = {"brokers": [{"address": "127.0.0.1", "interface": "Ether1"}], "port": self.broker.port,
                         "client_id": "unit-reports"}
        if self.sparkplug:
            d["sparkplug"] = {"group": "PLANT", "brokers": ["127.0.0.1"], "port": self.broker.port,
                              "connect_delay_s": 1, "rtus": [{"channel": CHANNEL, "rtu": RTU}]}
        return d

    def install_standins(self):
        s = self.unit.s
        double = find_built(self.build_dir, "web_poster_double")
        if double:
            s.install("WebPoster", double)
        for name in ("hex2bin", "ProcessScript3"):
            src = os.path.join(STANDINS, name)
            if os.path.exists(src):
                shutil.copy(src, os.path.join(s.bindir, name))
                os.chmod(os.path.join(s.bindir, name), 0o755)
        for name, body in self.scripts.items():
            path = os.path.join(s.bindir, name)
            with open(path, "w") as f:
                f.write(body)
            os.chmod(path, 0o755)
        with open(os.path.join(s.bindir, ".serial"), "w") as f:
            f.write(self.serial + "\n")

    def start(self):
        if self.mqtt or self.sparkplug:
            from .mqtt import Broker
            self.broker = Broker()
        self.desc = self.description(free_port())
        self.devices = field_devices.FieldDevices(self.desc, {}, animate=False)
        for address, regs in self.held.items():
            self.devices.set_hr(address, 0, regs)
        self.devices_started()
        ok, out = self.unit.compile_image("REPORTS.UFF", self.uff_image(), uffgen.customer_file(self.desc))
        assert ok, out
        self.install_standins()
        self.unit.accelerate("ReportProc", self.speed)
        self.started = time.monotonic()
        self.unit.start()
        self.unit.wait_ready(names=uffgen.programs(self.desc), timeout=45)

    def uff_image(self):
        """The UFF file the unit is compiled from; a subclass may add objects
        the description has no words for."""
        return uffgen.uff(self.desc)

    def devices_started(self):
        """A subclass's hook: the field devices run, the unit is not yet compiled or started."""

    # ------------------------------------------------------------ looking

    def path(self, p):
        return self.unit.s.path(p)

    def reports(self):
        """Names in the report folder."""
        try:
            return sorted(os.listdir(self.path(self.automation.get("directory", REPORTS))))
        except FileNotFoundError:
            return []

    def report(self, name):
        return self.path(os.path.join(self.automation.get("directory", REPORTS), name))

    def log(self, tail=6000):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read()[-tail:]

    def log_lines(self):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read().splitlines()

    def wait_log(self, text, timeout=15.0):
        return wait_until(lambda: any(text in l for l in self.log_lines()), timeout, step=0.1)

    def pids(self, program):
        """Processes of the unit running the named program."""
        out = []
        for pid in self.unit.processes():
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == program[:15]:
                        out.append(pid)
            except OSError:
                pass
        return out

    def pid(self, program):
        p = self.pids(program)
        assert len(p) == 1, (program, p, self.log())
        return p[0]

    def signal(self, program, sig):
        os.kill(self.pid(program), sig)

    def queue(self, name="ReportProc"):
        return self.unit.find(name)

    def gw(self, rtu, *args, channel=CHANNEL):
        """gwtool of the unit's bin folder for an RTU of the channel: its output; it must succeed."""
        argv = [os.path.join(self.unit.s.bindir, "gwtool"), str(channel), str(rtu)] + [str(a) for a in args]
        p = subprocess.run(argv, env=self.unit.s.env(), capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, (args, p.returncode, p.stdout, p.stderr)
        return p.stdout

    def close(self):
        # A module a test left stopped would outlive the stop.
        for pid in self.unit.processes():
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        return self.unit.shut_down(self.devices, self.broker)


def running(site):
    """A module fixture's body: the site started (its log shown and the
    site closed when the start fails), handed out, and at the end stopped
    with no process of the unit left."""
    try:
        site.start()
    except BaseException:
        print(site.log())
        site.close()
        raise
    yield site
    stopped, _ = site.close()
    assert stopped, "processes of the unit outlived the stop"


def files(site, pattern):
    """The site's report files whose names match pattern."""
    return [n for n in site.reports() if re.fullmatch(pattern, n)]


def wait_files(site, pattern, count, timeout=40.0):
    """At least count such files within timeout; their names."""
    ok = wait_until(lambda: len(files(site, pattern)) >= count, timeout, step=0.2)
    assert ok, "fewer than %d reports %s: %s\n%s" % (count, pattern, files(site, pattern)[-10:], site.log())
    return files(site, pattern)
