"""The Sparkplug test peers through a real mosquitto: what a host publishes
(encoded by node's sparkplug-payload) and what the helper encodes reach the
subscriber decoded twice; a payload that no decoder reads, or that the
readers would take differently, is reported as a fault."""

import json
import os
import subprocess

import pytest

from saltrune_test import sparkplug as spb

TOOL = os.environ.get("SPB_PAYLOAD_TOOL")

broker = spb.broker_fixture()


@pytest.fixture
def peers(broker):
    sub = spb.SpbSubscriber(broker.port, filters=("spBv1.0/#", "STATE/#"))
    host = spb.SpbHost(broker.port, "G1", "N1")
    yield sub, host
    host.close()
    sub.close(check=False)


def test_host_commands_and_state_reach_the_subscriber(peers):
    sub, host = peers
    mark = sub.mark()
    host.ncmd([spb.metric("Boolean", True, name="Node Control/Rebirth")])
    host.dcmd("Pump 1", [spb.metric("Int32", 321, alias=40010, properties={}),
                         spb.metric("UInt64", 2 ** 64 - 1, name="Area.Total")])
    host.state("spBv1.0/STATE/scada", online=False)
    host.state("STATE/scada", online=True, form="text")

    ncmd = sub.first("NCMD", since=mark)
    assert (ncmd.group, ncmd.node, ncmd.device) == ("G1", "N1", None)
    assert ncmd.metric(name="Node Control/Rebirth").boolean_value is True
    dcmd = sub.first("DCMD", device="Pump 1", since=mark)
    assert dcmd.metric(alias=40010).int_value == 321
    assert dcmd.metric(alias=40010).HasField("properties")
    assert dcmd.metric(name="Area.Total").long_value == 2 ** 64 - 1
    assert dcmd.js["sparkplug"]["metrics"][1]["value"] == str(2 ** 64 - 1)
    states = sub.wait("STATE", count=2, since=mark)
    assert [s.node for s in states] == ["scada", "scada"]
    assert json.loads(states[0].payload)["online"] is False and states[1].payload == b"ONLINE"
    assert states[0].pb is None and states[1].pb is None
    sub.check()


@pytest.mark.skipif(not TOOL, reason="SPB_PAYLOAD_TOOL not set")
def test_helper_payloads_through_the_broker(peers):
    sub, host = peers
    mark = sub.mark()
    nbirth = subprocess.run([TOOL, "sample", "nbirth"], capture_output=True, check=True, timeout=30).stdout
    host.publish("spBv1.0/G1/NBIRTH/N1", nbirth, qos=1)
    msg = sub.first("NBIRTH", since=mark)
    assert msg.payload == nbirth
    assert [m.name for m in msg.metrics][:4] == ["Node Control/Next Server", "Node Control/Rebirth",
                                                 "Node Control/Reboot", "bdSeq"]
    sub.check()


@pytest.mark.parametrize("payload", [
    bytes.fromhex("12 05 0a01"),   # a metric longer than the payload: refused
    bytes.fromhex("0b 0c"),        # a group, which the two readers take differently
])
def test_unreadable_payloads_are_faults(peers, payload):
    sub, host = peers
    mark = sub.mark()
    host.publish("spBv1.0/G1/DDATA/N1/Pump 1", payload, qos=1)
    with pytest.raises(AssertionError, match="Sparkplug payload faults"):
        sub.wait("DDATA", since=mark, timeout=10)
