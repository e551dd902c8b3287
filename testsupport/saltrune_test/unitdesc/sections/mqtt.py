"""The MQTT client: the unit's own MqttLegacyClient with its brokers, the
extra clients MqttLegacyClientX<n> and the unit client MQttc0 that the
publishers of the other sections send through."""
import ipaddress
import socket

from . import Section
from ._common import secret_faults

# Login-block markers: the protocol level and whether host names follow.
MARKER_31 = "A1b3C5d7"
MARKER_31_NAMES = "2A4b6C8d"
MARKER_311_NAMES = "A14bC58d"
UNIT_CLIENT_MARKER_NONE = "00000000"

MAIN, UNIT = "MqttLegacyClient", "MQttc0"


def extra_name(instance):
    return "MqttLegacyClientX%d" % instance


def marker(client):
    login = client.get("login")
    if login is None:
        return None
    if login["protocol"] == "3.1.1":
        return MARKER_311_NAMES
    return MARKER_31_NAMES if client.get("host_names") else MARKER_31


def login_block(client):
    """The block behind the connect table, or b"" without a login."""
    from ...mqtt import login_block as block
    m = marker(client)
    if m is None:
        return b""
    login = client["login"]
    names = client.get("host_names", []) if m != MARKER_31 else None
    return block(m, login["account"], login["password"], names)


def client_object(client):
    """The client object (mqclient, mqxclient<n>, mqttclient0) of one
    client of the description."""
    from ...mqtt import uff_client_object
    return uff_client_object(client["port"], [(b["address"], b["interface"]) for b in client.get("brokers", [])],
                             login=client["client_id"], will_topic=client["will"]["topic"],
                             will_message=client["will"]["message"],
                             session=0 if client["persistent_session"] else 1, retry=client["retry_ms"],
                             keepalive=client["keepalive_ms"], delay=client["failover_ms"],
                             block=login_block(client))


def unit_client_object(client):
    """The unit client's object: its file always carries a login block and
    a host-name count, so both are always there (without a login the
    marker says MQTT without user name and password)."""
    from ...mqtt import login_block as block
    login = client.get("login") or {"account": "", "password": ""}
    tail = block(marker(client) or UNIT_CLIENT_MARKER_NONE, login["account"], login["password"],
                 client.get("host_names", []))
    return client_object(dict(client, brokers=[], login=None)) + tail


def clients(value):
    """Root module name -> client description, for every client the
    section configures."""
    out = {MAIN: value}
    for x in value.get("extra_clients", []):
        out[extra_name(x["instance"])] = x
    if "unit_client" in value:
        out[UNIT] = value["unit_client"]
    return out


def client_names(desc):
    """Names of the clients a description configures (for the publishers'
    checks)."""
    return set(clients(desc["mqtt"])) if "mqtt" in desc else set()


def local_broker(desc):
    """(address, port) of the main client's first broker when it is on the
    loopback, else None: the broker the demo may start."""
    m = desc.get("mqtt")
    if not m:
        return None
    hosts = [b["address"] for b in m.get("brokers", [])]
    if m.get("host_names") or not hosts or not ipaddress.ip_address(hosts[0]).is_loopback:
        return None
    return hosts[0], m["port"]


def listening(address, port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((address, port)) == 0


class LocalBroker:
    """A mosquitto on the description's loopback broker address, started
    only when nothing listens there yet (a user's own broker is left
    alone)."""

    def __init__(self, address, port):
        self.address, self.port = address, port
        self.broker = None
        if not listening(address, port):
            from ...spb_publisher import AddrBroker
            self.broker = AddrBroker(address, port)

    def close(self):
        if self.broker is not None:
            self.broker.close()
            self.broker = None


class Mqtt(Section):
    key = "mqtt"
    schema = "mqtt.schema.json"
    order = 60

    def objects(self, value, desc):
        objs = [("mqclient", client_object(value))]
        for x in value.get("extra_clients", []):
            objs.append(("mqxclient%d" % x["instance"], client_object(x)))
        if "unit_client" in value:
            objs.append(("mqttclient0", unit_client_object(value["unit_client"])))
        return objs

    def check(self, value, desc):
        out = []
        seen = set()
        for k, x in enumerate(value.get("extra_clients", [])):
            if x["instance"] in seen:
                out.append(("mqtt.extra_clients[%d].instance" % k, "instance %d is described twice" % x["instance"]))
            seen.add(x["instance"])
        for where, c in [("mqtt", value)] + [("mqtt.extra_clients[%d]" % k, x)
                                             for k, x in enumerate(value.get("extra_clients", []))]:
            if c.get("login") is not None:
                out += secret_faults(where + ".login.password", c["login"]["password"], 128)
            if c.get("host_names") and c.get("login") is None:
                out.append((where + ".host_names", "host names need a login (the login block carries them)"))
            if not c.get("brokers") and not c.get("host_names"):
                out.append((where + ".brokers", "no broker: give brokers or host_names"))
        unit = value.get("unit_client", {})
        if unit.get("login") is not None:
            out += secret_faults("mqtt.unit_client.login.password", unit["login"]["password"], 128)
        if unit.get("brokers"):
            out.append(("mqtt.unit_client.brokers",
                        "the unit client always connects to the broker on the unit itself (127.0.0.1); leave brokers out"))
        return out

    def programs(self, value, desc):
        return sorted(clients(value))

    def peer(self, value, desc):
        local = local_broker(desc)
        return LocalBroker(*local) if local else None


SECTION = Mqtt()
