"""SOS Modbus RTUs: OMNI flow computers and Modbus devices with an SOS
table, which the compiler gives to SosPoller instead of ModbusPoller."""
from ... import uff_builder as ub
from . import Family
from .modbus import POLL_FORMATS, Modbus, check_device, check_modbus_polls, framing_faults, \
    host_port, modbus_polls

# OMNI transfers: the format byte of their poll records.
OMNI_FORMATS = {"OMNI report": 0x41, "OMNI report from 1": 0x42, "OMNI segment": 0x44, "OMNI template": 0x45,
                "OMNI template from 1": 0x46}
TEMPLATES = ("OMNI template", "OMNI template from 1")
CONTROLS = {"copy": 0, "copy swapped": 1, "copy low bytes": 2, "skip when equal": 0xFFFF,
            "skip when unequal": 0xFFFE}
AFTER = {"status": 0, "count step": 4, "append patch": 16}


def four_digit_tag(tag, rtu):
    # SOS and tag objects carry the RTU in four digits.
    return tag[:4] + "%04d" % rtu["address"]


class Sos(Family):
    program = "SosPoller"
    protocols = {"sos-rtu": 12, "sos-tcp": 14, "sos-rtu-tcp": 12}
    schema = "sos.schema.json"

    def circuit(self, rtu, desc):
        if rtu["protocol"] != "sos-rtu":
            ip, port = host_port(rtu["device"])
            return ("tcp", rtu["device"], rtu["idle_s"]), ub.tcp_circuit_obj(ip=ip, port=port, ttl=rtu["idle_s"])
        return ("com", rtu["com"]), ub.serial_circuit_obj(port=rtu["com"])

    def polls(self, rtu, desc):
        return modbus_polls(rtu, dict(POLL_FORMATS, **OMNI_FORMATS))

    def scan(self, rtu, desc):
        # Templates go down on writes; a command-log record is not polled.
        return [k + 1 for k, p in enumerate(rtu["polls"]) if p["format"] not in TEMPLATES + ("Command log",)]

    def objects(self, tag, rtu, desc):
        records = [ub.sos_record(s["poll"], s["trigger_at"], s["trigger_value"], s["patch_byte"], s["patch_bytes"],
                                 s["source_at"], CONTROLS[s["control"]], AFTER[s["after"]], s["save_at"])
                   for s in rtu["sos"]]
        objs = [("sos" + four_digit_tag(tag, rtu), ub.sos_obj(records))]
        if rtu.get("tags"):
            objs.append(("tags" + four_digit_tag(tag, rtu),
                         ub.tags_obj([(t["at"], t["name"]) for t in rtu["tags"]])))
        return objs

    def check(self, rtu, desc):
        out = check_device("device", rtu["device"]) if "device" in rtu else []
        site = ("com", rtu["com"]) if "com" in rtu else ("tcp", rtu["device"])
        rtus = [r for ch in desc["channels"] for r in ch["rtus"]]
        out += framing_faults(rtus, dict(self.protocols, **Modbus.protocols), rtu, site)
        out += check_modbus_polls(rtu, list(POLL_FORMATS) + ["Command log"])
        tags = {t["at"] for t in rtu.get("tags", [])}
        for k, p in enumerate(rtu["polls"]):
            if p["format"] in ("OMNI report", "OMNI report from 1") and p["count"] not in tags:
                out.append(("polls[%d].count" % k, "%d: no entry of tags names the report file" % p["count"]))
            if p["format"] in OMNI_FORMATS and (p["offset"] or p["trigger"]):
                out.append(("polls[%d]" % k, "an OMNI transfer is neither an offset nor a trigger record"))
        for k, s in enumerate(rtu["sos"]):
            if s["poll"] > len(rtu["polls"]):
                out.append(("sos[%d].poll" % k, "%d, but the RTU has %d polls" % (s["poll"], len(rtu["polls"]))))
        return out

    def simulate(self, rtus, com_paths):
        return OmniSites(rtus, com_paths)


class OmniSites:
    """One scripted OMNI per RTU: registers 100 * unit + register, a short
    report, on the RTU's line or TCP port."""

    REGISTERS = 64

    def __init__(self, rtus, com_paths):
        from ...omni_sim import Device, SerialSim, TcpSim
        self.ends, self.devices = [], {}
        try:
            seen = set()
            for rtu in rtus:
                site = ("com", rtu["com"]) if "com" in rtu else ("tcp", rtu["device"])
                if site in seen:
                    raise ValueError("one simulated OMNI per line or address: %s" % (site,))
                seen.add(site)
                dev = Device(rtu["address"] & 0xFF)
                dev.registers.update({k: (100 * rtu["address"] + k) & 0xFFFF for k in range(self.REGISTERS)})
                dev.report = ("OMNI report of %s\r\n" % rtu["name"]).encode() * 3
                self.devices[(rtu["_channel"], rtu["address"])] = dev
                if site[0] == "com":
                    self.ends.append(SerialSim(com_paths[rtu["com"]], dev))
                else:
                    host, port = rtu["device"].rsplit(":", 1)
                    if host != "127.0.0.1":
                        raise ValueError("simulated devices listen on 127.0.0.1 only, not %s" % host)
                    self.ends.append(TcpSim(dev, mbap=rtu["protocol"] == "sos-tcp", port=int(port)))
        except BaseException:
            self.close()
            raise

    def expected(self, rtu):
        out = []
        for p in rtu["polls"]:
            if p["format"] == "16 Bit HL" and not p["offset"] and not p["trigger"] and p["source"] >= 40001:
                first = p["source"] - 40001
                n = max(0, min(p["count"], self.REGISTERS - first, 8))
                if n:
                    out.append((p["to"], [(100 * rtu["address"] + first + i) & 0xFFFF for i in range(n)]))
        return out

    def close(self):
        for e in self.ends:
            e.close()
        self.ends = []


FAMILY = Sos()
