"""TANO RTUs (TanoPoller) on serial lines: models 5, 10 and 105M. The
board's PIC Bell 202 modem circuit is not described here: it needs the
board's co-processor."""
import struct

from ... import uff_builder as ub
from . import Family, _sites, span_faults

FUNCTIONS = {"poll": 9, "write": 17, "write-no-data": 3, "acknowledge-writes": 254, "continue": 255}
FORMATS = {"byte": 1, "word": 2, "tank-level": 6, "two-in-3-bytes": 3}
TYPES = {"bits": 1, "none": 2, "16-bit": 4, "24-bit": 6, "32-bit": 8}
FLAG_BITS = (("invert", 1), ("swap_bytes", 2), ("bcd", 4), ("reverse_bits", 8))


def word(group, i):
    # what the simulated RTU answers for the i-th word of a group
    return (group * 100 + i * 3 + 1) & 0xFFFF


def bit(i):
    return 1 if i % 3 == 0 else 0


def chains(rtu):
    """Each poll record with the continuation records that follow it."""
    out = []
    for p in rtu["polls"]:
        if p["function"] == "continue" and out:
            out[-1].append(p)
        else:
            out.append([p])
    return out


class Tano(Family):
    program = "TanoPoller"
    protocols = {"tano-5": 280, "tano-10": 281, "tano-105m": 282}
    schema = "tano.schema.json"

    def circuit(self, rtu, desc):
        return _sites.circuit(rtu)

    def polls(self, rtu, desc):
        return b"".join(ub.tano_poll(FUNCTIONS[p["function"]], p["group"], p["to"], TYPES[p["type"]], p["count"],
                                     FORMATS[p["format"]], sum(b for k, b in FLAG_BITS if p[k]),
                                     p["trigger_at"], p["trigger_value"], p["status_at"])
                        for p in rtu["polls"])

    def scan(self, rtu, desc):
        # continuations come with their record; write ranges are never polled
        return [k + 1 for k, p in enumerate(rtu["polls"]) if p["function"] == "poll"]

    def check(self, rtu, desc):
        out = []
        if rtu["polls"][0]["function"] == "continue":
            out.append(("polls[0].function", "a continue record needs a record before it"))
        for k, p in enumerate(rtu["polls"]):
            out += span_faults(rtu, "polls[%d].count" % k, p["to"], p["count"],
                               "the poll reads into" if p["function"] in ("poll", "continue") else "the record takes")
        return out

    def simulate(self, rtus, com_paths):
        from ... import tano_rtu
        sims = _sites.Sims()
        try:
            for com, on_line in _sites.com_sites(rtus).items():
                sim = sims.add(tano_rtu.Rtu(sims.open(com_paths[com]), [r["address"] for r in on_line]))
                for r in on_line:
                    for chain in chains(r):
                        if chain[0]["function"] == "poll":
                            sim.data[chain[0]["group"]] = reply_data(chain)
        except BaseException:
            sims.close()
            raise
        sims.expected = expected
        return sims


def reply_data(chain):
    """Poll reply data for a record and its continuations: plain words and
    packed bits, zeros for other forms."""
    out, group = b"", chain[0]["group"]
    for p in chain:
        if p["type"] == "bits":
            bits = [bit(i) for i in range(p["count"])]
            out += bytes(sum(b << k for k, b in enumerate(bits[j:j + 8])) for j in range(0, len(bits), 8))
        elif p["type"] == "16-bit" and p["format"] == "word":
            out += b"".join(struct.pack("<H", word(group, i)) for i in range(p["count"]))
        else:
            out += bytes(3 * p["count"] if p["type"] != "32-bit" else 4 * p["count"])
    return out


def expected(rtu):
    out = []
    for chain in chains(rtu):
        p = chain[0]
        plain = not any(p[k] for k, _ in FLAG_BITS) and p["trigger_at"] == 0
        if p["function"] == "poll" and plain and p["type"] == "16-bit" and p["format"] == "word":
            out.append((p["to"], [word(p["group"], i) for i in range(min(p["count"], 8))]))
    return out


FAMILY = Tano()
