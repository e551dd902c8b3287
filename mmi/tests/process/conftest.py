"""A running unit for the console: two channels with one Modbus/TCP RTU
each on the pymodbus farm, ConsoleMmi installed in its bin folder with the
build, tarball and board marker files a unit has."""
import os
import shlex
import subprocess

import pytest

from saltrune_test import devices as field_devices
from saltrune_test import uffgen
from saltrune_test.harness import free_port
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

    def start(self):
        self.desc = desc = description(free_port(), free_port())
        desc["channels"][0].update(self.channel_1)
        self.devices = field_devices.FieldDevices(desc, {}, animate=False)
        ok, out = self.unit.compile_image("CONSOLE.UFF", uffgen.uff(desc), uffgen.customer_file(desc))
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

    def site_of_channel(self, channel):
        ch = next(c for c in self.desc["channels"] if c["number"] == channel)
        return "tcp:" + ch["rtus"][0]["device"]

    def close(self):
        return self.unit.shut_down(self.devices)


@pytest.fixture(scope="module")
def site():
    yield from running(ConsoleSite(build_tree()))
