"""SparkplugEz as a module of a stand-in root with the PellarLink double and
two mosquitto brokers: the client's configuration, its start through the
root, the hello, the relay of history requests, the status answers, the
broker walk of failed checks and the stop."""
import os
import stat
import struct

from saltrune_test.harness import (
    CMD_MOD_STAT, CMD_SPB_HISTORIC, CMD_SPB_HISTORICAL, CMD_TERMINATE, MSG_ERROR, MSG_REPLY, MT_CONTROL,
    MT_SPB_PARENT, TERMINATE_MAGIC, Msg, processes_of, send_to, wait_until,
)

from conftest import (
    ACCOUNT, CLIENT_ID, HOST_A, HOST_B, KEYS, LOGNAME, PASSWORD, RTU, RTU_NAME,
)

HISTORY = "/tmp/sdcard1/SNF01_00005/1~5~20261217.csv"


def status(site):
    r = site.module.request(CMD_MOD_STAT, mtype=MT_CONTROL, timeout=5)
    assert r is not None and r.cmd == CMD_MOD_STAT | MSG_REPLY, r
    assert r.length == 16
    return r.word(0)


def historic(site, reply_q=None):
    q = reply_q or site.s.parent
    send_to(site.module.qid, Msg(MT_SPB_PARENT, CMD_SPB_HISTORIC, q.id, HISTORY.encode() + b"\0"))
    return q.recv(MT_SPB_PARENT, timeout=5)


def wait_starts(site, n, timeout=30):
    """The client starts once the n-th has connected to its broker."""
    def ready():
        ev = site.events()
        at = [k for k, e in enumerate(ev) if e.startswith("start ")]
        return len(at) >= n and "connected" in ev[at[n - 1]:]
    assert wait_until(ready, timeout=timeout), (site.events(), site.module.log()[-40:])
    return site.starts()


def connected(site, timeout=30):
    """Asks for the status until the check (each request brings one) finds
    the client's connection; the status answers 1 from then on."""
    return wait_until(lambda: status(site) == 1, timeout=timeout, step=0.5)


def test_the_client_is_started_with_its_configuration_and_relayed_to(site):
    # Held by the root: no client yet, so a history request is refused.
    site.root.run = False
    site.start(delay=5)
    assert site.module.wait_log("SparkplugBEz Configured", timeout=20), site.module.log()
    assert site.module.wait_log("system(PellarLink) returned", timeout=10), site.module.log()
    r = historic(site)
    assert r is not None and r.cmd == CMD_SPB_HISTORIC | MSG_REPLY | MSG_ERROR and r.word(0) == 1, r
    assert site.starts() == []

    # The file: owner-only, every key in order, the unit's own client id.
    mode = stat.S_IMODE(os.stat(site.pellar).st_mode)
    assert mode == 0o600, oct(mode)
    lines = site.pellar_lines()
    assert [l.split("=", 1)[0] for l in lines if l] == KEYS
    values = dict(l.split("=", 1) for l in lines if l)
    assert values["CLIENT_ID"] == CLIENT_ID
    assert values["MQTT_HOSTS"] == HOST_A and values["BROKER_INDEX"] == "0"
    assert values["MSQID_PARENT"] == str(site.module.qid)
    assert values["MSQID_RTU"] == str(site.rtu.id) and values["MSQID_DBM"] == str(site.dbm.id)
    assert values["MSQID_SCAN"] == str(site.scan.id) and values["RTU_NAME"] == RTU_NAME
    assert values["ACCOUNT"] == ACCOUNT and values["RTU_ADDRESS"] == str(RTU)
    first_cmd = site.root.commands[0]
    assert first_cmd[0] == 1878 and "PellarLink" in first_cmd[1] and site.pellar in first_cmd[1]

    # The first check finds no connection: the next broker, started by the root.
    site.root.run = True
    assert status(site) == 0
    starts = wait_starts(site, 1)
    assert starts[0] == (HOST_B, 1)
    # The rewrite of the restart asks the RTU task again, with the control
    # thread running: its name is kept all the same.
    values = dict(l.split("=", 1) for l in site.pellar_lines() if l)
    assert values["RTU_NAME"] == RTU_NAME, (values, site.module.log()[-30:])
    assert site.module.wait_log("SparkplugB got Cmd=0x257", timeout=20), site.module.log()[-30:]
    # The client sends this line right after its hello: the same bound.
    assert site.module.wait_log("PellarLink double for %s" % RTU_NAME, timeout=20), site.module.log()[-30:]
    assert connected(site)
    assert site.b.wait(r"New client connected .* as %s" % CLIENT_ID, timeout=10)

    # Acknowledged and relayed once the client is known.
    r = historic(site)
    assert r is not None and r.cmd == CMD_SPB_HISTORIC | MSG_REPLY and r.word(0) == 0, r
    assert wait_until(lambda: "historic " + HISTORY in site.events(), timeout=10), site.events()
    # A store-and-forward replay request is not this module's: no answer.
    send_to(site.module.qid, Msg(MT_SPB_PARENT, CMD_SPB_HISTORICAL, site.s.parent.id, struct.pack("<HHHH", 1, 5, 3, 1)))
    assert site.s.parent.recv(MT_SPB_PARENT, timeout=2) is None

    # The stop reaches the client, and nothing of the unit is left.
    send_to(site.module.qid, Msg(MT_CONTROL, CMD_TERMINATE, site.s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert site.module.wait_exit(timeout=15) == 0, site.module.log()[-20:]
    assert wait_until(lambda: "shutdown 0" in site.events(), timeout=10), site.events()
    assert wait_until(lambda: not processes_of(site.s.root), timeout=10), processes_of(site.s.root)
    assert site.module.wait_log("Exiting", timeout=1)


def test_failed_checks_walk_the_brokers_and_keep_the_password_out_of_the_log(site):
    site.start()
    starts = wait_starts(site, 1)
    assert starts == [(HOST_A, 0)]
    assert connected(site)
    assert site.a.wait(r"New client connected .* as %s" % CLIENT_ID, timeout=10)

    # Each broker that goes away: the next check fails, the client is told
    # to stop and a new one is started on the next broker.
    walk = [(site.a, site.b, (HOST_B, 1)), (site.b, site.a, (HOST_A, 0)), (site.a, site.b, (HOST_B, 1))]
    for n, (gone, back, expected) in enumerate(walk, start=2):
        if back.proc.poll() is not None:
            back.start()
        gone.kill()
        starts = wait_starts(site, n)
        assert starts[-1] == expected, starts
        assert connected(site), site.module.log()[-30:]
    assert [s[0] for s in site.starts()] == [HOST_A, HOST_B, HOST_A, HOST_B]
    assert site.events().count("shutdown 201703") == 3, site.events()
    # Every old client ended; one runs.
    pids = [int(e.split()[1].split("=")[1]) for e in site.events() if e.startswith("start ")]
    alive = [p for p in pids if os.path.exists("/proc/%d/cmdline" % p) and open("/proc/%d/cmdline" % p).read()]
    assert alive == pids[-1:], (pids, alive)

    log = site.module.log()
    assert any("MQtt Broker not connected, restart PellarLink" in l for l in log)
    assert any(LOGNAME in l for l in log)
    assert not [l for l in log if PASSWORD in l]
