"""The publisher at the unit's default level: its start-up logs nothing above
notice, and so does the stop when the client's queue goes first, as in a
unit's stop, where the client ends a few modules ahead of the publisher;
that stop ends it with 0. A client gone with no stop following ends the
publisher with a failure, so that the root starts both again."""
import time

import pytest

from saltrune_test import mqtt as mq
from saltrune_test.harness import above_notice, queue_remove

from conftest import CHANNEL, HCP, RTU, SYSTEM_NUMBER

BIRTH = "RBE/%s/BIRTH/%d/%d/%d" % (HCP, SYSTEM_NUMBER, CHANNEL, RTU)


@pytest.mark.parametrize("stop_follows", [True, False], ids=["stop-follows", "no-stop"])
def test_client_queue_gone(site, stop_follows):
    pub = site.start(flags=mq.PUB_NO_ECHO, form=2, level="4")
    site.until(BIRTH)
    assert not above_notice(pub.log()), pub.log()
    mark = len(pub.log())
    queue_remove(site.client.qid)
    if stop_follows:
        time.sleep(0.5)  # several passes meet the gone queue
        assert pub.terminate() == 0, pub.log()
        assert not above_notice(pub.log()[mark:]), pub.log()
    else:
        rc = pub.module.wait_exit(15)
        assert rc not in (None, 0), (rc, pub.log())
        assert any("iQueDepth" in l for l in above_notice(pub.log()[mark:])), pub.log()
