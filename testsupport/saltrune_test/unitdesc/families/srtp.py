"""GE PLCs over SRTP on TCP (SrtpPoller). Where a poll's values go decides
their size: up to point 30000 bits, above it 16-bit registers, above 45000
32-bit registers (unless the customer option SRTP_NOT_ENRON_MAP is set)."""
from ... import uff_builder as ub
from . import WIDE_TYPES, Family, _sites, point_type_at, span_faults

SEGMENTS = {"%R": 8, "%AI": 10, "%AQ": 12, "%I": 70, "%Q": 72, "%T": 74, "%M": 76, "%SA": 78, "%SB": 80,
            "%SC": 82, "%S": 84, "%G": 86, "%I-bytes": 16, "%Q-bytes": 18, "%T-bytes": 20, "%M-bytes": 22}
WORD_SEGMENTS = ("%R", "%AI", "%AQ")


def reg(addr):
    # what the simulated PLC holds in %R (0-based word index)
    return (addr * 7 + 11) & 0xFFFF


class Srtp(Family):
    program = "SrtpPoller"
    protocols = {"srtp": 120}
    schema = "srtp.schema.json"

    def circuit(self, rtu, desc):
        return _sites.circuit(rtu, ttl=rtu["connection_ttl_s"])

    def polls(self, rtu, desc):
        return b"".join(ub.srtp_poll(SEGMENTS[p["segment"]], p["start"], p["count"], p["to"],
                                     1 if p["swap_bytes"] else 0, 1 if p["swap_words"] else 0, p["status_at"],
                                     p["trigger_at"], p["trigger_value"])
                        for p in rtu["polls"])

    def check(self, rtu, desc):
        out = []
        for k, p in enumerate(rtu["polls"]):
            if p["segment"] not in WORD_SEGMENTS and p["to"] > 30000:
                out.append(("polls[%d].to" % k, "%s holds bits: their points go at 30000 or below" % p["segment"]))
            if p["segment"] in WORD_SEGMENTS and p["to"] <= 30000:
                out.append(("polls[%d].to" % k, "%s holds words: their points go above 30000" % p["segment"]))
            # Words may pair into 32-bit points, bits may come as bytes.
            wide = point_type_at(rtu, p["to"]) in WIDE_TYPES
            fewest = p["count"] // 2 if p["segment"] in WORD_SEGMENTS and wide else \
                p["count"] // 8 if p["segment"].endswith("-bytes") else p["count"]
            out += span_faults(rtu, "polls[%d].count" % k, p["to"], fewest)
        return out

    def simulate(self, rtus, com_paths):
        from ... import srtp_plc
        sims = _Sims(srtp_plc.Plc())
        sims.plc.regs.update({a: reg(a) for a in range(4096)})
        try:
            for port in _sites.ip_sites(rtus):
                sims.add(srtp_plc.Server(sims.plc, port))
        except BaseException:
            sims.close()
            raise
        return sims


class _Sims(_sites.Sims):
    def __init__(self, plc):
        super().__init__()
        self.plc = plc

    def expected(self, rtu):
        # %R reads into 16-bit points, bytes as the PLC sends them.
        return [(p["to"], [reg(p["start"] - 1 + i) for i in range(min(p["count"], 8))])
                for p in rtu["polls"] if p["segment"] == "%R" and 30000 < p["to"] <= 45000
                and not p["swap_bytes"] and not p["swap_words"] and p["trigger_at"] == 0]


FAMILY = Srtp()
