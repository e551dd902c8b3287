"""Every kind of module the unit runs, killed outright one after another
under live traffic: the pump's RTU on channel 1 reports by exception to
MqttPublisher, JsonPublisher and the Sparkplug edge node, a ReportProc
subscription row writes into its point database, PodMaster on channel 2
copies the pump's value into a virtual RTU, PlcEngine's application copies
it into a point of the pump's RTU, and the Modbus/TCP slave serves all
three to a pymodbus host.

After each kill, within 30 s, the next value of the device reaches every
subscriber, every register of the host and a subscription write lands.
All the while a second host reads the slave: every answer is a value the
device held or an exception (11: the RTU behind it is not answering),
never a value of a point not yet filled. The unit log grows by a few lines from
each module a kill concerns, and no line repeats within them.
"""
import os
import re
import signal
import struct
import threading
import time

import pytest

from pymodbus.client import ModbusTcpClient
from pymodbus.exceptions import ModbusException
from pymodbus.pdu import ExceptionResponse

from saltrune_test import uff_builder as ub
from saltrune_test import uffgen
from saltrune_test.harness import free_port, wait_until
from saltrune_test.mqtt import Peer
from saltrune_test.plc_image import PlcImage
from saltrune_test.report_unit import CHANNEL, RTU, running
from saltrune_test.unit import build_tree, queue_key

import pump
from restart_paths import AT, WITHIN, RestartSite, Subscribers, automation, subscription_lands

POD_CHANNEL, POD_RTU = 2, 1      # PodMaster's virtual RTU, unit 1 of the slave
PLC_RTU = 123                    # the PLC's RTU on channel 1 (polled by no one)
PLC_AT = AT + 2                  # where the application copies the pump's value
PLC_LINK = 80                    # the application's workbench link port
COPY_16 = 5                      # a read-forward poll of 16-bit values
NULL_CIRCUIT = struct.pack("<hhhh", 21, 0, 0, 0)
# Lines a kill may add to the unit log: the end and the restart, and a few
# from each module that follows it (a channel's restart is followed by
# every module that works with the channel: publishers, the edge node and
# its bridge, ReportProc, PodMaster and the slave).
LINES_PER_KILL = 40
# One condition is logged once, then as counts: no line is repeated more
# than this within one kill's lines.
REPEATS = 3
# After each recovery: what the modules say once they are back.
SETTLE = 5.0


def plc_app():
    """Every cycle: DMOV of the pump's first point to PLC_AT."""
    img = PlcImage("WALK", cycle_ms=200)
    args = (CHANNEL, RTU, pump.FIRST, 1, CHANNEL, RTU, PLC_AT)
    for i, v in enumerate(args, start=1):
        img.analog("a%d" % i, init=v)
    img.analog("res")
    img.user_function("DMOV")
    p = img.program("COPY", kind="begin")
    for i in range(1, len(args) + 1):
        p.emit("PUSHI", "a%d" % i)
    p.emit("UCALLI", "res", "DMOV")
    p.emit("END")
    return img.build()


class WalkSite(RestartSite):
    """The restart site with the Modbus/TCP slave, PodMaster's channel and
    the PLC's RTU."""

    def description(self, device_port):
        d = super().description(device_port)
        self.slave_port = free_port()
        d["modbus_slaves"] = {"tcp": [{"instance": 1, "port": self.slave_port, "data": "16-bit LE", "ttl_s": 60}],
                              "attachments": [{"slave": 1, "unit": RTU, "channel": CHANNEL, "rtu": RTU}]}
        return d

    def uff_image(self):
        vrtu = "%02d00%06d" % (POD_CHANNEL, POD_RTU)
        copy = struct.pack("<HHIHhI", CHANNEL, RTU, pump.FIRST, COPY_16, 1, pump.FIRST)
        extra = [
            ("cir%02d00" % POD_CHANNEL, NULL_CIRCUIT),
            ("mastchan%02d" % POD_CHANNEL, ub.mastchan_obj(name="PODS", timeout=500, period=1, recover=2,
                                                           entries=[(POD_RTU, 1)])),
            ("os" + vrtu, ub.rtu_obj(name="COPY1", address=POD_RTU, protocol=990, polls=copy)),
            ("rt" + vrtu, ub.rtdb_obj([(4, 4, pump.FIRST)])),
            ("satt012", struct.pack("<HhHH", POD_RTU, 2, POD_CHANNEL, POD_RTU)),
            ("os%02d00%06d" % (CHANNEL, PLC_RTU), ub.rtu_obj(name="WALKPLC", address=PLC_RTU, protocol=999)),
        ]
        return ub.build(uffgen.objects(self.desc) + extra, source="sample-unit.json")

    def devices_started(self):
        self.unit.serial_line(PLC_LINK)
        with open(os.path.join(self.unit.s.bindir, "is%02d000000" % CHANNEL), "wb") as f:
            f.write(plc_app())


class Host:
    """A pymodbus host on the slave: (unit, register) -> the value, the
    exception code as ("exception", code), or None without an answer."""

    def __init__(self, port):
        self.c = ModbusTcpClient("127.0.0.1", port=port, timeout=2, retries=0)

    def read(self, unit, register):
        try:
            if not self.c.connected:
                self.c.connect()
            rr = self.c.read_holding_registers(register, 1, slave=unit)
        except (ModbusException, OSError):
            self.c.close()
            return None
        if isinstance(rr, ExceptionResponse):
            return ("exception", rr.exception_code)
        return None if rr.isError() else rr.registers[0]

    def close(self):
        self.c.close()


# What the host reads: (unit, register) of the pump's value, PodMaster's
# copy and the PLC's copy.
REGISTERS = {"pump": (RTU, 0), "pod": (POD_RTU, 0), "plc": (RTU, PLC_AT - pump.FIRST)}


class Watcher(threading.Thread):
    """Reads every register all the time; keeps what no device held."""

    def __init__(self, port, held):
        super().__init__(daemon=True)
        self.host, self.held = Host(port), held
        self.wrong, self.answers, self.exceptions = [], 0, {}
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            for what, (unit, reg) in REGISTERS.items():
                got = self.host.read(unit, reg)
                if got is None:
                    continue
                self.answers += 1
                if isinstance(got, tuple):
                    # No value: exception 11 for an RTU that counts as down,
                    # the engine's error answer while its database is away.
                    self.exceptions[got[1]] = self.exceptions.get(got[1], 0) + 1
                elif got not in self.held:
                    self.wrong.append((time.strftime("%H:%M:%S"), what, got))
            self.stopping.wait(0.1)

    def stop(self):
        self.stopping.set()
        self.join(10)
        self.host.close()


@pytest.fixture(scope="module")
def site():
    if not os.environ.get("SPARKPLUG_PB2_DIR"):
        pytest.skip("SPARKPLUG_PB2_DIR is not set")
    s = WalkSite(build_tree(), automation(), {RTU: pump.REGS}, mqtt=True, sparkplug=True,
                 extra_points={RTU: [{"type": "UINT16", "count": 4, "at": AT}]})
    yield from running(s)


def modules(site):
    """pid -> (program name, parent pid) of the unit's processes."""
    out = {}
    for pid in site.unit.processes():
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
            with open("/proc/%d/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        out[pid] = (name, ppid)
    return out


def kinds(site):
    """kind -> pid of one process of each kind: a root module by its
    program, a channel's module by program and channel, a child of a root
    module (the slave's connection) as such. The root itself is left out:
    its end resets the unit."""
    mods = modules(site)
    core = site.unit.core_pid()
    launchers = {}
    for ch in (CHANNEL, POD_CHANNEL):
        q = site.unit.find("Channel%02d" % ch)
        launchers[queue_key(q) if q is not None else None] = ch
    out = {}
    for pid, (name, ppid) in sorted(mods.items()):
        if pid == core:
            continue
        if pid in launchers:
            kind = "launcher of channel %d" % launchers[pid]
        elif ppid == core:
            kind = name
        elif ppid in launchers:
            kind = "%s of channel %d" % (name, launchers[ppid])
        elif ppid in mods:
            kind = "%s child of %s" % (name, mods[ppid][0])
        else:
            kind = name
        out.setdefault(kind, pid)
    return out


def repeated(lines):
    """Texts (time, numbers and counts aside) logged more than REPEATS times."""
    seen = {}
    for line in lines:
        text = re.sub(r"\d+", "#", line.split(" ", 2)[-1])
        seen[text] = seen.get(text, 0) + 1
    return {t: n for t, n in seen.items() if n > REPEATS}


def walk_order(victims):
    """Channel modules between root modules, so the kills of one channel
    lie apart."""
    chan = sorted((k for k in victims if " of channel " in k), key=lambda k: (k.startswith("launcher"), k))
    rest = sorted(k for k in victims if " of channel " not in k)
    out = []
    while chan or rest:
        if chan:
            out.append(chan.pop(0))
        if rest:
            out.append(rest.pop(0))
    return out


def test_every_module_kind_killed_in_turn(site):
    subs = Subscribers(site.broker.port)
    writer = Peer(site.broker.port)
    host = Host(site.slave_port)
    held = {pump.REGS[0]}
    watcher = Watcher(site.slave_port, held)

    def fresh(value):
        return {what: host.read(unit, reg) == value for what, (unit, reg) in REGISTERS.items()}

    def set_value(value):
        held.add(value)
        site.devices.set_hr(RTU, 0, [value])

    try:
        set_value(500)
        assert wait_until(lambda: subs.reached(500, 0), 60, step=0.5), (subs.missing(500, 0), site.log())
        assert wait_until(lambda: all(fresh(500).values()), WITHIN, step=0.5), (fresh(500), site.log())
        assert subscription_lands(site, writer, 500), site.log()
        victims = kinds(site)
        order = walk_order(victims)
        print("module kinds:", order)
        watcher.start()
        value, faults = 600, []
        for kind in order:
            before = len(site.log_lines())
            pid = kinds(site).get(kind)
            if pid is None:
                faults.append((kind, "not running", modules(site)))
                continue
            os.kill(pid, signal.SIGKILL)
            t0 = time.monotonic()
            value += 1
            set_value(value)
            since = len(subs.seen)
            if not wait_until(lambda: all(fresh(value).values()), WITHIN, step=0.5):
                faults.append((kind, "host", fresh(value)))
            if not wait_until(lambda: subs.reached(value, since), WITHIN, step=0.5):
                faults.append((kind, "subscribers", subs.missing(value, since)))
            if not subscription_lands(site, writer, value):
                faults.append((kind, "subscription write"))
            took = time.monotonic() - t0
            time.sleep(SETTLE)
            grown = site.log_lines()[before:]
            print("---- %s: back in %.1f s, %d lines\n%s" % (kind, took, len(grown), "\n".join(grown)))
            if len(grown) > LINES_PER_KILL:
                faults.append((kind, "log", len(grown)))
            again = repeated(grown)
            if again:
                faults.append((kind, "repeated lines", again))
        print("faults:", faults)
    finally:
        watcher.stop()
        host.close()
        writer.close()
        subs.close()
    # Any value served as good that no device held fails the walk, the
    # PLC's copy of a point the restarted database holds unpolled among them.
    wrong = watcher.wrong
    print("host answers:", watcher.answers, "exceptions:", watcher.exceptions, "not held:", wrong[:20])
    assert not faults, faults
    assert watcher.answers and not wrong, (watcher.answers, wrong[:20])
