"""SparkplugPublisher with the real SparkplugBridge and a real point
database: births on the broker, a measurement file handed over by gwtool
published as device data, and a bridge killed with SIGKILL replaced after
the delay (the broker publishes the old one's death)."""
import os
import signal
import subprocess

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test import spb_publisher as sp
from saltrune_test.harness import program_path, wait_until

START = 45
# The start phase's ticks on a faster clock, the bridge's with them.
SPEED = 5


@pytest.fixture
def bridge(scratch):
    path = os.environ.get("SPARKPLUG_BRIDGE")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("SparkplugBridge is not built")
    return scratch.install("SparkplugBridge", path)


@pytest.fixture
def real_site(scratch):
    n = db.Node(5)
    n.rec(db.UINT16, 40001, 4, db.EN1)
    dbm = db.Dbm(scratch, program_path("POINT_DATABASE"), db.config_body([n]))
    st = sp.SpbSite(scratch, program_path("SPARKPLUG_PUBLISHER"), dbm_qid=dbm.module.qid)
    yield st
    st.close()


def until(peer, topic, timeout):
    got = peer.until(topic, timeout)
    assert got is not None, "nothing on " + topic
    return got[-1]


def test_the_real_bridge_publishes_files_and_is_replaced_after_a_kill(real_site, brokers, bridge, scratch):
    site, a = real_site, brokers[0]
    peer = mq.Peer(a.port, subscribe=["spBv1.0/#"])
    try:
        site.start(["127.0.0.1"], a.port, group="G", speed=SPEED)
        node = site.bridge_config()["NODE_NAME"]
        until(peer, "spBv1.0/G/NBIRTH/%s" % node, 30)
        until(peer, "spBv1.0/G/DBIRTH/%s/Pump_5" % node, 30)
        site.wait_log("SparkplugB got Cmd=0x257", START)

        report = scratch.path("/tmp/saltrune/flow@40001_MDR01_00005_")
        with open(report, "w") as f:
            f.write("flow=12.5 m3/h\n")
        out = subprocess.run([program_path("GWTOOL"), "0", "0", "PF", sp.SERVICE, "0", report],
                             cwd=scratch.path("/usr/saltrune/bin"), env=scratch.env(), capture_output=True, timeout=30)
        assert out.returncode == 0, out
        data = until(peer, "spBv1.0/G/DDATA/%s/Pump_5" % node, 30)
        assert b"flow=12.5 m3/h\n" in data[1]

        with open(scratch.path("/tmp/saltrune/RbePID.txt")) as f:
            first = int(f.read().split()[0])
        os.kill(first, signal.SIGKILL)
        until(peer, "spBv1.0/G/NDEATH/%s" % node, 30)
        until(peer, "spBv1.0/G/NBIRTH/%s" % node, 40)
        with open(scratch.path("/tmp/saltrune/RbePID.txt")) as f:
            assert int(f.read().split()[0]) != first
        # The real bridge's lines are in the module's log; the password is not.
        assert any(l.count('"') >= 2 and "[ " in l for l in site.module.log())
        assert not any("pw-Secret9" in l for l in site.module.log())
        assert site.terminate() == 0
    finally:
        peer.close()
