"""The unit description: a JSON file that says what a unit polls, serves
and publishes, checked against demo/schema/ and turned into a UFF file
through the test UFF builder. It stands in for the PC configuration tool
that writes UFF files; saltrune_test.uffgen is its command line."""
import copy
import json
import struct

from .. import uff_builder as ub
from .families import FAMILIES, Family, family
from .schema import DescriptionError, check
from .sections import SECTIONS, Section

POINT_TYPES = {"BOOLEAN": 0, "SINT8": 1, "UINT8": 2, "SINT16": 3, "UINT16": 4, "SINT32": 5, "UINT32": 6,
               "REAL32": 7, "TEXT32": 8}
PARITY = {"none": 0, "odd": 1, "even": 2}

# Customer names with which the compiler reads dead bands as 8-byte records
# (compared ignoring case); any other name reads 17-byte text records.
SHORT_DEAD_BAND_CUSTOMERS = ("", "drummel")


def validate(desc, source="description"):
    """Checks desc against the schema and the rules the schema cannot say
    (defaults filled in place); raises DescriptionError."""
    check(desc, {p: f.schema for p, f in FAMILIES.items()}, {k: s.schema for k, s in SECTIONS.items()}, source)
    faults = []
    ports = {p["com"] for p in desc.get("serial_ports", [])}
    seen_ch = set()
    for i, ch in enumerate(desc["channels"]):
        if ch["number"] in seen_ch:
            faults.append(("channels[%d].number" % i, "channel %d is described twice" % ch["number"]))
        seen_ch.add(ch["number"])
        seen = set()
        for j, rtu in enumerate(ch["rtus"]):
            where = "channels[%d].rtus[%d]" % (i, j)
            if rtu["address"] in seen:
                faults.append((where + ".address", "RTU %d is described twice in channel %d" %
                               (rtu["address"], ch["number"])))
            seen.add(rtu["address"])
            if "com" in rtu and rtu["com"] not in ports:
                faults.append((where + ".com", "COM%d is not in serial_ports" % rtu["com"]))
            for k, d in enumerate(rtu.get("dead_bands", [])):
                if d["field"] > len(rtu["points"]):
                    faults.append(("%s.dead_bands[%d].field" % (where, k),
                                   "%d, but the RTU has %d points entries" % (d["field"], len(rtu["points"]))))
            faults += [(where + ("." + p if p else ""), t) for p, t in family(rtu).check(rtu, desc)]
    for key, sec in SECTIONS.items():
        if key in desc:
            faults += sec.check(desc[key], desc)
    if faults:
        raise DescriptionError(source, ["%s: %s" % f for f in faults])
    return desc


def load(path):
    """The description in a JSON file, validated."""
    try:
        with open(path) as f:
            desc = json.load(f)
    except json.JSONDecodeError as e:
        raise DescriptionError(path, ["line %d column %d: not JSON: %s" % (e.lineno, e.colno, e.msg)])
    return validate(desc, path)


# The name a customer file gets when the description names none: the
# compiler takes the file's first word as the name, so a file that only
# switches options on still names a customer.
UNNAMED_CUSTOMER = "Saltrune"


def compiler_options(desc):
    """The option keys the compiler gets: the description's own, then those
    its sections need (the Modbus slaves' RTU-state check)."""
    out = list(desc.get("compiler", {}).get("options", []))
    for key, sec in sorted(SECTIONS.items(), key=lambda kv: (kv[1].order, kv[0])):
        if key in desc:
            out += [o for o in sec.options(desc[key], desc) if o not in out]
    return out


def customer_name(desc):
    """The customer name as the compiler reads it from the customer file."""
    name = desc.get("compiler", {}).get("customer", "")
    return name or (UNNAMED_CUSTOMER if compiler_options(desc) else "")


def customer_file(desc):
    """The text of the compiler's "customer" file for the description (its
    customer name, then one KEY=1 line per option), or None when it needs
    none."""
    options = compiler_options(desc)
    if not options and "compiler" not in desc:
        return None
    return "\n".join([customer_name(desc)] + ["%s=1" % o for o in options]) + "\n"


def _dead_band_obj(bands, text_form=False):
    # field, offset, count, then the band: a word, or 11 characters of text
    # when a customer name makes the compiler read the text form
    if text_form:
        table = b"".join(struct.pack("<HHH", d["field"], d["offset"], d["count"]) +
                         str(d["band"]).encode()[:11].ljust(11, b"\0") for d in bands)
    else:
        table = b"".join(struct.pack("<HHHH", d["field"], d["offset"], d["count"], d["band"]) for d in bands)
    return struct.pack("<I", len(table)) + table


def _channel_objects(ch, desc, text_bands=False):
    """Circuits, the channel's master, and the RTU, database and dead-band
    objects of every RTU (with each family's own). Circuits are numbered in
    order of first use."""
    objs, circuits, scan, rtus = [], {}, [], []
    for rtu in ch["rtus"]:
        fam = family(rtu)
        key, obj = fam.circuit(rtu, desc)
        key = (fam.name,) + tuple(key)
        if key not in circuits:
            circuits[key] = len(circuits)
            objs.append(("cir%02d%02d" % (ch["number"], circuits[key]), obj))
        rtus.append((rtu, circuits[key]))
        scan += [(rtu["address"], k) for k in fam.scan(rtu, desc)]
    objs.append(("mastchan%02d" % ch["number"],
                 ub.mastchan_obj(name=ch["name"], timeout=ch["reply_timeout_ms"], period=ch["scan_period_s"],
                                 recover=ch["recovery_s"], entries=scan)))
    for rtu, cir in rtus:
        fam = family(rtu)
        tag = "%02d%02d%06d" % (ch["number"], cir, rtu["address"])
        objs.append(("os" + tag, ub.rtu_obj(name=rtu["name"], address=rtu["address"],
                                            protocol=fam.protocols[rtu["protocol"]], retries=rtu["retries"],
                                            status=rtu["status_register"], rbe=1 if rtu["rbe"] else 0, polls=fam.polls(rtu, desc),
                                            extra=fam.extra(rtu, desc))))
        objs.append(("rt" + tag, ub.rtdb_obj([(p["count"], POINT_TYPES[p["type"]], p["at"])
                                              for p in rtu["points"]])))
        if rtu.get("dead_bands"):
            objs.append(("db" + tag, _dead_band_obj(rtu["dead_bands"], text_bands)))
        objs += fam.objects(tag, rtu, desc)
    return objs


def objects(desc, check=True):
    """The UFF objects of a description, in file order; it is checked
    first (on a copy, with the defaults filled). check=False takes it as it
    is, defaults and all: for tests that build a faulty UFF on purpose."""
    if check:
        desc = validate(copy.deepcopy(desc))
    objs = [("system", ub.system_obj(number=desc["system"]["number"], name=desc["system"]["name"]))]
    for p in desc.get("serial_ports", []):
        objs.append(("port%02d" % p["com"], ub.port_obj(baud=p["baud"], parity=PARITY[p["parity"]],
                                                        data=p["data_bits"], stop=p["stop_bits"])))
    text_bands = customer_name(desc).lower() not in SHORT_DEAD_BAND_CUSTOMERS
    for ch in desc["channels"]:
        objs += _channel_objects(ch, desc, text_bands)
    for key, sec in sorted(SECTIONS.items(), key=lambda kv: (kv[1].order, kv[0])):
        if key in desc:
            objs += sec.objects(desc[key], desc)
    return objs


def uff(desc, source="sample-unit.json"):
    return ub.build(objects(desc), source=source)


def compile_env(desc):
    """The environment settings the compiler needs for the description."""
    out = {}
    for key, sec in SECTIONS.items():
        if key in desc:
            out.update(sec.compile_env(desc[key], desc))
    return out


def programs(desc):
    """Root modules the unit runs for the description's sections."""
    out = []
    for key, sec in SECTIONS.items():
        if key in desc:
            out += sec.programs(desc[key], desc)
    return out


def rtus_of(desc):
    """Every RTU with its channel number added as "_channel"."""
    return [dict(r, _channel=ch["number"]) for ch in desc["channels"] for r in ch["rtus"]]


def simulate(desc, com_paths, which=lambda rtu: True):
    """Simulated devices for the RTUs which selects, one simulator per
    family: a list of objects to close(), and the RTUs no family could
    simulate."""
    by_family, unsimulated = {}, []
    for rtu in rtus_of(desc):
        if which(rtu):
            by_family.setdefault(family(rtu).name, (family(rtu), []))[1].append(rtu)
    sims = []
    try:
        for fam, rtus in by_family.values():
            sim = fam.simulate(rtus, com_paths)
            if sim is None:
                unsimulated += rtus
            else:
                sims.append(sim)
    except BaseException:
        for s in sims:
            s.close()
        raise
    return sims, unsimulated


def section_peers(desc):
    """Peers the description's sections need beside the unit (a local
    broker, a host), each an object to close(); a section's peer may have
    check(unit, desc), which the sample test calls once the RTUs are up."""
    out = []
    try:
        for key, sec in sorted(SECTIONS.items(), key=lambda kv: (kv[1].order, kv[0])):
            if key in desc:
                peer = sec.peer(desc[key], desc)
                if peer is not None:
                    out.append(peer)
    except BaseException:
        for p in out:
            p.close()
        raise
    return out
