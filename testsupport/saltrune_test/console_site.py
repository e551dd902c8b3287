"""What the console's process tests (mmi/tests/process*) share: a running
unit for the console (two channels with one Modbus/TCP RTU each on the
pymodbus farm, ConsoleMmi installed in its bin folder with the build,
tarball and board marker files a unit has), the console in tmux as the tests
drive it, and the site of each test folder, which adds to the unit what its
screens reach. A folder's conftest makes its site a fixture:
site = site_fixture(DiagSite)."""
import contextlib
import os
import shlex
import shutil
import struct
import subprocess
import threading

import pytest

from saltrune_test import devices as field_devices
from saltrune_test import uff_builder as ub
from saltrune_test import uffgen
from saltrune_test.commands import CMD_READ_DATA, CMD_REGISTER, CMD_WRITE_DATA, MSG_REPLY, MT_REGISTER
from saltrune_test.devices import PtyPair
from saltrune_test.harness import Msg, Queue, free_port, ipc_table, processes_of, send_to, wait_until
from saltrune_test.modem_sim import ModemSim
from saltrune_test.mqtt import Broker
from saltrune_test.procs import alive, children
from saltrune_test.spb_publisher import AddrBroker
from saltrune_test.tmux_term import TmuxTerm
from saltrune_test.unit import Unit, build_tree, running

SYSTEM = 7
BUILD = 42
TARBALL = "kestrow-7.2.tgz"


def _channel(number, name, rtus, port):
    return {
        "number": number, "name": name, "scan_period_s": 1, "reply_timeout_ms": 500, "recovery_s": 2,
        "rtus": [{"address": rtu, "name": "%s%d" % (name[:4], rtu), "protocol": "modbus-tcp",
                  "device": "127.0.0.1:%d" % port, "retries": 0,
                  "polls": [{"source": 40001, "count": 2, "format": "16 Bit HL", "to": 40001}],
                  "points": [{"type": "UINT16", "count": 2, "at": 40001}]} for rtu in rtus],
    }


def description(port1, port2):
    return {
        "system": {"number": SYSTEM, "name": "CONSOLE"},
        "compiler": {"customer": "console", "options": []},
        "channels": [_channel(1, "FIELD", (5,), port1), _channel(2, "PLANT", (7, 300), port2)],
    }


class ConsoleSite:
    # What a test module changes in channel 1 (a long scan period leaves
    # room to tell a single poll from the scheduled ones).
    channel_1 = {}

    def __init__(self, build_dir):
        self.build_dir = build_dir
        self.unit = Unit(build_dir)
        self.devices = None

    def describe(self, port1, port2):
        """The unit's description; a test folder's site adds to it."""
        return description(port1, port2)

    def serial_lines(self):
        """The device ends of the serial lines the field devices answer on."""
        return {}

    def image(self, desc):
        return uffgen.uff(desc)

    def start(self):
        self.desc = desc = self.describe(free_port(), free_port())
        desc["channels"][0].update(self.channel_1)
        self.devices = field_devices.FieldDevices(desc, self.serial_lines(), animate=False)
        ok, out = self.unit.compile_image("CONSOLE.UFF", self.image(desc), uffgen.customer_file(desc))
        assert ok, out
        s = self.unit.s
        s.install("ConsoleMmi", os.path.join(self.build_dir, "mmi/ConsoleMmi"))
        for name, text in (("build", "%d\n" % BUILD), ("tarball", TARBALL + "\n"), ("MOLTRAZE", ""),
                           ("ORVANE-2.6", "")):
            with open(os.path.join(s.bindir, name), "w") as f:
                f.write(text)
        self.set_entry_minutes(1)
        self.unit.start()
        self.unit.wait_ready(channels=(1, 2))

    def set_entry_minutes(self, minutes):
        folder = os.path.join(self.unit.config_dir, "init.vexil")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "SerialMMI.sh"), "w") as f:
            f.write("#!/bin/sh\nMMITIMEOUT=%d\nISSTDERROR=0\n" % minutes)

    def console_script(self, name, env_extra=None, device=None, status_file=None):
        """A login's start of the console: its environment, /usr/saltrune/bin
        as working directory; with device, on that terminal as a getty
        leaves it (the line in line mode, its controlling terminal); with
        status_file, the console's exit status is written there (tmux does
        not always learn it)."""
        env = self.unit.env()
        env.pop("SALTRUNE_DIAG_STDERR", None)  # the console logs to syslog, not onto its screen
        env.update(env_extra or {})
        lines = ["#!/bin/sh"]
        for k in ("SALTRUNE_ROOT", "PATH", "LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_RESET",
                  "FAKETIME_DONT_FAKE_MONOTONIC"):
            if k in env:
                lines.append("export %s=%s" % (k, shlex.quote(env[k])))
        if device:
            lines.append("exec 0<>%s 1>&0 2>&0" % shlex.quote(device))
            lines.append("stty sane")
        lines.append("cd %s || exit 9" % shlex.quote(self.unit.s.bindir))
        if status_file:
            lines.append('ConsoleMmi "$@"; s=$?; echo $s > %s; exit $s' % shlex.quote(status_file))
        else:
            lines.append('exec ConsoleMmi "$@"')
        path = self.unit.s.path("/tmp/%s.sh" % name)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def probe(self, *args, timeout=90):
        """The shared displays as the console prints them (mmi_display_probe)."""
        env = self.unit.env()
        env.pop("SALTRUNE_DIAG_STDERR", None)
        r = subprocess.run([os.environ["MMI_DISPLAY_PROBE"]] + [str(a) for a in args], cwd=self.unit.s.bindir,
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout

    def gwtool_run(self, *args):
        """gwtool in the unit's bin folder with its environment."""
        return subprocess.run([os.path.join(self.unit.s.bindir, "gwtool")] + [str(a) for a in args],
                              cwd=self.unit.s.bindir, env=self.unit.env(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def gwtool(self, *args):
        r = self.gwtool_run(*args)
        return r.stdout + r.stderr

    def site_of_channel(self, channel):
        ch = next(c for c in self.desc["channels"] if c["number"] == channel)
        return "tcp:" + ch["rtus"][0]["device"]

    def close(self):
        return self.unit.shut_down(self.devices)


def site_fixture(cls):
    """A test module's running unit of the site class cls."""
    @pytest.fixture(scope="module")
    def site():
        yield from running(cls(build_tree()))
    return site


ARGS = ["1", "x.txt", "4", "MMICON01"]
MENU = "Make selection:"
DIAG_MENU = "Monitor Diag's"


def tmux_console(site, folder, name):
    """The console of a local login in tmux (a context manager)."""
    return TmuxTerm(str(folder), ["sh", site.console_script(name)] + ARGS)


class Console:
    def __init__(self, term):
        self.t = term

    def answer(self, keys, expect, timeout=30.0):
        """Types keys and waits for expect on what the console prints after."""
        # Counted without the pane's empty lines below the text: new output
        # fills them.
        start = len(self.t.screen().rstrip())
        self.t.type(keys)
        return self.t.wait_for(expect.rstrip(), timeout=timeout, after=start)[start:]

    def dialogue(self, steps):
        """The answers to (keys, expect) steps, one after the other."""
        out = ""
        for keys, expect in steps:
            out += self.answer(keys, expect)
        return out

    def log_off(self):
        """From a menu below the main menu back to it and out; the console
        ends."""
        self.answer("0", MENU)
        self.t.type("99")
        self.t.wait_dead()

    def diag_menu(self):
        """From the main menu into Diagnostic Services."""
        self.t.wait_for(MENU)
        return self.answer("3", DIAG_MENU)


@contextlib.contextmanager
def diag_console(site, folder, name):
    """The console of a local login in tmux, walked into Diagnostic
    Services; c.opened holds what that menu printed."""
    with tmux_console(site, folder, name) as t:
        c = Console(t)
        c.opened = c.diag_menu()
        yield c


def argv_of(pid):
    """A process's command line (empty once it is gone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")]
    except OSError:
        return []


def poller_of_channel(root, channel):
    """The Modbus RTU task process that channel's launcher started."""
    for pid in processes_of(root):
        argv = argv_of(pid)
        if len(argv) > 2 and os.path.basename(argv[0]) == "SaltruneChan" and argv[2] == "Channel%02d" % channel:
            for kid, _ in children(pid):
                if os.path.basename(argv_of(kid)[0] if argv_of(kid) else "") == "ModbusPoller":
                    return kid
    return None


def listening(port):
    """True once a socket listens on the port (read from /proc: a probing
    connection would start a console)."""
    with open("/proc/net/tcp") as f:
        next(f)
        for row in f:
            local, state = row.split()[1], row.split()[3]
            if int(local.split(":")[1], 16) == port and state == "0A":
                return True
    return False


@contextlib.contextmanager
def tcp_console(site, name, folder):
    """A TCP login: socat starts a console per connection on a pty, the pane
    connects as a telnet client does; the listener ends with the block."""
    port = free_port()
    script = site.console_script(name)
    listener = subprocess.Popen(
        ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port,
         "SYSTEM:sh %s %s,pty,setsid,ctty,stderr" % (script, " ".join(ARGS))],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: listening(port), 10)
        with TmuxTerm(str(folder), ["socat", "-,raw,echo=0", "TCP:127.0.0.1:%d" % port]) as t:
            yield t
    finally:
        listener.terminate()
        listener.wait(timeout=10)


def console_pid(root, timeout=10.0):
    def find():
        for pid in processes_of(root):
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == "ConsoleMmi" and alive(pid):
                        return pid
            except OSError:
                pass
        return None
    pid = wait_until(find, timeout)
    assert pid, "no console process"
    return pid


def owned_ipc(pid):
    """The console's queue and segment: both keyed by its process id."""
    return [r for r in ipc_table("msg") if r["key"] == pid], [r for r in ipc_table("shm") if r["key"] == pid]


def assert_gone(pid):
    assert wait_until(lambda: not alive(pid), 15), "the console did not end"
    queues, segments = owned_ipc(pid)
    assert not queues and not segments, (queues, segments)



# The sites of the test folders.

# mmi/tests/process_diag: a Modbus/TCP slave attached to RTU 5 of channel 1,
# for the diagnostic screens.
SLAVE_UNIT = 5


class DiagSite(ConsoleSite):
    def describe(self, port1, port2):
        self.slave_port = port = free_port()
        d = super().describe(port1, port2)
        d["modbus_slaves"] = {
            "tcp": [{"instance": 1, "port": port, "data": "16-bit LE", "ttl_s": 60}],
            "attachments": [{"slave": 1, "unit": SLAVE_UNIT, "channel": 1, "rtu": 5}],
        }
        return d


# mmi/tests/process_keys: what the system services' later items reach:
# MqttLegacyClient on two mosquitto brokers (one port, two loopback
# addresses), a cellular modem on board port 85, a terminal client's AES
# configuration with a double of the client at the root, and stand-ins of
# the firewall scripts.
AES_INSTANCE = 5
MASTER_KEY, UNIT_ID = "SECRETKEY", "UNIT7"
IDLE_SECONDS = 300
NEW_KEY = "NEWKEY99"


def aes_file(instance, hosts):
    """TtyClientAes%02d.1.cfg: the head, the host records, the AES key block."""
    head = struct.pack("<HHiiiiiiIIIi", 1, 1, instance, 0, 0, 0, 0, 0, 0, 0, 0x100, 0) + bytes(36)
    body = struct.pack("<i", len(hosts))
    for ip in hosts:
        rec = bytearray(224)
        rec[120:124] = bytes(ip)
        body += bytes(rec)
    key = struct.pack("<III", 0, 0, 0) + MASTER_KEY.encode().ljust(33, b"\0") + UNIT_ID.encode().ljust(33, b"\0")
    return head + body + key


class TtyClientDouble:
    """The AES terminal client as the console sees it: registered at the
    root, answering the idle-timer and key requests in their layouts."""

    def __init__(self, root_qid, name):
        self.queue = Queue()
        self.requests = []
        self._stop = threading.Event()
        send_to(root_qid, Msg(MT_REGISTER, CMD_REGISTER, self.queue.id, name.encode() + b"\0", 57))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self._stop.is_set():
            m = self.queue.recv(0, timeout=0.2)
            if m is None:
                continue
            self.requests.append(m)
            if m.cmd == CMD_READ_DATA:
                payload = struct.pack("<i", IDLE_SECONDS) + bytes([10, 1, 2, 3])
            elif m.cmd == CMD_WRITE_DATA:
                p = bytearray(88)
                p[8:20] = b"Key accepted"
                p[44:44 + len(NEW_KEY)] = NEW_KEY.encode()
                payload = bytes(p)
            else:
                payload = struct.pack("<i", 2)
            send_to(m.reply_id, Msg(m.mtype, m.cmd | MSG_REPLY, self.queue.id, payload))

    def close(self):
        self._stop.set()
        self.thread.join(timeout=2)
        self.queue.remove()


class KeysSite(ConsoleSite):
    def describe(self, port1, port2):
        d = super().describe(port1, port2)
        d["mqtt"] = {"brokers": [{"address": "127.0.0.1", "interface": "Ether1"},
                                 {"address": "127.0.0.2", "interface": "Ether1"}],
                     "port": self.broker_port, "client_id": "console-keys"}
        return d

    def start(self):
        self.broker_port = port = free_port()
        self.brokers = [AddrBroker("127.0.0.1", port), AddrBroker("127.0.0.2", port)]
        super().start()
        s = self.unit.s
        for name, text in (("/etc/cmux.conf", "AT~~OK\n----\n"), ("/etc/cellmodem.conf", "CM_Type=LE910\n")):
            os.makedirs(os.path.dirname(s.path(name)), exist_ok=True)
            with open(s.path(name), "w") as f:
                f.write(text)
        self.pty_dir = s.path("/tmp/modem-pty")
        os.makedirs(self.pty_dir, exist_ok=True)
        self.pty = PtyPair(self.pty_dir)
        self.pty.link_as_com(s, 85)
        self.modem = ModemSim(self.pty.device_end).start()
        self.modem.on("AT+GMM", "\r\nLE910-SVG\r\nOK\r\n")
        self.modem.on("AT+CSQ", "\r\n+CSQ: 17,99\r\nOK\r\n")
        # Board port 17 (the operator's port 5) as a pty, its settings in the
        # compiler's debug log, carrier on and CTS off.
        self.pins_dir = s.path("/tmp/pins-pty")
        os.makedirs(self.pins_dir, exist_ok=True)
        self.pins = PtyPair(self.pins_dir)
        self.pins.link_as_com(s, 17)
        with open(s.path("/usr/saltrune/config/UffCompiler.dbg"), "a") as f:
            f.write("port017: baud=19200 stop=1 word=8 parenb=0 pareven=0 parstick=0 mode=0 w_up=0 w_down=0\n")
        with open(s.path("/dev/obncomm17.lines"), "w") as f:
            f.write("DCD=1\nCTS=0\n")
        path = s.path("/usr/saltrune/config/TtyClientAes%02d.1.cfg" % AES_INSTANCE)
        with open(path, "wb") as f:
            f.write(aes_file(AES_INSTANCE, [(10, 1, 2, 3), (192, 168, 7, 9)]))
        os.chmod(path, 0o600)
        self.double = TtyClientDouble(self.unit.qid(), "TtyClientAes%02d" % AES_INSTANCE)
        stub = s.stub("S41firewall.sh")
        for folder in ("/etc/init.d", "/etc/rcS.d"):
            os.makedirs(s.path(folder), exist_ok=True)
            shutil.copy(stub, s.path(folder + "/S41firewall.sh"))

    def close(self):
        for closer in ("double", "modem", "pty", "pins"):
            obj = getattr(self, closer, None)
            if obj is not None:
                (obj.stop if closer == "modem" else obj.close)()
        try:
            return super().close()
        finally:
            for b in getattr(self, "brokers", []):
                b.close()


# mmi/tests/process_menus: a long scan period on channel 1, so a single poll
# shows as a read of its own; without a recovery delay the scheduler runs an
# asked entry at once rather than at its period's next boundary.
class MenuSite(ConsoleSite):
    channel_1 = {"scan_period_s": 60, "recovery_s": 0}


# mmi/tests/process_monitor: the MQTT client and the Sparkplug publisher on
# a mosquitto of its own, a dial backup on a pty, the stand-in log viewer
# `dog` in its bin folder and the diagnostic FIFO, for the status screens.

# The dial backup's modem line: a pty nobody answers on.
DIAL_COM = 3

# The outside viewer: copies its standard input to its standard output,
# line by line, whatever its argument says.
DOG = "#!/bin/sh\nwhile IFS= read -r line; do printf '%s\\n' \"$line\"; done\n"


class MonitorSite(ConsoleSite):
    def describe(self, port1, port2):
        port = self.broker.port
        d = super().describe(port1, port2)
        d["mqtt"] = {"brokers": [{"address": "127.0.0.1", "interface": "Ether1"}], "port": port,
                     "client_id": "console-status"}
        d["sparkplug"] = {"group": "PLANT", "brokers": ["127.0.0.1"], "port": port, "connect_delay_s": 1,
                          "rtus": [{"channel": 1, "rtu": 5}]}
        d["serial_ports"] = [{"com": DIAL_COM}]
        d["host_links"] = {"dial_fallback": [{"com": DIAL_COM, "channels": [{"channel": 1}]}]}
        return d

    def start(self):
        self.broker = Broker()
        self.unit.serial_line(DIAL_COM)
        super().start()
        s = self.unit.s
        with open(os.path.join(s.bindir, "dog"), "w") as f:
            f.write(DOG)
        os.chmod(os.path.join(s.bindir, "dog"), 0o755)
        self.fifo = s.path("/tmp/saltrune/SaltruneFifo")
        if not os.path.exists(self.fifo):
            os.makedirs(os.path.dirname(self.fifo), exist_ok=True)
            os.mkfifo(self.fifo, 0o600)

    def close(self):
        try:
            return super().close()
        finally:
            print("---- broker log\n" + self.broker.log()[-4000:])
            self.broker.close()


# mmi/tests/process_report: RTU 5 on channel 2 holding a REAL32 point and
# three UINT16 points that no poll writes, for the custom report pages.
class ReportSite(ConsoleSite):
    def describe(self, port1, port2):
        d = super().describe(port1, port2)
        ch2 = next(c for c in d["channels"] if c["number"] == 2)
        rtu = dict(ch2["rtus"][0])
        rtu.update({"address": 5, "name": "PLAN5",
                    "polls": [{"source": 40001, "count": 2, "format": "16 Bit HL", "to": 40101}],
                    "points": [{"type": "REAL32", "count": 1, "at": 40001},
                               {"type": "UINT16", "count": 3, "at": 40010},
                               {"type": "UINT16", "count": 2, "at": 40101}]})
        ch2["rtus"].append(rtu)
        return d


# mmi/tests/process_rtdb: RTU 5 of channel 1 holding runs of UINT16, SINT32,
# REAL32 and STRING-32 points, for the point-database screens.
RTDB_POINTS = [{"type": "UINT16", "count": 4, "at": 40001}, {"type": "SINT32", "count": 2, "at": 40010},
               {"type": "REAL32", "count": 2, "at": 40020}, {"type": "TEXT32", "count": 2, "at": 40030}]


class RtdbSite(ConsoleSite):
    def describe(self, port1, port2):
        d = super().describe(port1, port2)
        d["channels"][0]["rtus"][0]["points"] = RTDB_POINTS
        return d


# mmi/tests/process_tasks: the automation processor and a few rows that do
# no work, for the task diagnostics. Place holders and ignored rows:
# ReportProc walks them and makes nothing.
TASK_ROWS = [
    {"Ch": 1, "Rtu": 5, "Typ": -1, "Coms": 40100, "Rpt": 2, "Data": 40001, "Mod": 10, "TrgR": 40003, "TrVal": -4,
     "Adj": 150, "TWrp": 20, "Run": 6, "Parm1": 7, "Parm2": 8, "Inhbt": 9, "Test": "GT 5", "RPN-Ndx": 12},
    {"Ch": 2, "Rtu": 300, "Typ": -2},
]


class TaskSite(ConsoleSite):
    def describe(self, port1, port2):
        d = super().describe(port1, port2)
        d["automation"] = {"rows": TASK_ROWS, "reports": []}
        return d


# mmi/tests/process_tools: a Modbus RTU device behind RTU 1 of channel 1 on
# a pty serial line, and RTU 1's points for the trend: an EVENTS queue,
# UINT16 points (the first polled) and one that only the test writes.
SERIAL_COM = 1
POLL_RTU = 1
EVENTS_AT = 500
TREND_AT = 40101
UFF_UINT16, UFF_EVENTS = 4, 14


class ToolsSite(ConsoleSite):
    def describe(self, port1, port2):
        desc = super().describe(port1, port2)
        desc["serial_ports"] = [{"com": SERIAL_COM, "baud": 19200}]
        desc["channels"][0]["rtus"].insert(0, {
            "address": POLL_RTU, "name": "TANK1", "protocol": "modbus-rtu", "com": SERIAL_COM, "retries": 0,
            "polls": [{"source": 40001, "count": 1, "format": "16 Bit HL", "to": 40001}],
            "points": [{"type": "UINT16", "count": 4, "at": 40001}]})
        return desc

    def serial_lines(self):
        return {SERIAL_COM: self.unit.serial_line(SERIAL_COM).device_end}

    def image(self, desc):
        tag = "rt%02d%02d%06d" % (1, 0, POLL_RTU)
        objs = [(n, b) for n, b in uffgen.objects(desc) if n != tag]
        objs.append((tag, ub.rtdb_obj([(5, UFF_EVENTS, EVENTS_AT), (4, UFF_UINT16, 40001),
                                       (1, UFF_UINT16, TREND_AT)])))
        return ub.build(objs, source="console-tools")

    def farm(self):
        return self.devices._farm(POLL_RTU)
