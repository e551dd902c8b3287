"""How the RTUs of the families that take either a serial line ("com") or
an IP device ("device": "host:port") reach it: the circuit object, and the
check that exactly one of the two is given. No FAMILY here."""
from ... import uff_builder as ub
from .modbus import host_port


def circuit(rtu, ttl=60):
    """(key, circuit object): a DIRECT serial circuit on the RTU's COM, or a
    network circuit to its device (the masters take it as UDP or TCP by
    protocol); RTUs on one line or one device share it."""
    if "com" in rtu:
        return ("com", rtu["com"]), ub.serial_circuit_obj(port=rtu["com"])
    ip, port = host_port(rtu["device"])
    return ("ip", rtu["device"]), ub.tcp_circuit_obj(ip=ip, port=port, ttl=ttl)


def one_site(rtu):
    """Faults: neither or both of com and device."""
    if ("com" in rtu) == ("device" in rtu):
        return [("", "give either com (a serial line) or device (host:port), not %s" %
                 ("both" if "com" in rtu else "neither"))]
    return []


def ip_sites(rtus):
    """Port -> RTUs, for the RTUs on IP devices (simulated on 127.0.0.1)."""
    out = {}
    for r in rtus:
        if "device" in r:
            out.setdefault(host_port(r["device"])[1], []).append(r)
    return out


def com_sites(rtus):
    out = {}
    for r in rtus:
        if "com" in r:
            out.setdefault(r["com"], []).append(r)
    return out


class Sims:
    """Simulated devices of one family: close() ends them all, also when
    starting one of them failed (start() closes what was started)."""

    def __init__(self):
        self.parts = []
        self.fds = []

    def add(self, part):
        self.parts.append(part)
        return part

    def open(self, path):
        import os
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.fds.append(fd)
        return fd

    def close(self):
        import os
        for p in self.parts:
            p.close()
        for fd in self.fds:
            os.close(fd)
        self.parts, self.fds = [], []

    def expected(self, rtu):
        return []
