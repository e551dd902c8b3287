"""The Sparkplug edge node in whole units compiled from a UFF file: the root
starts the Sparkplug publisher, which starts its bridge, beside a channel
whose two Modbus/TCP RTUs poll pymodbus devices. A subscriber on the broker
decodes every payload twice (python protobuf from our schema and node's
sparkplug-payload); a host publishes commands encoded by sparkplug-payload."""
import os
import re
import signal
import time

import pytest

from saltrune_test import devices as field_devices
from saltrune_test import mqtt as mq
from saltrune_test import sparkplug as spb
from saltrune_test import spb_unit
from saltrune_test import uff_builder as ub
from saltrune_test import uffgen
from saltrune_test.gwtool import Tool
from saltrune_test.harness import free_port, wait_until
from saltrune_test.unit import Unit, running

CHANNEL, GROUP = 1, "G"
RTU5, RTU6 = 5, 6
NAME5, NAME6 = "PUMP5", "PUMP6"
# 40001 lives in the database only (no poll brings the device's value back
# over a write); the device's holding registers 1..9 are 40002..40010.
FIRST, COUNT = 40001, 10
TAGS5 = [(40001, "Area.Flow"), (40009, "Tank.Level")]
SCANS = 20.0
CONNECT_DELAY = 2  # seconds: checks every 14 ticks of 250 ms, and the restart back-off


def description(port5, port6):
    def rtu(address, name, port):
        return {"address": address, "name": name, "protocol": "modbus-tcp", "device": "127.0.0.1:%d" % port,
                "retries": 0, "rbe": True,
                "polls": [{"source": FIRST + 1, "count": COUNT - 1, "format": "16 Bit HL", "to": FIRST + 1}],
                "points": [{"type": "UINT16", "count": COUNT, "at": FIRST}]}
    return {
        "system": {"number": 7, "name": "WELL"},
        "channels": [{"number": CHANNEL, "name": "FIELD", "scan_period_s": 1, "reply_timeout_ms": 500,
                      "recovery_s": 2, "rtus": [rtu(RTU5, NAME5, port5), rtu(RTU6, NAME6, port6)]}],
    }


class Site:
    def __init__(self, build_dir, broker, brokers=None, state_topic="", store_forward=False):
        self.unit = Unit(build_dir)
        self.broker = broker
        self.brokers = brokers or [broker]
        self.state_topic = state_topic
        self.store_forward = store_forward
        self.devices = self.sub = self.host = None

    def start(self):
        desc = description(free_port(), free_port())
        self.devices = field_devices.FieldDevices(desc, {}, animate=False)
        objs = uffgen.objects(desc)
        # The RTUs' circuits are numbered in order: RTU 5 on circuit 0.
        objs.append(("tags%02d%02d%04d" % (CHANNEL, 0, RTU5), ub.tags_obj(TAGS5)))
        objs.append(("sparkpubl", spb_unit.uff_sparkpubl_object(
            ["127.0.0.1"] * len(self.brokers), rtus=[(CHANNEL, RTU5), (CHANNEL, RTU6)], rbe=1, pace_ms=300,
            group=GROUP, state_topic=self.state_topic, port=self.brokers[0].port, keepalive=5,
            connect_delay=CONNECT_DELAY, password="unit-secret-pw")))
        if self.store_forward:
            os.makedirs(self.unit.s.path("/tmp/sdcard1"), exist_ok=True)  # the SD card's mount point
            objs.append(("storeforwd", spb_unit.uff_storeforwd_object(
                "SparkplugPublisher0", rtus=[(CHANNEL, RTU5)], rbe=2, pacing_s=1, storage="/tmp/sdcard1/",
                delivery=2)))
        ok, out = self.unit.compile_image("SPB.UFF", ub.build(objs, source="spb-unit"))
        assert ok, out
        self.sub = spb.SpbSubscriber(self.broker.port)
        self.unit.start()
        names = ("SparkplugPublisher0",) + (("StoreAndForward0",) if self.store_forward else ())
        self.unit.wait_ready(names=names)

    def gwtool(self, *args):
        return Tool("gwtool", self.unit.env()).run(*args)

    def bridges(self):
        """Pids of the unit's running bridges."""
        out = []
        for pid in self.unit.processes():
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == "SparkplugBridge":
                        out.append(pid)
            except OSError:
                pass
        return out

    def log(self, tag=None):
        with open(self.unit.log_path, errors="replace") as f:
            text = f.read()
        if tag:
            text = "\n".join(l for l in text.splitlines() if tag in l)
        return text[-6000:]

    def root_path(self, p):
        return self.unit.s.path(p)

    def close(self):
        try:
            print("---- unit log\n" + self.log())
        except OSError:
            pass
        return self.unit.shut_down(self.host, self.sub, self.devices)


@pytest.fixture
def site(build_dir, broker):
    yield from running(Site(build_dir, broker))


@pytest.fixture
def snf_site(build_dir, broker):
    yield from running(Site(build_dir, broker, store_forward=True))


def alias_values(msg):
    return {m.alias: spb.metric_value(m) for m in msg.metrics}


def births(site, since=0, timeout=60.0):
    nbirth = site.sub.first(kind="NBIRTH", since=since, timeout=timeout)
    d5 = site.sub.first(kind="DBIRTH", device=NAME5, since=since, timeout=SCANS)
    d6 = site.sub.first(kind="DBIRTH", device=NAME6, since=since, timeout=SCANS)
    return nbirth, d5, d6


def bdseq(msg):
    m = msg.metric(name="bdSeq")
    assert m is not None and m.alias == 99 and m.datatype == spb.TYPES["UInt64"], msg.metrics
    return m.long_value


def test_births_data_and_commands(site):
    nbirth, d5, d6 = births(site)
    assert nbirth.pb.seq == 0
    controls = {m.name: (m.alias, m.datatype, m.boolean_value) for m in nbirth.metrics
                if m.name.startswith("Node Control/")}
    boolean = spb.TYPES["Boolean"]
    assert controls == {"Node Control/Next Server": (0, boolean, False), "Node Control/Rebirth": (1, boolean, False),
                        "Node Control/Reboot": (2, boolean, False)}
    bdseq(nbirth)
    # Device births in RTU order right after the node's.
    assert (d5.pb.seq, d6.pb.seq) == (1, 2)
    node = nbirth.node
    names = {m.alias: m.name for m in d5.metrics}
    assert set(names) == set(range(FIRST, FIRST + COUNT))
    assert names[40001] == "Area/Flow" and names[40009] == "Tank/Level" and names[40002] == "40002"
    assert all(m.datatype == spb.TYPES["UInt16"] for m in d5.metrics)

    # A database write gives one DDATA by alias only.
    mark = site.sub.mark()
    r = site.gwtool(CHANNEL, RTU5, "WV_DBM", 40001, "UINT16", 77)
    assert r.status == 0, r.out
    ddata = site.sub.first(kind="DDATA", device=NAME5, since=mark, timeout=SCANS)
    assert alias_values(ddata) == {40001: 77}
    assert not ddata.metrics[0].HasField("name")
    time.sleep(2)
    assert len(site.sub.since(mark, kind="DDATA", device=NAME5)) == 1

    site.host = spb.SpbHost(site.broker.port, GROUP, node)
    ncmd = "spBv1.0/%s/NCMD/%s" % (GROUP, node)
    # Rebirth with false changes nothing; with true the node and every device are born again from seq 0.
    mark = site.sub.mark()
    site.host.publish(ncmd, spb.command_payload([spb.metric("Boolean", False, name="Node Control/Rebirth")]))
    time.sleep(3)
    assert not site.sub.since(mark, kind="NBIRTH")
    site.host.publish(ncmd, spb.command_payload([spb.metric("Boolean", True, name="Node Control/Rebirth")]))
    nb, b5, b6 = births(site, since=mark, timeout=SCANS)
    assert (nb.pb.seq, b5.pb.seq, b6.pb.seq) == (0, 1, 2)

    # Device commands: by alias (with an empty property set in the first
    # metric), by tag name; a topic naming another device writes nothing.
    dcmd = "spBv1.0/%s/DCMD/%s/" % (GROUP, node)
    site.host.publish(dcmd + NAME5, spb.command_payload([spb.metric("Int32", 321, alias=40010, properties={})]))
    assert wait_until(lambda: site.devices.hr(RTU5, 9, 1) == [321], SCANS), site.log()
    site.host.publish(dcmd + NAME5, spb.command_payload([spb.metric("Int32", 55, name="Tank.Level")]))
    assert wait_until(lambda: site.devices.hr(RTU5, 8, 1) == [55], SCANS), site.log()
    site.host.publish(dcmd + NAME5 + "X", spb.command_payload([spb.metric("Int32", 999, alias=40003)]))
    time.sleep(3)
    assert site.devices.hr(RTU5, 2, 1) != [999]

    # Reboot with false leaves the unit alone; with true it asks the watchdog for a reboot.
    reset = site.root_path("/home/saltrune/reset")
    site.host.publish(ncmd, spb.command_payload([spb.metric("Boolean", False, name="Node Control/Reboot")]))
    time.sleep(3)
    assert not os.path.exists(reset)
    site.host.publish(ncmd, spb.command_payload([spb.metric("Boolean", True, name="Node Control/Reboot")]))
    assert wait_until(lambda: os.path.exists(reset), 10), site.log()
    # No password in the unit's log.
    assert "unit-secret-pw" not in open(site.unit.log_path, errors="replace").read()


def test_device_death_and_a_killed_bridge(site):
    nbirth, _d5, _d6 = births(site)
    first = bdseq(nbirth)

    # A silent device: exactly one DDEATH, then a DBIRTH when it answers again.
    name = site.devices.site_of(RTU6)
    mark = site.sub.mark()
    site.devices.stop(name)
    site.sub.first(kind="DDEATH", device=NAME6, since=mark, timeout=SCANS)
    time.sleep(4)
    assert len(site.sub.since(mark, kind="DDEATH", device=NAME6)) == 1
    site.devices.start(name)
    site.sub.first(kind="DBIRTH", device=NAME6, since=mark, timeout=SCANS)

    # kill -9 of the bridge: the broker sends its will with this connection's
    # bdSeq; the publisher starts a new bridge whose births carry the next.
    pids = site.bridges()
    assert len(pids) == 1, pids
    mark = site.sub.mark()
    os.kill(pids[0], signal.SIGKILL)
    ndeath = site.sub.first(kind="NDEATH", since=mark, timeout=30)
    assert bdseq(ndeath) == first
    again = site.sub.first(kind="NBIRTH", since=mark, timeout=60)
    assert bdseq(again) == (first + 1) % 256
    assert again.pb.seq == 0


def test_history_stored_while_the_broker_is_away(snf_site, broker):
    site = snf_site
    births(site)
    broker.kill()
    try:
        _stored_and_replayed(site, broker)
    finally:
        if broker.proc.poll() is not None:
            broker.start()


def _stored_and_replayed(site, broker):
    # With the broker away the watched publisher is not connected: the
    # changes of RTU 5 go into its daily file, not yet delivered.
    folder = site.root_path("/tmp/sdcard1/SNF%02d_%05d" % (CHANNEL, RTU5))
    values = [101, 102, 103]
    for v in values:
        assert site.gwtool(CHANNEL, RTU5, "WV_DBM", 40001, "UINT16", v).status == 0
        time.sleep(1.5)

    def stored():
        if not os.path.isdir(folder):
            return []
        lines = []
        for f in sorted(os.listdir(folder)):
            if f.endswith(".csv"):
                with open(os.path.join(folder, f)) as fh:
                    lines += fh.read().splitlines()
        return lines

    assert wait_until(lambda: len([l for l in stored() if re.match(r"^\d+,(40001|Area\.Flow),0,", l)]) >= 3,
                      30), (stored(), site.log("STFORWRD"))
    lines = stored()
    assert lines[0].startswith("EpochTime,RegAddr_OR_TagName,")
    records = [l.split(",") for l in lines if re.match(r"^\d+,(40001|Area\.Flow),0,", l)]
    times = [int(r[0]) for r in records]

    # Back: the bridge replays the records as historical device data.
    site.sub.close(check=True)
    broker.start()
    site.sub = spb.SpbSubscriber(broker.port)
    hist = site.sub.wait(kind="DDATA", device=NAME5, timeout=90,
                         where=lambda m: any(x.is_historical for x in m.metrics))
    assert hist, site.log()
    metrics = [x for m in hist for x in m.metrics if x.is_historical]
    assert all(len(m.metrics) <= 100 for m in hist)
    got = {(x.timestamp, spb.metric_value(x)) for x in metrics if x.alias == 40001}
    for t, v in zip(times, values):
        assert (t * 1000, v) in got, (got, records)
    tim = site.root_path("/usr/saltrune/bin/zoneinfo/%02d_%05d.tim" % (CHANNEL, RTU5))
    assert wait_until(lambda: os.path.exists(tim) and int(open(tim).read().split()[0]) >= max(times) + 1, 30)

    # A new bridge publishes none of them again.
    mark = site.sub.mark()
    for pid in site.bridges():
        os.kill(pid, signal.SIGKILL)
    site.sub.first(kind="NBIRTH", since=mark, timeout=60)
    time.sleep(6)
    again = [m for m in site.sub.since(mark, kind="DDATA", device=NAME5)
             if any(x.is_historical and x.timestamp // 1000 in times for x in m.metrics)]
    assert not again
