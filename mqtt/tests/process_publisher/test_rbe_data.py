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
