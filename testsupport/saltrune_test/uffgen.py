"""Makes a UFF file from a unit description (a JSON file such as
demo/sample-unit.json) with the test UFF builder; demo/uffgen.py is its
command line.

    uffgen.py DESCRIPTION.json OUT.UFF        write the UFF file
    uffgen.py --check DESCRIPTION.json UFF    exit 1 unless UFF is what DESCRIPTION gives
"""
import json
import os
import struct

from . import uff_builder as ub

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")
SAMPLE = os.path.normpath(os.path.join(DEMO, "sample-unit.json"))
SAMPLE_UFF = os.path.normpath(os.path.join(DEMO, "SAMPLE.UFF"))

PROTOCOLS = {"modbus-rtu": 12, "modbus-tcp": 14}
POINT_TYPES = {"BOOLEAN": 0, "SINT8": 1, "UINT8": 2, "SINT16": 3, "UINT16": 4, "SINT32": 5, "UINT32": 6,
               "REAL32": 7}
POLL_FORMATS = {"Boolean": 0, "16 Bit LH": 3, "16 Bit HL": 4}
TCP_SLAVE_DATA = {"32-bit LE": 2020, "16-bit LE": 2021, "16-bit BE": 2022, "32-bit BE": 2023}
SERIAL_SLAVE_SERVICE = 21  # Modbus RTU slave


def load(path=SAMPLE):
    with open(path) as f:
        return json.load(f)


def with_ports(desc, device_port, slave_port):
    """The description with its Modbus/TCP devices on device_port and its
    first TCP slave on slave_port (tests pick free ones)."""
    d = json.loads(json.dumps(desc))
    for ch in d["channels"]:
        for rtu in ch["rtus"]:
            if rtu["protocol"] == "modbus-tcp":
                rtu["device"] = "%s:%d" % (rtu["device"].rsplit(":", 1)[0], device_port)
    d["modbus_slaves"]["tcp"][0]["port"] = slave_port
    return d


def host_port(text):
    host, port = text.rsplit(":", 1)
    return tuple(int(b) for b in host.split(".")), int(port)


# Customer names with which the compiler reads dead bands as 8-byte records
# (compared ignoring case); any other name reads 17-byte text records.
SHORT_DEAD_BAND_CUSTOMERS = ("", "drummel")


def customer_name(desc):
    return desc.get("compiler", {}).get("customer", "")


def customer_file(desc):
    """The text of the compiler's "customer" file for the description's
    "compiler" settings (its name, then one KEY=1 line per option), or None
    when the description has none."""
    c = desc.get("compiler")
    if not c:
        return None
    return "\n".join([c.get("customer", "")] + ["%s=1" % o for o in c.get("options", [])]) + "\n"


def _dead_band_obj(bands, text_form=False):
    # field, offset, count, then the band: a word, or 11 characters of text
    # when a customer name makes the compiler read the text form
    if text_form:
        table = b"".join(struct.pack("<HHH", d["field"], d["offset"], d["count"]) +
                         str(d["band"]).encode()[:11].ljust(11, b"\0") for d in bands)
    else:
        table = b"".join(struct.pack("<HHHH", d["field"], d["offset"], d["count"], d["band"]) for d in bands)
    return struct.pack("<I", len(table)) + table


def _satt_obj(unit, entries):
    table = b"".join(struct.pack("<HH", c, r) for c, r in entries)
    return struct.pack("<Hh", unit, 2 * len(entries)) + table


def _channel_objects(ch, text_bands=False):
    """Circuits, the channel's master, and the RTU, database and dead-band
    objects of every RTU. Circuits are numbered in order of first use."""
    objs, circuits, scan = [], {}, []
    rtus = []
    for rtu in ch["rtus"]:
        if rtu["protocol"] == "modbus-tcp":
            key = ("tcp", rtu["device"])
        else:
            key = ("com", rtu["com"])
        if key not in circuits:
            circuits[key] = len(circuits)
            name = "cir%02d%02d" % (ch["number"], circuits[key])
            if key[0] == "tcp":
                ip, port = host_port(rtu["device"])
                objs.append((name, ub.tcp_circuit_obj(ip=ip, port=port, ttl=60)))
            else:
                objs.append((name, ub.serial_circuit_obj(port=rtu["com"])))
        rtus.append((rtu, circuits[key]))
        scan += [(rtu["address"], k + 1) for k in range(len(rtu["polls"]))]
    objs.append(("mastchan%02d" % ch["number"],
                 ub.mastchan_obj(name=ch["name"], timeout=ch["reply_timeout_ms"], period=ch["scan_period_s"],
                                 recover=ch["recovery_s"], entries=scan)))
    for rtu, cir in rtus:
        tag = "%02d%02d%06d" % (ch["number"], cir, rtu["address"])
        polls = b"".join(ub.modbus_poll(p["source"], POLL_FORMATS[p["format"]], p["count"], p["to"])
                         for p in rtu["polls"])
        objs.append(("os" + tag, ub.rtu_obj(name=rtu["name"], address=rtu["address"],
                                            protocol=PROTOCOLS[rtu["protocol"]], retries=rtu["retries"],
                                            rbe=1 if rtu.get("rbe") else 0, polls=polls)))
        objs.append(("rt" + tag, ub.rtdb_obj([(p["count"], POINT_TYPES[p["type"]], p["at"])
                                              for p in rtu["points"]])))
        if rtu.get("dead_bands"):
            objs.append(("db" + tag, _dead_band_obj(rtu["dead_bands"], text_bands)))
    return objs


def objects(desc):
    objs = [("system", ub.system_obj(number=desc["system"]["number"], name=desc["system"]["name"]))]
    for p in desc.get("serial_ports", []):
        objs.append(("port%02d" % p["com"], ub.port_obj(baud=p["baud"])))
    text_bands = customer_name(desc).lower() not in SHORT_DEAD_BAND_CUSTOMERS
    for ch in desc["channels"]:
        objs += _channel_objects(ch, text_bands)
    slaves = desc.get("modbus_slaves", {})
    for s in slaves.get("serial", []):
        objs.append(("comslave%02d" % s["instance"], struct.pack("<Hh", SERIAL_SLAVE_SERVICE, s["com"])))
    for s in slaves.get("tcp", []):
        objs.append(("mbtcpslv%02d" % s["instance"],
                     struct.pack("<HHH", TCP_SLAVE_DATA[s["data"]], s["port"], s["ttl_s"])))
    numbers = {}
    for a in slaves.get("attachments", []):
        numbers[a["slave"]] = numbers.get(a["slave"], 0) + 1
        objs.append(("satt%02d%d" % (a["slave"], numbers[a["slave"]]),
                     _satt_obj(a["unit"], [(a["channel"], a["rtu"])])))
    return objs


def uff(desc):
    return ub.build(objects(desc), source="sample-unit.json")


def main(argv):
    if len(argv) == 4 and argv[1] == "--check":
        with open(argv[3], "rb") as f:
            if f.read() != uff(load(argv[2])):
                print(f"{argv[3]} is not what {argv[2]} gives; run: {argv[0]} {argv[2]} {argv[3]}")
                return 1
        return 0
    if len(argv) == 3:
        with open(argv[2], "wb") as f:
            f.write(uff(load(argv[1])))
        return 0
    print(__doc__)
    return 2
