"""The Sparkplug B edge node: SparkplugPublisher, which births the unit as
an edge node and its RTUs as devices through its bridge, with the
store-and-forward module that keeps their history while the broker is
away."""
import ipaddress

from . import Section
from ._common import rtu_faults, rtu_pairs, secret_faults
from .mqtt import LocalBroker

SERVICE, SNF_SERVICE = "SparkplugPublisher0", "StoreAndForward0"
NO_ACCOUNT = "NULL"  # the bridge connects without user name and password
DELIVERY = {"user-retrieves": 0, "file-topic": 1, "registers": 2, "ftp": 3, "reconnect-script": 4}
FORMATS = {"sparkplug-b": 0, "bluemix-json": 1, "azure-json": 2, "sc-electric-json": 3, "raw": 4, "magic": 5,
           "json-rbe-0": 6, "json-rbe-1": 7}


def edge_node_object(v):
    from ...spb_unit import uff_sparkpubl_object
    login = v.get("login") or {"account": NO_ACCOUNT, "password": ""}
    return uff_sparkpubl_object(v["brokers"], rtus=rtu_pairs(v.get("rtus", [])), rbe=v["class"], pace_ms=v["pace_ms"],
                                group=v["group"], state_topic=v["state_topic"], node_cmds=int(v["node_commands"]),
                                device_cmds=int(v["device_commands"]), device_files=int(v["device_files"]),
                                only_tagged=int(v["only_tagged"]), account=login["account"],
                                password=login["password"], port=v["port"], keepalive=v["keepalive_s"],
                                connect_delay=v["connect_delay_s"])


def store_forward_object(s):
    from ...spb_unit import uff_storeforwd_object
    return uff_storeforwd_object(s["monitor"]["process"], rtus=rtu_pairs(s.get("rtus", [])), port=s["monitor"]["port"],
                                 constantly=int(s["constantly"]), rbe=s["class"], pacing_s=s["pacing_s"],
                                 tagged_only=int(s["only_tagged"]), storage=s["storage"], days=s["days"],
                                 delivery=DELIVERY[s["delivery"]], script=s["script"], qos=s["qos"],
                                 fmt=FORMATS[s["format"]])


def devices(v, desc):
    """The RTUs the edge node births as devices: its list (whether they
    report by exception or not), or every RTU that reports by exception."""
    pairs = rtu_pairs(v.get("rtus", [])) or [(ch["number"], r["address"]) for ch in desc["channels"]
                                             for r in ch["rtus"] if r["rbe"]]
    rtus = {(c["number"], r["address"]): r for c in desc["channels"] for r in c["rtus"]}
    return [rtus[p] for p in pairs if p in rtus]


def local_broker(v):
    host = v["brokers"][0]
    try:
        loopback = ipaddress.ip_address(host).is_loopback
    except ValueError:
        loopback = host == "localhost"
    return ("127.0.0.1" if host == "localhost" else host, v["port"]) if loopback else None


class Sparkplug(Section):
    key = "sparkplug"
    schema = "sparkplug.schema.json"
    order = 63

    def objects(self, value, desc):
        objs = [("sparkpubl", edge_node_object(value))]
        if "store_forward" in value:
            objs.append(("storeforwd", store_forward_object(value["store_forward"])))
        return objs

    def check(self, value, desc):
        # The edge node's own list may name RTUs that do not report by
        # exception; the store-and-forward list may not.
        out = rtu_faults("sparkplug.rtus", value.get("rtus", []), desc, need_rbe=False)
        if "store_forward" in value:
            out += rtu_faults("sparkplug.store_forward.rtus", value["store_forward"].get("rtus", []), desc)
        if "login" in value:
            out += secret_faults("sparkplug.login.password", value["login"]["password"], 255)
        if not devices(value, desc):
            out.append(("sparkplug.rtus", "no device: list RTUs, or give some RTU \"rbe\": true"))
        names = [r["name"] for r in devices(value, desc)]
        for n in sorted({n for n in names if names.count(n) > 1}):
            out.append(("sparkplug.rtus", "two devices are named %s (a device id is its RTU's name)" % n))
        return out

    def programs(self, value, desc):
        return [SERVICE] + ([SNF_SERVICE] if "store_forward" in value else [])

    def peer(self, value, desc):
        local = local_broker(value)
        return SpbPeer(value, desc, *local) if local else None


def _find_pb2():
    # The sample runs set only SALTRUNE_BUILD_DIR; protoc's module of the
    # repository's schema lies in the build tree.
    import os
    build = os.environ.get("SALTRUNE_BUILD_DIR")
    if not os.environ.get("SPARKPLUG_PB2_DIR") and build:
        os.environ["SPARKPLUG_PB2_DIR"] = os.path.join(build, "sparkplug", "pb2")


class SpbPeer:
    """A local broker when none listens yet, and a subscriber that decodes
    the edge node's payloads; check() wants the node's NBIRTH, a DBIRTH of
    every device with a metric per point of its RTU, and DDATA of them."""

    def __init__(self, value, desc, address, port):
        from ...sparkplug import SpbSubscriber
        _find_pb2()
        self.value = value
        self.broker = LocalBroker(address, port)
        try:
            self.sub = SpbSubscriber(port)
        except BaseException:
            self.broker.close()
            raise

    def check(self, unit, desc):
        group = self.value["group"]
        nbirth = self.sub.first(kind="NBIRTH", timeout=60.0, where=lambda m: m.group == group)
        assert nbirth is not None, "no NBIRTH in group %s" % group
        for rtu in devices(self.value, desc):
            points = {a for p in rtu["points"] for a in range(p["at"], p["at"] + p["count"])}
            dbirth = self.sub.first(kind="DBIRTH", device=rtu["name"], timeout=30.0)
            assert dbirth is not None, "no DBIRTH of %s" % rtu["name"]
            assert {m.alias for m in dbirth.metrics} == points, (rtu["name"], dbirth.metrics)
            ddata = self.sub.first(kind="DDATA", device=rtu["name"], timeout=30.0)
            assert ddata is not None, "no DDATA of %s" % rtu["name"]
            assert ddata.metrics and {m.alias for m in ddata.metrics} <= points, (rtu["name"], ddata.metrics)

    def close(self):
        try:
            self.sub.close(check=False)  # check() has raised a payload fault already
        finally:
            self.broker.close()


SECTION = Sparkplug()
