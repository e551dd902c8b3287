"""The JSON publisher at the unit's default level: its start-up logs its
start line alone above notice, and a stop that comes after the client's
queue went, as in a unit's stop, logs nothing above notice and ends 0. A
client gone with no stop following ends the publisher with a failure, so
that the root starts both again."""
import time

import pytest

from saltrune_test.harness import above_notice, queue_remove

from conftest import GATEWAY, TOPICS


@pytest.mark.parametrize("stop_follows", [True, False], ids=["stop-follows", "no-stop"])
def test_client_queue_gone(site, stop_follows):
    p = site.start_json(TOPICS, level="4")
    site.until("json/%s/state" % GATEWAY, timeout=60)
    assert [l.split(": ", 1)[1] for l in above_notice(p.log())] == ["JsonPublisher Configured"], p.log()
    mark = len(p.log())
    queue_remove(site.client.qid)
    if stop_follows:
        time.sleep(1.5)  # a pacing of 1 s: the loop meets the gone queue
        assert p.terminate() == 0, p.log()
        assert not above_notice(p.log()[mark:]), p.log()
    else:
        rc = p.module.wait_exit(20)
        assert rc not in (None, 0), (rc, p.log())
        assert [l.split(": ", 1)[1] for l in above_notice(p.log()[mark:])] == \
            ["ERROR: MqttLegacyClientX0 gone without a stop"], p.log()
