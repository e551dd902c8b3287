"""ABB Totalflow flow computers (TotalflowPoller) over DB2 X-Frames, on a
serial line or on TCP. Protocol totalflow-slot adds the slot number that
replaces ${SLOT} in poll parameters and a DB2 comms name."""
import struct

from ... import uff_builder as ub
from . import Family, _sites

JOIN = 255  # joins the record before it into one request


def value(app, array, reg):
    # what the simulated device holds
    return app * 1000 + array * 100 + reg + 0.5


def register_of(p):
    try:
        app, array, reg = (int(x) for x in p["params"].split("."))
    except ValueError:
        return None
    return app, array, reg


class Totalflow(Family):
    program = "TotalflowPoller"
    protocols = {"totalflow": 270, "totalflow-slot": 271}
    schema = "totalflow.schema.json"

    def circuit(self, rtu, desc):
        return _sites.circuit(rtu, ttl=rtu["connection_ttl_s"])

    def polls(self, rtu, desc):
        return b"".join(ub.totalflow_poll(p["opcode"], p["params"], p["count"], p["to_real"], p["to_int"],
                                          p["to_text"], p["helper"], p["to_double"], p["skip_register"],
                                          p["skip_test"], p["skip_adjust"], p["skip_value"], p["result_at"])
                        for p in rtu["polls"])

    def extra(self, rtu, desc):
        s = rtu["station"]
        out = ub.totalflow_block(s["read_code"].encode(), s["write_code"].encode(), s["link_time_s"],
                                 s["wakeup_baud"], s["flocomp"], 1 if s["compressed"] else 0)
        if rtu["protocol"] == "totalflow-slot":
            out += ub.totalflow_slot(rtu["slot"], rtu["comms_name"].encode())
        return out

    def scan(self, rtu, desc):
        # joined records go out with the record before them
        return [k + 1 for k, p in enumerate(rtu["polls"]) if p["opcode"] != JOIN]

    def check(self, rtu, desc):
        out = _sites.one_site(rtu)
        if rtu["polls"][0]["opcode"] == JOIN:
            out.append(("polls[0].opcode", "255 joins the record before it: the first record cannot be one"))
        return out

    def simulate(self, rtus, com_paths):
        from ... import totalflow_db2 as db2
        sims = _sites.Sims()
        try:
            sites = [([p], rs) for p, rs in _sites.ip_sites(rtus).items()] + \
                    [(c, rs) for c, rs in _sites.com_sites(rtus).items()]
            for where, on_site in sites:
                st = on_site[0]["station"]
                dev = db2.Device(st["read_code"].encode(), st["write_code"].encode())
                for r in on_site:
                    for p in r["polls"]:
                        fill(dev, p)
                if isinstance(where, list):
                    sims.add(db2.TcpDevice(dev, ports=where))
                else:
                    sims.add(db2.SerialDevice(dev, sims.open(com_paths[where])))
        except BaseException:
            sims.close()
            raise
        sims.expected = expected
        return sims


def fill(dev, p):
    at = register_of(p)
    if p["opcode"] not in (0, JOIN) or at is None:
        return
    app, array, reg = at
    fmt = "<f" if p["to_real"] else "<I"
    n = reg + p["count"]
    vals = [value(app, array, k) if fmt == "<f" else int(value(app, array, k)) for k in range(n)]
    dev.registers[(app, array)] = (fmt, vals)


def expected(rtu):
    # register reads into REAL32 points (as bit patterns) or integer points
    out = []
    for p in rtu["polls"]:
        at = register_of(p)
        if p["opcode"] != 0 or at is None or p["skip_register"]:
            continue
        app, array, reg = at
        n = min(p["count"], 8)
        if p["to_real"]:
            out.append((p["to_real"], [struct.unpack("<I", struct.pack("<f", value(app, array, reg + k)))[0]
                                       for k in range(n)]))
        elif p["to_int"]:
            out.append((p["to_int"], [int(value(app, array, reg + k)) for k in range(n)]))
    return out


FAMILY = Totalflow()
