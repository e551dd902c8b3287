"""Fixtures of the Sparkplug bridge's process tests: a mosquitto of the
module's own with an account, the real PointDatabase in a scratch root, the
test as the bridge's parent (log channel on a queue of its own) and as the
scan scheduler (a thread answering CMD_NODE_STAT), and a subscriber that
decodes every payload with python protobuf and node's sparkplug-payload."""
import os
import struct
import subprocess
import threading
import time

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test import sparkplug as spb
from saltrune_test.harness import (CMD_NODE_STAT, MSG_REPLY, Msg, Queue, program_path, queue_exists,
                                   scratch_showing_logs, send_to)

CHANNEL, RTU, RTU2 = 1, 5, 6
GROUP, NODE = "Plant", "Edge1"
ACCOUNT, PASSWORD = "bridge_acct", "Pw-zq81-secret"
REAL64, LONG64, ULONG64 = 15, 16, 17
MT_SPB_REQUEST, MT_SPB_PARENT = 1983, 2222
CMD_SPB_LOG, CMD_SPB_HEXDUMP, CMD_SPB_HELLO = 597, 598, 599
CMD_SPB_SHUTDOWN, CMD_SPB_STATUS, CMD_FILE_READY = 600, 602, 0x8003


@pytest.fixture(scope="module")
def broker():
    """Anonymous clients welcome: the subscriber and host peers."""
    b = mq.Broker()
    yield b
    print("---- broker log\n" + b.log()[-6000:])
    b.close()


@pytest.fixture(scope="module")
def login_broker():
    """Only the bridge's account gets in."""
    b = mq.Broker(users={ACCOUNT: PASSWORD})
    yield b
    print("---- login broker log\n" + b.log()[-6000:])
    b.close()


def rtu_node(rtu):
    """The RTU's points, enabled for RBE class 1."""
    n = db.Node(rtu)
    n.rec(db.BOOLEAN, 10001, 1, db.EN1)
    n.rec(db.UINT16, 40001, 10, db.EN1)
    n.rec(db.UINT32, 40100, 1, db.EN1)
    n.rec(db.SINT32, 40101, 1, db.EN1)
    n.rec(db.REAL32, 40102, 1, db.EN1)
    n.rec(REAL64, 40200, 1, db.EN1)
    n.rec(db.STRING256, 40300, 1, db.EN1)
    n.rec(db.STRING32, 40301, 1, db.EN1)
    return n


class ScanStandIn:
    """Answers CMD_NODE_STAT as the scan scheduler: ScanRtuStatus with the
    state set for each RTU (0 or 1 alive, anything else dead)."""

    def __init__(self, states):
        self.queue = Queue()
        self.id = self.queue.id
        self.states = dict(states)
        self.asked = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            m = self.queue.recv(0, timeout=0.2)
            if m is None or m.cmd != CMD_NODE_STAT or m.reply_id == -1:
                continue
            rtu = struct.unpack_from("<i", m.payload, 0)[0]
            self.asked += 1
            state = self.states.get(rtu, 2)
            body = struct.pack("<iii6I", rtu, state, 0, 0, 0, 0, 0, 0, 0)
            try:
                send_to(m.reply_id, Msg(m.mtype, m.cmd | MSG_REPLY, self.id, body))
            except OSError:
                pass

    def close(self):
        self._stop.set()
        self._thread.join(timeout=2)
        self.queue.remove()


class Bridge:
    """One SparkplugBridge process; its standard output and error go to files."""

    def __init__(self, site, config_path=None):
        self.site = site
        self.config = config_path or site.config_path
        n = len(site.bridges)
        self.out_path = site.scratch.path(f"/bridge{n}.out")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([site.program, self.config], cwd=site.scratch.root, env=site.scratch.env(),
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def output(self):
        self.out.flush()
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)

    def close(self):
        self.kill()
        self.out.close()


class Site:
    """A point database with RTUs 5 and 6 of channel 1, the scan stand-in,
    the parent queue and the bridge's configuration file."""

    def __init__(self, scratch, broker):
        self.scratch, self.broker = scratch, broker
        self.program = program_path("SPB_BRIDGE")
        self.dbm = db.Dbm(scratch, program_path("POINT_DATABASE"), db.config_body([rtu_node(RTU), rtu_node(RTU2)]))
        self.scan = ScanStandIn({RTU: 1, RTU2: 1})
        self.parent = Queue()
        scratch.queues.append(self.parent)
        self.prot = Queue()
        scratch.queues.append(self.prot)
        self.config_path = scratch.path("/tmp/saltrune/SparkplugBridge.txt")
        self.bridges = []
        self.parent_msgs = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._drainer = threading.Thread(target=self._drain, daemon=True)
        self._drainer.start()
        tags = scratch.path("/usr/saltrune/config/Channel%02d/Tags%05d.1.cfg" % (CHANNEL, RTU))
        os.makedirs(os.path.dirname(tags), exist_ok=True)
        with open(tags, "w") as f:
            f.write("40002,Area.Flow,5\n40001,Tank_12_,5\n")

    def write_config(self, rtus=(RTU,), pace=200, account=ACCOUNT, password=PASSWORD, extra="", port=None):
        lines = [f"MQTT_HOSTS=127.0.0.1,10.255.255.1", f"MQTT_PORT={port or self.broker.port}", "USE_NODE_CMDS=1",
                 "USE_DEVICE_CMDS=1", "USE_DEVICE_FILE=1", f"NUM_RTUS={len(rtus)}"]
        for i, r in enumerate(rtus):
            lines += [f"CHAN_NUMB[{i}]={CHANNEL}", f"RTU_NUMB[{i}]={r}", f"CHAN_NAME[{i}]=North",
                      f"RTU_NAME[{i}]=RTU-{r}", f"DBM_MSQID[{i}]={self.dbm.module.qid}",
                      f"SCAN_MSQID[{i}]={self.scan.id}", f"PROT_MSQID[{i}]={self.prot.id}"]
        lines += [f"GROUP_NAME={GROUP}", f"NODE_NAME={NODE}", f"RBE_MS_PACE={pace}", "RBE_INDEX=1",
                  "STATE_TOPIC=zYw/0", "ONLY_TAGNAMES=0", f"CLIENT_ID=bridge-{os.getpid()}-{len(self.bridges)}",
                  f"ACCOUNT={account}", f"PASSWORD={password}", "CONNECT_DELAY=15", "MQTT_KEEP_ALIVE=30",
                  f"MSQID_PARENT={self.parent.id}"]
        text = extra + "\n".join(lines) + "\n"
        fd = os.open(self.config_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return text

    def start(self):
        b = Bridge(self)
        self.bridges.append(b)
        return b

    def write(self, rtu, blocks):
        return self.dbm.client.write(rtu, blocks)

    def _drain(self):
        # The parent takes its messages all the time, as the supervisor does.
        while not self._stop.is_set():
            self._take(self.parent.recv(MT_SPB_PARENT, timeout=0.1))

    def drain_parent(self):
        """The parent messages so far: (cmd, reply id, level, text or bytes, length)."""
        with self._lock:
            return list(self.parent_msgs)

    def _take(self, m):
        if m is None:
            return
        if m.cmd == CMD_SPB_LOG:
            level = struct.unpack_from("<i", m.payload, 0)[0]
            text = m.payload[4:].split(b"\0", 1)[0].decode(errors="replace")
            entry = (m.cmd, m.reply_id, level, text, m.length)
        elif m.cmd == CMD_SPB_HEXDUMP:
            level, n = struct.unpack_from("<iB", m.payload, 0)
            entry = (m.cmd, m.reply_id, level, bytes(m.payload[5:5 + n]), m.length)
        else:
            entry = (m.cmd, m.reply_id, m.word(0), None, m.length)
        with self._lock:
            self.parent_msgs.append(entry)

    def wait_parent(self, cond, timeout=15.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = [p for p in self.drain_parent() if cond(p)]
            if got:
                return got
            time.sleep(0.05)
        return []

    def bridge_queue(self):
        """The bridge's queue id from its hello."""
        got = self.wait_parent(lambda p: p[0] == CMD_SPB_HELLO)
        assert got, "no hello from the bridge"
        return got[-1][1]

    def close(self):
        for b in self.bridges:
            b.close()
        self._stop.set()
        self._drainer.join(timeout=2)
        self.scan.close()


@pytest.fixture
def scratch():
    yield from scratch_showing_logs(100)


@pytest.fixture
def site(scratch, broker):
    s = Site(scratch, broker)
    yield s
    for b in s.bridges:
        print("---- bridge output (pid %d)\n%s" % (b.proc.pid, b.output()[-4000:]))
    print("---- parent log\n" + "\n".join("%d %s" % (p[2], p[3]) for p in s.drain_parent()[-60:]
                                          if p[0] == CMD_SPB_LOG))
    s.close()


@pytest.fixture
def sub(broker):
    s = spb.SpbSubscriber(broker.port)
    yield s
    s.close(check=False)
