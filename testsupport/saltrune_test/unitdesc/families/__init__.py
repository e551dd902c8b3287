"""Protocol families of the unit description: one module here per field
master, found by name. Each module defines FAMILY, a Family that says
which protocol names it takes, how an RTU of them becomes UFF objects and,
where the tests have one, how the demo simulates its devices."""
import importlib
import pkgutil


class Family:
    """The defaults are those of a master whose RTU object carries its
    poll records and nothing after them."""

    name = ""            # module name, for messages
    program = ""         # the master program a channel runs for these RTUs
    protocols = {}       # protocol name of the description -> RTU protocol code
    schema = ""          # file in demo/schema/ with $defs/<protocol> or $defs/rtu

    def circuit(self, rtu, desc):
        """(key, circuit object bytes): RTUs of a channel with equal keys
        share one circuit."""
        raise NotImplementedError

    def polls(self, rtu, desc):
        """The poll records of the RTU object."""
        return b""

    def extra(self, rtu, desc):
        """What follows the poll records in the RTU object."""
        return b""

    def scan(self, rtu, desc):
        """Poll record numbers the channel's scan table lists for this RTU."""
        return list(range(1, len(rtu.get("polls", [])) + 1))

    def objects(self, tag, rtu, desc):
        """UFF objects of the RTU besides its RTU, point and dead-band
        objects (tag is the channel, circuit and RTU part of their names)."""
        return []

    def check(self, rtu, desc):
        """Faults the schema cannot see: a list of (field path, text)."""
        return []

    # The demo's simulation; a family without one runs real devices only.

    def site(self, rtu):
        """Where the device is: ("tcp" | "udp", (host, port)) or ("com", N)."""
        if "com" in rtu:
            return "com", rtu["com"]
        host, port = rtu["device"].rsplit(":", 1)
        return "tcp", (host, int(port))

    def simulate(self, rtus, com_paths):
        """Starts simulated devices for rtus (dicts of one family, with
        "_channel" added) and returns an object with close(), or None when
        the family has no simulator. com_paths: COM number -> the device end
        of the unit's line."""
        return None


def covered(rtu, first, count):
    """True when points entries of the RTU hold addresses first..first+count-1."""
    spans = sorted((p["at"], p["at"] + p["count"]) for p in rtu["points"])
    at, end = first, first + count
    for lo, hi in spans:
        if lo <= at < hi:
            at = hi
        if at >= end:
            return True
    return at >= end


def held(rtu):
    """The addresses the RTU's points entries hold, as text."""
    return ", ".join("%d to %d" % (p["at"], p["at"] + p["count"] - 1) if p["count"] > 1 else "%d" % p["at"]
                     for p in sorted(rtu["points"], key=lambda p: p["at"]))


def span_faults(rtu, where, first, count, what="the poll writes"):
    """The fault of a poll that writes count points from first when the
    RTU's points entries do not hold them all: the point database would
    refuse the write, and the poll's values would never show."""
    if count <= 0 or covered(rtu, first, count):
        return []
    span = "point %d" % first if count == 1 else "points %d to %d" % (first, first + count - 1)
    return [(where, "%s %s, but the RTU's points entries hold %s" % (what, span, held(rtu)))]


WIDE_TYPES = ("SINT32", "UINT32", "REAL32")


def point_type_at(rtu, address):
    for p in rtu["points"]:
        if p["at"] <= address < p["at"] + p["count"]:
            return p["type"]
    return None


def _load():
    out = {}
    for m in pkgutil.iter_modules(__path__):
        mod = importlib.import_module("%s.%s" % (__name__, m.name))
        fam = getattr(mod, "FAMILY", None)
        if fam is None:
            continue
        fam.name = fam.name or m.name
        for proto in fam.protocols:
            if proto in out:
                raise RuntimeError("protocol %s is claimed by families %s and %s" % (proto, out[proto].name,
                                                                                    fam.name))
            out[proto] = fam
    return out


FAMILIES = _load()  # protocol name -> Family


def family(rtu):
    return FAMILIES[rtu["protocol"]]
