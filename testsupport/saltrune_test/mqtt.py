"""Rig of the MQTT client's process tests: the client's configuration file,
a mosquitto of the test's own on a free loopback port with its log (the
judge of what arrived), a paho peer on the other side, and the client
started in a scratch root with mailbox queues for its deliveries."""

import binascii
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading

import paho.mqtt.client as paho

from . import uff_builder as ub
from .harness import (
    CMD_MQ_CONN_INFO, CMD_MQ_FLUSH, CMD_MQ_PUB_STATUS, CMD_MQ_PUBLISH, CMD_MQ_QUE_STAT,
    CMD_MQ_SUBSCRIBE, CMD_MQ_UNSUB_ALL, CMD_MQ_UNSUBSCRIBE, CMD_TERMINATE, MSG_ERROR,
    MT_CONTROL, MT_MQ_PUBLISH, TERMINATE_MAGIC, Msg, Queue, end_process, free_port, send_to, wait_until,
)
from .listener import DeviceServer

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd"
MOSQUITTO_SUB = shutil.which("mosquitto_sub") or "/usr/bin/mosquitto_sub"

CONFIG_NAME = "MqttLegacyClient.1.cfg"
SERVICE, LOGNAME = "MqttLegacyClient", "MQttCLNT"

MARKER_LOGIN = "A1b3C5d7"       # MQTT 3.1, account and password
MARKER_LOGIN_URLS = "2A4b6C8d"  # MQTT 3.1, account, password, host names
MARKER_V311_URLS = "A14bC58d"   # MQTT 3.1.1, account, password, host names

PUBLISH_FILE = 0xFEF1   # the payload length that makes the topic a file path
MT_SUBDATA = 2000       # the type of every delivery
SUBDATA_BASE = 13       # send size of a delivery without topic and payload
SUBDATA_CUT = 4051      # send size of a delivery cut to fit a queue message
TOO_BIG_FILE = "/tmp/saltrune/MqttLegacyClientTooBig.txt"
REFUSED = 7             # error code of every refused request


def _text(s, width):
    b = s.encode() if isinstance(s, str) else s
    assert len(b) < width, (s, width)
    return b.ljust(width, b"\0")


class Host:
    """One broker record of the client's file."""

    def __init__(self, port, address="127.0.0.1", adaptor=1, delay=0):
        self.port, self.address, self.adaptor, self.delay = port, address, adaptor, delay

    def encode(self):
        return struct.pack("<Bi", self.adaptor, self.delay) + socket.inet_aton(self.address) + \
            struct.pack("<H", self.port)


def login_block(marker, account, password, names=None):
    """The block behind the host records: marker, account and password, and
    for the markers that carry one the host-name table (byte count, then
    128 bytes a name)."""
    b = _text(marker, 9) + _text(account, 129) + _text(password, 129)
    if names is not None:
        b += struct.pack("<i", 128 * len(names)) + b"".join(_text(n, 128) for n in names)
    return b


def client_config(hosts, login="gw", will_topic="", will_message="", session=0, retry=1000, keepalive=2000,
                  block=b""):
    """A whole MqttLegacyClient file: header 1.1, the fixed fields, the host
    records and an optional login block."""
    b = struct.pack("<HH", 1, 1) + _text(login, 32) + _text(will_topic, 2000) + _text(will_message, 1000)
    b += struct.pack("<hiiB", session, retry, keepalive, len(hosts))
    return b + b"".join(h.encode() for h in hosts) + block


def uff_client_object(port, connects, login="", will_topic="", will_message="offline", session=0, retry=1000,
                      keepalive=4000, delay=2000, block=b""):
    """The UFF's MQTT client object ("mqclient"): session, retry and
    keep-alive, client id, will, the failover delay and broker port, then
    the brokers (4 address bytes, adaptor name) and the login block."""
    b = struct.pack("<HII", session, retry, keepalive) + _text(login, 32)
    b += _text(will_topic, 2000) + _text(will_message, 1000)
    b += struct.pack("<IHI", delay, port, 13 * len(connects))
    for address, adaptor in connects:
        b += socket.inet_aton(address) + _text(adaptor, 9)
    return b + block


def uff_publisher_object(pacing, hcp, topic=0, cls=0, filt=None, words=None):
    """The UFF's RBE publisher object ("mqpubpr", "mqxpubpr<n>",
    "mqttrbepr<n>"): 26 bytes, then, with a filter, its byte count (words:
    another announced count) and (channel, RTU) pairs."""
    b = struct.pack("<HI16sHH", 1, pacing, hcp.encode(), topic, cls)
    if filt is not None:
        b += struct.pack("<H", 2 * len(filt) if words is None else words)
        b += b"".join(struct.pack("<HH", ch, rtu) for ch, rtu in filt)
    return b


def compile_client_file(compiler, workdir, objects):
    """Compiles a UFF of the system object and the given (name, body)
    objects; returns the compiled MqttLegacyClient.1.cfg."""
    os.makedirs(workdir, exist_ok=True)
    image = ub.build([("system", ub.system_obj(number=7, name="MQTTGW")), ("port01", ub.port_obj())] + objects)
    with open(os.path.join(workdir, "ORLO.UFF"), "wb") as f:
        f.write(image)
    env = dict(os.environ, SALTRUNE_ROOT=os.path.join(workdir, "sysroot"))
    r = subprocess.run([compiler, "-f", "ORLO.UFF", "-N"], cwd=workdir, env=env, capture_output=True, timeout=60)
    assert r.returncode == 0, (r.stdout + r.stderr).decode(errors="replace")[-2000:]
    with open(os.path.join(workdir, CONFIG_NAME), "rb") as f:
        return f.read()


class Broker:
    """mosquitto with a configuration of its own on a free loopback port,
    everything it logs (log_type all) in a file of its folder. users:
    account -> password; with users anonymous clients are refused."""

    def __init__(self, users=None):
        self.dir = tempfile.mkdtemp(prefix="saltrune-mosquitto-")
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        self.proc = None
        self.users = users
        try:
            if users:
                self.passwd = os.path.join(self.dir, "passwd")
                for n, (account, password) in enumerate(users.items()):
                    args = ["-b", "-c"] if n == 0 else ["-b"]
                    subprocess.run([MOSQUITTO_PASSWD, *args, self.passwd, account, password], check=True,
                                   capture_output=True, timeout=30)
            # A free port can be taken by another test before the broker binds it.
            for _ in range(3):
                self.port = free_port()
                self._write_conf()
                if self._start():
                    return
            raise AssertionError("mosquitto did not start: " + self.log()[-2000:])
        except BaseException:
            self.close()
            raise

    def _write_conf(self):
        lines = [f"listener {self.port} 127.0.0.1", "persistence false", "log_type all",
                 f"log_dest file {self.log_path}"]
        if os.geteuid() == 0:
            lines.append("user root")  # the test's own folders stay readable
        if self.users:
            lines += ["allow_anonymous false", f"password_file {self.passwd}"]
        else:
            lines.append("allow_anonymous true")
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def _start(self):
        since = self.mark()
        with open(os.path.join(self.dir, "mosquitto.out"), "ab") as out:
            self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=out, stderr=subprocess.STDOUT)
        wait_until(lambda: self.proc.poll() is not None or " running" in self.log(since), timeout=10)
        if self.proc.poll() is None and " running" in self.log(since):
            return True
        end_process(self.proc)
        return False

    def start(self):
        """Starts the broker again on its port, after kill."""
        assert self._start(), "mosquitto did not start again: " + self.log()[-2000:]

    def kill(self):
        """SIGKILL: the broker's sockets close without a word."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=5)

    def mark(self):
        """The log's length now, for reading only what comes after."""
        try:
            return os.path.getsize(self.log_path)
        except FileNotFoundError:
            return 0

    def log(self, since=0):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(since)
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def lines(self, pattern, since=0):
        """The log lines (time stamp cut off) that the regular expression matches."""
        rx = re.compile(pattern)
        out = []
        for line in self.log(since).splitlines():
            text = line.split(": ", 1)[1] if ": " in line else line
            if rx.search(text):
                out.append(text)
        return out

    def stamped(self, pattern, since=0):
        """(seconds, text) of the matching lines."""
        rx = re.compile(pattern)
        out = []
        for line in self.log(since).splitlines():
            stamp, _, text = line.partition(": ")
            if stamp.isdigit() and rx.search(text):
                out.append((int(stamp), text))
        return out

    def wait(self, pattern, since=0, count=1, timeout=15.0):
        """Waits until the pattern has matched count lines; returns them
        (fewer when the time ran out)."""
        wait_until(lambda: len(self.lines(pattern, since)) >= count, timeout=timeout, step=0.05)
        return self.lines(pattern, since)

    def published(self, client_id, since=0):
        """(qos, retain, topic, size) of every PUBLISH the broker received from the client."""
        rx = re.compile(r"^Received PUBLISH from %s \(d\d, q(\d), r(\d), m\d+, '(.*)', \.\.\. \((\d+) bytes\)\)$"
                        % re.escape(client_id))
        out = []
        for text in self.lines("^Received PUBLISH from " + re.escape(client_id) + " ", since):
            m = rx.match(text)
            assert m, text
            out.append((int(m.group(1)), int(m.group(2)), m.group(3), int(m.group(4))))
        return out

    def close(self):
        if self.proc:
            end_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class Peer:
    """A paho client on the other side: publishes, and records what its
    subscriptions bring as (topic, payload, qos, retain)."""

    _count = 0

    def __init__(self, port, subscribe=(), user=None, password=None):
        Peer._count += 1
        self.messages = queue.Queue()
        self._subscribed = threading.Event()
        self._connected = queue.Queue()
        self.c = paho.Client(client_id=f"peer-{os.getpid()}-{Peer._count}", protocol=paho.MQTTv311)
        if user:
            self.c.username_pw_set(user, password)
        self.c.on_connect = lambda cl, ud, flags, rc: self._connected.put(rc)
        self.c.on_subscribe = lambda cl, ud, mid, granted: self._subscribed.set()
        self.c.on_message = lambda cl, ud, m: self.messages.put((m.topic, bytes(m.payload), m.qos, bool(m.retain)))
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        try:
            rc = self._connected.get(timeout=10)
        except queue.Empty:
            rc = None
        if rc != 0:
            self.close()
            raise AssertionError(f"peer not connected (CONNACK {rc})")
        if subscribe:
            self.subscribe(*subscribe)

    def subscribe(self, *filters, qos=2):
        self._subscribed.clear()
        self.c.subscribe([(f, qos) for f in filters])
        assert self._subscribed.wait(10), "no SUBACK for " + repr(filters)

    def publish(self, topic, payload, qos=1, retain=False):
        info = self.c.publish(topic, payload, qos=qos, retain=retain)
        info.wait_for_publish()

    def until(self, topic, timeout=15.0):
        """Every message up to and including the first one on topic (None
        when that one did not come)."""
        got = []
        while True:
            try:
                m = self.messages.get(timeout=timeout)
            except queue.Empty:
                return None
            got.append(m)
            if m[0] == topic:
                return got

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


class SilentHost(DeviceServer):
    """A TCP listener that accepts and never answers; keeps what it received."""

    def __init__(self):
        self.received = b""
        self.accepted = 0
        super().__init__(backlog=4)

    def on_accept(self, c):
        self.accepted += 1

    def serve_connection(self, c, peer):
        while not self.stopping.is_set():
            data = c.recv(4096)
            if not data:
                return
            with self._lock:
                self.received += data


class SubData:
    """A CMD_MQ_SUBDATA as a mailbox received it."""

    def __init__(self, msg):
        self.msg = msg
        self.size = msg.length
        nul = msg.payload.index(b"\0")
        self.topic = msg.payload[:nul].decode()
        n = self.size - SUBDATA_BASE - nul
        self.payload = msg.payload[nul + 1:nul + 1 + n]

    def __repr__(self):
        return f"SubData({self.topic!r}, {len(self.payload)} bytes, size {self.size})"


def split_packet(buf):
    """(the first whole MQTT packet, the rest), or (None, buf) while it is
    not whole yet."""
    n, mult = 0, 1
    for i in range(1, min(len(buf), 5)):
        n += (buf[i] & 0x7F) * mult
        mult *= 128
        if not buf[i] & 0x80:
            end = i + 1 + n
            return (buf[:end], buf[end:]) if len(buf) >= end else (None, buf)
    return None, buf


def publish_body(topic, payload, qos=0, retain=0, priority=2):
    """A CMD_MQ_PUBLISH payload and its send size."""
    t = topic.encode() if isinstance(topic, str) else topic
    body = struct.pack("<HBBB", len(payload), qos, priority, retain) + t + b"\0" + payload
    return body, 18 + len(t) + len(payload)


class TopicSub:
    """mosquitto_sub on a filter, every message as (topic, payload) on a
    queue; stale (retained) messages left out. Ready once the broker logged
    its subscription."""

    def __init__(self, broker, topic):
        since = broker.mark()
        self.p = subprocess.Popen([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-R",
                                   "-F", "%t %x"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.got = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        assert broker.wait("SUBSCRIBE", since=since), broker.log()[-2000:]

    def _read(self):
        for line in self.p.stdout:
            t, _, x = line.rstrip("\n").partition(" ")
            self.got.put((t, binascii.unhexlify(x)))

    def until(self, topic, timeout=20.0):
        """The first message on topic (None when it did not come)."""
        while True:
            try:
                m = self.got.get(timeout=timeout)
            except queue.Empty:
                return None
            self.seen.append(m[0])
            if m[0] == topic:
                return m

    def close(self):
        end_process(self.p)


class Client:
    """The MQTT client module in a scratch root, the test as its parent."""

    def __init__(self, scratch, program, level="6", env=None):
        self.scratch = scratch
        self.module = scratch.start(program, service=SERVICE, level=level, logname=LOGNAME,
                                    env=scratch.env(**env) if env else None)
        assert scratch.register(self.module) is not None, "no CMD_REGISTER: " + "\n".join(self.module.log())

    @property
    def qid(self):
        return self.module.qid

    def log(self):
        return self.module.log()

    def write_config(self, data, name=CONFIG_NAME):
        path = self.scratch.path("/usr/saltrune/config/" + name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def configure(self, data):
        """Writes the file and sends CMD_CONFIGURE; the reply."""
        return self.scratch.configure(self.module, self.write_config(data))

    def mailbox(self):
        """A queue of the test's own for replies and deliveries."""
        q = Queue()
        self.scratch.queues.append(q)
        return q

    def request(self, cmd, payload=b"", mtype=MT_CONTROL, reply_q=None, length=None, timeout=5.0):
        return self.module.request(cmd, payload, mtype=mtype, reply_q=reply_q, length=length, timeout=timeout)

    def publish(self, topic, payload, qos=0, retain=0, priority=2, length=None, reply_q=None):
        body, n = publish_body(topic, payload, qos, retain, priority)
        return self.request(CMD_MQ_PUBLISH, body, mtype=MT_MQ_PUBLISH, length=n if length is None else length,
                            reply_q=reply_q)

    def publish_file(self, path, qos=0, retain=0, priority=2):
        p = path.encode()
        body = struct.pack("<HBBB", PUBLISH_FILE, qos, priority, retain) + p + b"\0"
        return self.request(CMD_MQ_PUBLISH, body, mtype=MT_MQ_PUBLISH, length=18 + len(p))

    def subscribe(self, topic_filter, mailbox):
        """CMD_MQ_SUBSCRIBE with the mailbox as reply queue; the reply."""
        return self.request(CMD_MQ_SUBSCRIBE, topic_filter.encode() + b"\0", reply_q=mailbox)

    def subscribe_files(self, topic_filter):
        """A subscription with reply id -1: deliveries into files, no reply."""
        send_to(self.qid, Msg(MT_CONTROL, CMD_MQ_SUBSCRIBE, -1, topic_filter.encode() + b"\0"))

    def unsubscribe(self, handle, mailbox):
        return self.request(CMD_MQ_UNSUBSCRIBE, struct.pack("<h", handle), reply_q=mailbox)

    def unsub_all(self, mailbox):
        return self.request(CMD_MQ_UNSUB_ALL, reply_q=mailbox, length=12)

    def pub_status(self, handle):
        return short(self.request(CMD_MQ_PUB_STATUS, struct.pack("<h", handle)))

    def que_stat(self):
        """(entries in use, capacity), or the refusal's code."""
        r = self.request(CMD_MQ_QUE_STAT, length=12)
        if r.refused:
            return r.word(0)
        return struct.unpack_from("<hh", r.payload, 0)

    def flush(self):
        return self.request(CMD_MQ_FLUSH, length=12)

    def conn_info(self):
        r = self.request(CMD_MQ_CONN_INFO, length=12)
        state, addr, port, adaptor, index, sessions, limit = struct.unpack_from("<h4sH16shHI", r.payload, 0)
        return {"state": state, "address": socket.inet_ntoa(addr), "port": port,
                "adaptor": adaptor.split(b"\0")[0].decode(), "host_index": index, "sessions": sessions,
                "limit": limit}

    def state(self):
        return self.conn_info()["state"]

    def terminate(self):
        """CMD_TERMINATE with its guard; the exit status (None while running)."""
        send_to(self.qid, Msg(MT_CONTROL, CMD_TERMINATE, self.scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
        return self.module.wait_exit(10)

    def kill(self):
        self.module.proc.send_signal(signal.SIGKILL)
        self.module.proc.wait(timeout=5)

    def subdata(self, mailbox, timeout=10.0):
        m = mailbox.recv(MT_SUBDATA, timeout)
        return SubData(m) if m is not None else None

    def until(self, mailbox, topic, timeout=15.0):
        """Every delivery up to and including the first one on topic (None
        when that one did not come)."""
        got = []
        while True:
            d = self.subdata(mailbox, timeout)
            if d is None:
                return None
            got.append(d)
            if d.topic == topic:
                return got


def broker_fixture(**kwargs):
    """A test module's own mosquitto (module scope); its log is printed at
    the end, which pytest shows when a test failed."""
    import pytest

    @pytest.fixture(scope="module")
    def broker():
        b = Broker(**kwargs)
        yield b
        print("---- broker log\n" + b.log()[-6000:])
        b.close()

    return broker


def short(reply):
    """The int16 at the reply's payload start (a handle or a status)."""
    return struct.unpack_from("<h", reply.payload, 0)[0]


def refused(reply):
    """The error code of a refusal, or None when the reply is no refusal."""
    return reply.word(0) if reply is not None and reply.refused else None


# ------------------------------------------------------------ RBE publishers

RBE_PUBLISHERS = {
    # program: (service, log name, configuration file, client name)
    "MqttPublisher": ("MqttPublisher", "MQPUB_PR", "MqttPublisher.1.cfg", "MqttLegacyClient"),
    "MqttPublisherX": ("MqttPublisherX0", "MQPUBLX0", "MqttPublisherX0.1.cfg", "MqttLegacyClientX0"),
    "MqttPublisher2": ("MQttRbePr0", "MQPUBL20", "MQttRbePr0.1.cfg", "MQttc0"),
}
RBE_REVISION = {"MqttPublisher": 53, "MqttPublisherX": 17, "MqttPublisher2": 1}

# Option bits of the publisher's flags word.
PUB_SECONDARY, PUB_SHORT_ECHO, PUB_RETAIN, PUB_ALL_DATA = 1 << 0, 1 << 1, 1 << 2, 1 << 3
PUB_OWN_TIME, PUB_SET_RTC, PUB_RELAX = 1 << 4, 1 << 5, 1 << 6
PUB_SYS_SHIFT, PUB_CMD_SHIFT, PUB_FILE_SHIFT = 7, 9, 11
PUB_STATE, PUB_TAGS, PUB_TAGS_GZIP, PUB_DELAY_BIRTH = 1 << 13, 1 << 14, 1 << 15, 1 << 16
PUB_CLASS_GIVEN, PUB_CLASS_SHIFT = 1 << 17, 18
PUB_DELAY_UNTIL_ECHO, PUB_NO_ECHO = 1 << 30, 1 << 31


def publisher_config(rtus, system_number=7, system_name="GW7", pacing=20, hcp="HCP1", form=2, flags=0,
                     state_host=None, revision=1):
    """A whole MqttRbeConfig file: header, the 64-byte head, the RTU table
    of (channel, RTU) and, when given, the 80-byte state-host topic."""
    b = struct.pack("<HH", 1, revision) + struct.pack("<I", system_number) + _text(system_name, 32)
    b += struct.pack("<I", pacing) + _text(hcp, 16) + struct.pack("<II", form, flags & 0xFFFFFFFF)
    b += struct.pack("<I", 4 * len(rtus)) + b"".join(struct.pack("<HH", c, r) for c, r in rtus)
    if state_host is not None:
        b += _text(state_host, 80)
    return b


class Desk:
    """A process that the publishers ask by name, served by a thread on any
    message type: CMD_FIND_NAME from its table, CMD_GET_CFG_NAME with its
    name (the channel process), CMD_GET_SYS_NUMBER with a number (the root).
    Tables may change while a module runs."""

    def __init__(self, names=None, cfg_name=None, system_number=None):
        from .harness import CMD_FIND_NAME, CMD_GET_CFG_NAME, CMD_GET_SYS_NUMBER, MSG_REPLY, Responder
        self.names = dict(names or {})
        self.cfg_name, self.system_number = cfg_name, system_number
        self.asked = []

        def answer(m):
            if m.cmd == CMD_FIND_NAME:
                name = m.payload.split(b"\0", 1)[0].decode(errors="replace")
                self.asked.append(name)
                if name in self.names:
                    return CMD_FIND_NAME | MSG_REPLY, struct.pack("<i", self.names[name])
                return CMD_FIND_NAME | MSG_REPLY | MSG_ERROR, struct.pack("<i", 2)
            if m.cmd == CMD_GET_CFG_NAME and self.cfg_name is not None:
                return CMD_GET_CFG_NAME | MSG_REPLY, self.cfg_name.encode() + b"\0"
            if m.cmd == CMD_GET_SYS_NUMBER and self.system_number is not None:
                return CMD_GET_SYS_NUMBER | MSG_REPLY, struct.pack("<I", self.system_number)
            return (m.cmd | MSG_REPLY | MSG_ERROR), struct.pack("<i", 1)

        self.server = Responder(answer)
        self.id = self.server.id

    def close(self):
        self.server.close()


class ScanDesk:
    """The channel's scan scheduler as the publishers ask it: CMD_NODE_STAT
    with a state per RTU (states may change while a module runs); an RTU it
    does not know gets error 2."""

    def __init__(self, states):
        from .harness import CMD_NODE_STAT, MSG_REPLY, Responder
        self.states = dict(states)

        def answer(m):
            rtu = struct.unpack_from("<i", m.payload.ljust(4, b"\0"), 0)[0]
            if m.cmd != CMD_NODE_STAT or rtu not in self.states:
                return m.cmd | MSG_REPLY | MSG_ERROR, struct.pack("<i", 2)
            return CMD_NODE_STAT | MSG_REPLY, struct.pack("<9i", rtu, self.states[rtu], 0, 1, 0, 0, 0, 0, 0)

        self.server = Responder(answer)
        self.id = self.server.id

    def close(self):
        self.server.close()


class RtuTask:
    """An RTU's protocol task: tells its name (CMD_GET_CFG_NAME) and keeps
    the CMD_WRITE_DATA requests it gets as (RTU, [(address, count, value bytes)])."""

    def __init__(self, name):
        from .harness import CMD_GET_CFG_NAME, CMD_WRITE_DATA, MSG_REPLY, Responder
        self.name = name
        self.writes = queue.Queue()

        def answer(m):
            if m.cmd == CMD_GET_CFG_NAME:
                return CMD_GET_CFG_NAME | MSG_REPLY, self.name.encode() + b"\0"
            if m.cmd == CMD_WRITE_DATA:
                self.writes.put(self.blocks(m.payload))
            return None

        self.server = Responder(answer)
        self.id = self.server.id

    @staticmethod
    def blocks(p):
        """The RTU word and the blocks of a write request; the values of a
        block run to the next block head, so only a request of one block
        (as the publishers send) splits exactly."""
        rtu, addr, count = struct.unpack_from("<iii", p, 0)
        return rtu, [(addr, count, p[12:len(p) - 8])], p[len(p) - 8:]

    def close(self):
        self.server.close()


class Publisher:
    """An RBE publisher program in a scratch root, the test as its parent:
    registered and configured with a publisher_config body."""

    def __init__(self, scratch, program_path, program, config, level="6", env=None):
        service, logname, cfg_name, _client = RBE_PUBLISHERS.get(program) or JSON_PUBLISHERS[program]
        self.scratch = scratch
        self.module = scratch.start(program_path, service=service, level=level, logname=logname, env=env)
        assert scratch.register(self.module) is not None, "no CMD_REGISTER: " + "\n".join(self.module.log())
        path = scratch.path("/usr/saltrune/config/" + cfg_name)
        with open(path, "wb") as f:
            f.write(config)
        self.configured = scratch.configure(self.module, path)

    @property
    def qid(self):
        return self.module.qid

    def log(self):
        return self.module.log()

    def request(self, cmd, payload=b"", mtype=MT_CONTROL, length=None, timeout=5.0):
        return self.module.request(cmd, payload, mtype=mtype, length=length, timeout=timeout)

    def rbe_update(self, command, channel=0, rtu=0, reserved=0, mtype=2002):
        from .harness import CMD_RBE_UPDATE
        send_to(self.qid, Msg(mtype, CMD_RBE_UPDATE, -1, struct.pack("<iiii", command, channel, rtu, reserved)))

    def terminate(self, timeout=10):
        send_to(self.qid, Msg(MT_CONTROL, CMD_TERMINATE, self.scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
        return self.module.wait_exit(timeout)


class PublisherSite:
    """A scratch unit for the RBE publishers: the real client and point
    database, the test as root, channel process ("Channel%02d"), scan
    scheduler and RTU task, and a paho peer on "RBE/#" and "tags/#"."""

    def __init__(self, scratch, broker, programs, client_program, dbm_program, nodes, channel=1, rtu=5,
                 channel_name="North", rtu_name="Pump5", system_number=7, system_name="GW7", hcp="HCP1",
                 keepalive=30000, client_level="4"):
        from . import dbm as db
        from .harness import wait_until
        self.s, self.broker = scratch, broker
        self.programs = programs
        self.system_number, self.system_name, self.hcp = system_number, system_name, hcp
        self.channel_no, self.rtu = channel, rtu
        self.client = Client(scratch, client_program, level=client_level)
        reply = self.client.configure(client_config([Host(broker.port)], login="gw-%d" % os.getpid(),
                                                    keepalive=keepalive))
        assert reply is not None, self.client.log()
        self.dbm = db.Dbm(scratch, dbm_program, db.config_body(nodes))
        self.scan = ScanDesk({rtu: 0})
        self.task = RtuTask(rtu_name)
        self.channel = Desk({"DBM": self.dbm.module.qid, "SCAN": self.scan.id, "Rtu%05d" % rtu: self.task.id},
                            cfg_name=channel_name)
        names = {"Channel%02d" % channel: self.channel.id}
        for _svc, _log, _cfg, client_name in RBE_PUBLISHERS.values():
            names[client_name] = self.client.qid
        self.root = Desk(names, system_number=system_number)
        scratch.write_core_msqid(self.root.id)
        # The tools run in the unit's bin folder and find the root from there.
        with open(scratch.path("/usr/saltrune/bin/CoreMSQID"), "w") as f:
            f.write("%x\n" % self.root.id)
        self.desks = [self.scan, self.task, self.channel, self.root]
        assert wait_until(lambda: self.client.state() == 2, timeout=15), self.client.log()[-30:]
        self.peer = Peer(broker.port, subscribe=["RBE/#", "tags/#"])
        self.publishers = []

    def start(self, program="MqttPublisher", rtus=None, revision=1, hcp=None, level="6", **kw):
        cfg = publisher_config(list(rtus or [(self.channel_no, self.rtu)]), system_number=self.system_number,
                               system_name=self.system_name, hcp=hcp or self.hcp, revision=revision, **kw)
        p = Publisher(self.s, self.programs[program], program, cfg, level=level)
        assert p.configured is not None, p.log()
        self.publishers.append(p)
        return p

    def write(self, blocks, rtu=None):
        """Point writes into the database: [(address, count, value bytes)]."""
        return self.dbm.client.write(self.rtu if rtu is None else rtu, blocks)

    def until(self, topic, timeout=30.0):
        got = self.peer.until(topic, timeout)
        assert got is not None, "nothing on %s; broker log:\n%s" % (topic, self.broker.log()[-3000:])
        return got

    def until_all(self, topics, timeout=30.0):
        """Every message up to the one that completes the set of topics."""
        import queue as _q
        import time as _t
        want, got = set(topics), []
        deadline = _t.monotonic() + timeout
        while want:
            try:
                m = self.peer.messages.get(timeout=max(0.01, deadline - _t.monotonic()))
            except _q.Empty:
                raise AssertionError("never came: %s" % sorted(want))
            got.append(m)
            want.discard(m[0])
        return got

    def close(self):
        self.peer.close()
        for d in self.desks:
            d.close()


# ------------------------------------------------------------ JSON publisher

JSON_PUBLISHERS = {
    # program: (service, log name, configuration file, client name)
    "JsonPublisher": ("JsonPublisher0", "JSONPUB0", "JsonPublisher0.1.cfg", "MqttLegacyClientX0"),
}
# Topic types of the JSON publisher's topic table.
J_RBE_PUB, J_RTU_SUB, J_GATE_PUB, J_GATE_CMD, J_STATE_PUB, J_HOST_STATE = 0, 1, 2, 3, 4, 5
J_HIST_PUB, J_DEVMAN_SUB, J_TRAP_PUB, J_RTDB_SUB, J_EXTRA_SUB = 6, 7, 8, 9, 11
J_KESTROW = 373


def json_publisher_config(rtus, topics, op=J_KESTROW, pacing=1000, only_tags=0, rbe_flag=0, system_name="GW7"):
    """A whole JsonPublisherConfig file: header, system name, options, the
    RTU list of (channel, RTU) and the topic table of (type, text)."""
    b = struct.pack("<HH", 1, 1) + _text(system_name, 32)
    b += struct.pack("<HIHH", op, pacing, only_tags, rbe_flag)
    b += struct.pack("<H", 2 * len(rtus)) + b"".join(struct.pack("<HH", c, r) for c, r in rtus)
    b += struct.pack("<I", 130 * len(topics)) + b"".join(bytes([t]) + _text(x, 129) for t, x in topics)
    return b


def uff_json_object(rtus, topics, op=J_KESTROW, pacing=1000, only_tags=0, rbe_flag=0):
    """The UFF's JSON publisher object ("json_pub<n>", legacy "json_leg<n>"):
    options, the white list of (channel, RTU) and the topic table of
    (type, text)."""
    b = struct.pack("<HIHHH", op, pacing, only_tags, rbe_flag, 2 * len(rtus))
    b += b"".join(struct.pack("<HH", c, r) for c, r in rtus)
    table = b"".join(bytes([t]) + _text(x, 129) for t, x in topics)
    return b + struct.pack("<I", len(table)) + table


class JsonSite(PublisherSite):
    """The RBE publishers' site with the JSON publisher: the peer listens on
    "json/#" as well."""

    def __init__(self, scratch, broker, json_program, *args, **kw):
        super().__init__(scratch, broker, {"JsonPublisher": json_program}, *args, **kw)
        self.peer.subscribe("json/#")

    def start_json(self, topics, rtus=None, level="6", **kw):
        cfg = json_publisher_config(list(rtus or [(self.channel_no, self.rtu)]), topics, **kw)
        p = Publisher(self.s, self.programs["JsonPublisher"], "JsonPublisher", cfg, level=level)
        assert p.configured is not None, p.log()
        self.publishers.append(p)
        return p
