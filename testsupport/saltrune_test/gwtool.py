"""Rig of gwtool's process tests: the tool run in a scratch root (its
status, its output, the queues it left), the unit it is tested on (one
channel with a Modbus/TCP RTU 5 holding a point of every type and tag
names, a serial RTU 6 of 100 UINT16 points on a socat pty, a Modbus/TCP
slave) built as a UFF file and run by the unit runner against pymodbus
devices, and a root of the test's own for the commands that only need
named queues (the MQTT client, a stand-in Sparkplug publisher)."""
import copy
import os
import subprocess
import time

from . import devices as field_devices
from . import uff_builder as ub
from . import uffgen
from .harness import free_port, ipc_table, wait_until
from .unit import Unit

CHANNEL = 1
TCP_RTU, SERIAL_RTU = 5, 6
SERIAL_COM = 1
SLAVE_INSTANCE = 0
SCAN_PERIOD_S = 2

# UFF type codes of the RTU database object.
UFF_TYPES = {"BOOLEAN": 0, "SINT8": 1, "UINT8": 2, "SINT16": 3, "UINT16": 4, "SINT32": 5, "UINT32": 6,
             "REAL32": 7, "TEXT32": 8, "TEXT256": 9, "UTF": 10, "EVENTS": 14, "REAL64": 15, "SINT64": 16,
             "UINT64": 17}

# One point of every type the tool writes, at its own address of RTU 5.
TYPE_POINTS = {"BOOLEAN": 100, "SINT8": 101, "UINT8": 102, "SINT16": 103, "UINT16": 104, "SINT32": 105,
               "UINT32": 106, "REAL32": 107, "TEXT32": 108, "TEXT256": 109, "REAL64": 110, "SINT64": 111,
               "UINT64": 112}
UTF_POINT = 300
UTF_BYTES = 64
WRITTEN = (40001, 20)   # UINT16 points of RTU 5 nobody polls: the tool's writes stay
POLLED = (40201, 10)    # UINT16 points of RTU 5 polled from holding register 200 on
SERIAL_POINTS = (40001, 100)

TAGS = [(40001, "FlowRate"), (40002, "Alarm40001"), (40003, 'Say"Hi\\'), (108, "Label")]
RTU_NAME = 'PU"MP\\5'


def description(device_port, slave_port):
    """The unit in the form of the unit descriptions (uffgen)."""
    return {
        "system": {"number": 9, "name": "GWTOOL"},
        "compiler": {"customer": "GwtoolTest", "options": ["BLOB_ANY_ADDR"]},
        "serial_ports": [{"com": SERIAL_COM, "baud": 19200}],
        "channels": [{
            "number": CHANNEL, "name": "FIELD", "scan_period_s": SCAN_PERIOD_S, "reply_timeout_ms": 500,
            "recovery_s": 2,
            "rtus": [
                {"address": TCP_RTU, "name": RTU_NAME, "protocol": "modbus-tcp",
                 "device": "127.0.0.1:%d" % device_port, "retries": 0,
                 "polls": [{"source": POLLED[0], "count": 5, "format": "16 Bit HL", "to": POLLED[0]},
                           {"source": POLLED[0] + 5, "count": 5, "format": "16 Bit HL", "to": POLLED[0] + 5}],
                 # what the polls fill; uff() gives the RTU its points of every type
                 "points": [{"type": "UINT16", "count": POLLED[1], "at": POLLED[0]}]},
                {"address": SERIAL_RTU, "name": "TANK6", "protocol": "modbus-rtu", "com": SERIAL_COM,
                 "retries": 0,
                 "polls": [{"source": SERIAL_POINTS[0], "count": SERIAL_POINTS[1], "format": "16 Bit HL",
                            "to": SERIAL_POINTS[0]}],
                 "points": [{"type": "UINT16", "count": SERIAL_POINTS[1], "at": SERIAL_POINTS[0]}]},
            ],
        }],
        "modbus_slaves": {
            "tcp": [{"instance": SLAVE_INSTANCE, "port": slave_port, "data": "16-bit LE", "ttl_s": 60}],
            # The serial RTU's points are plain holding registers.
            "attachments": [{"slave": SLAVE_INSTANCE, "unit": SERIAL_RTU, "channel": CHANNEL, "rtu": SERIAL_RTU}],
        },
    }


def rtu5_points():
    fields = [(WRITTEN[1], UFF_TYPES["UINT16"], WRITTEN[0]), (POLLED[1], UFF_TYPES["UINT16"], POLLED[0])]
    fields += [(1, UFF_TYPES[t], a) for t, a in TYPE_POINTS.items()]
    fields.append((UTF_BYTES, UFF_TYPES["UTF"], UTF_POINT))
    return fields


def uff(desc):
    """The description's UFF with RTU 5's points of every type and its tag names."""
    tag = "%02d%02d%06d" % (CHANNEL, 0, TCP_RTU)
    objs = [(n, b) for n, b in uffgen.objects(desc) if n != "rt" + tag]
    objs.append(("rt" + tag, ub.rtdb_obj([(c, t, a) for c, t, a in rtu5_points()])))
    objs.append(("tags%02d%02d%04d" % (CHANNEL, 0, TCP_RTU), ub.tags_obj(TAGS)))
    return ub.build(objs, source="gwtool-unit")


class Result:
    def __init__(self, status, out, seconds, queues_left):
        self.status, self.out, self.seconds, self.queues_left = status, out, seconds, queues_left

    def __repr__(self):
        return "Result(status=%d, %.1f s, out=%r)" % (self.status, self.seconds, self.out[-2000:])


class Tool:
    """gwtool run with a scratch root's environment."""

    def __init__(self, program, env):
        self.program, self.env = program, dict(env)

    def run(self, *args, timeout=60, env=None, program=None):
        before = {r["msqid"] for r in ipc_table("msg")}
        t0 = time.monotonic()
        p = subprocess.Popen([program or self.program, *[str(a) for a in args]], env=env or self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise
        seconds = time.monotonic() - t0
        # Queues the run made and left: keyed by its pid, or private and new
        # (the unit's own are keyed by their owners' pids).
        left = [r for r in ipc_table("msg") if r["msqid"] not in before and r["key"] in (0, p.pid)]
        return Result(p.returncode, out.decode(errors="replace"), seconds, left)


def stopped(pid):
    """Every thread of the process has stopped (a SIGSTOP has taken)."""
    for t in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
            if f.read().rsplit(")", 1)[1].split()[0] != "T":
                return False
    return True


def write_core_msqid(scratch, qid):
    """The root's queue-id file where the tool reads it (the unit's bin folder)."""
    with open(os.path.join(scratch.bindir, "CoreMSQID"), "w") as f:
        f.write("%x\n" % qid)


class Site:
    """The running unit of the tests, its devices and the tool."""

    def __init__(self, build_dir, program):
        self.unit = Unit(build_dir)
        self.program = program
        self.devices = None

    def start(self):
        self.device_port, self.slave_port = free_port(), free_port()
        self.desc = description(self.device_port, self.slave_port)
        self.devices = field_devices.FieldDevices(
            self.desc, {SERIAL_COM: self.unit.serial_line(SERIAL_COM).device_end}, animate=False)
        ok, out = self.unit.compile_image("GWTOOL.UFF", uff(self.desc), uffgen.customer_file(self.desc))
        assert ok, out
        self.unit.start()
        self.unit.wait_ready(names=("MbTcpSlave%02dd" % SLAVE_INSTANCE,))
        self.tool = Tool(self.program, self.unit.env())

    def gw(self, *args, **kw):
        return self.tool.run(*args, **kw)

    def farm(self, rtu=TCP_RTU):
        return self.devices._farm(rtu)

    def config_path(self, p):
        return os.path.join(self.unit.config_dir, p)

    def log(self):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def close(self):
        return self.unit.shut_down(self.devices)


# A unit of two DNP3/TCP channels, each its own DnpPoller and scripted
# outstation: channel 1's RTU has one poll record its master refuses
# (start above stop, as a hand-made file may hold), channel 2's RTU reads
# its analog inputs and takes analog output writes.
DNP_REFUSED = (1, 4)       # channel, RTU
DNP_GOOD = (2, 7)
DNP_AI, DNP_AO = 40001, 40101
DNP_REFUSED_POLL = {"group": 30, "variation": 1, "start": 5, "stop": 2}


def dnp_description(ports):
    def channel(number, rtu, port):
        return {
            "number": number, "name": "DNP%d" % number, "scan_period_s": SCAN_PERIOD_S, "reply_timeout_ms": 1000,
            "recovery_s": 2,
            "rtus": [{"address": rtu, "name": "OUT%d" % rtu, "protocol": "dnp3-tcp", "device": "127.0.0.1:%d" % port,
                      "master_address": 3, "bases": {"analog_inputs": DNP_AI, "analog_outputs": DNP_AO},
                      "polls": [{"group": 30, "variation": 1, "start": 0, "stop": 3}],
                      "points": [{"type": "SINT16", "count": 4, "at": DNP_AI},
                                 {"type": "SINT16", "count": 4, "at": DNP_AO}]}],
        }
    return {"system": {"number": 9, "name": "GWDNP"},
            "channels": [channel(DNP_REFUSED[0], DNP_REFUSED[1], ports[0]),
                         channel(DNP_GOOD[0], DNP_GOOD[1], ports[1])]}


class DnpSite:
    """The running DNP3 unit, its outstations and the tool."""

    def __init__(self, build_dir, program):
        self.unit = Unit(build_dir)
        self.program = program
        self.sims = []

    def start(self):
        desc = uffgen.validate(dnp_description((free_port(), free_port())))
        self.sims, unsimulated = uffgen.simulate(desc, {})
        assert not unsimulated
        # The description checker refuses the record the master must refuse.
        bad = copy.deepcopy(desc)
        bad["channels"][0]["rtus"][0]["polls"] = [dict(DNP_REFUSED_POLL)]
        image = ub.build(uffgen.objects(bad, check=False), source="gwtool-dnp")
        ok, out = self.unit.compile_image("GWDNP.UFF", image, uffgen.customer_file(desc))
        assert ok, out
        self.unit.start()
        self.unit.wait_ready(channels=(DNP_REFUSED[0], DNP_GOOD[0]))
        # The good RTU's line is up: a forced poll is judged by its own result.
        ch, rtu = DNP_GOOD
        assert wait_until(lambda: (self.unit.node_stat(rtu, ch) or {}).get("good", 0) > 0, 20 + 3 * SCAN_PERIOD_S,
                          step=0.2), self.log()
        self.tool = Tool(self.program, self.unit.env())

    def outstation(self, channel):
        return self.sims[0].lines[channel - 1]

    def gw(self, *args, **kw):
        return self.tool.run(*args, **kw)

    def config_path(self, p):
        return os.path.join(self.unit.config_dir, p)

    def log(self):
        with open(self.unit.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def close(self):
        return self.unit.shut_down(*self.sims)
