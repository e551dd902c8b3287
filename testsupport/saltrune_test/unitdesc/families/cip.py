"""Logix-family PLCs (ControlLogix, CompactLogix, Micro800, FlexLogix)
polled by CipPoller: tags read and written by name over EtherNet/IP."""
import re

from ... import uff_builder as ub
from . import Family, span_faults
from .modbus import host_port

TYPES = {"BOOL": 0xC1, "SINT": 0xC2, "INT": 0xC3, "DINT": 0xC4, "LINT": 0xC5, "USINT": 0xC6, "UINT": 0xC7,
         "UDINT": 0xC8, "ULINT": 0xC9, "REAL": 0xCA, "LREAL": 0xCB, "STRING": 0xD0, "DWORD": 0xD3, "STRUCT": 0x2A0}
INTEGER = ("SINT", "INT", "DINT", "USINT", "UINT", "UDINT")
TRIGGERS = {"not-equal": 0, "at-most": 1, "at-least": 2, "equal": 3}
TRIGGER_FROM_POINT = 8
COMMAND_LOG = 255
TAG = re.compile(r"^([A-Za-z_][A-Za-z0-9_:]*)(?:\[(\d+)\])?$")


def _trigger(p):
    t = p.get("trigger")
    if not t:
        return (0, 0, 0)
    mode = TRIGGERS[t["when"]]
    if "value_at" in t:
        return (t["at"], mode | TRIGGER_FROM_POINT, t["value_at"])
    return (t["at"], mode, t.get("value", 0))


def records(rtu):
    out = [ub.cip_poll(p["tag"], TYPES[p["type"]], p["count"], p.get("points", p["count"]), p["to"], _trigger(p),
                       p["size_at"]) for p in rtu["polls"]]
    log = rtu.get("command_log")
    if log:
        out.append(ub.cip_poll("", COMMAND_LOG, 1, log["lines"], log["at"]))
    return out


class Cip(Family):
    program = "CipPoller"
    protocols = {"cip": 163}
    schema = "cip.schema.json"

    def circuit(self, rtu, desc):
        ip, port = host_port(rtu["device"])
        obj = ub.tcp_circuit_obj(ip=ip, port=port, ttl=rtu["idle_s"])
        return ("tcp", obj), obj

    def polls(self, rtu, desc):
        return b"".join(records(rtu))

    def extra(self, rtu, desc):
        return ub.logix_params(rtu["plc_type"], rtu["cpu_slot"] + 1, rtu["in_flight"], rtu["vendor_id"])

    def scan(self, rtu, desc):
        # Continuation rows come with the row that starts their group.
        return [i + 1 for i, p in enumerate(rtu["polls"]) if p["count"] > 0]

    def check(self, rtu, desc):
        out = []
        for k, p in enumerate(rtu["polls"]):
            where = "polls[%d]" % k
            if p["count"] == 0 and k == 0:
                out.append((where + ".count", "0 (a continuation row) needs a row before it"))
            if p["count"] > 1 and "[" not in p["tag"] and p["tag"] != "+" and p["type"] != "STRUCT":
                out.append((where + ".tag", "%r reads one element; name the first element (%s[0]) to read %d" %
                            (p["tag"], p["tag"], p["count"])))
            t = p.get("trigger")
            if t and ("value" in t) == ("value_at" in t):
                out.append((where + ".trigger", "give either value or value_at"))
            if "points" in p:
                out += span_faults(rtu, where + ".points", p["to"], p["points"])
            elif p["type"] != "STRUCT":
                # An element is a point at least (an integer's bits may be more).
                out += span_faults(rtu, where + ".count", p["to"], p["count"])
        return out

    def simulate(self, rtus, com_paths):
        from ...logix_sim import Sim
        sims = Logix()
        try:
            for rtu in rtus:
                host, port = self.site(rtu)[1]
                if host != "127.0.0.1":
                    continue
                if port not in sims.sims:
                    sims.sims[port] = Sim(port=port).start()
                sims.seed(rtu, sims.sims[port])
        except BaseException:
            sims.close()
            raise
        return sims


class Logix:
    """Scripted Logix targets by port; integer tags hold known values."""

    def __init__(self):
        self.sims = {}
        self.of = {}  # (channel, RTU) -> Sim

    def seed(self, rtu, sim):
        self.of[(rtu["_channel"], rtu["address"])] = sim
        for k, p in enumerate(rtu["polls"]):
            m = TAG.match(p["tag"])
            if not m or p["count"] == 0 or p["type"] not in INTEGER + ("BOOL", "REAL"):
                continue
            first = int(m.group(2) or 0)
            n = first + p["count"]
            if p["type"] == "BOOL":
                vals = [i % 2 for i in range(n)]
            elif p["type"] == "REAL":
                vals = [rtu["address"] + 0.5 * i for i in range(n)]
            else:
                vals = [(rtu["address"] * 100 + 10 * k + i) % 100 for i in range(n)]
            sim.set(m.group(1), TYPES[p["type"]], vals)

    def expected(self, rtu):
        sim = self.of.get((rtu.get("_channel"), rtu["address"]))
        out = []
        for p in rtu["polls"] if sim else []:
            m = TAG.match(p["tag"])
            if (not m or p["type"] not in INTEGER or p["count"] == 0 or p.get("points", p["count"]) != p["count"]
                    or not 19999 < p["to"] < 100000):
                continue
            first = int(m.group(2) or 0)
            out.append((p["to"], sim.value(m.group(1))[first:first + p["count"]]))
        return out

    def close(self):
        for s in self.sims.values():
            s.close()
        self.sims = {}


FAMILY = Cip()
