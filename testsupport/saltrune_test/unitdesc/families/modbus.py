"""Modbus RTUs: Modbus/TCP devices and Modbus RTU devices on serial lines."""
from ... import uff_builder as ub
from . import Family

POLL_FORMATS = {"Boolean": 0, "16 Bit LH": 3, "16 Bit HL": 4}


def host_port(text):
    host, port = text.rsplit(":", 1)
    return tuple(int(b) for b in host.split(".")), int(port)


class Modbus(Family):
    program = "ModbusPoller"
    protocols = {"modbus-rtu": 12, "modbus-tcp": 14}
    schema = "modbus.schema.json"

    def circuit(self, rtu, desc):
        if rtu["protocol"] == "modbus-tcp":
            ip, port = host_port(rtu["device"])
            return ("tcp", rtu["device"]), ub.tcp_circuit_obj(ip=ip, port=port, ttl=60)
        return ("com", rtu["com"]), ub.serial_circuit_obj(port=rtu["com"])

    def polls(self, rtu):
        return b"".join(ub.modbus_poll(p["source"], POLL_FORMATS[p["format"]], p["count"], p["to"])
                        for p in rtu["polls"])

    def simulate(self, rtus, com_paths):
        from ...devices import FieldDevices
        return FieldDevices({"channels": [{"rtus": rtus}]}, com_paths, animate=True)


FAMILY = Modbus()
