"""The BACnet master's test network and files: a veth pair whose far end
lives in a network namespace of its own (the BACnet devices' network), the
node-bacnet peers started there, RTU files of BacnetPoller and the channel's
point database. Runs inside a network namespace of the test's own
(unshare --net), so broadcasts stay local."""

import json
import os
import queue
import socket
import struct
import subprocess
import tempfile
import threading
import time

from saltrune_test import dbm

GATEWAY_IP = "10.9.0.1"
DEVICE_IP = "10.9.0.2"
STRANGER_IP = "10.9.0.3"
BROADCAST = "10.9.0.255"
PEER_JS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bacnet_peer.js")


def _ip(*args, ns=None):
    cmd = (["nsenter", "-t", str(ns), "-n"] if ns else []) + ["ip"] + list(args)
    subprocess.run(cmd, check=True, capture_output=True)


class Network:
    """v0 (10.9.0.1) here, v1 (10.9.0.2 and .3) in the devices' namespace."""

    def __init__(self):
        own = os.readlink("/proc/self/ns/net")
        _ip("link", "set", "lo", "up")
        subprocess.run(["ip", "link", "del", "v0"], capture_output=True)
        _ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        try:
            self._build(own)
        except BaseException:
            self.close()
            raise

    def _build(self, own):
        deadline = time.monotonic() + 5
        while os.readlink(f"/proc/{self.holder.pid}/ns/net") == own:
            assert time.monotonic() < deadline, "no network namespace for the devices"
            time.sleep(0.01)
        self.ns = self.holder.pid
        _ip("link", "set", "v1", "netns", str(self.ns))
        _ip("addr", "add", GATEWAY_IP + "/24", "brd", "+", "dev", "v0")
        _ip("link", "set", "v0", "up")
        _ip("link", "set", "lo", "up", ns=self.ns)
        _ip("addr", "add", DEVICE_IP + "/24", "brd", "+", "dev", "v1", ns=self.ns)
        _ip("addr", "add", STRANGER_IP + "/24", "dev", "v1", ns=self.ns)
        _ip("link", "set", "v1", "up", ns=self.ns)

    def close(self):
        self.holder.kill()
        self.holder.wait(timeout=5)
        subprocess.run(["ip", "link", "del", "v0"], capture_output=True)


class Peer:
    """A node-bacnet peer in the devices' namespace; its JSON events queued.
    Every peer started is in `started` until closed (close_all)."""

    started = []

    def __init__(self, net, role, cfg, ready=True):
        env = dict(os.environ)
        self.proc = subprocess.Popen(
            ["nsenter", "-t", str(net.ns), "-n", "node", PEER_JS, role, json.dumps(cfg)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        Peer.started.append(self)
        self.events = queue.Queue()
        self.seen = []
        self._t = threading.Thread(target=self._read, daemon=True)
        self._t.start()
        if ready:
            assert self.wait("ready", 10) is not None, self.stderr()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                e = json.loads(raw)
            except ValueError:
                continue
            self.seen.append(e)
            self.events.put(e)

    def stderr(self):
        if self.proc.poll() is None:
            return "(running)"
        return self.proc.stderr.read().decode(errors="replace")

    def wait(self, event, timeout=5.0, **match):
        """The next event of that name (and fields), or None in time."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                e = self.events.get(timeout=left)
            except queue.Empty:
                return None
            if e.get("event") == event and all(e.get(k) == v for k, v in match.items()):
                return e

    def drain(self):
        out = []
        while True:
            try:
                out.append(self.events.get_nowait())
            except queue.Empty:
                return out

    def command(self, **c):
        self.proc.stdin.write((json.dumps(c) + "\n").encode())
        self.proc.stdin.flush()
        assert self.wait("ok", 5) is not None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)
        if self in Peer.started:
            Peer.started.remove(self)

    @classmethod
    def close_all(cls):
        for p in list(cls.started):
            p.close()


def device(net, port, device_id, objects, **extra):
    cfg = {"port": port, "deviceId": device_id, "broadcast": f"{BROADCAST}:{port}", "objects": objects,
           "stranger": STRANGER_IP}
    cfg.update(extra)
    return Peer(net, "device", cfg)


def obj(otype, instance, **props):
    """An object of the device: property id -> list of {type, value}."""
    return {"type": otype, "instance": instance, "props": {str(k): v for k, v in props.items()}}


# node-bacnet's application tags
T_NULL, T_BOOLEAN, T_UNSIGNED, T_SIGNED, T_REAL, T_DOUBLE, T_OCTET, T_STRING, T_BITS, T_ENUM = range(10)

# Object types and properties
AI, AO, AV, BI, BO, BV, MSI = 0, 1, 2, 3, 4, 5, 13
MSV = 19
PV, UNITS, STATUS_FLAGS, OBJECT_NAME = 85, 117, 111, 77


# ------------------------------------------------------------------ files
def rtu_file(rtu, name, device_id, own_id, polls, tries=1, pause=0, flags=0x80000000, serial=False, cmd=b""):
    """BacnetPoller%05d.1.cfg: header 1.1, address, name, the 36-byte block,
    the circuit, the 22-byte poll records (object type, property, instance,
    point, 8 unused bytes, result register) and the command table."""
    if serial:
        record = struct.pack("<II", 9, 3) + bytes(range(36))
    else:
        record = struct.pack("<III", 0, 60, 8) + bytes([10, 9, 0, 2]) + struct.pack("<I", 47808)
    table = b"".join(struct.pack("<HHHI8sI", t, p, i, point, b"\0" * 8, reg) for t, p, i, point, reg in polls)
    block = struct.pack("<IIIIIIIII", tries, 0, pause, flags, device_id, own_id, 4 + len(record), len(table),
                        len(cmd))
    body = struct.pack("<HHI16s", 1, 1, rtu, name.encode()) + block
    return body + struct.pack("<I", 1 if serial else 3) + record + table + cmd


def channel_dir(nodes, rtus):
    """A channel folder with DBM.1.cfg and the RTU files {rtu: bytes}."""
    d = tempfile.mkdtemp(prefix="bacnet-channel-")
    with open(os.path.join(d, "DBM.1.cfg"), "wb") as f:
        f.write(struct.pack("<HH", 1, 1) + dbm.config_body(nodes))
    for rtu, data in rtus.items():
        with open(os.path.join(d, "BacnetPoller%05d.1.cfg" % rtu), "wb") as f:
            f.write(data)
    return d


def read_points(unit, rtu, addr, count, size=4):
    """(raw value bytes, quality) of points of one type (size bytes each)."""
    from saltrune_test.harness import MSG_ERROR, MT_REQUEST, Msg, send_to
    send_to(unit.dbm.qid, Msg(MT_REQUEST, dbm.CMD_READ_TYPED, unit.client.id, struct.pack("<iii", rtu, addr, count)))
    r = unit.client.recv(MT_REQUEST, 5.0)
    assert r is not None and not r.cmd & MSG_ERROR, r
    out = []
    off = 12
    for _ in range(count):
        d = struct.unpack_from("<I", r.payload, off)[0]
        out.append((r.payload[off + 4:off + 4 + size], bool(d & dbm.QUALITY)))
        off += 4 + size
    return out


def text(raw):
    return raw.split(b"\0", 1)[0].decode(errors="replace")


def udp_listener(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, port))
    s.settimeout(0.2)
    return s
