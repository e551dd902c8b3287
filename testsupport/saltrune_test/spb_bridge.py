"""The Sparkplug bridge's rig for its process tests and load runs: a real
PointDatabase, a stand-in scan scheduler answering CMD_NODE_STAT, the test
as the bridge's parent (its log channel drained all the time, as the
supervisor does), the bridge's text configuration, and the bridge process
with its output in a file."""
import os
import struct
import subprocess
import threading
import time

from . import dbm as db
from .harness import CMD_NODE_STAT, MSG_REPLY, Msg, Queue, program_path, send_to

MT_SPB_REQUEST, MT_SPB_PARENT = 1983, 2222
CMD_SPB_LOG, CMD_SPB_HEXDUMP, CMD_SPB_HELLO = 597, 598, 599
CMD_SPB_SHUTDOWN, CMD_SPB_STATUS, CMD_FILE_READY = 600, 602, 0x8003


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


class BridgeProc:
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


class BridgeSite:
    """A real point database with the given nodes, the scan stand-in (every
    node alive), the parent queue drained all the time, and the bridge's
    configuration file."""

    def __init__(self, scratch, broker, nodes, channel=1, group="G", node="N"):
        self.scratch, self.broker = scratch, broker
        self.channel, self.group, self.node = channel, group, node
        self.program = program_path("SPB_BRIDGE")
        self.dbm = db.Dbm(scratch, program_path("POINT_DATABASE"), db.config_body(nodes))
        self.scan = ScanStandIn({n.rtu: 1 for n in nodes})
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

    def write_tags(self, rtu, text):
        """The RTU's tag file (TagListFile lines)."""
        tags = self.scratch.path("/usr/saltrune/config/Channel%02d/Tags%05d.1.cfg" % (self.channel, rtu))
        os.makedirs(os.path.dirname(tags), exist_ok=True)
        with open(tags, "w") as f:
            f.write(text)

    def write_config(self, rtus, pace=200, account="NULL", password="", extra="", port=None, keepalive=30):
        lines = ["MQTT_HOSTS=127.0.0.1,10.255.255.1", f"MQTT_PORT={port or self.broker.port}", "USE_NODE_CMDS=1",
                 "USE_DEVICE_CMDS=1", "USE_DEVICE_FILE=1", f"NUM_RTUS={len(rtus)}"]
        for i, r in enumerate(rtus):
            lines += [f"CHAN_NUMB[{i}]={self.channel}", f"RTU_NUMB[{i}]={r}", f"CHAN_NAME[{i}]=North",
                      f"RTU_NAME[{i}]=RTU-{r}", f"DBM_MSQID[{i}]={self.dbm.module.qid}",
                      f"SCAN_MSQID[{i}]={self.scan.id}", f"PROT_MSQID[{i}]={self.prot.id}"]
        lines += [f"GROUP_NAME={self.group}", f"NODE_NAME={self.node}", f"RBE_MS_PACE={pace}", "RBE_INDEX=1",
                  "STATE_TOPIC=zYw/0", "ONLY_TAGNAMES=0", f"CLIENT_ID=bridge-{os.getpid()}-{len(self.bridges)}",
                  f"ACCOUNT={account}", f"PASSWORD={password}", "CONNECT_DELAY=15", f"MQTT_KEEP_ALIVE={keepalive}",
                  f"MSQID_PARENT={self.parent.id}"]
        text = extra + "\n".join(lines) + "\n"
        fd = os.open(self.config_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return text

    def start(self):
        b = BridgeProc(self)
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
