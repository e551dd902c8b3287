"""Fisher ROC Plus flow computers (RocPoller): on a serial line or over
UDP, reached directly or through up to three store-and-forward hops. The
RTU number is the device's address: unit in the low byte, group in the
high byte."""
from ... import uff_builder as ub
from . import Family, _sites

# The simulated flow computer's clock (opcode 7): s, min, h, day, month, year, weekday.
SIM_CLOCK = [30, 15, 10, 24, 12, 2026, 4]


def pair(a):
    return a["unit"], a["group"]


class Roc(Family):
    program = "RocPoller"
    protocols = {"roc": 240}
    schema = "roc.schema.json"

    def circuit(self, rtu, desc):
        return _sites.circuit(rtu)

    def polls(self, rtu, desc):
        return b"".join(ub.roc_poll(p["opcode"], p["params"], p["count"], p["to_real"], p["to_int"], p["to_text"],
                                    p["to_double"], p["skip_register"], p["skip_test"], p["skip_adjust"],
                                    p["skip_value"], p["result_at"], p["helper"], p["comment"])
                        for p in rtu["polls"])

    def extra(self, rtu, desc):
        return ub.roc_route(pair(rtu["host"]), [pair(h) for h in rtu["hops"]])

    def check(self, rtu, desc):
        out = _sites.one_site(rtu)
        if rtu["address"] & 0xFF == 0:
            out.append(("address", "%d is unit 0 of group %d: the unit (low byte) must not be 0" %
                        (rtu["address"], rtu["address"] >> 8)))
        return out

    def site(self, rtu):
        if "com" in rtu:
            return "com", rtu["com"]
        host, port = rtu["device"].rsplit(":", 1)
        return "udp", (host, int(port))

    def simulate(self, rtus, com_paths):
        from ... import roc_flow_computer as rfc
        sims = _Sims(rfc.Rtu())
        for r in rtus:
            sims.rtu.device(r["address"] & 0xFF, r["address"] >> 8)
            sims.rtu.hops |= {pair(h) for h in r["hops"]}
        try:
            for port in _sites.ip_sites(rtus):
                sims.add(rfc.UdpServer(sims.rtu, port))
            for com in _sites.com_sites(rtus):
                sims.add(rfc.LineServer(sims.rtu, sims.open(com_paths[com])))
        except BaseException:
            sims.close()
            raise
        return sims


class _Sims(_sites.Sims):
    def __init__(self, rtu):
        super().__init__()
        self.rtu = rtu

    def expected(self, rtu):
        # Clock reads into REAL32 points (as their bit patterns).
        import struct
        return [(p["to_real"], [struct.unpack("<I", struct.pack("<f", v))[0] for v in SIM_CLOCK[:p["count"]]])
                for p in rtu["polls"] if p["opcode"] == 7 and p["to_real"] and p["skip_register"] == 0]


FAMILY = Roc()
