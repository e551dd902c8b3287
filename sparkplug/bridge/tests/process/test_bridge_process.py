"""The real SparkplugBridge against its own mosquitto and a real point
database: births, device data, deaths, the will across restarts, its queue
and its log channel to the parent."""
import os
import signal
import stat
import struct
import threading
import time

import paho.mqtt.client as paho

from saltrune_test import sparkplug as spb

from saltrune_test.harness import Msg, Queue, ipc_table, queue_exists, queue_key, send_to, wait_until

from saltrune_test.spb_bridge import (CMD_FILE_READY, CMD_SPB_HEXDUMP, CMD_SPB_LOG, CMD_SPB_SHUTDOWN, CMD_SPB_STATUS,
                                      MT_SPB_REQUEST)

from conftest import ACCOUNT, GROUP, NODE, PASSWORD, RTU, RTU2

MSG_REPLY = 0x4000
UINT16, UINT32_T, STRING = 6, 7, 12
DEVICE, DEVICE2 = f"RTU-{RTU}", f"RTU-{RTU2}"
STRING256 = "".join(chr(ord("a") + i % 26) for i in range(255)) + "Z"
STRING32 = "B" * 31 + "Y"
REAL64_VALUE = 0.1 + 0.2


def preset(site, rtu=RTU):
    site.write(rtu, [(40100, 1, struct.pack("<I", 0xFFFFFFFF)), (40101, 1, struct.pack("<i", -70000)),
                     (40102, 1, struct.pack("<f", 2.5)), (40200, 1, struct.pack("<d", REAL64_VALUE)),
                     (40300, 1, STRING256.encode()), (40301, 1, STRING32.encode()), (40003, 1, struct.pack("<I", 3))])


def bdseq(msg):
    m = msg.metric(name="bdSeq")
    assert m is not None, msg.metrics
    assert m.alias == 99 and m.datatype == 8
    return m.long_value


def test_births_types_and_data_by_alias(site, sub):
    preset(site)
    site.write_config(rtus=(RTU, RTU2))
    site.start()
    nb = sub.first("NBIRTH", timeout=15)
    assert nb.topic == f"spBv1.0/{GROUP}/NBIRTH/{NODE}"
    assert nb.pb.seq == 0
    names = [(m.name, m.alias, m.datatype) for m in nb.metrics[:4]]
    assert names == [("Node Control/Next Server", 0, 11), ("Node Control/Rebirth", 1, 11),
                     ("Node Control/Reboot", 2, 11), ("bdSeq", 99, 8)]
    assert [m.boolean_value for m in nb.metrics[:3]] == [False, False, False]
    assert nb.metrics[4].name == "_types_/My Metric Definition" and nb.metrics[4].alias == 3

    births = sub.wait("DBIRTH", count=2, timeout=15)
    assert [(b.device, b.pb.seq) for b in births[:2]] == [(DEVICE, 1), (DEVICE2, 2)]
    db = births[0]
    assert len(db.metrics) == 17
    by_alias = {m.alias: m for m in db.metrics}
    assert by_alias[40001].name == "Tank/12_" and by_alias[40002].name == "Area/Flow"
    assert by_alias[40003].name == "40003" and by_alias[40003].int_value == 3
    assert (by_alias[40100].datatype, by_alias[40100].long_value) == (UINT32_T, 4294967295)
    assert by_alias[40101].datatype == 3 and by_alias[40101].int_value == (-70000) & 0xFFFFFFFF
    assert by_alias[40102].datatype == 9 and by_alias[40102].float_value == 2.5
    assert by_alias[40200].datatype == 10 and by_alias[40200].double_value == REAL64_VALUE
    assert by_alias[40300].datatype == STRING and by_alias[40300].string_value == STRING256
    assert by_alias[40301].string_value == STRING32
    assert by_alias[10001].datatype == 11
    for m in db.metrics:
        assert not m.HasField("timestamp")

    mark = sub.mark()
    site.write(RTU, [(40001, 1, struct.pack("<I", 77))])
    dd = sub.first("DDATA", device=DEVICE, since=mark, timeout=10)
    assert dd.topic == f"spBv1.0/{GROUP}/DDATA/{NODE}/{DEVICE}"
    assert len(dd.metrics) == 1
    m = dd.metrics[0]
    assert not m.HasField("name") and m.alias == 40001 and m.datatype == UINT16 and m.int_value == 77
    # Node's reading agrees (the subscriber checked both); no DDATA for the untouched RTU.
    time.sleep(1.0)
    assert not sub.since(mark, kind="DDATA", device=DEVICE2)


def test_sequence_wraps_from_255_to_0(site, sub):
    site.write_config(pace=0)
    site.start()
    sub.first("DBIRTH", timeout=15)
    stop = threading.Event()

    def writer():
        v = 0
        while not stop.is_set():
            v += 1
            site.write(RTU, [(40004, 1, struct.pack("<I", v & 0xFFFF))])
            time.sleep(0.03)

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    try:
        def wrapped():
            seqs = [m.pb.seq for m in sub.since(0) if m.pb is not None]
            return any(seqs[i:i + 3] == [255, 0, 1] for i in range(len(seqs) - 2))
        assert wait_until(wrapped, timeout=90, step=0.5), [m.pb.seq for m in sub.since(0) if m.pb is not None][-20:]
    finally:
        stop.set()
        t.join(timeout=5)


def test_device_dies_once_and_is_born_again(site, sub):
    site.write_config()
    site.start()
    sub.first("DBIRTH", device=DEVICE, timeout=15)
    mark = sub.mark()
    site.scan.states[RTU] = 3
    sub.first("DDEATH", device=DEVICE, since=mark, timeout=10)
    site.write(RTU, [(40001, 1, struct.pack("<I", 5))])  # no data from a dead device
    time.sleep(2.0)
    assert len(sub.since(mark, kind="DDEATH")) == 1
    assert not sub.since(mark, kind="DDATA")
    assert not sub.since(mark, kind="DDEATH")[0].metrics
    site.scan.states[RTU] = 1
    again = sub.first("DBIRTH", device=DEVICE, since=mark, timeout=10)
    assert len(again.metrics) == 17
    assert site.wait_parent(lambda p: p[0] == CMD_SPB_LOG and "From DEAD to ALIVE for RTU-> " in p[3])


def test_kill_gives_the_will_and_a_restart_the_next_bdseq(site, sub):
    site.write_config()
    first = site.start()
    nb1 = sub.first("NBIRTH", timeout=15)
    sub.first("DBIRTH", timeout=15)
    mark = sub.mark()
    os.kill(first.proc.pid, signal.SIGKILL)
    first.proc.wait(timeout=5)
    death = sub.first("NDEATH", since=mark, timeout=10)
    assert death.topic == f"spBv1.0/{GROUP}/NDEATH/{NODE}"
    assert death.qos == 1 and not death.retain
    assert [m.name for m in death.metrics] == ["bdSeq"]
    assert death.pb.HasField("timestamp") and not death.pb.HasField("seq")
    assert bdseq(death) == bdseq(nb1)

    mark = sub.mark()
    site.start()
    nb2 = sub.first("NBIRTH", since=mark, timeout=15)
    assert bdseq(nb2) == (bdseq(nb1) + 1) % 256
    assert nb2.pb.seq == 0
    counter = site.config_path + ".bdseq"
    assert stat.S_IMODE(os.stat(counter).st_mode) == 0o600


def test_every_payload_kind_reads_alike_by_python_and_a_host_library(site, sub):
    # Each kind the bridge publishes, read by protoc's python module and by
    # sparkplug-payload's host reading, which only misses the node birth's
    # Int32 template parameter.
    preset(site)
    site.write_config()
    b = site.start()
    got = {"NBIRTH": sub.first("NBIRTH", timeout=15), "DBIRTH": sub.first("DBIRTH", device=DEVICE, timeout=15)}
    mark = sub.mark()
    site.write(RTU, [(40001, 1, struct.pack("<I", 78)), (40102, 1, struct.pack("<f", -0.375))])
    got["DDATA"] = sub.first("DDATA", device=DEVICE, since=mark, timeout=10)
    site.scan.states[RTU] = 3
    got["DDEATH"] = sub.first("DDEATH", device=DEVICE, since=mark, timeout=10)
    os.kill(b.proc.pid, signal.SIGKILL)
    b.proc.wait(timeout=5)
    got["NDEATH"] = sub.first("NDEATH", since=mark, timeout=10)

    left = {}
    for kind, msg in got.items():
        pb, host, left[kind] = spb.host_view(msg.payload)
        assert pb.HasField("timestamp") and pb.HasField("seq") == (kind != "NDEATH"), kind
        assert len(host.get("metrics") or []) == len(pb.metrics), kind
    assert left == {"NBIRTH": ["_types_/My Metric Definition/MyPropKey2"], "DBIRTH": [], "DDATA": [],
                    "DDEATH": [], "NDEATH": []}
    assert sorted((m.alias, spb.metric_value(m)) for m in got["DDATA"].metrics) == [(40001, 78), (40102, -0.375)]
    assert not got["DDEATH"].metrics
    assert [(m.name, m.long_value) for m in got["NDEATH"].metrics] == [("bdSeq", bdseq(got["NBIRTH"]))]


def test_parent_channel_status_and_shutdown(site, sub):
    site.write_config()
    bridge = site.start()
    sub.first("DBIRTH", timeout=15)
    qid = site.bridge_queue()
    # The bridge's own queue: keyed by its pid, owner-only.
    assert queue_key(qid) == bridge.proc.pid
    row = [r for r in ipc_table("msg") if r["msqid"] == qid][0]
    assert row["perms"] % 1000 == 600  # the table shows the mode in octal digits

    logs = site.wait_parent(lambda p: p[0] == CMD_SPB_LOG and "TagName file read" in p[3])
    assert logs, site.parent_msgs
    cmd, reply, level, text, length = logs[0]
    assert text.startswith('"TagName file read [ bytes : OnlyTagNames ]" [ ') and text.endswith(" : 0x0 ]")
    assert length == len(text) + 18 and reply == -1

    ask = Queue()
    try:
        send_to(qid, Msg(MT_SPB_REQUEST, CMD_SPB_STATUS, ask.id, b""))
        r = ask.recv(MT_SPB_REQUEST, timeout=5)
        assert r is not None
        assert r.cmd == CMD_SPB_STATUS | MSG_REPLY and r.reply_id == qid and r.length == 308
        sent = struct.unpack_from("<I", r.payload, 0)[0]
        assert sent >= 2 + 4  # NBIRTH, DBIRTH and the subscriptions
        last_tx = r.payload[36:164].split(b"\0")[0].decode()
        assert last_tx.startswith("spBv1.0/")
    finally:
        ask.remove()

    mark = sub.mark()
    send_to(qid, Msg(MT_SPB_REQUEST, CMD_SPB_SHUTDOWN, -1, struct.pack("<i", 0)))
    assert bridge.wait_exit(15) == 0
    assert not queue_exists(qid)
    with open(site.scratch.path("/tmp/saltrune/PelRbeDown.txt")) as f:
        assert f.read() == f"SparkplugBridge down. IPC_ID={qid}\n"
    sub.first("NDEATH", since=mark, timeout=10)

    # Nothing the bridge said holds the password.
    for cmd, _, _, body, _ in site.drain_parent():
        if cmd == CMD_SPB_LOG:
            assert PASSWORD not in body
        elif cmd == CMD_SPB_HEXDUMP:
            assert PASSWORD.encode() not in body
    assert PASSWORD not in bridge.output()


def test_measurement_file_is_published_and_an_oversize_one_refused(site, sub):
    site.write_config()
    bridge = site.start()
    sub.first("DBIRTH", timeout=15)
    qid = site.bridge_queue()
    path = site.scratch.path("/tmp/report@40001_MDR01_00005_")
    text = "Batch 7\nVolume,12.5\n"
    with open(path, "w") as f:
        f.write(text)
    mark = sub.mark()
    send_to(qid, Msg(MT_SPB_REQUEST, CMD_FILE_READY, -1, path.encode() + b"\0"))
    dd = sub.first("DDATA", device=DEVICE, since=mark, timeout=10)
    m = dd.metrics[0]
    assert (m.name, m.alias, m.datatype, m.string_value) == ("Tank/12_", 40001, STRING, text)
    assert spb.host_view(dd.payload)[1]["metrics"][0]["value"] == text

    big = site.scratch.path("/tmp/big@40001_MDR01_00005_")
    with open(big, "w") as f:
        f.write("x" * 40000)
    mark = sub.mark()
    send_to(qid, Msg(MT_SPB_REQUEST, CMD_FILE_READY, -1, big.encode() + b"\0"))
    assert site.wait_parent(lambda p: p[0] == CMD_SPB_LOG and "larger than one payload" in p[3])
    time.sleep(0.5)
    assert not sub.since(mark, kind="DDATA")
    assert bridge.proc.poll() is None


def test_stopped_database_does_not_stop_the_loop(site, sub):
    site.write_config()
    bridge = site.start()
    sub.first("DBIRTH", timeout=15)
    qid = site.bridge_queue()
    pid = site.dbm.module.proc.pid
    os.kill(pid, signal.SIGSTOP)
    ask = Queue()
    try:
        site.write_config()  # unchanged; only the database is held
        assert site.wait_parent(lambda p: p[0] == CMD_SPB_LOG and "no answer within 6 s" in p[3], timeout=20)
        send_to(qid, Msg(MT_SPB_REQUEST, CMD_SPB_STATUS, ask.id, b""))
        assert ask.recv(MT_SPB_REQUEST, timeout=15) is not None
        assert bridge.proc.poll() is None
    finally:
        os.kill(pid, signal.SIGCONT)
        ask.remove()


def test_login_and_null_account(site, login_broker):
    # The broker takes only the account: the bridge logs in with it.
    got = []
    c = paho.Client(client_id=f"spb-login-{os.getpid()}", protocol=paho.MQTTv311)
    c.username_pw_set(ACCOUNT, PASSWORD)
    c.on_message = lambda cl, ud, m: got.append(m.topic)
    c.connect("127.0.0.1", login_broker.port)
    c.subscribe("spBv1.0/#", 1)
    c.loop_start()
    try:
        site.write_config(port=login_broker.port)
        site.start()
        assert wait_until(lambda: f"spBv1.0/{GROUP}/NBIRTH/{NODE}" in got, timeout=15), got

        # "NULL": no user name, so this broker refuses the connection.
        site.write_config(port=login_broker.port, account="NULL")
        site.start()
        assert site.wait_parent(lambda p: p[0] == CMD_SPB_LOG and "MQtt Connect Failed to 127.0.0.1" in p[3])
    finally:
        c.loop_stop()
        c.disconnect()


def test_missing_or_tiny_configuration_gets_the_default_text(site):
    for size, code in ((None, 2), (49, 3)):
        if os.path.exists(site.config_path):
            os.remove(site.config_path)
        if size is not None:
            with open(site.config_path, "w") as f:
                f.write("#" * size)
        b = site.start()
        assert b.wait_exit(10) == code
        with open(site.config_path) as f:
            text = f.read()
        assert len(text) == 453 and text.startswith("MQTT_HOSTS=127.0.0.1\n") and text.endswith("EOF\n")
        assert stat.S_IMODE(os.stat(site.config_path).st_mode) == 0o600
        assert "kiwi_zora_lamb" not in b.output()
