"""What the whole-unit restart tests share: the pump's RTU reporting by
exception to MqttPublisher, JsonPublisher and the Sparkplug edge node (each
on an RBE class of its own) and a ReportProc subscription row writing into
its point database; subscribers on every publisher's topics."""
import re

from saltrune_test import rbe
from saltrune_test import sparkplug as spb
from saltrune_test.harness import wait_until
from saltrune_test.mqtt import Peer
from saltrune_test.report_unit import CHANNEL, RTU, ReportSite

import pump

SYSTEM = 42
AT = 41001  # a point nothing polls, for the subscription writes
RBE_DATA = "RBE/HCP1/%d/%d/%d" % (SYSTEM, CHANNEL, RTU)
JSON_DATA = "json/PLANT/PUMP1/rbe"
WITHIN = 30.0
# The channel launcher restarts a channel at most three times a minute.
KILL_SPACING = 22.0


def automation():
    fields = [pump.field("a", AT, "UINT")]
    return {"pace_ms": 500,
            "rows": [{"Ch": CHANNEL, "Rtu": RTU, "Typ": 205, "Rpt": 62, "Data": 0, "Mod": 0}],
            "reports": [{"number": 62, "name": "sub~${RTU}~js", "mode": 21, "publisher": "MqttLegacyClient",
                         "header": "", "archives": 10, "fields": fields}]}


class RestartSite(ReportSite):
    """The report site's unit with the RTU reporting by exception to the
    three publishers, each on an RBE class of its own."""

    def description(self, device_port):
        d = super().description(device_port)
        d["channels"][0]["rtus"][0]["rbe"] = True
        d["rbe"] = {"publishers": [{"program": "MqttPublisher", "hcp_id": "HCP1", "pacing_ms": 100,
                                    "topic": "system-number/channel-number/rtu-address", "class": 0,
                                    "rtus": [{"channel": CHANNEL, "rtu": RTU}]}]}
        d["json"] = {"publishers": [{"instance": 0, "legacy": True, "dialect": "kestrow", "pacing_ms": 500,
                                     "class": 1, "rtus": [{"channel": CHANNEL, "rtu": RTU}],
                                     "topics": [{"use": "rbe-data", "topic": "json/PLANT/${RTU}/rbe"}]}]}
        d["sparkplug"]["class"] = 2
        return d


class Subscribers:
    """One peer on every publisher's topics; what it saw, decoded."""

    def __init__(self, port):
        self.peer = Peer(port, subscribe=("RBE/#", "json/#", "spBv1.0/#"))
        self.seen = []  # (topic, payload)

    def take(self):
        while not self.peer.messages.empty():
            topic, payload, _q, _r = self.peer.messages.get()
            self.seen.append((topic, payload))

    def rbe_values(self, since):
        out = set()
        for topic, payload in self.seen[since:]:
            if topic == RBE_DATA:
                out.update(v for a, v in rbe.points(payload[4:]).items() if a == pump.FIRST)
        return out

    def json_texts(self, since):
        return [p.decode(errors="replace") for t, p in self.seen[since:] if t == JSON_DATA]

    def spb_values(self, since):
        out = set()
        for topic, payload in self.seen[since:]:
            if "/DDATA/" in topic or "/DBIRTH/" in topic:
                for m in spb.pb_decode(payload).metrics:
                    v = spb.metric_value(m)
                    if isinstance(v, int):
                        out.add(v)
        return out

    def reached(self, value, since):
        self.take()
        json_ok = any(re.search(r'"%d"\s*:\s*%d\b' % (pump.FIRST, value), t) for t in self.json_texts(since))
        return value in self.rbe_values(since) and json_ok and value in self.spb_values(since)

    def missing(self, value, since):
        return {"rbe": value in self.rbe_values(since),
                "json": any(str(value) in t for t in self.json_texts(since)),
                "sparkplug": value in self.spb_values(since)}

    def close(self):
        self.peer.close()


def subscription_lands(site, peer, value):
    def landed():
        peer.publish("sub/PUMP1/js", b'{"a": %d}' % value)
        return wait_until(lambda: (site.unit.points(RTU, AT, 1) or [(None, 0)])[0][0] == value, 2.0, step=0.2)
    return wait_until(landed, WITHIN, step=0.5)
