"""MqttPublisherX and MqttPublisher2 publish the change that MqttPublisher
publishes, each from a class of its own, with their documented differences."""
import struct

from saltrune_test import mqtt as mq
from saltrune_test import rbe

from conftest import CHANNEL, RTU, SYSTEM_NUMBER, u16s

CLASS3 = mq.PUB_CLASS_GIVEN | (3 << mq.PUB_CLASS_SHIFT)
BUILDS = [
    # program, HCP, flags, whether a 32-character STRING-32 keeps all 32
    ("MqttPublisher", "HCPM", mq.PUB_NO_ECHO, False),
    ("MqttPublisherX", "HCPX", mq.PUB_NO_ECHO, True),
    ("MqttPublisher2", "HCP2", mq.PUB_NO_ECHO | CLASS3, True),
]


def _topic(hcp):
    return "RBE/%s/%d/%d/%d" % (hcp, SYSTEM_NUMBER, CHANNEL, RTU)


def test_three_builds_publish_the_same_change_with_their_differences(site):
    pubs = {}
    for program, hcp, flags, _whole in BUILDS:
        pubs[program] = site.start(program, hcp=hcp, flags=flags, form=2, revision=1)
    site.until_all(["RBE/%s/BIRTH/%d/%d/%d" % (hcp, SYSTEM_NUMBER, CHANNEL, RTU) for _p, hcp, _f, _w in BUILDS])

    site.write([(200, 2, u16s(9, 10)), (400, 1, b"B" * 32)])
    want = {hcp: whole for _p, hcp, _f, whole in BUILDS}
    seen = {}
    while len(seen) < len(want):
        m = site.peer.messages.get(timeout=30)
        for hcp in want:
            if m[0] == _topic(hcp):
                seen.setdefault(hcp, {}).update(rbe.points(m[1][4:]))
                if len(seen[hcp]) < 3:
                    del seen[hcp]
    for hcp, whole in want.items():
        assert seen[hcp][200] == 9 and seen[hcp][201] == 10, hcp
        assert seen[hcp][400] == (b"B" * 32 if whole else b"B" * 31), hcp

    log_x = "\n".join(pubs["MqttPublisherX"].log())
    assert "Starting MQPUBLX0 process(0)." in log_x
    assert "RTU Count=1  Pacing=20 msec, RbeFlag=3" in "\n".join(pubs["MqttPublisher2"].log())


def test_a_real64_write_is_carried_by_x_and_dropped_by_2(site):
    p2 = site.start("MqttPublisher2", hcp="HCP2", flags=mq.PUB_NO_ECHO, form=2)
    px = site.start("MqttPublisherX", hcp="HCPX", flags=mq.PUB_NO_ECHO | CLASS3, form=2)
    site.until_all(["RBE/%s/BIRTH/%d/%d/%d" % (hcp, SYSTEM_NUMBER, CHANNEL, RTU) for hcp in ("HCP2", "HCPX")])
    # Both subscribe the same filter through the one client: each gets the write.
    site.peer.publish("cmd/%d/%d/%d" % (SYSTEM_NUMBER, CHANNEL, RTU), rbe.write_payload([(600, rbe.REAL64, [2.5])]))
    got = site.task.writes.get(timeout=10)
    assert got == (RTU, [(600, 1, struct.pack("<d", 2.5))], bytes(8))
    assert site.task.writes.empty()
    import time
    time.sleep(0.5)
    assert site.task.writes.empty()
    assert any("Cmd to Unknown Type=15 @-600" in line for line in p2.log())
    assert not any("Cmd to Unknown Type" in line for line in px.log())


def test_a_configuration_above_the_builds_revision_is_refused(site):
    cfg = mq.publisher_config([(CHANNEL, RTU)], revision=2)
    p = mq.Publisher(site.s, site.programs["MqttPublisher2"], "MqttPublisher2", cfg)
    assert p.configured is None
    assert p.module.wait_exit(10) is not None
    assert any("Revision 2 must be equal or below 1" in line for line in p.log())
