"""UdpGateway under test: its tty ports are socat pty pairs under the
scratch root, its COM-port resources semaphore sets the test makes (the
test runs in an IPC namespace of its own)."""

import os
import select
import socket
import struct
import threading
import time

from saltrune_test.devices import PtyPair
from saltrune_test.harness import free_port, program_path
from tserv_rig import PortResource, settings

LISTENER, SENDER, MASTER, RESPONDER = 0, 1, 2, 4
FRAMED, FRAMED_CLOCK, TTY, SLEEP_WAIT = 0x08, 0x10, 0x80, 0x200


def gateway_file(peer, port, flags, ports, text=b"", size=1024, src_port=0, demark=30):
    body = socket.inet_aton(peer) + struct.pack("<IIII", port, port, size, flags)
    body += text.ljust(65, b"\0")[:65]
    body += struct.pack("<7I", 0, 0, 0, 0, src_port, demark, 0)
    body += struct.pack("<I", len(ports))
    for key, com in ports:
        body += struct.pack("<iii", key, com, -1) + settings(baud=19200, mode=0)
    return body


class TtyLine:
    """A pty pair whose gateway end is <root>/dev/ttyS<n>."""

    def __init__(self, scratch, n):
        folder = scratch.path("/lines/tty%d" % n)
        os.makedirs(folder, exist_ok=True)
        self.pair = PtyPair(folder)
        dev = scratch.path("/dev/ttyS%d" % n)
        os.makedirs(os.path.dirname(dev), exist_ok=True)
        os.symlink(os.path.realpath(self.pair.master_end), dev)
        import tty
        self.fd = os.open(os.path.realpath(self.pair.device_end), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def read_for(self, want, timeout=5.0):
        out = b""
        deadline = time.monotonic() + timeout
        while want not in out and time.monotonic() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                out += os.read(self.fd, 4096)
        return out

    def drain(self, seconds=0.3):
        return self.read_for(b"\xff\xfe-never", seconds)

    def write(self, data):
        os.write(self.fd, data)

    def close(self):
        os.close(self.fd)
        self.pair.close()


class Relay:
    """A UDP relay between a master and its responder that keeps every
    answer it passes and can send datagrams of its own to the master."""

    def __init__(self, responder_port):
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.responder = ("127.0.0.1", responder_port)
        self.master = None
        self.answers = []
        self.requests = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            r, _, _ = select.select([self.front, self.back], [], [], 0.05)
            for s in r:
                data, addr = s.recvfrom(4096)
                if s is self.front:
                    self.master = addr
                    self.requests.append(data)
                    self.back.sendto(data, self.responder)
                elif self.master:
                    self.answers.append(data)
                    self.front.sendto(data, self.master)

    def to_master(self, data):
        self.front.sendto(data, self.master)

    def close(self):
        self.stopping = True
        self.thread.join(2)
        self.front.close()
        self.back.close()


class Rig:
    def __init__(self, scratch):
        self.scratch = scratch
        self.lines = []
        self.resources = []
        self.n = 0

    def line(self, n):
        l = TtyLine(self.scratch, n)
        self.lines.append(l)
        return l

    def resource(self, key):
        r = PortResource(key)
        self.resources.append(r)
        return r

    def start(self, body, level="6"):
        self.n += 1
        name = "UDPGTWY%x" % self.n
        m = self.scratch.start(program_path("UDP_GATEWAY"), service=name, logname=name, level=level)
        assert self.scratch.register(m) is not None, m.log()
        path = self.scratch.write_config("UdpGateway%02d.1.cfg" % self.n, 1, 1, body)
        assert self.scratch.configure(m, path) is not None, m.log()
        assert m.wait_log("Monitoring UdpGateway"), m.log()
        return m

    def close(self):
        for l in self.lines:
            l.close()
        for r in self.resources:
            r.remove()


def _change(b):
    """Complement with the bit order reversed."""
    return (~int("{:08b}".format(b)[::-1], 2)) & 0xFF


def scramble(body, m=37, n=211):
    """The link's chain over a frame body, written from its description."""
    b = [_change(x) for x in body]
    for i in range(1, len(b)):
        b[i] = (b[i] + b[i - 1]) & 0xFF
    b.reverse()
    for i in range(len(b) - 1):
        b[i + 1] = (b[i + 1] + b[i] + (i * m) % n) & 0xFF
    return bytes(b)


def crc16(data):
    crc = 0xFFFF
    for x in data:
        crc ^= x
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def plain_frame(poll, data, text=b"", complement=False):
    """An uncompressed frame (method 0) built here, not by the gateway."""
    head = bytes((~c) & 0xFF for c in text) if complement else text
    body = struct.pack("<I", poll) + head + data
    body += struct.pack("<H", crc16(body))
    L = len(body) + 3
    return struct.pack(">H", L) + scramble(body) + b"\x5a"
