"""gwtool's MQTT commands against MqttLegacyClient on mosquitto (two
brokers in its host table), with a point database for PR and a stand-in
Sparkplug publisher for PF's hand-over, all named by a root of the test's
own."""
import gzip
import os
import signal
import struct
import subprocess

import pytest

from saltrune_test import dbm as db
from saltrune_test import gwtool as g
from saltrune_test import mqtt as mq
from saltrune_test.commands import CMD_FILE_READY, CMD_MQ_QUE_STAT
from saltrune_test.harness import MT_CONTROL, Msg, NameServer, Responder, Scratch, send_to, wait_until

CID = "gw-tool"
SPARKPLUG = "SparkplugPublisher1"


class Rig:
    def __init__(self, build_dir, program):
        self.s = Scratch()
        self.brokers = []
        try:
            self.brokers = [mq.Broker(), mq.Broker()]
            self.client = mq.Client(self.s, os.path.join(build_dir, "mqtt/MqttLegacyClient"))
            cfg = mq.client_config([mq.Host(b.port) for b in self.brokers], login=CID, retry=2000, keepalive=3000)
            assert self.client.configure(cfg) is not None
            assert wait_until(lambda: self.client.state() == 2, timeout=15), self.brokers[0].log()
            node = db.Node(g.TCP_RTU).rec(6, 50, 1).rec(db.UINT16, 60, 1).rec(db.UINT16, 40001, 3)
            self.db = db.Dbm(self.s, os.path.join(build_dir, "core/dbm/PointDatabase"), db.config_body([node]))
            self.sparkplug = Responder(lambda m: None)
            self.s.servers.append(self.sparkplug)
            self.ns = NameServer({"DBM": self.db.module.qid, "MqttLegacyClient": self.client.qid,
                                  SPARKPLUG: self.sparkplug.id})
            self.ns.names["Channel%02d" % g.CHANNEL] = self.ns.id
            self.s.servers.append(self.ns)
            g.write_core_msqid(self.s, self.ns.id)
            self.tool = g.Tool(program, self.s.env())
        except BaseException:
            self.close()
            raise

    def gw(self, *args, **kw):
        return self.tool.run(*args, **kw)

    def spool(self, name, data):
        path = self.s.path("/tmp/saltrune/" + name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def spool_files(self):
        return sorted(os.listdir(self.s.path("/tmp/saltrune")))

    def close(self):
        for m in self.s.modules:
            print("---- module log (pid %d)\n%s" % (m.proc.pid, "\n".join(m.log()[-80:])))
        self.s.close()
        for b in self.brokers:
            print("---- broker log\n" + b.log()[-3000:])
            b.close()


@pytest.fixture(scope="module")
def rig(build_dir, program, namespace):
    r = Rig(build_dir, program)
    yield r
    r.close()


def ok(r, status=0):
    assert r.status == status, r
    assert not r.queues_left, r
    return r.out


def retained(broker, topic):
    """The retained message of the topic, as mosquitto_sub gets it."""
    p = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-C", "1",
                        "-W", "10", "-N", "--retained-only"], capture_output=True, timeout=20)
    assert p.returncode == 0, p
    return p.stdout


CONTENT = b"".join(b"%05d,Tag%d,5\n" % (40001 + k, k) for k in range(400))


def test_file_goes_out_compressed_retained_behind_its_length(rig):
    b = rig.brokers[0]
    since = b.mark()
    path = rig.spool("1201~~gw~tags~RTU5", CONTENT)
    assert ok(rig.gw(15, 15, "PF", "MqttLegacyClient", 11, path)) == ""
    got = retained(b, "gw/tags/RTU5")
    (word,) = struct.unpack(">I", got[:4])
    assert word & 0x80000000 and word & 0x7FFFFFFF == len(got) - 4
    assert gzip.decompress(got[4:]) == CONTENT
    assert wait_until(lambda: any(p[2] == "gw/tags/RTU5" for p in b.published(CID, since)), 10)
    assert [(q, r) for q, r, t, _ in b.published(CID, since) if t == "gw/tags/RTU5"] == [(1, 1)]
    assert not os.path.exists(path)


def test_channel_115_publishes_and_leaves_the_file_as_it_was(rig):
    peer = mq.Peer(rig.brokers[0].port, subscribe=("gw/keep",))
    try:
        path = rig.spool("1202~~gw~keep", CONTENT)
        ok(rig.gw(115, 15, "PF", "MqttLegacyClient", 1, path))
        got = peer.until("gw/keep")
    finally:
        peer.close()
    assert got is not None and gzip.decompress(got[-1][1][4:]) == CONTENT
    with open(path, "rb") as f:
        assert f.read() == CONTENT
    assert not os.path.exists(path + ".bak")
    with open(rig.s.path("/tmp/saltrune/gw_backup")) as f:
        assert f.read() == "Created backup CSV file %s\n" % path
    os.remove(path)


def test_plain_file_and_the_clients_refusal(rig):
    peer = mq.Peer(rig.brokers[0].port, subscribe=("gw/plain",))
    try:
        path = rig.spool("1203~~gw~plain", b"a,b,c\n")
        ok(rig.gw(0, 0, "PF", "MqttLegacyClient", 0, path))
        got = peer.until("gw/plain")
    finally:
        peer.close()
    assert got is not None and got[-1][1] == b"a,b,c\n"
    assert not os.path.exists(path)

    # Outside the spool folders the client refuses the file: an error, logged.
    err = rig.s.path("/tmp/saltrune/gwtool.err")
    with open(err, "w") as f:
        f.write("x" * 29990 + "\n")
    outside = rig.s.path("/usr/saltrune/config/gw~out")
    with open(outside, "w") as f:
        f.write("secret")
    assert ok(rig.gw(0, 0, "PF", "MqttLegacyClient", 0, outside), 23) == \
        "ERROR: MqttLegacyClient returned error 7\n"
    assert not os.path.exists(err), "past 30000 bytes the log starts again"
    with open(outside, "w") as f:
        f.write("secret")
    ok(rig.gw(0, 0, "PF", "MqttLegacyClient", 0, outside), 23)
    with open(err) as f:
        assert f.read() == "ERROR: MqttLegacyClient returned error 7\n"
    os.remove(err)


def test_unregistered_client(rig):
    path = rig.spool("1204~~gw~none", CONTENT)
    assert ok(rig.gw(0, 0, "PF", "NoClient", 0, path), 17) == "ERROR: <NoClient> not a process\n"
    assert not os.path.exists(path)
    # With channel 115 the file was compressed and comes back as it was.
    path = rig.spool("1205~~gw~none", CONTENT)
    ok(rig.gw(115, 15, "PF", "NoClient", 0, path), 17)
    with open(path, "rb") as f:
        assert f.read() == CONTENT
    assert not os.path.exists(path + ".bak")
    os.remove(path)
    before = rig.spool_files()
    for args in [("ST", "NoClient", "gw/#"), ("UT", "NoClient", 0), ("WT", "NoClient")]:
        assert ok(rig.gw(0, 0, *args), 17) == "ERROR: <NoClient> not a process\n", args
    assert rig.spool_files() == before
    assert ok(rig.gw(0, 0, "PF", "MqttLegacyClient", 0, rig.s.path("/tmp/saltrune/none")), 16) == \
        "ERROR: Publish File <%s> not found\n" % rig.s.path("/tmp/saltrune/none")
    assert ok(rig.gw(0, 0, "PF", "MqttLegacyClient", 0), 15).startswith("ERROR: Publish File requires 7 not 6")


def test_sparkplug_publisher_gets_the_file_by_name(rig):
    path = rig.spool("spark.csv", b"1,2\n")
    out = ok(rig.gw(0, 0, "PF", SPARKPLUG, 0, path))
    assert out == "ERROR: FileName needs @RegNum (e.g. @49008) appended to FileName" \
        "Sending %s to %s with DATA_SET_STRING" % (SPARKPLUG, path)
    assert wait_until(lambda: rig.sparkplug.got, 5)
    m = rig.sparkplug.got[-1]
    assert (m.mtype, m.cmd, m.reply_id) == (2000, CMD_FILE_READY, -1)
    assert m.payload == path.encode() + b"\0"
    assert os.path.exists(path)  # the publisher's to take
    os.remove(path)


def test_point_values_published_packed(rig):
    rig.db.client.write(g.TCP_RTU, [(40001, 3, struct.pack("<3I", 0x1234, 0x5678, 0x9ABC))])
    rig.db.client.write(g.TCP_RTU, [(50, 1, struct.pack("<I", 0x030201))])
    peer = mq.Peer(rig.brokers[0].port, subscribe=("gw/pr/#",))
    try:
        out = ok(rig.gw(g.CHANNEL, g.TCP_RTU, "PR", "MqttLegacyClient", 0, 40001, 3, "BIG", "gw/pr/big"))
        assert out == "Sending 6 Payload-Bytes for [gw/pr/big]\n"
        assert peer.until("gw/pr/big")[-1][1] == bytes.fromhex("123456789abc")
        ok(rig.gw(g.CHANNEL, g.TCP_RTU, "PR", "MqttLegacyClient", 1, 40001, 3, "LITTLE", "gw/pr/little"))
        assert peer.until("gw/pr/little")[-1][1] == bytes.fromhex("34127856bc9a")
        ok(rig.gw(g.CHANNEL, g.TCP_RTU, "PR", "MqttLegacyClient", 0, 50, 1, "BIG", "gw/pr/s24"))
        assert peer.until("gw/pr/s24")[-1][1] == b"\x03\x02\x01"
        ok(rig.gw(g.CHANNEL, g.TCP_RTU, "PR", "MqttLegacyClient", 0, 50, 1, "LITTLE", "gw/pr/s24le"))
        assert peer.until("gw/pr/s24le")[-1][1] == b"\x01\x02\x03"
    finally:
        peer.close()
    assert ok(rig.gw(1, 5, "PR", "MqttLegacyClient", 0, 40001, 101, "BIG", "t"), 14) == \
        "ERROR: 101 is more than (100)"
    assert ok(rig.gw(1, 5, "PR", "NoClient", 0, 40001, 1, "BIG", "t"), 15) == \
        "ERROR: Could not locate NoClient MQttClient\n\r"
    # A topic the client refuses is an error, not a success.
    assert ok(rig.gw(1, 5, "PR", "MqttLegacyClient", 0, 40001, 1, "BIG", "gw/#"), 23) == \
        "Sending 2 Payload-Bytes for [gw/#]\nERROR: MqttLegacyClient returned error 7\n"
    assert ok(rig.gw(1, 5, "PR", "MqttLegacyClient", 0, 70, 1, "BIG", "t"), 16) == "ERROR: Value=2 from DBM\n"
    assert ok(rig.gw(1, 5, "PR", "MqttLegacyClient", 0, 40001, 1, "BIG"), 10) == "ERROR: Not 10 arguments"


def test_busy_client_is_not_given_more(rig):
    pid = rig.client.module.proc.pid
    box = rig.client.mailbox()
    os.kill(pid, signal.SIGSTOP)
    try:
        assert wait_until(lambda: g.stopped(pid), 5)
        for _ in range(3):
            send_to(rig.client.qid, Msg(MT_CONTROL, CMD_MQ_QUE_STAT, box.id, b"", 12))
        r = rig.gw(1, 5, "PR", "MqttLegacyClient", 0, 40001, 1, "BIG", "gw/busy")
    finally:
        os.kill(pid, signal.SIGCONT)
    assert ok(r, 18) == "ERROR: MqttLegacyClient has too many Pending 3\n"
    for _ in range(3):
        assert box.recv(MT_CONTROL, 5) is not None

    # A client that takes the publish and never answers: the wait ends.
    os.kill(pid, signal.SIGSTOP)
    try:
        assert wait_until(lambda: g.stopped(pid), 5)
        r = rig.gw(1, 5, "PR", "MqttLegacyClient", 0, 40001, 1, "BIG", "gw/late")
    finally:
        os.kill(pid, signal.SIGCONT)
    assert ok(r, 1) == "Sending 2 Payload-Bytes for [gw/late]\n"
    assert 5.5 < r.seconds < 9, r


def test_subscription_into_files_and_its_removal(rig):
    b = rig.brokers[0]
    since = b.mark()
    assert ok(rig.gw(0, 0, "ST", "MqttLegacyClient", "gw/cmd/#")) == ""
    assert b.wait(r"^Received SUBSCRIBE from " + CID, since)
    b.wait(r"gw/cmd/# \(QoS", since)
    peer = mq.Peer(b.port)
    try:
        peer.publish("gw/cmd/a", b"hello")

        def delivered(topic):
            return [f for f in rig.spool_files() if f.endswith("~~" + topic.replace("/", "~"))]
        assert wait_until(lambda: delivered("gw/cmd/a"), 10), (rig.spool_files(), b.log(since))
        with open(rig.s.path("/tmp/saltrune/" + delivered("gw/cmd/a")[0]), "rb") as f:
            assert f.read() == b"hello"
        since = b.mark()
        assert ok(rig.gw(0, 0, "UT", "MqttLegacyClient", 0)) == "Removing Handle 0\n"
        assert b.wait(r"^Received UNSUBSCRIBE from " + CID, since)
        peer.publish("gw/cmd/b", b"again")
        peer.publish("gw/other", b"marker")
        assert not wait_until(lambda: delivered("gw/cmd/b"), 2)
    finally:
        peer.close()
    assert ok(rig.gw(0, 0, "ST", "MqttLegacyClient"), 15).startswith("ERROR: Subscribe TOPIC as /tmp/.../Files requires 6 not 5")


def test_module_statistics_of_the_client(rig):
    out = ok(rig.gw("MqttLegacyClient", 0, "SS"))
    assert out.startswith("Protocol is MqttLegacyClient : FileBuffer ")
    assert "\nVer/Rev=1/1\nLogin Name=%s\n" % CID in out
    assert "ConnStat=Connected\nIP_Address=127.0.0.1\nIP_Port=%d\n" % rig.brokers[0].port in out
    assert "QOS-1 Sent=" in out and "Last Sent Topic=" in out


def test_walk_moves_the_client_to_its_next_broker(rig):
    b2 = rig.brokers[1]
    since = b2.mark()
    assert ok(rig.gw(0, 0, "WT", "MqttLegacyClient")) == ""
    assert b2.wait(r"^New client connected from .* as %s " % CID, since, timeout=20), b2.log(since)
    assert ok(rig.gw(0, 0, "WT"), 15).startswith("ERROR: MQTT Walk Table Only has 5 Parameters not 4")
