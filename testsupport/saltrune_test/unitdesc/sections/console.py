"""The technicians' console (ConsoleMmi): its serial line and entry
time-out as the compiler's serialmmi object, and the TCP login through
which the runners open it."""
import struct

from . import Section

CONSOLE_BAUD = 9600  # of a console port that serial_ports does not describe


def used_coms(desc):
    """COM numbers the rest of the description uses (RTUs, slaves, host
    links: every "com" field outside serial_ports and this section)."""
    out = set()

    def walk(v):
        if isinstance(v, dict):
            for k, x in v.items():
                if k == "com" and isinstance(x, int):
                    out.add(x)
                else:
                    walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)

    walk({k: v for k, v in desc.items() if k not in ("serial_ports", "console")})
    return out


def console_com(value, desc):
    if "com" in value:
        return value["com"]
    used = used_coms(desc)
    return next(n for n in range(1, 100) if n not in used)


def login(desc):
    """(address, port) of the console's TCP login, or None."""
    t = desc.get("console", {}).get("tcp_login", {})
    return (t["address"], t["port"]) if t.get("port") else None


class Console(Section):
    key = "console"
    schema = "console.schema.json"
    order = 90

    def objects(self, value, desc):
        from ... import uff_builder as ub
        com = console_com(value, desc)
        objs = []
        if com not in {p["com"] for p in desc.get("serial_ports", [])}:
            objs.append(("port%02d" % com, ub.port_obj(baud=CONSOLE_BAUD)))
        # COM port, standard error, inactivity minutes, echo
        objs.append(("serialmmi", struct.pack("<HHHH", com, int(value["standard_error"]),
                                              value["entry_timeout_min"], int(value["echo"]))))
        return objs

    def check(self, value, desc):
        if "com" in value and value["com"] in used_coms(desc):
            return [("console.com", "COM%d is used by an RTU, slave or host link; the console needs a line of its "
                     "own" % value["com"])]
        return []


SECTION = Console()
