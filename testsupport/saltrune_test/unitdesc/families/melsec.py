"""MELSEC PLCs: binary MC frames (3E or 4E) over TCP, UDP or a serial line."""
from ... import uff_builder as ub
from . import Family, span_faults
from .modbus import check_device, host_port

BIT_DEVICES = ("X", "Y", "DX", "DY", "B", "M", "L", "S", "F", "V", "TS", "TC", "SS", "SC", "CS", "CC", "SB")
HEX_NUMBERED = ("X", "Y", "DX", "DY", "B", "W", "SW")
COMMANDS = {"batch": 0x0401, "random": 0x0402, "block": 0x0406}
SKIP_TESTS = {"equal": 0, "greater": 1, "less": 2, "unequal": 3}
SKIP_FROM_POINT = 8
FRAMES = {"3E": ub.MELSEC_FRAME_3E, "4E": ub.MELSEC_FRAME_4E}
MAX_WORDS = 960


class Melsec(Family):
    program = "MelsecPoller"
    protocols = {"melsec-udp": 310, "melsec-tcp": 311, "melsec-serial": 311}
    schema = "melsec.schema.json"

    def circuit(self, rtu, desc):
        if "device" in rtu:
            # A UDP RTU has the TCP circuit's address, sent to as datagrams.
            ttl = rtu.get("idle_s", 60)
            ip, port = host_port(rtu["device"])
            return ("ip", rtu["device"], ttl), ub.tcp_circuit_obj(ip=ip, port=port, ttl=ttl)
        return ("com", rtu["com"]), ub.serial_circuit_obj(port=rtu["com"])

    def polls(self, rtu, desc):
        out = b""
        for p in rtu["polls"]:
            test, value = SKIP_TESTS[p["skip_when"]], p["skip_value"]
            if "skip_value_at" in p:
                test, value = test | SKIP_FROM_POINT, p["skip_value_at"]
            count = -p["count"] if p["read_only"] else p["count"]
            out += ub.melsec_poll(p["device"], p["number"], count, p["to"], command=COMMANDS[p["command"]],
                                  skip_reg=p["skip_at"], skip_test=test, skip_value=value, code_reg=p["code_at"])
        return out

    def extra(self, rtu, desc):
        plc = rtu["plc"]
        return ub.melsec_extension(frame=FRAMES[plc["frame"]], network=plc["network"], pc=plc["pc"], io=plc["io"],
                                   model=plc["model"])

    def scan(self, rtu, desc):
        return [k + 1 for k, p in enumerate(rtu["polls"]) if p["device"] != "LOG"]

    def check(self, rtu, desc):
        out = check_device("device", rtu["device"]) if "device" in rtu else []
        for k, p in enumerate(rtu["polls"]):
            where = "polls[%d]" % k
            if p["device"] not in BIT_DEVICES + ("MDL", "LOG") and p["count"] > MAX_WORDS:
                out.append((where + ".count", "%d words of %s in one read; at most %d" % (p["count"], p["device"],
                                                                                     MAX_WORDS)))
            if p["device"] in HEX_NUMBERED and p["number"] > 999999:
                out.append((where + ".number", "%d: a hexadecimal device number has at most 6 digits" % p["number"]))
            if p["device"] in BIT_DEVICES and p["to"] >= 30000:
                out.append((where + ".to", "%d: bit devices go to bit points (below 30000)" % p["to"]))
            if p["skip_at"] == 0 and ("skip_value_at" in p or p["skip_value"]):
                out.append((where + ".skip_at", "a skip value without skip_at: no point to test"))
            if p["device"] not in ("MDL", "LOG"):
                out += span_faults(rtu, where + ".count", p["to"], p["count"])
        return out

    def simulate(self, rtus, com_paths):
        return MelsecSites(rtus, com_paths)


class MelsecSites:
    """One scripted PLC per RTU on its TCP or UDP port or line: D words
    1000 + device number, M and X bits alternating."""

    def __init__(self, rtus, com_paths):
        from ... import melsec_plc as sim
        self.ends, self.plcs = [], {}
        try:
            seen = set()
            for rtu in rtus:
                site = rtu.get("device") or rtu["com"]
                if site in seen:
                    raise ValueError("one simulated PLC per line or address: %s" % site)
                seen.add(site)
                plc = sim.Plc()
                for code, words in plc.words.items():
                    words[:] = [(1000 + n) & 0xFFFF for n in range(len(words))]
                for code, bits in plc.bits.items():
                    bits[:] = [n % 2 for n in range(len(bits))]
                self.plcs[(rtu["_channel"], rtu["address"])] = plc
                if "com" in rtu:
                    self.ends.append(sim.SerialServer(plc, com_paths[rtu["com"]]))
                    continue
                host, port = rtu["device"].rsplit(":", 1)
                if host != "127.0.0.1":
                    raise ValueError("simulated devices listen on 127.0.0.1 only, not %s" % host)
                server = sim.UdpServer if rtu["protocol"] == "melsec-udp" else sim.TcpServer
                self.ends.append(server(plc, port=int(port)))
        except BaseException:
            self.close()
            raise

    def expected(self, rtu):
        out = []
        for p in rtu["polls"]:
            if p["device"] == "D":
                n = min(p["count"], 8)
                out.append((p["to"], [(1000 + p["number"] + i) & 0xFFFF for i in range(n)]))
            elif p["device"] == "M":
                n = min(p["count"], 8)
                out.append((p["to"], [(p["number"] + i) % 2 for i in range(n)]))
        return out

    def close(self):
        for e in self.ends:
            e.close()
        self.ends = []


FAMILY = Melsec()
