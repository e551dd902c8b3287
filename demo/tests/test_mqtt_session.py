"""The MQTT sample as a user runs it, at short keep-alive periods: one
broker session for the whole run (one CONNECT at the broker, one BIRTH per
published RTU) while RBE data flows, since the broker answers every ping
and no SCADA host is asked to echo."""
import copy
import os
import time

import pytest

from saltrune_test import uffgen
from saltrune_test.unit import Unit, build_tree, wait_until

SAMPLE = os.path.join(uffgen.SAMPLES, "mqtt-rbe.json")
PERIODS = 10  # keep-alive periods the session must last


@pytest.fixture(scope="module")
def build_dir():
    return build_tree()


@pytest.mark.parametrize("keepalive_ms", [1000, 4000])
def test_one_session_lasts_while_the_broker_answers(build_dir, keepalive_ms):
    desc = copy.deepcopy(uffgen.load(SAMPLE))
    desc["mqtt"]["keepalive_ms"] = keepalive_ms
    client_id = desc["mqtt"]["client_id"]
    unit = Unit(build_dir)
    sims = []
    try:
        ok, out = unit.compile_image("MQTTRBE.UFF", uffgen.uff(desc), uffgen.customer_file(desc),
                                     uffgen.compile_env(desc))
        assert ok, out
        sims, _ = uffgen.simulate(desc, {})
        peers = uffgen.section_peers(desc)
        sims += peers
        broker = next(p.broker for p in peers if getattr(p, "broker", None) is not None)
        watch = next(p.watch for p in peers if hasattr(p, "watch"))
        unit.start()
        unit.wait_ready(channels=[c["number"] for c in desc["channels"]], names=uffgen.programs(desc))
        connects = "^New client connected from .* as %s " % client_id
        assert broker.wait(connects, timeout=30), broker.log()[-3000:]
        assert watch.data((1, 5), timeout=60.0), "no RBE data"
        time.sleep(PERIODS * keepalive_ms / 1000.0 + 2)
        watch.data((1, 5), timeout=0)
        births = [s for s in watch.seen if s[0] == "BIRTH"]
        pings = broker.lines("^Received PINGREQ from %s$" % client_id)
        assert len(broker.lines(connects)) == 1, broker.log()[-4000:]
        assert len(births) == 1, births
        assert not broker.lines("^Client %s (disconnected|closed its connection)" % client_id), broker.log()[-4000:]
        # The session was idle enough to ping: the keep-alive was in use.
        assert pings, broker.log()[-4000:]
        assert unit.stop(), "processes of the unit outlived the stop: %s" % unit.processes()
    finally:
        for s in sims:
            s.close()
        unit.close()


def test_with_health_echo_the_description_leaves_supervision_on():
    # The echo supervision is the user's choice: on, the compiler option
    # that turns it off is left out of the customer file.
    desc = copy.deepcopy(uffgen.load(SAMPLE))
    assert "NO_HEALTH_ECHO=1" in uffgen.customer_file(desc)
    desc["rbe"]["health_echo"] = True
    assert "NO_HEALTH_ECHO=1" not in (uffgen.customer_file(desc) or "")
