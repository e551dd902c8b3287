"""A heartbeat row in ReportProc against the real point database, with
the real MqttPublisher on a mosquitto of the test's own: a heartbeat
point frozen for TrVal makes the publisher publish the RTU's DEATH (seen
on mosquitto_sub), again every TrVal while it stays frozen; its first
change brings one BIRTH and further changes none."""
import os
import struct
import subprocess
import time

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test.harness import program_path

CHANNEL, RTU, BEAT, TRVAL = 1, 5, 351, 5
SPEED = 4
HCP, SYSTEM_NUMBER = "HCP1", 7
DEATH = "RBE/%s/DEATH/%d/%d/%d" % (HCP, SYSTEM_NUMBER, CHANNEL, RTU)
BIRTH = "RBE/%s/BIRTH/%d/%d/%d" % (HCP, SYSTEM_NUMBER, CHANNEL, RTU)

broker = mq.broker_fixture()


def node():
    n = db.Node(RTU)
    n.rec(db.SINT32, 350, 4, db.EN0 | db.EN1)
    return n


def statuses(sub, until):
    """(monotonic time, topic) of every RTU BIRTH and DEATH until the time."""
    got = []
    while time.monotonic() < until:
        try:
            t, _ = sub.got.get(timeout=max(0.01, until - time.monotonic()))
        except Exception:
            continue
        if t in (DEATH, BIRTH):
            got.append((time.monotonic(), t))
    return got


def test_frozen_heartbeat_publishes_death_until_it_moves_then_one_birth(scratch, broker):
    s = scratch
    site = mq.PublisherSite(s, broker, {"MqttPublisher": program_path("MQTT_PUBLISHER")}, program_path("MQTT_CLIENT"),
                            program_path("POINT_DATABASE"), [node()], channel=CHANNEL, rtu=RTU,
                            system_number=SYSTEM_NUMBER, hcp=HCP)
    sub = None
    try:
        sub = mq.TopicSub(broker, "RBE/#")
        p = site.start(flags=mq.PUB_NO_ECHO, form=2)
        site.root.names["MqttPublisher"] = p.qid
        assert sub.until(BIRTH, timeout=30) is not None, p.log()[-30:]
        site.write([(BEAT, 1, struct.pack("<i", 41))])

        cfg = s.path("/usr/saltrune/config/ReportProc.1.cfg")
        subprocess.run([os.environ["HANDLER_ROWS"], cfg, "200",
                        "%d,%d,30,-1,0,0,0,%d,%d,0,0,0,0,0" % (CHANNEL, RTU, BEAT, TRVAL)], check=True)
        m = s.start(os.environ["REPORT_PROC"], service="ReportProc", level="6", logname="REPTPROC",
                    env=s.env(speed=SPEED))
        assert s.register(m) is not None, m.log()
        assert s.configure(m, cfg) is not None, m.log()
        # The first DEATH one TrVal after the first pass (after the start-up waits).
        assert sub.until(DEATH, timeout=45) is not None, (sub.seen, m.log()[-40:], p.log()[-30:])
        # Still frozen: one DEATH each TrVal.
        frozen = statuses(sub, time.monotonic() + 4 * TRVAL / SPEED + 0.6)
        deaths = [t for t, topic in frozen if topic == DEATH]
        assert len(deaths) >= 3, (frozen, m.log()[-30:], p.log()[-30:])
        assert sum(1 for l in p.log() if "RbeUpdate Cmd=0 Chan=1 RTU=5" in l) >= len(deaths)
        assert BIRTH not in [topic for _, topic in frozen], frozen
        # One per TrVal, not one per pass (passes come every 50 ms here). On
        # average: a loaded machine may hand one on late and the next on time.
        gaps = [b - a for a, b in zip(deaths, deaths[1:])]
        assert len(deaths) <= 6 and sum(gaps) / len(gaps) > 0.5 * TRVAL / SPEED, gaps

        # Moving again: one BIRTH, none while it keeps moving.
        end = time.monotonic() + 4 * TRVAL / SPEED
        v = 42
        seen = []
        while time.monotonic() < end:
            site.write([(BEAT, 1, struct.pack("<i", v))])
            v += 1
            seen += statuses(sub, time.monotonic() + 0.3)
        topics = [topic for _, topic in seen]
        # One BIRTH request; the publisher follows its first data after a
        # forced BIRTH with a BIRTH of its own, so the topic may come twice.
        asked = [l for l in p.log() if "RbeUpdate Cmd=1 Chan=1 RTU=5" in l]
        assert len(asked) == 1, (topics, asked)
        assert BIRTH in topics, topics
        assert DEATH not in topics[topics.index(BIRTH):], topics
    finally:
        if sub:
            sub.close()
        site.close()
