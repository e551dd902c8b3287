"""Valmet Series 5 RTUs on serial lines or over TCP, CRC-16 or LRC-8."""
from ... import uff_builder as ub
from . import Family, span_faults
from .modbus import check_device, host_port

OPS = {"scan AIs": 1, "scan PIs": 2, "scan DIs": 3, "freeze accumulators": 7, "reset accumulators": 8,
       "freeze and reset accumulators": 9, "COS dump": 10, "read configuration": 12, "ABE count": 14,
       "ABE read": 15, "AO scan": 28, "time sync": 29, "TSCOS dump": 30, "command log": 0xFF}
SYNC_INTERVAL_MIN = 60
MAX_ADDRESS = 127  # the address byte's bit 7 marks a request
# Words a scan reply of 256 bytes can carry.
MAX_WORDS = (256 - 5) // 2
# Operations that store count points from to.
POINT_OPS = ("scan AIs", "scan PIs", "scan DIs", "AO scan", "command log")


class Valmet(Family):
    program = "ValmetPoller"
    protocols = {"valmet": 100, "valmet-lrc": 101}
    schema = "valmet.schema.json"

    def circuit(self, rtu, desc):
        if "device" in rtu:
            ip, port = host_port(rtu["device"])
            return ("tcp", rtu["device"], rtu["idle_s"]), ub.tcp_circuit_obj(ip=ip, port=port, ttl=rtu["idle_s"])
        return ("com", rtu["com"]), ub.serial_circuit_obj(port=rtu["com"])

    def polls(self, rtu, desc):
        return b"".join(ub.series5_poll(OPS[p["op"]], p["start"], p["count"], p["to"]) for p in rtu["polls"])

    def extra(self, rtu, desc):
        return ub.series5_extra(rtu["reply_count_at"], rtu["do_select"], rtu["do_execute"], rtu["status_base"])

    def scan(self, rtu, desc):
        return [k + 1 for k, p in enumerate(rtu["polls"]) if p["op"] != "command log"]

    def check(self, rtu, desc):
        out = []
        if ("com" in rtu) == ("device" in rtu):
            out.append(("", "give exactly one of com (a serial line) and device (TCP \"host:port\")"))
        if "device" in rtu:
            out += check_device("device", rtu["device"])
        if rtu["address"] > MAX_ADDRESS:
            out.append(("address", "%d: a Series 5 address is 1 to %d" % (rtu["address"], MAX_ADDRESS)))
        for k, p in enumerate(rtu["polls"]):
            where = "polls[%d]" % k
            if p["op"] == "time sync" and p["start"] < SYNC_INTERVAL_MIN:
                out.append((where + ".start", "%d: the time sync interval is at least %d s"
                            % (p["start"], SYNC_INTERVAL_MIN)))
            if p["op"] == "scan DIs" and p["start"] % 8:
                out.append((where + ".start", "%d: digital inputs are scanned from a multiple of 8" % p["start"]))
            if p["op"] in ("scan AIs", "scan PIs", "AO scan") and p["count"] > MAX_WORDS:
                out.append((where + ".count", "%d words; a reply carries at most %d" % (p["count"], MAX_WORDS)))
            if p["op"] in POINT_OPS:
                # From 20000 digital inputs are packed, 16 to a word.
                n = -(-p["count"] // 16) if p["op"] == "scan DIs" and p["to"] >= 20000 else p["count"]
                out += span_faults(rtu, where + ".count", p["to"], n)
        return out

    def simulate(self, rtus, com_paths):
        return Series5Sites(rtus, com_paths)


class Series5Sites:
    """One scripted Series 5 RTU per line or TCP port: AIs 100 * address +
    point, PIs 1000 + point, DIs alternating."""

    def __init__(self, rtus, com_paths):
        from ...devices import RawResponder, RawTcpResponder
        from ...valmet_series5 import Series5Rtu
        self.ends, self.rtus = [], {}
        try:
            seen = set()
            for rtu in rtus:
                site = rtu.get("device") or rtu["com"]
                if site in seen:
                    raise ValueError("one simulated Series 5 RTU per line or address: %s" % site)
                seen.add(site)
                sim = Series5Rtu(rtu["address"], lrc=rtu["protocol"] == "valmet-lrc")
                sim.ai[:] = [(100 * rtu["address"] + k) & 0xFFFF for k in range(len(sim.ai))]
                sim.pi[:] = [1000 + k for k in range(len(sim.pi))]
                sim.di[:] = [k % 2 for k in range(len(sim.di))]
                self.rtus[(rtu["_channel"], rtu["address"])] = sim
                if "com" in rtu:
                    self.ends.append(sim.serve(RawResponder(com_paths[rtu["com"]])))
                    continue
                host, port = rtu["device"].rsplit(":", 1)
                if host != "127.0.0.1":
                    raise ValueError("simulated devices listen on 127.0.0.1 only, not %s" % host)
                self.ends.append(sim.serve(RawTcpResponder(int(port))))
        except BaseException:
            self.close()
            raise

    def expected(self, rtu):
        out = []
        for p in rtu["polls"]:
            n = min(p["count"], 8)
            if p["op"] == "scan AIs" and n:
                out.append((p["to"], [(100 * rtu["address"] + p["start"] + i) & 0xFFFF for i in range(n)]))
            elif p["op"] == "scan DIs" and n and p["to"] < 20000:
                out.append((p["to"], [(p["start"] + i) % 2 for i in range(n)]))
        return out

    def close(self):
        for e in self.ends:
            e.close()
        self.ends = []


FAMILY = Valmet()
