"""Siemens S7 PLCs (S7Poller) over ISO-on-TCP or over MPI through a PC
adapter on a serial port: S7-200 (through its CP 243), S7-300 and S7-400.
Each poll reads one area of the PLC into points."""
from ... import uff_builder as ub
from . import Family, covered
from .modbus import host_port

AREAS = {"outputs": 0, "inputs": 10, "flags": 20, "timers": 30, "counters": 40, "db": 50, "instance-db": 60,
         "szl": 70, "command-log": 254}
FORMATS = {"bits": 0, "16-bit": 1, "32-bit": 2, "string": 3, "64-bit": 4}
SKIP_TESTS = {"equal": 0, "greater": 1, "less": 2, "not-equal": 3}
TRIGGERS = {"none": 0, "write-back": 1, "count-down": 7}
MATCH_IS_POINT = 0x08
SPEEDS = {"9600": 0, "19k": 1, "187k": 2, "500k": 3, "1500k": 4, "45k": 5, "93k": 6}
BIT_POINTS_BELOW = 20000  # format "bits" into points below this address reads single bits


def _values(p):
    """How many points a poll writes."""
    if p["area"] in ("szl", "command-log"):
        return p["count"]
    if p["format"] == "string":
        return 1
    return p["count"]


class S7(Family):
    program = "S7Poller"
    protocols = {"s7-200": 299, "s7-300": 300, "s7-400": 301}
    schema = "s7.schema.json"

    def circuit(self, rtu, desc):
        if "com" in rtu:
            return ("com", rtu["com"]), ub.serial_circuit_obj(port=rtu["com"])
        ip, port = host_port(rtu["device"])
        return ("tcp", rtu["device"]), ub.tcp_circuit_obj(ip=ip, port=port, ttl=rtu["idle_s"])

    def polls(self, rtu, desc):
        out = b""
        for p in rtu["polls"]:
            skip = p.get("skip")
            mode = trigger = match = point = 0
            if skip:
                point = skip["point"]
                mode = SKIP_TESTS[skip["test"]]
                if "match_point" in skip:
                    mode |= MATCH_IS_POINT
                    match = skip["match_point"]
                else:
                    match = skip["match"]
                trigger = TRIGGERS[skip["trigger"]]
            out += ub.s7_poll(AREAS[p["area"]], FORMATS[p["format"]], p["db"], p["start"], p["count"], p["to"],
                              skip_reg=point, skip_mode=mode, trigger=trigger, match=match, status=p["status_point"])
        return out

    def extra(self, rtu, desc):
        return ub.s7_block(rack=rtu["rack"], slot=rtu["slot"], local=rtu["local_tsap"].encode(),
                           remote=rtu["remote_tsap"].encode(), speed=SPEEDS[rtu["speed"]])

    def check(self, rtu, desc):
        out = []
        if ("com" in rtu) == ("device" in rtu):
            out.append(("device", "give either device (ISO-on-TCP) or com (MPI through a PC adapter)"))
        logs = [k for k, p in enumerate(rtu["polls"]) if p["area"] == "command-log"]
        for k in logs[1:]:
            out.append(("polls[%d].area" % k, "the command log is given once, by polls[%d]" % logs[0]))
        for k, p in enumerate(rtu["polls"]):
            where = "polls[%d]" % k
            if p["area"] in ("db", "instance-db") and p["db"] < 1:
                out.append((where + ".db", "a %s poll names its data block, 1 or above" % p["area"]))
            if p["format"] == "string" and p["count"] > 254:
                out.append((where + ".count", "%d, but an S7 string holds at most 254 characters" % p["count"]))
            skip = p.get("skip")
            if skip and ("match" in skip) == ("match_point" in skip):
                out.append((where + ".skip", "give either match or match_point"))
            if not covered(rtu, p["to"], _values(p)):
                out.append((where + ".to", "%d points from %d, which the RTU's points entries do not hold" %
                            (_values(p), p["to"])))
        if rtu["protocol"] != "s7-200" and (rtu["local_tsap"] or rtu["remote_tsap"]):
            out.append(("local_tsap", "the TSAP routing texts are used by s7-200 RTUs only"))
        return out

    def simulate(self, rtus, com_paths):
        return Plcs(rtus, com_paths)


# The simulated PLC's data: DB 1 counts up in words, the flags and inputs
# hold a few bits set (s7_plc.Plc's areas; the MPI adapter's PLCs hold the
# same DB 1).
class Plcs:
    def __init__(self, rtus, com_paths):
        from ... import s7_plc
        from ...mpi_adapter import MpiAdapter
        self.s7_plc = s7_plc
        self.plcs = {}
        try:
            for rtu in rtus:
                if "com" in rtu:
                    if ("com", rtu["com"]) not in self.plcs:
                        self.plcs[("com", rtu["com"])] = MpiAdapter(com_paths[rtu["com"]]).start()
                    continue
                host, port = rtu["device"].rsplit(":", 1)
                if (host, port) not in self.plcs:
                    self.plcs[(host, port)] = s7_plc.Plc(port=int(port), host=host)
        except BaseException:
            self.close()
            raise

    def expected(self, rtu):
        """Words of DB 1 read as 16-bit values, where the RTU stores them."""
        out = []
        for p in rtu["polls"]:
            if p["area"] == "db" and p["db"] == 1 and p["format"] == "16-bit" and p["start"] % 2 == 0:
                words = self.s7_plc.DB1[p["start"]:p["start"] + 2 * p["count"]]
                out.append((p["to"], [int.from_bytes(words[i:i + 2], "big") for i in range(0, len(words) - 1, 2)]))
        return out

    def close(self):
        for plc in self.plcs.values():
            plc.close()


FAMILY = S7()
