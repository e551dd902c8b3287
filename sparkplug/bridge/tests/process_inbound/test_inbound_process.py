"""The real SparkplugBridge taking host commands from mosquitto: node
commands (Rebirth, Reboot, Next Server) act on true only, device commands
reach the RTU task with the point database's types, the primary host's
state in text and JSON forms, and a history request replayed as
historical data. Commands are encoded by node's sparkplug-payload."""
import os
import struct
import time

from saltrune_test import sparkplug as spb
from saltrune_test.harness import Msg, send_to, wait_until

from conftest import CHANNEL, GROUP, NODE, RTU
DEVICE = f"RTU-{RTU}"
MT_SPB_REQUEST, CMD_SPB_HISTORICAL = 1983, 603


def start(site, task=None, extra=""):
    """The bridge on RTU 5, its device command writes going to task; back
    when its subscriptions are in place (after the second set of births)."""
    if task is not None:
        extra = f"PROT_MSQID[0]={task.id}\n" + extra
    site.write_config((RTU,), extra=extra)
    b = site.start()
    return b


def log_has(p, text):
    return isinstance(p[3], str) and text in p[3]


def host(site):
    return spb.SpbHost(site.broker.port, GROUP, NODE)


def ready(sub, since=0):
    """The first births and the second set that follows the second pass: by
    then the bridge has subscribed."""
    sub.wait("NBIRTH", count=2, since=since, timeout=20)


def test_node_commands_act_only_on_true(site, sub):
    b = start(site)
    ready(sub)
    h = host(site)
    try:
        for name in ("Node Control/Rebirth", "Node Control/Reboot", "Node Control/Next Server"):
            h.ncmd([spb.metric("Boolean", False, name=name)])
        h.ncmd([spb.metric("Boolean", False, alias=0)])
        mark = sub.mark()
        time.sleep(2.0)
        assert not sub.since(mark, kind="NBIRTH") and not sub.since(mark, kind="DBIRTH")
        assert not os.path.exists(site.scratch.path("/home/saltrune/reset"))
        assert b.proc.poll() is None

        h.ncmd([spb.metric("Boolean", True, name="Node Control/Rebirth")])
        nb = sub.first("NBIRTH", since=mark, timeout=10)
        assert nb.pb.seq == 0
        db = sub.first("DBIRTH", device=DEVICE, since=mark, timeout=10)
        assert db.pb.seq == 1

        h.ncmd([spb.metric("Boolean", True, name="Node Control/Reboot")])
        assert wait_until(lambda: os.path.exists(site.scratch.path("/home/saltrune/reset")), timeout=10)
        assert b.proc.poll() is None

        # Next Server by alias: the bridge ends at once, without the pause of a normal stop.
        sent = time.monotonic()
        h.ncmd([spb.metric("Boolean", True, alias=0)])
        assert b.wait_exit(timeout=10) == 0
        assert time.monotonic() - sent < 3.0
    finally:
        h.close()


def test_device_commands_reach_the_rtu_task(site, sub, task):
    start(site, task)
    ready(sub)
    h = host(site)
    try:
        cases = [
            # metric, register, value words
            (spb.metric("Int32", 321, alias=40010), 40010, [321]),
            (spb.metric("Int32", 322, name="40010"), 40010, [322]),
            (spb.metric("UInt16", 7, name="Tank_12_"), 40001, [7]),  # as in the tag file
            (spb.metric("UInt16", 8, name="Tank/12_"), 40001, [8]),  # as the birth published it
            (spb.metric("Double", 0.1 + 0.2, alias=40200), 40200, list(struct.unpack("<II", struct.pack("<d", 0.1 + 0.2)))),
            (spb.metric("Double", 42.0, alias=40101), 40101, [42]),  # to a SINT32 point
            (spb.metric("Float", 2.5, alias=40102), 40102, list(struct.unpack("<I", struct.pack("<f", 2.5)))),
            (spb.metric("String", "x" * 40, alias=40301), 40301,
             list(struct.unpack("<8I", b"x" * 32))),  # STRING-32 takes 32 characters
        ]
        for metric, reg, words in cases:
            n = len(task.writes())
            h.dcmd(DEVICE, [metric])
            assert wait_until(lambda: len(task.writes()) > n, timeout=10), metric
            got = task.writes()[n]
            assert got == (RTU, reg, 1, words, (0, 0)), (metric, got)

        # Another device's name plus characters: nothing written.
        n = len(task.writes())
        h.dcmd(DEVICE + "x", [spb.metric("Int32", 5, alias=40010)])
        # An empty property set in the first metric, in the order alias, time stamp, type, value, properties.
        raw = bytes.fromhex("0801120d10cab8021805200350c1024a00")
        h.publish(f"spBv1.0/{GROUP}/DCMD/{NODE}/{DEVICE}", raw)
        assert wait_until(lambda: len(task.writes()) > n, timeout=10)
        assert task.writes()[n] == (RTU, 40010, 1, [321], (0, 0))
        time.sleep(0.5)
        assert len(task.writes()) == n + 1
    finally:
        h.close()


def test_a_device_command_on_the_first_birth_reaches_the_point_database(site, sub):
    # A host writes as soon as it sees the first DBIRTH; the bridge has
    # subscribed before its births, so the command is not lost. The point
    # database stands in for the RTU task, so the write lands there.
    h = host(site)
    try:
        start(site, extra=f"PROT_MSQID[0]={site.dbm.module.qid}\n")
        sub.first("DBIRTH", device=DEVICE, timeout=20)
        h.dcmd(DEVICE, [spb.metric("Int32", 4321, alias=40010)])
        assert len(sub.since(0, kind="NBIRTH")) == 1  # sent on the first births, not on a later set
        assert wait_until(lambda: [v for _, v in site.dbm.client.typed(RTU, 40010)] == [4321], timeout=10), \
            site.dbm.client.typed(RTU, 40010)
        assert site.wait_parent(lambda p: log_has(p, "DCMD payload length/count->"), timeout=5)
    finally:
        h.close()


def test_host_state_offline_in_both_forms_stops_the_bridge(site, sub):
    for k, payload in enumerate((b"OFFLINE", b'{"online": false, "timestamp": 1}')):
        topic = f"STATE/host-{os.getpid()}-{k}"
        mark = sub.mark()
        b = start(site, extra=f"STATE_TOPIC={topic}\nMQTT_KEEP_ALIVE=30\n")
        ready(sub, since=mark)
        h = host(site)
        try:
            h.state(topic, payload=payload, retain=False, qos=0)
            assert b.wait_exit(timeout=10) == 0, payload
        finally:
            h.close()


def test_host_state_online_ends_the_wait(site, sub):
    topic = f"STATE/host-{os.getpid()}-on"
    # MQTT_KEEP_ALIVE 5: without a host state the bridge would stop after 100 countdowns.
    b = start(site, extra=f"STATE_TOPIC={topic}\nMQTT_KEEP_ALIVE=5\n")
    sub.first("NBIRTH", timeout=20)
    h = host(site)
    try:
        for _ in range(20):  # until the bridge has subscribed
            h.state(topic, payload=b'{"online": true, "timestamp": 1}', retain=False, qos=0)
            if site.wait_parent(lambda p: log_has(p, "STATE/HostID"), timeout=0.5):
                break
        assert site.wait_parent(lambda p: log_has(p, "SUCCESS reading STATE/HostID topic"), timeout=1)
        time.sleep(12.0)
        assert b.proc.poll() is None
    finally:
        h.close()


def snf_line(t, name, delivered, dtype, value):
    return f"{t},{name},{delivered},1,{dtype},{value}\n"


def time_file_done(text, last, asked):
    """The time file after the day's file is replayed to its end. The bridge
    then looks at the day after: the same day's file again means the record
    after the last is next; a day not begun yet (the records were from
    before midnight) means the replay is done up to now."""
    def day(t):
        return time.strftime("%Y%m%d", time.localtime(t))
    after = last + 3600 if day(last) == day(asked) else last + 86390
    if day(after) == day(last):
        return text == f"{last + 1}\n"
    return text.strip().isdigit() and asked <= int(text) <= int(time.time()) + 1


def test_history_request_replays_undelivered_records(site, sub):
    now = int(time.time())
    t0 = now - 3600
    folder = site.scratch.path(f"/tmp/sdcard1/SNF{CHANNEL:02d}_{RTU:05d}")
    os.makedirs(folder, exist_ok=True)
    day = time.strftime("%Y%m%d", time.localtime(t0))
    lines = ["EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n"]
    lines += [snf_line(t0 + i, "40001", 0, 5, i) for i in range(150)]
    lines += [snf_line(t0 + 200, "40002", 1, 5, 9), snf_line(t0 + 201, "Tank_12_", 0, 5, 77)]
    path = os.path.join(folder, f"Chan{CHANNEL:02d}~{DEVICE}~{day}.csv")
    with open(path, "w") as f:
        f.writelines(lines)
    before = open(path).read()
    b = start(site)
    ready(sub)
    qid = site.bridge_queue()
    mark = sub.mark()
    asked = int(time.time())
    send_to(qid, Msg(MT_SPB_REQUEST, CMD_SPB_HISTORICAL, -1, struct.pack("<HHHH", CHANNEL, RTU, 2, 0)))

    def historical():
        return [m for m in sub.since(mark, kind="DDATA", device=DEVICE)
                if m.metrics and all(x.is_historical for x in m.metrics)]
    assert wait_until(lambda: sum(len(m.metrics) for m in historical()) >= 151, timeout=30)
    msgs = historical()
    assert max(len(m.metrics) for m in msgs) <= 100
    for m in msgs:  # historical data as a host library reads it, flags and logged times included
        assert spb.host_view(m.payload)[2] == []
    stamps = [(x.alias, x.timestamp, x.int_value) for m in msgs for x in m.metrics]
    assert stamps == [(40001, (t0 + i) * 1000, i) for i in range(150)] + [(40001, (t0 + 201) * 1000, 77)]
    tim = site.scratch.path(f"/usr/saltrune/bin/zoneinfo/{CHANNEL:02d}_{RTU:05d}.tim")
    assert wait_until(lambda: time_file_done(open(tim).read(), t0 + 201, asked), timeout=5)
    assert open(path).read() == before

    # A restarted bridge, asked again, publishes none of them.
    b.kill()
    mark = sub.mark()
    start(site)
    ready(sub, since=mark)
    qid = site.bridge_queue()
    mark = sub.mark()
    send_to(qid, Msg(MT_SPB_REQUEST, CMD_SPB_HISTORICAL, -1, struct.pack("<HHHH", CHANNEL, RTU, 2, 0)))
    time.sleep(4.0)
    assert not historical()
