"""What the console's process tests share: a running unit for the console
(two channels with one Modbus/TCP RTU each on the pymodbus farm, ConsoleMmi
installed in its bin folder with the build, tarball and board marker files a
unit has) that each test folder extends, and the console in tmux as the
tests drive it."""
import contextlib
import os
import shlex
import subprocess

import pytest

from saltrune_test import devices as field_devices
from saltrune_test import uffgen
from saltrune_test.harness import free_port, processes_of, wait_until
from saltrune_test.procs import children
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
