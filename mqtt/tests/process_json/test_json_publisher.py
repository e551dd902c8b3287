"""The JSON publisher against mosquitto with the real client and point
database: births and the retained state on connection, RBE documents, host
writes into the RTU task, system commands, and history replays."""
import collections
import datetime
import json
import os
import queue
import struct
import time

from saltrune_test import mqtt as mq
from saltrune_test.harness import Msg, send_to, wait_until

from conftest import CHANNEL, CHANNEL_NAME, GATEWAY, RTU, RTU_NAME, TOPICS, WRITE_BASE, WRITE_POINTS, u16s

BIRTH = "json/%s/birth" % GATEWAY
STATE = "json/%s/state" % GATEWAY
RBE = "json/%s/Pump5/rbe" % GATEWAY
CMD = "json/%s/cmd" % GATEWAY
STATE_DOC = b'{\n\t"d": {\n\t"HostState": "ONLINE"\n\t}\n}\n'


def _started(site):
    """The module once it has sent its birth (never retained, so never one
    of an earlier test) and its state."""
    p = site.start_json(TOPICS)
    birth = site.until(BIRTH, timeout=60)[-1]
    state = site.until(STATE, timeout=30)[-1]
    return p, birth, state


def test_a_connection_brings_the_birth_then_the_retained_state(site):
    p, got_birth, got_state = _started(site)
    assert got_birth[3] is False
    birth = json.loads(got_birth[1])["d"]
    assert birth["gwName"] == GATEWAY
    assert birth["Numb_Devices"] == 1 and birth["Device_0_Name"] == "Pump5"
    assert birth["Connection"] == "ONLINE" and birth["SeqNumb"] == 0
    assert got_state[1] == STATE_DOC
    # A host that connects later still finds the state.
    late = mq.Peer(site.broker.port, subscribe=[STATE])
    try:
        m = late.messages.get(timeout=10)
        assert m[0] == STATE and m[1] == STATE_DOC and m[3] is True
    finally:
        late.close()
    with open(site.s.path("/tmp/sdcard1/State0.json"), "rb") as f:
        assert f.read() == STATE_DOC
    assert p.terminate() == 0


def test_pending_points_become_valid_rbe_documents(site):
    _started(site)
    site.until(RBE, timeout=30)  # the birth image
    text = b'say "hi" \\ now'.ljust(32, b"\0")
    site.write([(200, 2, u16s(3, 4)), (350, 1, struct.pack("<f", 1.5)), (400, 1, text)])
    seen = {}
    deadline = time.monotonic() + 30
    while not {"00200", "00201", "00350", "00400"} <= seen.keys() and time.monotonic() < deadline:
        got = site.until(RBE, timeout=30)
        doc = json.loads(got[-1][1])["d"]
        assert doc["gwName"] == GATEWAY and doc["devName"] == "Pump5"
        seen.update(doc)
    assert seen["00200"] == 3 and seen["00201"] == 4 and abs(seen["00350"] - 1.5) < 1e-6
    assert seen["00400"] == 'say "hi" \\ now'


def test_a_write_topic_reaches_the_rtu_task_as_write_data(site):
    _started(site)
    site.peer.publish("json/cmd/Pump5/set", b'{"d": {"40001": 123}}')
    got = site.task.writes.get(timeout=15)
    assert got == (RTU, [(40001, 1, struct.pack("<i", 123))], bytes(8))


def _keys_doc(values):
    """A host write of one key per point from WRITE_BASE on."""
    body = ", ".join('"%05d": %d' % (WRITE_BASE + k, v) for k, v in enumerate(values))
    return ('{"d": {%s}}' % body).encode()


def test_a_database_write_over_the_delivery_limit_is_dropped_and_said(site):
    topic = "json/db/Pump5/set"
    p = site.start_json(TOPICS + [(mq.J_RTDB_SUB, "json/db/${RTU}/set")])
    site.until(BIRTH, timeout=60)

    def points():
        r = site.dbm.client.read(RTU, WRITE_BASE, WRITE_POINTS)
        return list(struct.unpack_from("<%dI" % WRITE_POINTS, r.payload, 12))

    # 400 keys of 13 or 14 bytes: past what one delivery holds.
    big = _keys_doc([10000 + k for k in range(WRITE_POINTS)])
    assert len(big) > 5000
    site.peer.publish(topic, big)
    want = ("JSON write on %s dropped: too large, at least %d bytes where the MQTT client delivers up to %d"
            % (topic, 4038 - len(topic), 4037 - len(topic)))
    assert wait_until(lambda: any(want in line for line in p.log()), timeout=20), p.log()[-20:]
    assert not any("Closing brace" in line for line in p.log())
    assert points() == [0] * WRITE_POINTS

    # Just under the limit: every key lands.
    n = 0
    while len(_keys_doc([7] * (n + 1))) <= 4000:
        n += 1
    small = _keys_doc([7] * n)
    assert 3900 < len(small) <= 4037 - len(topic)
    site.peer.publish(topic, small)
    assert wait_until(lambda: points()[:n] == [7] * n, timeout=20), p.log()[-20:]
    assert points()[n:] == [0] * (WRITE_POINTS - n)
    assert p.terminate() == 0


def test_system_commands_reach_the_reset_file_and_the_clock(site):
    _started(site)
    os.makedirs(site.s.path("/home/saltrune"), exist_ok=True)
    site.peer.publish(CMD, b'{"SystemCommand": 6, "SystemTime": [2031,2,3,4,5,6]}')
    clock = site.s.path("/wall_clock.log")
    assert wait_until(lambda: os.path.exists(clock) and "settimeofday" in open(clock).read(), timeout=15)
    # Host text that would be an option of the date utility changes nothing.
    before = open(clock).read()
    site.peer.publish(CMD, b'{"SystemCommand": 6, "SystemTime": "-s 2030-01-01"}')
    site.peer.publish(CMD, b'{"SystemCommand": 1}')
    reset = site.s.path("/home/saltrune/reset")
    assert wait_until(lambda: os.path.exists(reset), timeout=15)
    assert open(reset).read() == "reset\n"
    assert open(clock).read() == before


HIST = "json/%s/Pump5/hist" % GATEWAY
MT_SPB_PARENT, CMD_SPB_HISTORICAL = 2222, 603
PER_SECOND, BATCH = 60, 124  # a document holds 100: its last second goes on past it


def _day_file(site, t):
    d = datetime.datetime.fromtimestamp(t)
    return site.s.path("/tmp/sdcard1/SNF%02d_%05d/%s~%s~%s.csv" % (CHANNEL, RTU, CHANNEL_NAME, RTU_NAME,
                                                                  d.strftime("%Y%m%d")))


def _store(site, k, after):
    """Batch k as store-and-forward leaves it, PER_SECOND records a second
    in the seconds just gone, all later than `after`; its values."""
    while int(time.time()) - 3 <= after:
        time.sleep(0.2)
    base = int(time.time()) - 3
    values = []
    for i in range(BATCH):
        t, v = base + i // PER_SECOND, 1000 * k + i
        path = _day_file(site, t)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fresh = not os.path.exists(path)
        with open(path, "a") as f:
            if fresh:
                f.write("EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n")
            f.write("%d,%05d,0,1,8,%d\n" % (t, 200 + i % PER_SECOND, v))
        values.append(v)
    return values


def _request_history(p):
    send_to(p.qid, Msg(MT_SPB_PARENT, CMD_SPB_HISTORICAL, -1, struct.pack("<HHHH", CHANNEL, RTU, 1, 0) + bytes(4)))


def _hist_values(payload):
    """Every member value of a history document, duplicates kept."""
    pairs = []
    doc = json.loads(payload, object_pairs_hook=lambda kv: pairs.extend(kv) or dict(kv))
    assert doc["devName"] == "Pump5"
    return [v for k, v in pairs if len(k) == 5 and k.isdigit() and isinstance(v, int)]


def test_history_replays_across_a_restart_send_every_stored_value_once(site):
    topics = TOPICS + [(mq.J_HIST_PUB, "json/${GATEWAY}/${RTU}/hist")]
    got, stored = [], []

    def take(timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                m = site.peer.messages.get(timeout=0.2)
            except queue.Empty:
                continue
            if m[0] == HIST:
                got.extend(_hist_values(m[1]))

    def replay(p):
        ends = sum("Closing CSV Buffer" in line for line in p.log())
        _request_history(p)
        # Every value stored so far, and the replay past the file's end.
        assert wait_until(lambda: take(0.3) or set(stored) <= set(got), timeout=20), (sorted(set(stored) - set(got)),
                                                                                      p.log()[-30:])
        assert wait_until(lambda: sum("Closing CSV Buffer" in line for line in p.log()) > ends, timeout=10), \
            p.log()[-30:]
        return time.time()

    p = site.start_json(topics)
    site.until(BIRTH, timeout=60)
    stored += _store(site, 1, 0)
    done = replay(p)
    # A second request in the same run: only what came since.
    stored += _store(site, 2, done)
    done = replay(p)
    assert p.terminate() == 0

    p = site.start_json(topics)
    site.until(BIRTH, timeout=60)
    stored += _store(site, 3, done)
    replay(p)
    take(1.5)  # a value sent twice comes in the same replay
    assert p.terminate() == 0
    dup = sorted(v for v, n in collections.Counter(got).items() if n > 1)
    assert dup == [] and sorted(got) == sorted(stored), (dup, sorted(set(stored) - set(got)))
