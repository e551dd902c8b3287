"""What the Allen-Bradley PCCC families (df1, csp, plc2) share: the DF1
poll records with their address forms and data kinds, the DF1 serial
circuit, and the scripted PLCs that simulate them. No FAMILY here: the
families are df1.py, csp.py and plc2.py."""
import re
import struct

from ... import uff_builder as ub
from . import span_faults
from .modbus import host_port

FORMS = {"plc2-octal": 0, "plc2-word": 1, "binary": 2, "ascii": 3}
KINDS = {"words": 0, "longs": 1, "longs-low-first": 128, "longs-high-first": 192, "bits": 2, "bits-rmw": 130,
         "bits-masked": 171, "unsolicited": 254}
COMMAND_LOG = 255
BIT_KINDS = (2, 130, 171)
NEW_TABLE = "DF1_NEWPOLLTBL"    # compiler option: 28-byte records with a point count
DUPLEX_CTRL = "DF1_DUPLEX_CTRL"  # compiler option: the duplex comes from the circuit's link byte

FILE_ADDRESS = re.compile(r"^\$?[A-Z]{1,2}(\d{1,3}):(\d{1,4})$")
BINARY_ADDRESS = re.compile(r"^0\.(\d{1,3})\.(\d{1,4})\.\d{1,3}$")
ADDRESS_FORMS = {
    "binary": ("a file address such as N7:10, or the binary form 0.7.10.0", None),
    "ascii": ("a file address such as N7:10 or $N7:10", None),
    "plc2-octal": ("an octal PLC-2 word address such as 010", re.compile(r"^[0-7]{1,5}$")),
    "plc2-word": ("a PLC-2 word address in decimal or 0x hexadecimal, such as 8 or 0x10",
                  re.compile(r"^(0x[0-9A-Fa-f]{1,4}|[0-9]{1,5})$")),
}


def options(desc):
    return set(desc.get("compiler", {}).get("options", []))


def file_element(text):
    """(file, element) of a PLC-5/SLC address text, or None."""
    m = FILE_ADDRESS.match(text) or BINARY_ADDRESS.match(text)
    return (int(m.group(1)), int(m.group(2))) if m else None


def address_text(poll):
    """The record's address text as the masters read it: binary addresses
    as 0.file.element.0, ASCII ones with their leading dollar sign."""
    text, form = poll["address"], poll["form"]
    if form == "binary" and FILE_ADDRESS.match(text):
        f, e = file_element(text)
        return "0.%d.%d.0" % (f, e)
    if form == "ascii" and not text.startswith("$"):
        return "$" + text
    return text


def plc2_byte_address(poll):
    """Byte address in PLC-2 memory of a PLC-2 word address."""
    text = poll["address"]
    word = int(text, 8) if poll["form"] == "plc2-octal" else int(text, 0)
    return 2 * word


def records(rtu, desc):
    """(record bytes, scanned) per poll record, the command log last."""
    new = NEW_TABLE in options(desc)
    out = []
    for p in rtu["polls"]:
        form, kind, read = FORMS[p["form"]], KINDS[p["kind"]], p["count"]
        points = p.get("points", read)
        text = address_text(p)
        rec = ub.df1_poll(text, form, kind, read, points, p["to"]) if new else \
            ub.df1_poll_old(text, form, kind, read, p["to"])
        # Continuation records come with the poll before them.
        out.append((rec, read > 0))
    log = rtu.get("command_log")
    if log:
        lines = log["lines"]
        rec = ub.df1_poll("", 2, COMMAND_LOG, 1, lines, log["at"]) if new else \
            ub.df1_poll_old("", 2, COMMAND_LOG, lines, log["at"])
        out.append((rec, False))
    return out


def polls(rtu, desc):
    return b"".join(r for r, _ in records(rtu, desc))


def scan(rtu, desc):
    return [i + 1 for i, (_, scanned) in enumerate(records(rtu, desc)) if scanned]


def check_polls(rtu, desc):
    """Address texts that the masters cannot encode, and point counts that
    the old record form cannot carry."""
    out = []
    new = NEW_TABLE in options(desc)
    for k, p in enumerate(rtu["polls"]):
        where = "polls[%d]" % k
        expected, pattern = ADDRESS_FORMS[p["form"]]
        text = p["address"]
        ok = pattern.match(text) if pattern else file_element(text) is not None
        if not ok:
            out.append((where + ".address", "%r is not %s (form %s)" % (text, expected, p["form"])))
        elif len(address_text(p)) > 19:
            out.append((where + ".address", "%r is longer than the 19 characters of a poll record" % text))
        if p["count"] == 0 and k == 0:
            out.append((where + ".count", "0 (a continuation record) needs a record before it"))
        if not new and "points" in p and p["points"] != p["count"]:
            out.append((where + ".points", "%d differs from count %d, which needs compiler option %s" %
                        (p["points"], p["count"], NEW_TABLE)))
        if not new and p["count"] == 0:
            out.append((where + ".count", "0 (a continuation record) needs compiler option %s" % NEW_TABLE))
        if p.get("kind") != "unsolicited":
            n = p.get("points", p["count"])
            # Longs as two words may count words.
            n = n // 2 if p["kind"].startswith("longs-") else n
            out += span_faults(rtu, where + (".points" if "points" in p else ".count"), p["to"], n)
    if rtu["address"] > 254:
        out.append(("address", "%d, but a DF1 station is 0 to 254" % rtu["address"]))
    return out


def serial_circuit(rtu, desc):
    """(key, bytes) of the Data Highway RS-232 circuit of a DF1 serial RTU.
    The link flags reach the master as the checksum byte: bit 0 CRC-16, bit
    1 full duplex; with DF1_DUPLEX_CTRL the compiler takes the duplex from
    the link byte of the long form instead."""
    crc = rtu["check"] == "crc"
    full = rtu["duplex"] == "full"
    fields = dict(port=rtu["com"], station=rtu["own_station"], rx_ms=rtu["ack_timeout_ms"],
                  max_msg=rtu["send_tries"], poll_ms=rtu["reply_timeout_ms"], max_poll=rtu["receive_tries"],
                  driver=1 if crc else 0)
    if DUPLEX_CTRL in options(desc):
        obj = ub.dh232_circuit_obj(checksum=1 if crc else 0, link=0 if full else 1, **fields)
    else:
        obj = ub.dh232_circuit_obj(checksum=(1 if crc else 0) | (2 if full else 0), **fields)
    return ("com", rtu["com"], obj), obj


def tcp_circuit(rtu, desc):
    ip, port = host_port(rtu["device"])
    obj = ub.tcp_circuit_obj(ip=ip, port=port, ttl=rtu["idle_s"])
    return ("tcp", obj), obj


class Plcs:
    """Scripted PLCs for PCCC RTUs: one DF1 slave per COM port and one TCP
    responder per device address. RTUs that share a device share its data
    table; the values expected are read back from the table."""

    def __init__(self, model):
        self.model = model
        self.serial = {}   # COM -> Df1Slave
        self.tcp = {}      # (host, port) -> responder
        self.engine = {}   # (channel, RTU) -> the Df1Slave whose table answers it

    def add_serial(self, rtu, path):
        from ...df1_slave import Df1Slave
        slave = self.serial.get(rtu["com"])
        if slave is None:
            # Half duplex polls by station: one line answers for its first RTU.
            slave = Df1Slave(path, duplex=rtu["duplex"], check=rtu["check"], station=rtu["address"],
                             model=self.model).start()
            self.serial[rtu["com"]] = slave
        self.seed(rtu, slave)

    def add_tcp(self, rtu, host, port, make):
        key = (host, port)
        if key not in self.tcp:
            self.tcp[key] = make(port)
        self.seed(rtu, self.tcp[key].pccc)

    def seed(self, rtu, engine):
        self.engine[(rtu["_channel"], rtu["address"])] = engine
        table = engine.table
        for k, p in enumerate(rtu["polls"]):
            words = [(rtu["address"] * 100 + 10 * k + i) & 0xFFFF for i in range(max(p["count"], 1))]
            if KINDS[p["kind"]] in BIT_KINDS:
                words = [0x5A5A ^ (rtu["address"] << 8) for _ in range((p["count"] + 15) // 16)]
            if p["form"].startswith("plc2"):
                at = plc2_byte_address(p)
                table.plc2[at:at + 2 * len(words)] = struct.pack("<%dH" % len(words), *words)
            else:
                f, e = file_element(p["address"])
                table.set_words(f, e, words)

    def expected(self, rtu):
        """Word and bit records that fill their points from the table."""
        engine = self.engine.get((rtu.get("_channel"), rtu["address"]))
        if engine is None:
            return []
        out = []
        for p in rtu["polls"]:
            kind = KINDS[p["kind"]]
            if p["count"] == 0 or p.get("points", p["count"]) != p["count"] or kind not in (0,) + BIT_KINDS:
                continue
            n = (p["count"] + 15) // 16 if kind in BIT_KINDS else p["count"]
            if p["form"].startswith("plc2"):
                at = plc2_byte_address(p)
                words = list(struct.unpack_from("<%dH" % n, engine.table.plc2, at))
            else:
                f, e = file_element(p["address"])
                words = engine.table.words(f)[e:e + n]
            if kind in BIT_KINDS:
                out.append((p["to"], [(words[i // 16] >> (i % 16)) & 1 for i in range(p["count"])]))
            elif p["to"] > 19999:
                out.append((p["to"], words))
        return out

    def close(self):
        for s in self.serial.values():
            s.stop()
        for r in self.tcp.values():
            (getattr(r, "stop", None) or r.close)()
        self.serial, self.tcp = {}, {}
