"""The RBE publishers (MqttPublisher, MqttPublisherX, MqttPublisher2),
which publish the RTUs' reports by exception through an MQTT client, and
the RBE refresher, which makes them send everything again now and then."""

from . import Section
from ._common import rtu_faults, rtu_pairs
from .mqtt import MAIN, UNIT, client_names, extra_name, local_broker

# The compiler option that turns the publishers' health echo off: without a
# SCADA host that answers the echoes, each echo limit would move the client
# to its next broker, a new session every 2.3 keep-alive periods.
NO_ECHO_OPTION = "NO_HEALTH_ECHO"
TOPICS = {"system-name/channel-name/rtu-name": 0, "system-name/rtu-name": 1,
          "system-number/channel-number/rtu-address": 2, "system-number/rtu-address": 3}
REFRESH_ALL_CLASSES = 99


class Program:
    def __init__(self, obj, most, service, client):
        self.obj, self.most, self.service, self.client = obj, most, service, client


PROGRAMS = {
    "MqttPublisher": Program(lambda n: "mqpubpr", 1, lambda n: "MqttPublisher", lambda n: MAIN),
    "MqttPublisherX": Program(lambda n: "mqxpubpr", 2, lambda n: "MqttPublisherX%d" % n, extra_name),
    # Every numbered publisher object fills the first record.
    "MqttPublisher2": Program(lambda n: "mqttrbepr0", 1, lambda n: "MQttRbePr%d" % n, lambda n: UNIT),
}


def publisher_object(p):
    from ...mqtt import uff_publisher_object
    rtus = rtu_pairs(p.get("rtus", []))
    # The numbered publisher's object always has its filter length.
    filt = rtus if rtus or p["program"] == "MqttPublisher2" else None
    return uff_publisher_object(p["pacing_ms"], p["hcp_id"], topic=TOPICS[p["topic"]], cls=p["class"], filt=filt)


def refresher_object(r):
    from ... import uff_builder as ub
    cls = REFRESH_ALL_CLASSES if r["class"] == "all" else r["class"]
    return ub.dumprt_obj(r["interval_s"], cls, rtu_pairs(r.get("rtus", [])))


def numbered(publishers):
    """(publisher, its number among those of its program) in order."""
    counts = {}
    for p in publishers:
        n = counts.get(p["program"], 0)
        counts[p["program"]] = n + 1
        yield p, n


class Rbe(Section):
    key = "rbe"
    schema = "rbe.schema.json"
    order = 61

    def objects(self, value, desc):
        objs = [(PROGRAMS[p["program"]].obj(n), publisher_object(p)) for p, n in numbered(value.get("publishers", []))]
        if "refresher" in value:
            objs.append(("dumprt1", refresher_object(value["refresher"])))
        return objs

    def options(self, value, desc):
        if value.get("publishers") and not value.get("health_echo", False):
            return [NO_ECHO_OPTION]
        return []

    def check(self, value, desc):
        out = []
        if value.get("health_echo", False) and NO_ECHO_OPTION in desc.get("compiler", {}).get("options", []):
            out.append(("rbe.health_echo", "true, but compiler.options switches %s on" % NO_ECHO_OPTION))
        have = client_names(desc)
        for k, (p, n) in enumerate(numbered(value.get("publishers", []))):
            where = "rbe.publishers[%d]" % k
            prog = PROGRAMS[p["program"]]
            if n >= prog.most:
                out.append((where + ".program", "a unit runs at most %d %s" % (prog.most, p["program"])))
                continue
            client = prog.client(n)
            if client not in have:
                out.append((where + ".program", "%s publishes through the MQTT client %s, which mqtt does not "
                            "configure" % (prog.service(n), client)))
            if p["program"] != "MqttPublisher" and p["class"] > 1:
                out.append((where + ".class", "%s publishes class 0 or 1 only" % p["program"]))
            out += rtu_faults(where + ".rtus", p.get("rtus", []), desc)
        if "refresher" in value:
            r = value["refresher"]
            out += rtu_faults("rbe.refresher.rtus", r.get("rtus", []), desc)
            if not value.get("publishers") and not any(k in desc for k in ("json", "sparkplug")):
                out.append(("rbe.refresher", "nothing publishes what the refresher marks: no publisher in rbe, "
                            "json or sparkplug"))
        return out

    def programs(self, value, desc):
        out = [PROGRAMS[p["program"]].service(n) for p, n in numbered(value.get("publishers", []))]
        return out + (["RbeRefresher"] if "refresher" in value else [])

    def peer(self, value, desc):
        local = local_broker(desc)
        if not value.get("publishers") or local is None:
            return None
        return RbePeer(desc, local[1])


def rbe_topics(desc):
    """Topic -> (kind, (channel, RTU)) of every data and status topic the
    description's RBE publishers publish on; kind "data", "BIRTH" or
    "DEATH"."""
    system = desc["system"]
    out = {}
    for p in desc.get("rbe", {}).get("publishers", []):
        for ch, address in publisher_rtus(p, desc):
            chan = next(c for c in desc["channels"] if c["number"] == ch)
            rtu = next(r for r in chan["rtus"] if r["address"] == address)
            form = TOPICS[p["topic"]]
            parts = [[system["name"], chan["name"], rtu["name"]], [system["name"], rtu["name"]],
                     [system["number"], ch, address], [system["number"], address]][form]
            tail = "/".join(str(x) for x in parts)
            out["RBE/%s/%s" % (p["hcp_id"], tail)] = ("data", (ch, address))
            for status in ("BIRTH", "DEATH"):
                out["RBE/%s/%s/%s" % (p["hcp_id"], status, tail)] = (status, (ch, address))
    return out


def publisher_rtus(p, desc):
    """(channel, RTU) a publisher publishes: its list, or every RTU that
    reports by exception."""
    return rtu_pairs(p.get("rtus", [])) or [(ch["number"], r["address"]) for ch in desc["channels"]
                                            for r in ch["rtus"] if r["rbe"]]


class RbeWatch:
    """A paho subscriber on RBE/# of a broker, which sorts what the
    description's RBE publishers send by RTU: the demo's, the sample
    test's and the end-to-end test's view of the RBE data."""

    def __init__(self, desc, port, host="127.0.0.1"):
        from ...mqtt import Peer
        self.topics = rbe_topics(desc)
        self.seen = []  # (kind, (channel, RTU), {address: value}) in arrival order
        self.peer = Peer(port, subscribe=("RBE/#",))

    def _take(self, timeout):
        import queue
        from ... import rbe as payloads
        try:
            topic, payload, _qos, _retain = self.peer.messages.get(timeout=timeout)
        except queue.Empty:
            return False
        kind, rtu = self.topics.get(topic, (None, None))
        if kind == "data":
            self.seen.append((kind, rtu, payloads.points(payload[4:])))
        elif kind is not None:
            self.seen.append((kind, rtu, {}))
        return True

    def data(self, rtu, timeout=30.0):
        """{address: value} of every RBE data message of the RTU (channel,
        address) seen so far, after waiting up to timeout seconds for the
        first one."""
        import time
        deadline = time.monotonic() + timeout
        while not any(k == "data" and r == rtu and pts for k, r, pts in self.seen):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self._take(left)
        while self._take(0):
            pass
        got = {}
        for k, r, pts in self.seen:
            if k == "data" and r == rtu:
                got.update(pts)
        return got

    def close(self):
        self.peer.close()


class RbePeer:
    """The section's peer: watches the RBE data of the local broker;
    check() wants data of every published RTU at its points' addresses."""

    def __init__(self, desc, port):
        self.watch = RbeWatch(desc, port)

    def check(self, unit, desc):
        for p in desc["rbe"]["publishers"]:
            for ch, address in publisher_rtus(p, desc):
                rtu = next(r for c in desc["channels"] if c["number"] == ch for r in c["rtus"] if r["address"] == address)
                got = self.watch.data((ch, address), timeout=60.0)
                assert got, "no RBE data of RTU %d on channel %d" % (address, ch)
                ranges = [range(x["at"], x["at"] + x["count"]) for x in rtu["points"]]
                assert all(any(a in r for r in ranges) for a in got), (rtu["name"], got)

    def close(self):
        self.watch.close()


SECTION = Rbe()
