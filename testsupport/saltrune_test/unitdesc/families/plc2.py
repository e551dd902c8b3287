"""Allen-Bradley PLC-2 controllers (and other PCCC devices) polled by
Plc2Poller: DF1 on a serial line, where a PLC-2 may also send its data
unsolicited after a raw poll, and CSP over TCP. The listen-only spy is a
channel object, not an RTU field, and DH+ needs the SD5136 card: neither
is described."""
from . import Family, pccc


class Plc2(Family):
    program = "Plc2Poller"
    protocols = {"plc2": 69, "plc2-csp": 69}
    schema = "plc2.schema.json"

    def circuit(self, rtu, desc):
        if rtu["protocol"] == "plc2":
            return pccc.serial_circuit(rtu, desc)
        return pccc.tcp_circuit(rtu, desc)

    def polls(self, rtu, desc):
        return pccc.polls(rtu, desc)

    def scan(self, rtu, desc):
        return pccc.scan(rtu, desc)

    def check(self, rtu, desc):
        out = pccc.check_polls(rtu, desc)
        for k, p in enumerate(rtu["polls"]):
            if p["kind"] == "unsolicited" and rtu["protocol"] != "plc2":
                out.append(("polls[%d].kind" % k, "unsolicited data come on a serial line only (protocol plc2)"))
        return out

    def simulate(self, rtus, com_paths):
        from ...csp_responder import CspResponder
        plcs = pccc.Plcs("plc2")
        try:
            for rtu in rtus:
                kind, where = self.site(rtu)
                if kind == "com":
                    plcs.add_serial(rtu, com_paths[where])
                elif where[0] == "127.0.0.1":
                    plcs.add_tcp(rtu, where[0], where[1], lambda p: CspResponder(p, model="plc2").start())
        except BaseException:
            plcs.close()
            raise
        return plcs


FAMILY = Plc2()
