"""Allen-Bradley PLCs polled by CspPoller: PCCC in CSP frames over TCP
(the PLC-5/SLC Ethernet port, usually 2222)."""
from . import Family, pccc


class Csp(Family):
    program = "CspPoller"
    protocols = {"csp": 66}
    schema = "csp.schema.json"

    def circuit(self, rtu, desc):
        return pccc.tcp_circuit(rtu, desc)

    def polls(self, rtu, desc):
        return pccc.polls(rtu, desc)

    def scan(self, rtu, desc):
        return pccc.scan(rtu, desc)

    def check(self, rtu, desc):
        return pccc.check_polls(rtu, desc)

    def simulate(self, rtus, com_paths):
        from ...csp_responder import CspResponder
        plcs = pccc.Plcs("slc503")
        try:
            for rtu in rtus:
                host, port = self.site(rtu)[1]
                if host == "127.0.0.1":
                    plcs.add_tcp(rtu, host, port, lambda p: CspResponder(p).start())
        except BaseException:
            plcs.close()
            raise
        return plcs


FAMILY = Csp()
