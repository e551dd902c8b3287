"""DNP3 outstations (DnpPoller): serial lines and TCP/IP. One DnpPoller
serves a channel over one line, opened from the channel's first DNP3 RTU;
each RTU is one outstation on it, its RTU number the outstation address."""
from ... import uff_builder as ub
from . import Family, covered
from .modbus import host_port

BASES = ("binary_inputs", "binary_outputs", "analog_inputs", "analog_outputs", "counters", "frozen_counters")
EVENTS = ("binary_inputs", "analog_inputs", "counters", "frozen_counters")
AUTO_REQUESTS = {"clear-restart": 0x0001, "integrity-on-restart": 0x0002, "integrity-after-local": 0x0004,
                 "integrity-on-overflow": 0x0010, "delay-measurement": 0x0020, "time-sync": 0x0040,
                 "event-poll-on-class-iin": 0x0080, "enable-unsolicited": 0x0100, "disable-unsolicited": 0x0200}
# Groups whose points the master stores, with the base they are stored
# from and, for event groups, the EVENTS point they also need.
GROUP_BASE = {1: ("binary_inputs", None), 2: ("binary_inputs", "binary_inputs"), 10: ("binary_outputs", None),
              20: ("counters", None), 21: ("frozen_counters", None), 22: ("counters", "counters"),
              23: ("frozen_counters", "frozen_counters"), 30: ("analog_inputs", None),
              32: ("analog_inputs", "analog_inputs"), 40: ("analog_outputs", None),
              120: ("counters", None), 121: ("counters", None)}
MAX_OUTSTATION = 65519  # 65520 and up are DNP3's broadcast and reserved addresses
# A base, EVENTS point or IIN point left out: past the point database's
# 20-bit addresses, where the master stores nothing. 0 is a real address.
NO_POINT = 1 << 20


def _channel_of(rtu, desc):
    return next((ch for ch in desc["channels"] if any(r is rtu for r in ch["rtus"])), None)


class Dnp3(Family):
    program = "DnpPoller"
    protocols = {"dnp3": 130, "dnp3-tcp": 131}
    schema = "dnp3.schema.json"

    def circuit(self, rtu, desc):
        if rtu["protocol"] == "dnp3-tcp":
            ip, port = host_port(rtu["device"])
            return ("tcp", rtu["device"]), ub.tcp_circuit_obj(ip=ip, port=port, ttl=rtu["inactivity_s"])
        return ("com", rtu["com"]), ub.serial_circuit_obj(port=rtu["com"])

    def polls(self, rtu, desc):
        return b"".join(ub.dnp_poll(p["group"], p["variation"], p["start"], p["stop"]) for p in rtu["polls"])

    def extra(self, rtu, desc):
        bases, events = rtu["bases"], rtu["event_points"]
        mask = 0
        for name in rtu["auto_requests"]:
            mask |= AUTO_REQUESTS[name]
        return ub.dnp_block(master=rtu["master_address"], link_period=rtu["link_status_period_ms"],
                            bases=tuple(bases.get(k, NO_POINT) for k in BASES),
                            events=tuple(events.get(k, NO_POINT) for k in EVENTS),
                            iin=rtu.get("iin_point", NO_POINT), session_flags=mask)

    def check(self, rtu, desc):
        out = []
        if rtu["address"] > MAX_OUTSTATION:
            out.append(("address", "%d, but a DNP3 outstation address is at most %d" % (rtu["address"], MAX_OUTSTATION)))
        if rtu["address"] == rtu["master_address"]:
            out.append(("master_address", "%d is the outstation's own address" % rtu["master_address"]))
        ch = _channel_of(rtu, desc)
        first = next((r for r in ch["rtus"] if r["protocol"] in self.protocols), None) if ch else None
        if first is not None and first is not rtu and self.site(first) != self.site(rtu):
            out.append(("com" if "com" in rtu else "device",
                        "DnpPoller talks to every DNP3 RTU of channel %d on the line of its first one (%s, RTU %d); "
                        "put this outstation in a channel of its own" %
                        (ch["number"], "COM%d" % first["com"] if "com" in first else first["device"], first["address"])))
        for k, p in enumerate(rtu["polls"]):
            where = "polls[%d]" % k
            g, start, stop = p["group"], p["start"], p["stop"]
            if g == 50:
                if p["variation"] not in (1, 3):
                    out.append((where + ".variation", "%d, but a time synchronisation (group 50) takes 1 (write "
                                "the time) or 3 (record current time)" % p["variation"]))
                continue
            if g == 60 and p["variation"] not in (1, 2, 3, 4):
                out.append((where + ".variation", "%d, but class data (group 60) takes 1 (class 0, the static "
                            "data) or 2 to 4 (the events of classes 1 to 3)" % p["variation"]))
            if start == -1:
                if stop < 1:
                    out.append((where + ".stop", "%d, but with start -1 stop is the count of points, at least 1" % stop))
                    continue
                first_pt, count = 0, stop
            elif stop == 0:
                first_pt, count = None, None
            elif start > stop:
                out.append((where + ".start", "%d is above stop %d" % (start, stop)))
                continue
            else:
                first_pt, count = start, stop - start + 1
            base, event = GROUP_BASE.get(g, (None, None))
            if base is None:
                continue
            if base not in rtu["bases"]:
                out.append((where + ".group", "group %d is stored from bases.%s, which is not given" % (g, base)))
                continue
            if event and event not in rtu["event_points"]:
                out.append((where + ".group", "group %d events go to event_points.%s, which is not given" % (g, event)))
            if count is not None and g not in (120, 121) and not covered(rtu, rtu["bases"][base] + first_pt, count):
                out.append((where, "points %d to %d of group %d go to addresses %d to %d, which the RTU's points "
                            "entries do not hold" % (first_pt, first_pt + count - 1, g, rtu["bases"][base] + first_pt,
                                                     rtu["bases"][base] + first_pt + count - 1)))
        return out

    def site(self, rtu):
        if "com" in rtu:
            return "com", rtu["com"]
        host, port = rtu["device"].rsplit(":", 1)
        return "tcp", (host, int(port))

    def simulate(self, rtus, com_paths):
        return Outstations(rtus, com_paths)


class Outstations:
    """One scripted outstation per simulated line, answering the first RTU
    of that line with values for every group its polls read."""

    def __init__(self, rtus, com_paths):
        from ... import dnp3_outstation
        self.lines, self.values = [], {}
        try:
            for rtu in rtus:
                key = (rtu["_channel"], rtu["address"])
                values = simulated_values(rtu)
                self.values[key] = values
                o = dnp3_outstation.Outstation(rtu["address"], rtu["master_address"], values)
                self.lines.append(o)
                if "com" in rtu:
                    o.open_pty(com_paths[rtu["com"]])
                else:
                    host, port = rtu["device"].rsplit(":", 1)
                    o.listen_tcp(int(port), host)
        except BaseException:
            self.close()
            raise

    def expected(self, rtu):
        """The analog inputs a poll reads, where the RTU stores them."""
        values = self.values.get((rtu["_channel"], rtu["address"]), {})
        out = []
        for p in rtu["polls"]:
            if p["group"] != 30 or "analog_inputs" not in rtu["bases"]:
                continue
            ai = values.get("analog_inputs", [])
            first, last = (0, len(ai) - 1) if p["stop"] == 0 and p["start"] != -1 else \
                (0, p["stop"] - 1) if p["start"] == -1 else (p["start"], p["stop"])
            out.append((rtu["bases"]["analog_inputs"] + first, ai[first:last + 1]))
        return out

    def close(self):
        for o in self.lines:
            o.close()


def simulated_values(rtu):
    """Values for the points the RTU's polls read: analog inputs and
    counters count up from the RTU number, binary points alternate."""
    size = {}
    for p in rtu["polls"]:
        if p["group"] == 60:
            groups = [1, 10, 20, 21, 30, 40]
        else:
            groups = [p["group"]]
        for g in groups:
            base = GROUP_BASE.get(g, (None, None))[0]
            if base is None or base not in rtu["bases"]:
                continue
            n = p["stop"] if p["start"] == -1 else p["stop"] + 1 if p["stop"] else \
                max((e["at"] + e["count"] - rtu["bases"][base] for e in rtu["points"]
                     if e["at"] <= rtu["bases"][base] < e["at"] + e["count"]), default=0)
            size[base] = max(size.get(base, 0), min(n, 64))
    out = {}
    for base, n in size.items():
        if base.startswith("binary"):
            out[base] = [i % 2 == 0 for i in range(n)]
        else:
            out[base] = [rtu["address"] * 10 + i for i in range(n)]
    return out


FAMILY = Dnp3()
