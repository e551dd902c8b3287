"""Point changes written into the point database reach a SCADA host's
subscription as RBE payloads, after the gateway and RTU births."""
import struct

from saltrune_test import mqtt as mq
from saltrune_test import rbe

from conftest import CHANNEL, HCP, RTU, SYSTEM_NUMBER, u16s


def test_births_then_changes_decoded_with_sequence_from_one(site):
    site.start(flags=mq.PUB_NO_ECHO, form=2)
    got = site.until("RBE/%s/BIRTH/%d/%d/%d" % (HCP, SYSTEM_NUMBER, CHANNEL, RTU))
    topics = [m[0] for m in got]
    assert topics == ["RBE/%s/BIRTH/%d" % (HCP, SYSTEM_NUMBER), "RBE/%s/BIRTH/%d/%d/%d" % (HCP, SYSTEM_NUMBER, CHANNEL, RTU)]
    seq, addr, path = rbe.gateway(got[0][1])
    assert (seq, addr, path) == (1, "127.0.0.1", "Ether1")
    assert rbe.status(got[1][1]) == (2, 0)

    site.write([(200, 3, u16s(11, 0x1234, 65535))])
    data_topic = "RBE/%s/%d/%d/%d" % (HCP, SYSTEM_NUMBER, CHANNEL, RTU)
    got = site.until(data_topic)
    assert rbe.sequence(got[-1][1]) == 3
    assert rbe.decode_blocks(got[-1][1][4:]) == [(200, rbe.UINT16, [11, 0x1234, 65535])]


def _data_topic(form):
    return {0: "RBE/%s/GW7/North/Pump5" % HCP, 1: "RBE/%s/GW7/Pump5" % HCP,
            2: "RBE/%s/%d/%d/%d" % (HCP, SYSTEM_NUMBER, CHANNEL, RTU), 3: "RBE/%s/%d/%d" % (HCP, SYSTEM_NUMBER, RTU)}[form]


def _status_topic(form, word):
    return {0: "RBE/%s/%s/GW7/North/Pump5", 1: "RBE/%s/%s/GW7/Pump5",
            2: "RBE/%%s/%%s/%d/%d/%d" % (SYSTEM_NUMBER, CHANNEL, RTU),
            3: "RBE/%%s/%%s/%d/%d" % (SYSTEM_NUMBER, RTU)}[form] % (HCP, word)


# Each type as the point database holds it and as the host must read it
# (only changed points are pending: every value differs from the last).
CHANGES = [
    ("nine booleans, the ninth in bit 0 of a second byte", [(100, 9, struct.pack("<9I", *[1] * 9))],
     [(100, rbe.BOOLEAN, [1] * 9)]),
    ("signed 16 bits", [(340, 1, struct.pack("<i", -2))], [(340, rbe.SINT16, [-2])]),
    ("a real and a signed word at the next address: two blocks",
     [(350, 1, struct.pack("<f", 2.5)), (351, 1, struct.pack("<i", -70000))],
     [(350, rbe.REAL32, [2.5]), (351, rbe.SINT32, [-70000])]),
    ("STRING-32 of 32 characters: 31 and a NUL", [(400, 1, b"A" * 32)], [(400, rbe.STRING32, [b"A" * 31])]),
    ("addresses 500, 501 and 503: two blocks", [(500, 2, struct.pack("<II", 1, 2)), (503, 1, struct.pack("<I", 3))],
     [(500, rbe.UINT32, [1, 2]), (503, rbe.UINT32, [3])]),
    ("REAL-64", [(600, 1, struct.pack("<d", -1.25))], [(600, rbe.REAL64, [-1.25])]),
    ("UINT8 keeps the low byte", [(800, 1, struct.pack("<I", 0x1FF))], [(800, rbe.UINT8, [0xFF])]),
]


def test_every_form_and_type_arrives_as_written(site):
    """One publisher per topic form; each change decoded as its type says."""
    for form in (0, 1, 2, 3):
        p = site.start(flags=mq.PUB_NO_ECHO, form=form)
        site.until(_status_topic(form, "BIRTH"))
        for what, blocks, expect in CHANGES:
            site.write(blocks)
            got = site.until(_data_topic(form))
            assert rbe.decode_blocks(got[-1][1][4:]) == expect, (form, what)
        assert p.terminate() == 0
        # Back to zeros, so that the next form's writes are changes again;
        # what they leave pending goes out before that publisher's RTU BIRTH.
        site.write([(100, 9, bytes(36)), (340, 1, bytes(4)), (350, 2, bytes(8)), (400, 1, bytes(32)),
                    (500, 4, bytes(16)), (600, 1, bytes(8)), (800, 1, bytes(4))])


def test_128_words_split_into_blocks_of_127_and_1(site):
    site.start(flags=mq.PUB_NO_ECHO, form=2)
    site.until(_status_topic(2, "BIRTH"))
    site.write([(200, 128, u16s(*range(1, 129)))])
    got = site.until(_data_topic(2))
    blocks = rbe.decode_blocks(got[-1][1][4:])
    assert blocks == [(200, rbe.UINT16, list(range(1, 128))), (327, rbe.UINT16, [128])]


def test_rtu_down_and_up_gives_one_death_then_data_then_birth(site):
    site.start(flags=mq.PUB_NO_ECHO, form=2)
    birth, death, data = _status_topic(2, "BIRTH"), _status_topic(2, "DEATH"), _data_topic(2)
    site.until(birth)
    site.scan.states[RTU] = 3
    got = site.until(death)
    assert rbe.status(got[-1][1])[1] == 3
    site.write([(200, 1, u16s(77))])
    import time
    time.sleep(1.0)  # several passes in state 3: no second DEATH, no data
    site.scan.states[RTU] = 0
    got = site.until(birth)
    topics = [m[0] for m in got]
    assert death not in topics
    assert topics.index(data) < topics.index(birth)
    assert rbe.points(got[topics.index(data)][1][4:]) == {200: 77}
    seqs = [rbe.sequence(m[1]) for m in got]
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs)
