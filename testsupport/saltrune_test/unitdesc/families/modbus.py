"""Modbus RTUs: Modbus/TCP devices, RTU frames over TCP, and Modbus RTU and
ASCII devices on serial lines."""
from ... import uff_builder as ub
from . import Family, span_faults

# Format byte of a poll record (its low seven bits; bit 7 is offset addressing).
POLL_FORMATS = {"Boolean": 0, "STR-8 ABCD": 1, "STR-8 SWAP": 2, "16 Bit LH": 3, "16 Bit HL": 4, "32 Bit lhLH": 5,
                "32 Bit hlHL": 6, "32 Bit LHlh": 7, "32 Bit HLhl": 8, "16 Bit lhLH": 9, "16 Bit hlHL": 10,
                "16 Bit LHlh": 11, "16 Bit HLhl": 12, "STR-16 ABCD": 13, "STR-16 SWAP": 14, "Unpk16-Bool": 15,
                "Revrs8-Bool": 16, "STR-32 ABCD": 17, "STR-32 SWAP": 18}
OFFSET = 0x80
COMMAND_LOG = 0xFF
PAIR_FORMATS = (9, 10, 11, 12)
# One reply carries at most 255 data bytes.
MAX_REGISTERS, MAX_BITS, MAX_WRITE_REGISTERS, MAX_WRITE_BITS = 125, 2000, 123, 1968

TCP_PROTOCOLS = ("modbus-tcp", "modbus-rtu-tcp")


def host_port(text):
    host, port = text.rsplit(":", 1)
    return tuple(int(b) for b in host.split(".")), int(port)


def poll_kind(p):
    """"bits", "registers" or "status" for what a poll reads (as the master
    picks the function from the source and the offset bit)."""
    if p.get("offset"):
        return "bits" if p["format"] == "Boolean" else "registers"
    if p["source"] == 0:
        return "status"
    return "registers" if p["source"] // 10000 in (2, 3, 4, 5, 6) else "bits"


# Registers of one STRING point for the text formats.
TEXT_REGISTERS = {1: 4, 2: 4, 13: 8, 14: 8, 17: 16, 18: 16}
UNPACKED = (15, 16)


def points_written(p):
    """The fewest points a poll writes from its to: 32-bit register formats
    may give one point per register pair (or per register, from a device of
    32-bit registers), so they count for half."""
    fmt = POLL_FORMATS[p["format"]]
    if fmt in UNPACKED:
        return 16 * p["count"]
    if fmt in TEXT_REGISTERS:
        return p["count"] // TEXT_REGISTERS[fmt]
    if 5 <= fmt <= 8:
        return p["count"] // 2
    return p["count"]


def check_device(where, text):
    out = []
    ip, port = text.rsplit(":", 1)
    if any(int(b) > 255 for b in ip.split(".")):
        out.append((where, "%r: an IPv4 address has bytes of 0 to 255" % text))
    if not 1 <= int(port) <= 65535:
        out.append((where, "%r: a TCP port is 1 to 65535" % text))
    return out


def check_modbus_polls(rtu, formats):
    """Poll faults the schema cannot see; formats: the names that are plain
    Modbus data formats."""
    out = []
    for k, p in enumerate(rtu["polls"]):
        where = "polls[%d]" % k
        if p["format"] not in formats:
            continue
        if p["format"] == "Command log":
            if p.get("offset") or p.get("trigger"):
                out.append((where, "a Command log record is neither an offset nor a trigger record"))
            out += span_faults(rtu, where + ".count", p["to"], p["count"], "the command log takes")
            continue
        out += span_faults(rtu, where + ".count", p["to"], points_written(p),
                           "the trigger writes" if p.get("trigger") else "the poll writes")
        kind = poll_kind(p)
        regs = p["count"] * (2 if POLL_FORMATS[p["format"]] in PAIR_FORMATS else 1)
        if p.get("offset") and p["source"] < 40001:
            out.append((where + ".source", "%d: with offset the source is 40001 plus the Modbus address"
                        % p["source"]))
        elif kind == "status" and p["format"] != "Boolean":
            out.append((where + ".format", "source 0 reads the exception status: Boolean expected"))
        elif kind == "bits" and p["format"] != "Boolean":
            out.append((where + ".format", "%r: source %d is a coil or discrete input, Boolean expected"
                        % (p["format"], p["source"])))
        elif kind == "registers" and regs > MAX_REGISTERS:
            out.append((where + ".count", "%d registers in one poll; at most %d fit a reply"
                        % (regs, MAX_REGISTERS)))
        if p.get("trigger"):
            read_only = 10000 <= p["source"] <= 40000 and not p.get("offset")
            limit = MAX_WRITE_BITS if kind == "bits" else MAX_WRITE_REGISTERS
            if read_only or kind == "status":
                out.append((where + ".trigger", "source %d is read-only; a trigger writes coils or holding "
                                                "registers" % p["source"]))
            elif p["count"] > limit:
                out.append((where + ".count", "%d items in one trigger write; at most %d" % (p["count"], limit)))
    return out


def modbus_polls(rtu, formats=POLL_FORMATS):
    out = b""
    for p in rtu["polls"]:
        if p["format"] == "Command log":
            fmt = COMMAND_LOG
        else:
            fmt = formats[p["format"]] | (OFFSET if p.get("offset") else 0)
        count = -p["count"] if p.get("trigger") else p["count"]
        out += ub.modbus_poll(p["source"], fmt, count & 0xFFFF, p["to"])
    return out


def framing_faults(rtus_of_desc, fam_protocols, rtu, site):
    """RTUs that share a line or an address with another framing."""
    mine = [r for r in rtus_of_desc if r["protocol"] in fam_protocols and r is not rtu and
            ("com" in r and ("com", r["com"]) == site or "device" in r and ("tcp", r["device"]) == site)]
    other = sorted({r["protocol"] for r in mine if r["protocol"] != rtu["protocol"]})
    if other:
        return [("protocol", "%s shares %s with %s RTUs; one line or address has one framing"
                 % (rtu["protocol"], "COM%d" % site[1] if site[0] == "com" else site[1], ", ".join(other)))]
    return []


class Modbus(Family):
    program = "ModbusPoller"
    protocols = {"modbus-rtu": 12, "modbus-ascii": 13, "modbus-tcp": 14, "modbus-rtu-tcp": 12}
    schema = "modbus.schema.json"

    def circuit(self, rtu, desc):
        if rtu["protocol"] in TCP_PROTOCOLS:
            ip, port = host_port(rtu["device"])
            return ("tcp", rtu["device"], rtu["idle_s"]), ub.tcp_circuit_obj(ip=ip, port=port, ttl=rtu["idle_s"])
        return ("com", rtu["com"]), ub.serial_circuit_obj(port=rtu["com"])

    def polls(self, rtu, desc):
        return modbus_polls(rtu)

    def scan(self, rtu, desc):
        # A command-log record is an area of points, not a poll.
        return [k + 1 for k, p in enumerate(rtu["polls"]) if p["format"] != "Command log"]

    def check(self, rtu, desc):
        out = []
        if "device" in rtu:
            out += check_device("device", rtu["device"])
        site = ("com", rtu["com"]) if "com" in rtu else ("tcp", rtu["device"])
        rtus = [r for ch in desc["channels"] for r in ch["rtus"]]
        out += framing_faults(rtus, self.protocols, rtu, site)
        return out + check_modbus_polls(rtu, list(POLL_FORMATS) + ["Command log"])

    def simulate(self, rtus, com_paths):
        from ...devices import FieldDevices, KEPT

        class Devices(FieldDevices):
            def expected(self, rtu):
                # Registers 2 on hold 100 * unit + register until written.
                out = []
                for p in rtu["polls"]:
                    if p["format"] != "16 Bit HL" or p["offset"] or p["trigger"] or not 40001 <= p["source"]:
                        continue
                    regs = [(p["to"] + i, p["source"] - 40001 + i) for i in range(min(p["count"], 8))]
                    static = [(at, 100 * rtu["address"] + r) for at, r in regs if 2 <= r < KEPT]
                    if static:
                        out.append((static[0][0], [v for _, v in static]))
                return out

        return Devices({"channels": [{"rtus": rtus}]}, com_paths, animate=True)


FAMILY = Modbus()
