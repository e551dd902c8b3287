"""node-bacnet BACnet/IP devices for the BACnet master's tests and the
demo's simulated BACnet RTUs (bacnet_peer.js beside this file; node-bacnet
from the repository's test peers, sparkplug/tests/node, unless NODE_PATH
says otherwise). The master's tests put the devices in a network namespace
of their own behind a veth pair (Network), so broadcasts stay local; the
demo runs them on the loopback (LoopbackDevices), where a relay hands the
master's Who-Is broadcasts to them."""

import json
import os
import queue
import subprocess
import threading
import time

from .listener import DeviceServer

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.path.normpath(os.path.join(HERE, "..", "..", "sparkplug", "tests", "node", "node_modules"))

GATEWAY_IP = "10.9.0.1"
DEVICE_IP = "10.9.0.2"
STRANGER_IP = "10.9.0.3"
BROADCAST = "10.9.0.255"
PEER_JS = os.path.join(HERE, "bacnet_peer.js")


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
    """A node-bacnet peer in the devices' namespace (net None: in this
    one); its JSON events queued. Every peer started is in `started` until
    closed (close_all)."""

    started = []

    def __init__(self, net, role, cfg, ready=True):
        env = dict(os.environ)
        env.setdefault("NODE_PATH", NODE_MODULES)
        where = ["nsenter", "-t", str(net.ns), "-n"] if net is not None else []
        self.proc = subprocess.Popen(
            where + ["node", PEER_JS, role, json.dumps(cfg)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        Peer.started.append(self)
        self.events = queue.Queue()
        self.seen = []
        self._t = threading.Thread(target=self._read, daemon=True)
        self._t.start()
        if ready and self.wait("ready", 10) is None:
            self.close()
            raise AssertionError("node-bacnet peer did not start: %s" % self.stderr())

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


LOOPBACK_BROADCAST = "127.255.255.255"
# node-bacnet drops requests whose sender is "127.0.0.1", which is how it
# names 127.0.0.1 on BACnet's own port 47808; from any other port the
# sender carries the port. A master on the loopback uses this one.
LOOPBACK_MASTER_PORT = 47809


class _Relay(DeviceServer):
    """Hands each datagram to every target but its sender."""

    def __init__(self, targets, port):
        self.targets = targets
        super().__init__(port, udp=True, host=LOOPBACK_BROADCAST, start=False)

    def serve_datagram(self, data, src):
        for t in self.targets:
            if src != t:
                self.sock.sendto(data, t)
        return None


class LoopbackDevices:
    """node-bacnet devices on the loopback for a master on the same machine
    (its BACnet/IP interface the loopback, UDP port master_port). The master
    finds a device by a Who-Is broadcast to its own port, which a device on
    a port of its own never sees, so a relay bound to the loopback's
    broadcast address on that port hands each datagram to every device; the
    devices send their I-Am straight to the master's port.
    devices: (host, port, device instance, objects as obj() gives)."""

    def __init__(self, devices, master_port=LOOPBACK_MASTER_PORT):
        self.peers = []
        self.targets = [(host, port) for host, port, _, _ in devices]
        self.relay = _Relay(self.targets, master_port)
        try:
            for host, port, device_id, objects in devices:
                self.peers.append(Peer(None, "device", {"port": port, "bind": host, "deviceId": device_id,
                                                        "broadcast": "127.0.0.1:%d" % master_port,
                                                        "objects": objects}))
            self.relay.start()
        except BaseException:
            self.close()
            raise

    def close(self):
        self.relay.close()
        for p in self.peers:
            p.close()
