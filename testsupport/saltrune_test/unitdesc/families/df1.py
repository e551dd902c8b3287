"""Allen-Bradley PLC-5 and SLC controllers polled by Df1Poller: PCCC over
DF1 serial lines, and PCCC over EtherNet/IP to one PLC or a list of
servers. DH+ needs the SD5136 card and is not described."""
from ... import uff_builder as ub
from . import Family, pccc
from .modbus import host_port

ENIP_PORT = 44818  # the compiler and Df1Poller use no other


class Df1(Family):
    program = "Df1Poller"
    protocols = {"df1": 63, "df1-enip": 63}
    schema = "df1.schema.json"

    def circuit(self, rtu, desc):
        if rtu["protocol"] == "df1":
            return pccc.serial_circuit(rtu, desc)
        if "servers" in rtu:
            servers = [(host_port(s["ip"] + ":0")[0], s["interface"]) for s in rtu["servers"]]
            obj = ub.tcp_list_circuit_obj(servers, port=rtu["slot"], delay=rtu["connect_delay_s"], type_=114)
        else:
            ip, _ = host_port(rtu["device"])
            obj = ub.df1_tcp_circuit_obj(ip=ip, slot=rtu["slot"], ttl=rtu["idle_s"])
        return ("enip", obj), obj

    def polls(self, rtu, desc):
        return pccc.polls(rtu, desc)

    def scan(self, rtu, desc):
        return pccc.scan(rtu, desc)

    def check(self, rtu, desc):
        out = pccc.check_polls(rtu, desc)
        if rtu["protocol"] == "df1-enip":
            if ("device" in rtu) == ("servers" in rtu):
                out.append(("device", "give either device or servers"))
            elif "device" in rtu and host_port(rtu["device"])[1] != ENIP_PORT:
                out.append(("device", "%r: Df1Poller reaches EtherNet/IP on port %d only" %
                            (rtu["device"], ENIP_PORT)))
        return out

    def simulate(self, rtus, com_paths):
        from ...enip_responder import EnipResponder
        plcs = pccc.Plcs("slc503")
        try:
            for rtu in rtus:
                if rtu["protocol"] == "df1":
                    plcs.add_serial(rtu, com_paths[rtu["com"]])
                    continue
                hosts = [rtu["device"].rsplit(":", 1)[0]] if "device" in rtu else [s["ip"] for s in rtu["servers"]]
                if "127.0.0.1" in hosts:
                    plcs.add_tcp(rtu, "127.0.0.1", ENIP_PORT, lambda port: EnipResponder(port).start())
        except BaseException:
            plcs.close()
            raise
        return plcs


FAMILY = Df1()
