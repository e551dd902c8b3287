"""A unit of a user's own with scripts/unit, as the README shows it: a
description with a DNP3 outstation, a Modbus/TCP device and a local
mosquitto, run as a lasting unit whose TCP slave serves a SCADA host on a
non-loopback address of the test's network namespace; an RBE subscriber
sees its data, gwtool reads its points with the command it printed, its
bin folder holds every program and tool, its console opens locally and
over its TCP login in tmux, and a stop leaves the root for the next start,
which compiles the kept description to the same UFF file."""
import importlib.util
import json
import os
import re
import subprocess
import time

import pytest

from pymodbus.client import ModbusTcpClient

from saltrune_test import devices as field_devices
from saltrune_test.dnp3_outstation import tcp_outstation
from saltrune_test.harness import free_port, own_ipc_namespace, wait_until
from saltrune_test.mqtt import Broker
from saltrune_test import unit as unit_programs
from saltrune_test.tmux_term import TmuxTerm
from saltrune_test.unit import build_tree
from saltrune_test.unitdesc.sections.rbe import RbeWatch

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
UNIT = os.path.join(TOP, "scripts", "unit")
SERVED_AT = "192.0.2.10"  # a documentation address, in the test's network namespace only
PUMP, FEEDER = (1, 1), (2, 4)  # (channel, RTU)
PUMP_VALUES = [11, 22, 33, 44]
FEEDER_VALUES = [1200, -35, 7, 0]
MENU = "Make selection:"


def run_demo():
    found = importlib.util.spec_from_file_location("run_demo", os.path.join(TOP, "demo", "run_demo.py"))
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


@pytest.mark.parametrize("system, source, name", [
    ("LASTING-12", "/tmp/x/my-unit.json", "LASTING.UFF"),
    ("LASTING-12", "/srv/root/unit.json", "LASTING.UFF"),  # a lasting unit's kept copy
    ("MY-UNIT", "my-unit-for-the-well.json", "MY-UNIT.UFF"),
    ("well 7/b", "w.json", "WELL7B.UFF"),
    ("--", "pump station.json", "PUMPSTAT.UFF"),
    ("", "-.json", "UNIT.UFF"),
])
def test_a_description_compiles_to_one_uff_name(system, source, name):
    assert run_demo().uff_name({"system": {"name": system}}, source) == name


def compiled_uff(out):
    m = re.search(r"^Compiled (\S+) into ", out, re.M)
    assert m, out
    return m.group(1)


def console_walk(t):
    """The console's opening screen, its Channel Status, back and off."""
    first = t.wait_for(MENU, timeout=30)
    assert "could not open SerialMMI.sh" not in first, first
    t.type("3")
    t.wait_for("Monitor Diag", timeout=15)
    t.type("7")
    status = t.wait_for("Redislay", timeout=15)
    t.type("n")
    t.wait_count(MENU, 3, timeout=15)
    t.type("0")
    t.wait_count(MENU, 4, timeout=15)
    t.type("99")
    t.wait_dead(timeout=15)
    return status[status.rfind("Channel Status"):]


@pytest.fixture(scope="module")
def build_dir():
    return build_tree()


@pytest.fixture(scope="module")
def served_at():
    """SERVED_AT, added to the interfaces: only in a network namespace of
    the test's own (the CTest entry's). It sits on the loopback interface
    (the machine may have no dummy interfaces), but is no loopback address:
    a server bound to it does not answer on 127.0.0.1."""
    if not own_ipc_namespace():
        pytest.skip("run under unshare --ipc --net (the CTest entry does)")
    subprocess.run(["ip", "addr", "add", SERVED_AT + "/32", "dev", "lo"], check=True)
    try:
        yield SERVED_AT
    finally:
        subprocess.run(["ip", "addr", "del", SERVED_AT + "/32", "dev", "lo"])


def description(modbus_port, dnp_port, broker_port, slave_port, console_port):
    return {
        "about": "A pump on Modbus/TCP and a feeder on a DNP3 outstation, served to SCADA and published by exception.",
        "system": {"number": 12, "name": "LASTING-12"},
        "channels": [
            {"number": 1, "name": "PUMPS", "scan_period_s": 1, "reply_timeout_ms": 500, "recovery_s": 2,
             "rtus": [{"address": PUMP[1], "name": "PUMP1", "protocol": "modbus-tcp",
                       "device": "127.0.0.1:%d" % modbus_port, "rbe": True,
                       "polls": [{"source": 40001, "count": 4, "to": 40001}],
                       "points": [{"type": "UINT16", "count": 4, "at": 40001}]}]},
            {"number": 2, "name": "FEEDERS", "scan_period_s": 1, "reply_timeout_ms": 1000, "recovery_s": 2,
             "rtus": [{"address": FEEDER[1], "name": "FEEDER4", "protocol": "dnp3-tcp",
                       "device": "127.0.0.1:%d" % dnp_port, "bases": {"analog_inputs": 40001},
                       "polls": [{"group": 30, "variation": 1, "start": 0, "stop": 3}],
                       "points": [{"type": "SINT16", "count": 4, "at": 40001}]}]},
        ],
        "modbus_slaves": {"tcp": [{"instance": 1, "port": slave_port}],
                          "attachments": [{"slave": 1, "unit": 1, "channel": 1, "rtu": PUMP[1]},
                                          {"slave": 1, "unit": 4, "channel": 2, "rtu": FEEDER[1]}]},
        "mqtt": {"brokers": [{"address": "127.0.0.1", "interface": "Ether1"}], "port": broker_port,
                 "client_id": "lasting-12"},
        "rbe": {"publishers": [{"program": "MqttPublisher", "hcp_id": "HCP1", "pacing_ms": 100,
                                "topic": "system-number/channel-number/rtu-address", "class": 0,
                                "rtus": [{"channel": PUMP[0], "rtu": PUMP[1]}]}]},
        "console": {"entry_timeout_min": 2, "tcp_login": {"port": console_port}},
    }


class Runner:
    """scripts/unit in the background, as in its own terminal."""

    def __init__(self, build_dir, *args):
        self.p = subprocess.Popen([UNIT, *args, "--no-build"], env=dict(os.environ, BUILD_DIR=build_dir),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  start_new_session=True)
        self.out = ""

    def until(self, text, timeout=90):
        end = time.monotonic() + timeout
        while text not in self.out and time.monotonic() < end:
            line = self.p.stdout.readline()
            if not line:
                break
            self.out += line
        assert text in self.out, self.out
        return self.out

    def finish(self, timeout=120):
        rest, _ = self.p.communicate(timeout=timeout)
        self.out += rest
        return self.p.returncode

    def kill(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, 9)
            self.p.wait(10)


def holding(host, port, unit, count):
    client = ModbusTcpClient(host, port=port, timeout=2, retries=0)
    try:
        if not client.connect():
            return None
        rr = client.read_holding_registers(0, count, slave=unit)
        return None if rr.isError() else rr.registers
    finally:
        client.close()


def as_signed(words):
    return [w - 0x10000 if w >= 0x8000 else w for w in words]


def test_a_lasting_unit_serves_publishes_answers_gwtool_and_keeps_its_root(build_dir, served_at, tmp_path):
    modbus_port, dnp_port, slave_port, console_port = free_port(), free_port(), free_port(), free_port()
    farm = field_devices.Farm({"pump": ("tcp", modbus_port)}, (PUMP[1],))
    farm.set_hr(PUMP[1], 0, PUMP_VALUES)
    outstation = tcp_outstation(dnp_port, address=FEEDER[1], values={"analog_inputs": FEEDER_VALUES})
    broker = Broker()
    desc = description(modbus_port, dnp_port, broker.port, slave_port, console_port)
    path = tmp_path / "my-unit.json"
    path.write_text(json.dumps(desc))
    watch = RbeWatch(desc, broker.port)
    root = str(tmp_path / "my-unit-root")  # longer than a unit's root may be: the runner links a short one
    runner = again = None
    try:
        runner = Runner(build_dir, root, "--description", str(path), "--bind", served_at)
        out = runner.until("Stop it with Ctrl-C")
        assert "Modbus/TCP slave: %s:%d" % (served_at, slave_port) in out, out

        # A SCADA host on the served address sees both RTUs; loopback is not served.
        assert wait_until(lambda: holding(served_at, slave_port, 1, 4) == PUMP_VALUES, 30), runner.out
        assert wait_until(lambda: as_signed(holding(served_at, slave_port, 4, 4) or []) == FEEDER_VALUES, 30)
        assert holding("127.0.0.1", slave_port, 1, 4) is None

        # The RBE subscriber sees the pump's values; the runner says where, and shows them decoded.
        got = watch.data(PUMP, timeout=30)
        assert all(got.get(40001 + k) == v for k, v in enumerate(PUMP_VALUES)), got
        assert "mosquitto_sub -h 127.0.0.1 -p %d -v -t 'RBE/#'" % broker.port in out, out
        decoded = "MQTT RBE/HCP1/12/1/1: " + " ".join("%d=%d" % (40001 + k, v) for k, v in enumerate(PUMP_VALUES))
        runner.until(decoded, timeout=30)

        # gwtool from another terminal, with the command the runner printed.
        m = re.search(r"From another terminal, the points of channel 1 RTU 1:\n  (.+ 1 1 RC_ALL)\n", out)
        assert m, out
        r = subprocess.run(m.group(1), shell=True, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stdout + r.stderr
        assert re.search(r"^40001, ?UINT16, ?11\b", r.stdout, re.M), r.stdout
        r = subprocess.run(m.group(1).replace(" 1 1 RC_ALL", " 2 4 RC_BLOCK 40001 4"), shell=True,
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and re.search(r"^40001, ?SINT16, ?1200\b", r.stdout, re.M), r.stdout + r.stderr

        # Every program a unit runs, the console and the tools, in the root's bin folder.
        bindir = os.path.join(root, "usr", "saltrune", "bin")
        for name in list(unit_programs.PROGRAMS) + list(unit_programs.OPTIONAL_PROGRAMS) + list(unit_programs.TOOLS):
            assert os.access(os.path.join(bindir, name), os.X_OK), name
        with open(os.path.join(root, "usr/saltrune/config/init.vexil/SerialMMI.sh")) as f:
            assert "\nMMITIMEOUT=2\n" in f.read()

        # The console in a second terminal, as the runner says, and over its TCP login.
        assert "scripts/unit console %s" % root in out, out
        assert "socat -,raw,echo=0 TCP:127.0.0.1:%d" % console_port in out, out
        for argv in ([UNIT, "console", root], ["socat", "-,raw,echo=0", "TCP:127.0.0.1:%d" % console_port]):
            with TmuxTerm(str(tmp_path), argv) as t:
                shown = console_walk(t)
            assert re.search(r"^ +1 PUMPS +Normal +1 ", shown, re.M), shown
            assert re.search(r"^ +2 FEEDERS +Normal +1 ", shown, re.M), shown

        # The stop command from another terminal.
        r = subprocess.run([UNIT, "stop", root], env=dict(os.environ, BUILD_DIR=build_dir), capture_output=True,
                           text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert runner.finish() == 0, runner.out
        assert "Stopped: no process, queue or semaphore set left behind." in runner.out
        for kept in ("usr/saltrune/config/Saltrune.0.cfg", "unit.json", "unit.log"):
            assert os.path.exists(os.path.join(root, kept)), kept

        # The next start runs the kept description on the kept address.
        again = Runner(build_dir, root, "--seconds", "8")
        assert again.finish() == 0, again.out
        assert compiled_uff(again.out) == compiled_uff(runner.out) == "LASTING.UFF"
        assert "Modbus/TCP slave: %s:%d" % (served_at, slave_port) in again.out, again.out
        assert re.search(r"RTU 1/1 up .*RTU 2/4 up", again.out), again.out
        with open(os.path.join(root, "unit.log"), errors="replace") as f:
            assert f.read().count("scripts/unit started") == 2
    finally:
        for r in (runner, again):
            if r:
                r.kill()
        watch.close()
        broker.close()
        outstation.close()
        farm.close()
