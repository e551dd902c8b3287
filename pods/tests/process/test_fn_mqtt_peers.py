"""The pods' MQTT module functions against the real modules, judged from
outside by mosquitto_sub and the brokers' logs: "MQ Certif" makes the real
MqttPublisher publish an RTU's DEATH and BIRTH, "MqRbeSysCmd" hands it a
"sys/" full update; "MQPubWalk" and "MQPubConn" move the real
MqttLegacyClient to its next broker and "MQPubHost" reads where it is;
"MQttStats", "MQPubConn" and "MQPubWalk" with slot 0 = 11 against the real
SparkplugPublisher and its real SparkplugBridge."""
import os
import re
import socket
import struct

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test import pods as rig
from saltrune_test import rbe as rb
from saltrune_test.harness import CMD_MOD_STAT, end_process, program_path, wait_until

VRTU = 1
INT = rig.OPER_INTEGER
TXT = rig.OPER_MARKED
ENABLE = 10            # 1
CERT_DEATH, CERT_BIRTH, CERT_STRANGER = 20, 24, 28
OUT = 300
TEXTS = 400

# The publisher's RTU, as its own process tests set it up.
CHANNEL, RTU, CHANNEL_NAME, RTU_NAME, HCP = 1, 5, "North", "Pump5", "HCP1"
# "MqRbeSysCmd" names the unit by its host name, which the publisher finds
# in a topic by its system name (topic form 0).
HOST = socket.gethostname().split("\n")[0].replace(" ", "_")


def i32(*v):
    return [struct.pack("<i", x) for x in v]


def text(dbx, addr):
    return dbx.values(addr, 1)[0][1].split(b"\0")[0].decode()


Sub = mq.TopicSub


class Closing:
    """Ends what it started, in reverse order, also when set-up fails."""

    def __init__(self):
        self.ends = []

    def close(self):
        for end in reversed(self.ends):
            end()


# ------------------------------------------------------------ the RBE publisher

GATEWAY = "RBE/%s/BIRTH/%s" % (HCP, HOST)
BIRTH = "RBE/%s/BIRTH/%s/%s/%s" % (HCP, HOST, CHANNEL_NAME, RTU_NAME)
DEATH = "RBE/%s/DEATH/%s/%s/%s" % (HCP, HOST, CHANNEL_NAME, RTU_NAME)
DATA = "RBE/%s/%s/%s/%s" % (HCP, HOST, CHANNEL_NAME, RTU_NAME)

PUB_PODS = {
    "death": [rig.row(ENABLE, "MQ Certif", INT, CERT_DEATH, OUT + 1, db.SINT32)],
    "birth": [rig.row(ENABLE, "MQ Certif", INT, CERT_BIRTH, OUT + 2, db.SINT32)],
    "stranger": [rig.row(ENABLE, "MQ Certif", INT, CERT_STRANGER, OUT + 3, db.SINT32)],
    "full update": [rig.row(ENABLE, "MqRbeSysCmd", INT, 2, OUT + 4, db.SINT32)],
}


class PublisherRig(Closing):
    """The pod master (channel 2) beside the RBE publisher's site of its own
    process tests (channel 1: the real client, point database and
    MqttPublisher); the site's desk is the one root of both."""

    def __init__(self, scratch):
        super().__init__()
        try:
            self.broker = mq.Broker()
            self.ends.append(self.broker.close)
            self.pm = rig.PodMaster(scratch, channel=2, internal=True, level="6")
            node = db.Node(VRTU).rec(db.SINT32, ENABLE, 1).rec(db.SINT32, CERT_DEATH, 12).rec(db.SINT32, OUT, 10)
            self.db = rig.Db(self.pm.start_dbm(db.config_body([node])), VRTU)
            self.ends.append(self.db.close)
            self.db.put(ENABLE, i32(1))
            # channel, RTU, command, fourth word
            self.db.put(CERT_DEATH, i32(CHANNEL, RTU, 0, 0, CHANNEL, RTU, 1, 0, CHANNEL, RTU + 1, 1, 0))
            rtu = db.Node(RTU).rec(db.UINT16, 200, 4, db.EN0 | db.EN1)
            self.site = mq.PublisherSite(scratch, self.broker, {"MqttPublisher": program_path("MQTT_PUBLISHER")},
                                         program_path("MQTT_CLIENT"), program_path("POINT_DATABASE"), [rtu],
                                         channel=CHANNEL, rtu=RTU, channel_name=CHANNEL_NAME, rtu_name=RTU_NAME,
                                         system_name=HOST, hcp=HCP)
            self.ends.append(self.site.close)
            self.site.root.names["Channel02"] = self.pm.launcher.id
            self.pub = self.site.start(flags=mq.PUB_NO_ECHO, form=0)
            self.site.root.names["MqttPublisher"] = self.pub.qid
            self.site.until(BIRTH)
            section = rig.pod_section([rig.pod(rig.ALIAS_BIT | (k + 1), rows)
                                       for k, rows in enumerate(PUB_PODS.values())])
            self.pm.add_rtu(VRTU, [rig.pod_poll(k + 1) for k in range(len(PUB_PODS))], section=section)
        except BaseException:
            self.close()
            raise

    def sub(self, topic):
        s = Sub(self.broker, topic)
        self.ends.append(s.close)
        return s

    def run(self, name):
        k = list(PUB_PODS).index(name) + 1
        assert self.pm.poll(VRTU, k) is not None, self.pm.log_tail()
        return self.db.word(OUT + k)

    def logs(self):
        return "%s\n---- publisher\n%s" % (self.pm.log_tail(), "\n".join(self.pub.log()[-30:]))


@pytest.fixture
def rbe(scratch):
    if not HOST or any(c in HOST for c in "/+#") or len(HOST) > 31:
        pytest.skip("the host name %r makes no topic element" % HOST)
    r = PublisherRig(scratch)
    try:
        yield r
    finally:
        r.close()


def test_certif_makes_the_publisher_publish_the_rtus_death_then_birth(rbe):
    deaths = rbe.sub("RBE/%s/DEATH/#" % HCP)
    births = rbe.sub("RBE/%s/BIRTH/#" % HCP)
    assert rbe.run("death") == 0, rbe.logs()
    got = deaths.until(DEATH)
    assert got is not None, (deaths.seen, rbe.logs())
    assert rbe.run("birth") == 0, rbe.logs()
    assert births.until(BIRTH) is not None, (births.seen, rbe.logs())
    # An RTU outside the publisher's table: sent, and nothing published for
    # it; a DEATH of the table's RTU afterwards shows the publisher went on.
    assert rbe.run("stranger") == 0, rbe.logs()
    assert rbe.run("death") == 0, rbe.logs()
    assert deaths.until(DEATH) is not None, (deaths.seen, rbe.logs())
    assert set(deaths.seen) == {DEATH} and set(births.seen) <= {BIRTH, GATEWAY}, (deaths.seen, births.seen)


def test_sys_command_2_through_the_pod_is_a_full_update(rbe):
    rbe.site.write([(200, 2, struct.pack("<II", 7, 8))])
    assert rbe.site.until(DATA) is not None
    births = rbe.sub("RBE/%s/BIRTH/#" % HCP)
    data = rbe.sub(DATA)
    assert rbe.run("full update") == 0, rbe.logs()
    assert births.until(GATEWAY) is not None, (births.seen, rbe.logs())
    assert births.until(BIRTH) is not None, (births.seen, rbe.logs())
    # The whole RTU again, not only what changed: the values written before.
    seen = {}
    while 200 not in seen or 201 not in seen:
        got = data.until(DATA)
        assert got is not None, (seen, rbe.logs())
        seen.update(rb.points(got[1][4:]))
    assert (seen[200], seen[201]) == (7, 8)


# ------------------------------------------------------------ the MQTT client

CLIENT_ID = "gw-walk-%d" % os.getpid()
HOST_TEXT, ADDR_TEXT = TEXTS, TEXTS + 1

CLIENT_PODS = {
    "walk": [rig.row(ENABLE, "MQPubWalk", INT, 0, OUT + 1, db.SINT32)],
    "state": [rig.row(ENABLE, "MQPubHost", INT, 0, OUT + 2, db.SINT32)],
    # Slot 1 is read back by the next row ("+" of an empty text keeps it).
    "host text": [rig.row(ENABLE, "MQPubHost", INT, 0, HOST_TEXT, db.STRING256),
                  rig.row(-1, "+ Add", TXT, "", ADDR_TEXT, db.STRING256)],
    "step and state": [rig.row(ENABLE, "MQPubConn", INT, 14, OUT + 3, db.SINT32)],
}


class ClientRig(Closing):
    def __init__(self, scratch):
        super().__init__()
        try:
            self.brokers = [mq.Broker(), mq.Broker()]
            self.ends += [b.close for b in self.brokers]
            self.pm = rig.PodMaster(scratch, channel=2, internal=True, level="6")
            node = db.Node(VRTU).rec(db.SINT32, ENABLE, 1).rec(db.SINT32, OUT, 10).rec(db.STRING256, TEXTS, 2)
            self.db = rig.Db(self.pm.start_dbm(db.config_body([node])), VRTU)
            self.ends.append(self.db.close)
            self.db.put(ENABLE, i32(1))
            self.client = mq.Client(scratch, os.path.abspath(program_path("MQTT_CLIENT")))
            hosts = [mq.Host(b.port) for b in self.brokers]
            r = self.client.configure(mq.client_config(hosts, login=CLIENT_ID))
            assert r is not None and not r.cmd & mq.MSG_ERROR, self.client.log()[-20:]
            assert wait_until(lambda: self.client.state() == 2, 15), self.client.log()[-20:]
            self.pm.root.names[mq.SERVICE] = self.client.qid
            section = rig.pod_section([rig.pod(rig.ALIAS_BIT | (k + 1), rows)
                                       for k, rows in enumerate(CLIENT_PODS.values())])
            self.pm.add_rtu(VRTU, [rig.pod_poll(k + 1) for k in range(len(CLIENT_PODS))], section=section)
        except BaseException:
            self.close()
            raise

    def run(self, name):
        k = list(CLIENT_PODS).index(name) + 1
        assert self.pm.poll(VRTU, k) is not None, self.pm.log_tail()
        return self.db.word(OUT + k) if name != "host text" else (text(self.db, HOST_TEXT), text(self.db, ADDR_TEXT))

    def connected_to(self, broker):
        return wait_until(lambda: (lambda i: i["state"] == 2 and i["port"] == broker.port)(self.client.conn_info()),
                          timeout=20)

    def texts_now(self):
        """What "MQPubHost" should write, from the client's own answer."""
        i = self.client.conn_info()
        return ("%s (%d)" % (i["adaptor"], i["host_index"]),
                "%s:%d (%d/%d)" % (i["address"], i["port"], i["sessions"], i["host_index"]))


@pytest.fixture
def walk(scratch):
    r = ClientRig(scratch)
    try:
        yield r
    finally:
        r.close()


def test_walk_moves_the_client_to_its_second_broker_and_host_tells_where(walk):
    first, second = walk.brokers
    assert walk.connected_to(first), walk.client.log()[-20:]
    assert walk.run("state") == 2
    before = walk.texts_now()
    assert walk.run("host text") == before and before[1].startswith("127.0.0.1:%d " % first.port), before

    since = second.mark()
    assert walk.run("walk") == 0, walk.pm.log_tail()
    assert second.wait(r"^New client connected from .* as %s " % CLIENT_ID, since=since), second.log()[-2000:]
    assert walk.connected_to(second), walk.client.log()[-20:]
    after = walk.run("host text")
    assert after == walk.texts_now() and after != before, (before, after)
    assert after[1].startswith("127.0.0.1:%d " % second.port), after

    # "MQPubConn" with 14: one more step (back to the first) before the state.
    since = first.mark()
    assert walk.run("step and state") in (0, 2), walk.pm.log_tail()
    assert first.wait(r"^New client connected from .* as %s " % CLIENT_ID, since=since), first.log()[-2000:]
    assert walk.connected_to(first), walk.client.log()[-20:]
    assert walk.run("host text") == walk.texts_now()


# ------------------------------------------------------------ the Sparkplug publisher

ELEVEN = 12            # 11: "SparkplugPublisher0"
STATS = 320
SPB_SPEED = 5          # the publisher's start phase (and its bridge) on a faster clock
SPB_START = 45
STATS_TEXT = re.compile(r"^#Connect=(\d+) BytsRX/TX=(\d+)/(\d+) MsgsRX/TX=(\d+)/(\d+) QOS=(\d+)/(\d+)/(\d+) "
                        r"EpochTX=(\d+) TopicTX=(.*)$")

SPB_PODS = {
    "stats": [rig.row(ELEVEN, "MQttStats", INT, 0, STATS, db.SINT32)],
    "stats text": [rig.row(ELEVEN, "MQttStats", INT, 0, TEXTS, db.STRING256)],
    "state": [rig.row(ELEVEN, "MQPubConn", INT, 0, OUT + 1, db.SINT32)],
    "walk": [rig.row(ELEVEN, "MQPubWalk", INT, 0, OUT + 2, db.SINT32)],
    "step and state": [rig.row(ELEVEN, "MQPubConn", INT, 14, OUT + 3, db.SINT32)],
}


class SparkplugRig(Closing):
    """The pod master beside the Sparkplug publisher's site of its own
    process tests, with the real SparkplugBridge and brokers on 127.0.0.1
    and 127.0.0.2 that share one port; the site's desk is the one root."""

    def __init__(self, scratch):
        from saltrune_test import spb_publisher as sp
        super().__init__()
        self.s = scratch
        try:
            port = sp.port_free_on(["127.0.0.1", "127.0.0.2"])
            self.brokers = []
            for address in ("127.0.0.1", "127.0.0.2"):
                self.brokers.append(sp.AddrBroker(address, port))
                self.ends.append(self.brokers[-1].close)
            self.pm = rig.PodMaster(scratch, channel=2, internal=True, level="6")
            node = (db.Node(VRTU).rec(db.SINT32, ENABLE, 3).rec(db.SINT32, OUT, 10).rec(db.UINT32, STATS, 8)
                    .rec(db.STRING256, TEXTS, 1))
            self.db = rig.Db(self.pm.start_dbm(db.config_body([node])), VRTU)
            self.ends.append(self.db.close)
            self.db.put(ENABLE, i32(1, 0, 11))
            rtu = db.Node(RTU).rec(db.UINT16, 40001, 4, db.EN1)
            spb_dbm = db.Dbm(scratch, program_path("POINT_DATABASE"), db.config_body([rtu]))
            self.site = sp.SpbSite(scratch, program_path("SPARKPLUG_PUBLISHER"), dbm_qid=spb_dbm.module.qid)
            self.ends.append(self.site.close)
            self.site.root.names["Channel02"] = self.pm.launcher.id
            scratch.install("SparkplugBridge", program_path("SPARKPLUG_BRIDGE"))
            self.site.start(["127.0.0.1", "127.0.0.2"], port, group="G", speed=SPB_SPEED)
            self.ends.append(self._stop)
            self.site.wait_log("SparkplugB got Cmd=0x257", SPB_START)
            section = rig.pod_section([rig.pod(rig.ALIAS_BIT | (k + 1), rows)
                                       for k, rows in enumerate(SPB_PODS.values())])
            self.pm.add_rtu(VRTU, [rig.pod_poll(k + 1) for k in range(len(SPB_PODS))], section=section)
        except BaseException:
            self.close()
            raise

    def _bridges(self):
        try:
            with open(self.s.path("/tmp/saltrune/RbePID.txt")) as f:
                return [int(f.read().split()[0])]
        except (OSError, ValueError, IndexError):
            return []

    def _stop(self):
        bridges = self._bridges()
        if self.site.terminate() is None:
            end_process(self.site.module.proc)
        # The bridge is the module's child; one that outlived it is ended here.
        for pid in bridges:
            if wait_until(lambda: not os.path.exists("/proc/%d" % pid), timeout=10):
                continue
            try:
                os.kill(pid, 9)
            except OSError:
                pass

    def status(self):
        """The publisher's status with the bridge's counters in it (while
        the bridge is slow to answer, it gives a block of zeros)."""
        def full():
            r = self.site.module.request(CMD_MOD_STAT, timeout=5)
            return r if r is not None and r.word(3) >= 1 else None
        r = wait_until(full, timeout=30, step=0.5)
        assert r is not None, "\n".join(self.site.module.log()[-30:])
        return r

    def connected(self, index):
        return wait_until(lambda: (lambda r: r.word(0) == 2 and r.word(1) == index)(self.status()), timeout=40,
                          step=0.5)

    def stats(self, name, read):
        """The pod's statistics once they came from the bridge."""
        got = []

        def ask():
            self.run(name)
            got[:] = [read()]
            return got[0] if got[0][0] >= 1 else None
        assert wait_until(ask, timeout=30, step=0.5), (got, self.logs())
        return got[0]

    def run(self, name):
        k = list(SPB_PODS).index(name) + 1
        assert self.pm.poll(VRTU, k) is not None, self.pm.log_tail()

    def logs(self):
        return "%s\n---- publisher\n%s" % (self.pm.log_tail(), "\n".join(self.site.module.log()[-40:]))


@pytest.fixture
def spb(scratch):
    path = os.environ.get("SPARKPLUG_BRIDGE")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("SparkplugBridge is not built")
    r = SparkplugRig(scratch)
    try:
        yield r
    finally:
        r.close()


def test_sparkplug_publisher_statistics_state_and_broker_walk(spb):
    first, second = spb.brokers
    assert spb.connected(0), spb.logs()
    spb.run("state")
    assert spb.db.word(OUT + 1) == 2, spb.logs()

    # Its own status block, read at the client's offsets.
    regs = spb.stats("stats", lambda: [struct.unpack("<I", v)[0] for _t, v in spb.db.values(STATS, 8)])
    after = struct.unpack_from("<11I", spb.status().payload, 0)
    # Counters only grow between the pod's request and ours.
    assert regs[0] == after[3] >= 1 and regs[2] > 0, (regs, after)
    assert all(a <= b for a, b in zip(regs[1:], after[4:11])), (regs, after)
    def read_text():
        m = STATS_TEXT.match(text(spb.db, TEXTS))
        assert m, (text(spb.db, TEXTS), spb.logs())
        return [int(v) for v in m.groups()[:9]] + [m.group(10)]
    got = spb.stats("stats text", read_text)
    assert got[0] == after[3] and got[9].startswith("spBv1.0/G/"), got

    # The walk stops the bridge; the next one takes the second broker.
    since = second.mark()
    spb.run("walk")
    assert spb.db.word(OUT + 2) == 0, spb.logs()
    assert second.wait(r"^New client connected from ", since=since, timeout=40), second.log()[-2000:]
    assert spb.connected(1), spb.logs()
    spb.run("state")
    assert spb.db.word(OUT + 1) == 2

    # "MQPubConn" with 14: a step back to the first, then the state.
    since = first.mark()
    spb.run("step and state")
    assert spb.db.word(OUT + 3) in (0, 2), spb.logs()
    assert first.wait(r"^New client connected from ", since=since, timeout=40), first.log()[-2000:]
    assert spb.connected(0), spb.logs()
