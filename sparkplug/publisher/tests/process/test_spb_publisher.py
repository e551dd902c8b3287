"""SparkplugPublisher as a module of a stand-in root, with the bridge double
as its SparkplugBridge: the bridge's configuration, its start, hello and log
lines, relays from other modules and gwtool, the statistics, a killed bridge
replaced after the delay, the move to the second broker, and the stop."""
import os
import signal
import stat
import struct
import subprocess

from saltrune_test import spb_publisher as sp
from saltrune_test.harness import (CMD_MOD_STAT, CMD_SPB_HISTORICAL, MSG_ERROR, MSG_REPLY, Msg, program_path,
                                   queue_exists, send_to, wait_until)

PASSWORD = "pw-Secret9"
# Start phase: the bridge starts on tick 24 (6 s), the queue is served from
# tick 92 (23 s); with CONNECT_DELAY 2 a check runs every 3.5 s.
START = 45
# The start phase's ticks on a faster clock; the stand-ins' answers are
# waited for on the real one.
SPEED = 5


def connected_status(site):
    def ask():
        r = site.module.request(CMD_MOD_STAT, timeout=5)
        return r if r is not None and r.word(0) == 2 else None
    r = wait_until(ask, timeout=30, step=0.5)
    assert r is not None, "\n".join(site.module.log()[-40:])
    return r


def double_pids(site):
    return [int(l.split()[1]) for l in site.journal_lines("start")]


def test_the_bridge_is_configured_started_relayed_to_and_replaced(site, brokers, double, scratch):
    a = brokers[0]
    site.start(["127.0.0.1"], a.port, speed=SPEED)
    cfg = scratch.path(sp.BRIDGE_CONFIG)
    assert wait_until(lambda: os.path.exists(cfg), timeout=10)
    assert stat.S_IMODE(os.stat(cfg).st_mode) == 0o600
    c = site.bridge_config()
    assert (c["MQTT_HOSTS"], c["MQTT_PORT"], c["BROKER_INDEX"]) == ("127.0.0.1", str(a.port), "0")
    assert c["STATE_TOPIC"] == "zYw/0"  # one broker: no host-state supervision
    assert (c["RTU_NAME[0]"], c["CHAN_NAME[0]"], c["PROT_MSQID[0]"]) == ("Pump_5", "Chan01", str(site.task.id))
    assert c["MSQID_PARENT"] == str(site.module.qid) and c["PASSWORD"] == PASSWORD
    assert c["CLIENT_ID"] and c["CLIENT_ID"] != "c5d6a1e7a8"

    # Started as the module's child, connected; its hello taken after the start phase.
    assert wait_until(lambda: site.journal_lines("connected"), timeout=20), site.journal()
    first = double_pids(site)[0]
    site.wait_log("SparkplugB got Cmd=0x257", START)
    site.wait_log("Bridge double connected to 127.0.0.1:%d as gw/********" % a.port, 10)

    # A replay request of the store-and-forward module: acknowledged, relayed.
    q = scratch.parent
    send_to(site.module.qid, Msg(2222, CMD_SPB_HISTORICAL, q.id, struct.pack("<HHHH", 1, 5, 7, 2)))
    ack = q.recv(2222, 10)
    assert ack is not None and ack.cmd == CMD_SPB_HISTORICAL | MSG_REPLY and ack.word(0) == 0
    assert wait_until(lambda: "relay 0x25b 1/5/7" in site.journal(), timeout=10), site.journal()

    # A measurement file handed over by gwtool reaches the bridge.
    report = scratch.path("/tmp/saltrune/flow@40001_MDR01_00005_")
    with open(report, "w") as f:
        f.write("flow=12.5\n")
    out = subprocess.run([program_path("GWTOOL"), "0", "0", "PF", sp.SERVICE, "0", report],
                         cwd=scratch.path("/usr/saltrune/bin"), env=scratch.env(), capture_output=True, timeout=30)
    assert out.returncode == 0, out
    assert wait_until(lambda: "relay 0x8003 " + report in site.journal(), timeout=10), site.journal()

    # Connected: the status carries the bridge's statistics in the client's layout.
    r = connected_status(site)
    assert r.length == 320
    words = struct.unpack_from("<13i", r.payload, 0)
    assert words[1] == 0 and words[2] == a.port and words[3] == 2  # broker 0, port, configuration writes
    assert words[4:13] == (300, 700, 3, 7, 7, 0, 0, 1800000001, 1800000002)
    assert r.text(52) == "spBv1.0/G/NCMD/double" and r.text(180) == "spBv1.0/G/DDATA/double"

    # kill -9: the next checks find no bridge; after the delay a new one.
    os.kill(first, signal.SIGKILL)
    assert wait_until(lambda: len(double_pids(site)) >= 2, timeout=30), site.journal()
    site.wait_log("New SparkplugBridge MSQID=%d" % double_pids(site)[1], 10)
    assert not queue_exists_for(first)
    assert not any(PASSWORD in l for l in site.module.log())

    # The stop: the bridge is told and ends; the module ends with 0.
    assert wait_until(lambda: sum("SparkplugB got Cmd=0x257" in l for l in site.module.log()) >= 2, timeout=15)
    assert site.terminate() == 0
    assert wait_until(lambda: "shutdown 0" in site.journal(), timeout=10), site.journal()
    second = double_pids(site)[1]
    assert wait_until(lambda: not os.path.exists("/proc/%d" % second) or _zombie(second), timeout=10)


def test_a_relay_before_the_hello_is_refused(site, brokers, scratch):
    # No bridge can be there before tick 24; the queue is served from tick 92.
    scratch.install("SparkplugBridge", "/bin/false")
    site.start(["127.0.0.1"], brokers[0].port, speed=SPEED)
    q = scratch.parent
    send_to(site.module.qid, Msg(2222, CMD_SPB_HISTORICAL, q.id, struct.pack("<HHHH", 1, 5, 7, 2)))
    ack = q.recv(2222, START)
    assert ack is not None and ack.cmd == CMD_SPB_HISTORICAL | MSG_REPLY | MSG_ERROR and ack.word(0) == 1
    site.wait_log("SparkplugBridge (pid", 5)  # the one that ended at once is reaped and logged


def test_with_broker_a_stopped_the_bridge_moves_to_broker_b(site, brokers, double):
    a, b = brokers
    site.start(["127.0.0.1", "127.0.0.2"], a.port, speed=SPEED)
    assert site.bridge_config()["STATE_TOPIC"] == "STATE/host1"
    # The first bridge takes the first broker.
    assert wait_until(lambda: site.journal_lines("connected"), timeout=20), site.journal()
    assert site.journal_lines("connected")[0] == "connected 127.0.0.1:%d" % a.port
    site.wait_log("SparkplugB got Cmd=0x257", START)
    assert connected_status(site).word(1) == 0

    a.kill()
    # Two checks (3.5 s apart) and the delay of 2 s.
    want = "connected 127.0.0.2:%d" % b.port
    assert wait_until(lambda: want in site.journal(), timeout=30), site.journal()
    site.wait_log("NextBroker=1 <127.0.0.2>", 5)
    site.wait_log("MQtt Broker not connected, restart SparkplugBridge", 5)
    r = wait_until(lambda: (lambda s: s if s is not None and s.word(0) == 2 and s.word(1) == 1 else None)(
        site.module.request(CMD_MOD_STAT, timeout=5)), timeout=30, step=0.5)
    assert r is not None, "\n".join(site.module.log()[-40:])
    assert site.terminate() == 0


def queue_exists_for(pid):
    from saltrune_test.harness import queue_of_pid
    q = queue_of_pid(pid)
    return q is not None and queue_exists(q.id)


def _zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True
