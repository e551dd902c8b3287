"""BACnet/IP devices (BacnetPoller): each poll reads one property of one
object with a confirmed ReadProperty. The master finds a device by its
instance (Who-Is on its own UDP port, BACNET_IP_PORT or 47808)."""
import os

from ... import uff_builder as ub
from . import Family, covered
from .modbus import host_port

OBJECTS = {"analog-input": 0, "analog-output": 1, "analog-value": 2, "binary-input": 3, "binary-output": 4,
           "binary-value": 5, "multi-state-input": 13, "multi-state-output": 14, "multi-state-value": 19}
PROPERTIES = {"present-value": 85, "units": 117, "object-name": 77, "priority": 86, "deadband": 25,
              "high-limit": 45, "low-limit": 59, "number-of-states": 74}
ANALOG_ONLY = ("deadband", "high-limit", "low-limit")
NOT_ANALOG = ("number-of-states",)
ENV = ("BACNET_IFACE", "BACNET_IP_PORT")  # the simulation's settings for the unit's master


def _analog(p):
    return p["object"].startswith("analog")


class Bacnet(Family):
    program = "BacnetPoller"
    protocols = {"bacnet-ip": 205}
    schema = "bacnet.schema.json"

    def circuit(self, rtu, desc):
        ip, port = host_port(rtu["device"])
        return ("ip", rtu["device"]), ub.tcp_circuit_obj(ip=ip, port=port, ttl=60)

    def polls(self, rtu, desc):
        return b"".join(ub.bacnet_poll(OBJECTS[p["object"]], PROPERTIES[p["property"]], p["instance"], p["to"],
                                       p["result_point"]) for p in rtu["polls"])

    def extra(self, rtu, desc):
        return ub.bacnet_block(rtu["device_instance"], rtu["gateway_instance"])

    def check(self, rtu, desc):
        out = []
        if rtu["device_instance"] == rtu["gateway_instance"]:
            out.append(("gateway_instance", "%d is the device's own instance" % rtu["gateway_instance"]))
        for k, p in enumerate(rtu["polls"]):
            where = "polls[%d]" % k
            if p["property"] in ANALOG_ONLY and not _analog(p):
                out.append((where + ".property", "%s is read from analog objects only, not %s" %
                            (p["property"], p["object"])))
            if p["property"] in NOT_ANALOG and _analog(p):
                out.append((where + ".property", "%s is read from binary and multi-state objects only, not %s" %
                            (p["property"], p["object"])))
            if not covered(rtu, p["to"], 1):
                out.append((where + ".to", "point %d is not in the RTU's points entries" % p["to"]))
        return out

    def site(self, rtu):
        host, port = rtu["device"].rsplit(":", 1)
        return "udp", (host, int(port))

    def simulate(self, rtus, com_paths):
        return Devices(rtus)


def _point_type(rtu, at):
    return next((e["type"] for e in rtu["points"] if e["at"] <= at < e["at"] + e["count"]), None)


class Devices:
    """A node-bacnet device per RTU on the loopback, with an object for
    every property its polls read. The gateway's BACnet/IP interface is
    the loopback then (BACNET_IFACE=lo unless set), so its broadcasts stay
    on this machine, on the loopback's master port (BACNET_IP_PORT, unless
    set: see bacnet_device.LOOPBACK_MASTER_PORT). The unit started after
    this takes both from the environment."""

    def __init__(self, rtus):
        from ... import bacnet_device as bd
        self.bd = bd
        self.saved = {k: os.environ.get(k) for k in ENV}
        os.environ.setdefault("BACNET_IFACE", "lo")
        os.environ.setdefault("BACNET_IP_PORT", str(bd.LOOPBACK_MASTER_PORT))
        master_port = int(os.environ["BACNET_IP_PORT"])
        devices = []
        for rtu in rtus:
            host, port = rtu["device"].rsplit(":", 1)
            if int(port) == master_port:
                self._restore()
                raise ValueError("%s: a simulated device on the loopback needs a UDP port other than the gateway's "
                                 "own, %d" % (rtu["name"], master_port))
            devices.append((host, int(port), rtu["device_instance"], self.objects(rtu)))
        try:
            self.devices = bd.LoopbackDevices(devices, master_port)
        except BaseException:
            self._restore()
            raise

    def value(self, rtu, k, p):
        """(application tag, value) of the property a poll reads."""
        bd = self.bd
        prop = p["property"]
        if prop == "present-value":
            if _analog(p):
                return bd.T_REAL, 20.75 + k
            if p["object"].startswith("binary"):
                return bd.T_ENUM, 1 - k % 2
            return bd.T_UNSIGNED, 2 + k
        if prop == "units":
            return bd.T_ENUM, 62  # degrees-celsius
        if prop == "object-name":
            return bd.T_STRING, "%s-%d" % (p["object"], p["instance"])
        if prop in ANALOG_ONLY:
            return bd.T_REAL, 5.5
        return bd.T_UNSIGNED, 3

    def objects(self, rtu):
        objs = {}
        for k, p in enumerate(rtu["polls"]):
            key = (OBJECTS[p["object"]], p["instance"])
            tag, v = self.value(rtu, k, p)
            objs.setdefault(key, {})[str(PROPERTIES[p["property"]])] = [{"type": tag, "value": v}]
        return [self.bd.obj(t, i, **props) for (t, i), props in objs.items()]

    def expected(self, rtu):
        """Present values read into integer points: the integer part of an
        analog value, 1 for active."""
        out = []
        for k, p in enumerate(rtu["polls"]):
            kind = _point_type(rtu, p["to"])
            if p["property"] != "present-value" or kind in (None, "REAL32"):
                continue
            tag, v = self.value(rtu, k, p)
            out.append((p["to"], [int(v)]))
        return out

    def _restore(self):
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    def close(self):
        try:
            self.devices.close()
        finally:
            self._restore()


FAMILY = Bacnet()
