"""The JSON publishers (JsonPublisher): the RTUs' reports by exception as
JSON documents for a cloud or SCADA host, through an MQTT client of the
mqtt section."""
from . import Section
from ._common import rtu_faults, rtu_pairs
from .mqtt import MAIN, LocalBroker, client_names, extra_name, local_broker

DIALECTS = {"bluemix": 183, "wonderware": 307, "azure": 354, "kestrow": 373, "aws": 435}
TOPIC_USES = {"rbe-data": 0, "rtu-write": 1, "gateway-birth": 2, "gateway-command": 3, "gateway-state": 4,
              "host-state": 5, "history": 6, "device-management": 7, "command-trap": 8, "database-write": 9,
              "extra": 11}


def object_name(p):
    return ("json_leg%d" if p["legacy"] else "json_pub%d") % p["instance"]


def service(p):
    return ("JSON_Leg%d" if p["legacy"] else "JsonPublisher%d") % p["instance"]


def client_of(p):
    """A legacy instance publishes through the main client, JsonPublisher<n>
    through MqttLegacyClientX<n>."""
    return MAIN if p["legacy"] else extra_name(p["instance"])


def publisher_object(p):
    from ...mqtt import uff_json_object
    return uff_json_object(rtu_pairs(p.get("rtus", [])), [(TOPIC_USES[t["use"]], t["topic"]) for t in p["topics"]],
                           op=DIALECTS[p["dialect"]], pacing=p["pacing_ms"], only_tags=1 if p["only_tagged"] else 0,
                           rbe_flag=p["class"])


def publisher_rtus(p, desc):
    return rtu_pairs(p.get("rtus", [])) or [(ch["number"], r["address"]) for ch in desc["channels"]
                                            for r in ch["rtus"] if r["rbe"]]


class Json(Section):
    key = "json"
    schema = "json.schema.json"
    order = 62

    def objects(self, value, desc):
        return [(object_name(p), publisher_object(p)) for p in value["publishers"]]

    def check(self, value, desc):
        out, seen = [], set()
        have = client_names(desc)
        for k, p in enumerate(value["publishers"]):
            where = "json.publishers[%d]" % k
            if service(p) in seen:
                out.append((where + ".instance", "%s is described twice" % service(p)))
            seen.add(service(p))
            if p["instance"] > 1 and not p["legacy"]:
                out.append((where + ".instance", "JsonPublisher%d would publish through MqttLegacyClientX%d, and a "
                            "unit has extra clients 0 and 1 only (or make it legacy)" % (p["instance"], p["instance"])))
            elif client_of(p) not in have:
                out.append((where, "%s publishes through the MQTT client %s, which mqtt does not configure" %
                            (service(p), client_of(p))))
            out += rtu_faults(where + ".rtus", p.get("rtus", []), desc)
        return out

    def programs(self, value, desc):
        return [service(p) for p in value["publishers"]]

    def peer(self, value, desc):
        local = local_broker(desc)
        if local is None or not any(p["legacy"] for p in value["publishers"]):
            return None
        return JsonPeer(desc, *local)


def rbe_topics(desc):
    """Topic -> (channel, RTU) of the JSON RBE documents the legacy
    publishers send through the main client, for the topics without a
    template other than ${RTU} (the RTU's name) and ${CHAN} (its channel)."""
    out = {}
    for p in desc.get("json", {}).get("publishers", []):
        for t in p["topics"]:
            if t["use"] != "rbe-data":
                continue
            for ch, address in publisher_rtus(p, desc):
                rtu = next(r for c in desc["channels"] if c["number"] == ch for r in c["rtus"]
                           if r["address"] == address)
                topic = t["topic"].replace("${RTU}", rtu["name"]).replace("${CHAN}", str(ch))
                if "${" not in topic:
                    out[topic] = (ch, address)
    return out


class JsonWatch:
    """A paho subscriber on a broker that keeps the JSON RBE documents of
    the description's publishers, by RTU."""

    def __init__(self, desc, port):
        from ...mqtt import Peer
        self.topics = rbe_topics(desc)
        self.docs = []  # ((channel, RTU), the "d" object)
        self.peer = Peer(port, subscribe=tuple(self.topics) or ("#",))

    def documents(self, rtu, timeout=30.0):
        import json
        import queue
        import time
        deadline = time.monotonic() + timeout
        while not any(r == rtu for r, _ in self.docs):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                topic, payload, _q, _r = self.peer.messages.get(timeout=left)
            except queue.Empty:
                break
            if topic in self.topics:
                self.docs.append((self.topics[topic], json.loads(payload)["d"]))
        return [d for r, d in self.docs if r == rtu]

    def close(self):
        self.peer.close()


class JsonPeer:
    """The section's peer: a local broker when the mqtt section's peer has
    not started one yet (sections start in key order), and a watch on
    the RBE documents; check() wants a document of every published RTU
    with its name and values at its points' addresses."""

    def __init__(self, desc, address, port):
        self.broker = LocalBroker(address, port)
        try:
            self.watch = JsonWatch(desc, port)
        except BaseException:
            self.broker.close()
            raise

    def check(self, unit, desc):
        for ch, address in set(rbe_topics(desc).values()):
            rtu = next(r for c in desc["channels"] if c["number"] == ch for r in c["rtus"] if r["address"] == address)
            docs = self.watch.documents((ch, address), timeout=60.0)
            assert docs, "no JSON RBE document of RTU %d on channel %d" % (address, ch)
            ranges = [range(x["at"], x["at"] + x["count"]) for x in rtu["points"]]
            values = {k: v for d in docs for k, v in d.items() if k.isdigit()}
            assert docs[-1].get("devName") == rtu["name"], docs[-1]
            assert values and all(any(int(k) in r for r in ranges) and isinstance(v, (int, float))
                                  for k, v in values.items()), docs

    def close(self):
        self.watch.close()
        self.broker.close()


SECTION = Json()
