"""Omron PLCs over FINS (FinsPoller): FINS over UDP to a device, or FINS
in Host Link FA frames on a serial line."""
from ... import uff_builder as ub
from . import Family, _sites, span_faults

COMMANDS = {"cio-bits": 1, "cio-words": 2, "dm-words": 3, "status": 7, "clock": 8, "continue": 16,
            "timer-flags": 40, "timer-words": 41, "counter-flags": 50, "counter-words": 51}
COMMANDS.update({"em%d-words" % b: 20 + b for b in range(8)})
BIT_COMMANDS = ("cio-bits", "timer-flags", "counter-flags")
WORD_COMMANDS = ("cio-words", "dm-words") + tuple("em%d-words" % b for b in range(8))
AREAS = {"cio-words": 0x80, "dm-words": 0x82}
AREAS.update({"em%d-words" % b: 0x90 + b for b in range(8)})
KINDS = {"bits": 1, "16-bit": 4, "24-bit": 6, "32-bit": 8}


CLOCK_VALUES = 7


def kind_of(p):
    return p.get("kind", "bits" if p["command"] in BIT_COMMANDS else "16-bit")


class Fins(Family):
    program = "FinsPoller"
    protocols = {"fins": 174}
    schema = "fins.schema.json"

    def circuit(self, rtu, desc):
        return _sites.circuit(rtu)

    def polls(self, rtu, desc):
        return b"".join(ub.fins_poll(COMMANDS[p["command"]], p["start"], p["count"], p["to"], p.get("points"),
                                     KINDS[kind_of(p)], (1 if p["swap_bytes"] else 0) | (2 if p["swap_words"] else 0),
                                     p["end_code_at"])
                        for p in rtu["polls"])

    def extra(self, rtu, desc):
        f = rtu["fins"]
        return ub.fins_block(f["dest_network"], f["dest_unit"], f["source_network"], f["source_node"],
                             f["source_unit"])

    def scan(self, rtu, desc):
        # continuations come with the record before them
        return [k + 1 for k, p in enumerate(rtu["polls"]) if p["command"] != "continue"]

    def check(self, rtu, desc):
        out = _sites.one_site(rtu)
        for k, p in enumerate(rtu["polls"]):
            if p["command"] == "continue" and k == 0:
                out.append(("polls[0].command", "a continue record needs a record before it"))
            if p["command"] in BIT_COMMANDS and kind_of(p) != "bits":
                out.append(("polls[%d].kind" % k, "%r reads bits: kind must be \"bits\"" % p["command"]))
            if "points" in p:
                out += span_faults(rtu, "polls[%d].points" % k, p["to"], p["points"])
            else:
                n = CLOCK_VALUES if p["command"] == "clock" else p["count"]
                out += span_faults(rtu, "polls[%d].count" % k, p["to"], n)
        return out

    def site(self, rtu):
        if "com" in rtu:
            return "com", rtu["com"]
        host, port = rtu["device"].rsplit(":", 1)
        return "udp", (host, int(port))

    def simulate(self, rtus, com_paths):
        from ... import fins_plc
        sims = Sims()
        try:
            for port in _sites.ip_sites(rtus):
                sims.add(fins_plc.UdpServer(sims.plc, port))
            for com in _sites.com_sites(rtus):
                sims.add(fins_plc.HostLinkServer(sims.plc, sims.open(com_paths[com])))
        except BaseException:
            sims.close()
            raise
        return sims


def word(area, addr):
    # what the simulated PLC holds: distinct per area and address
    return (area * 257 + addr * 3 + 1) & 0xFFFF


class Sims(_sites.Sims):
    """One scripted PLC behind every UDP port and serial line of the family."""

    def __init__(self):
        super().__init__()
        from ... import fins_plc
        self.plc = fins_plc.Plc()
        for area in AREAS.values():
            self.plc.words[area] = [word(area, a) for a in range(65536)]

    def expected(self, rtu):
        # Plain word reads (byte-swapped into host order, one point a word).
        out = []
        for k, p in enumerate(rtu["polls"]):
            nxt = rtu["polls"][k + 1]["command"] if k + 1 < len(rtu["polls"]) else None
            if (p["command"] in AREAS and p["swap_bytes"] and not p["swap_words"] and kind_of(p) == "16-bit"
                    and p.get("points", p["count"]) == p["count"] and nxt != "continue"):
                out.append((p["to"], [word(AREAS[p["command"]], p["start"] + i) for i in range(min(p["count"], 8))]))
        return out


FAMILY = Fins()
