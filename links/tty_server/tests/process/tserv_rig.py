"""TtyServerd under test: the test is its parent, its ports are socat pty
pairs linked as the board's ports (or ttys), its COM-port resources are
semaphore sets the test makes in its own IPC namespace."""

import ctypes
import os
import select
import signal
import socket
import struct
import subprocess
import time

import pytest

from saltrune_test.harness import (MT_REGISTER, free_port, program_path, queue_exists, queue_key, queue_remove,
                                   wait_until)
from saltrune_test.devices import PtyPair

BROADCAST, HALF, FULL, IP_DEMARK = 0x1, 0x2, 0x4, 0x8
MBAP_ASCII, MBAP_RTU, PIC, TTY_PORTS, COM3_HALF, PRINTER, OPEN_MODBUS = 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400

_libc = ctypes.CDLL(None, use_errno=True)
IPC_CREAT, IPC_EXCL, IPC_RMID, GETVAL, SETVAL, IPC_NOWAIT, SEM_UNDO = 0o1000, 0o2000, 0, 12, 16, 0o4000, 0x1000


class _Sembuf(ctypes.Structure):
    _fields_ = [("sem_num", ctypes.c_ushort), ("sem_op", ctypes.c_short), ("sem_flg", ctypes.c_short)]


class PortResource:
    """A COM-port resource as the root makes it: a set of two semaphores,
    the first free (1)."""

    def __init__(self, key):
        self.key = key
        self.id = _libc.semget(key, 2, IPC_CREAT | IPC_EXCL | 0o666)
        if self.id < 0:
            pytest.fail("semaphore set %d: errno %d (run under unshare --ipc)" % (key, ctypes.get_errno()))
        _libc.semctl(self.id, 0, SETVAL, ctypes.c_int(1))

    def value(self):
        return _libc.semctl(self.id, 0, GETVAL)

    def take(self, wait=True):
        op = _Sembuf(0, -1, 0 if wait else IPC_NOWAIT)
        return _libc.semop(self.id, ctypes.byref(op), 1) == 0

    def give(self):
        op = _Sembuf(0, 1, 0)
        _libc.semop(self.id, ctypes.byref(op), 1)

    def remove(self):
        _libc.semctl(self.id, 0, IPC_RMID)


def settings(baud=19200, word=8, parenb=0, pareven=0, mode=3, line=-1):
    return struct.pack("<Iiiiiiiii", baud, 1, word, parenb, pareven, 0, mode, line, 0)


def server_file(port, ports, ttl=0, bufsize=256, flags=HALF, password=b"", demark=20, timeout=1000, tcp_demark=20,
                modem=None):
    """The file as the compiler writes it (version 1.1)."""
    body = struct.pack("<IIII", port, ttl, bufsize, flags)
    if flags & OPEN_MODBUS:
        body += struct.pack("<I", tcp_demark)
    body += password.ljust(16, b"\0")[:16] + struct.pack("<III", demark, timeout, len(ports))
    for key, com, s in ports:
        body += struct.pack("<iii", key, com, -1) + s
    if flags & PIC:
        body += struct.pack("<12H", *(modem or [0] * 12))
    return body


def read_for(fd, want, timeout=5.0):
    """Bytes from a descriptor until `want` is among them or time is up."""
    out = b""
    deadline = time.monotonic() + timeout
    while want not in out and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    return out


def quiet_for(fd, seconds):
    """What arrives on fd within the time (b"" when the line stays quiet)."""
    out = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            out += os.read(fd, 4096)
    return out


class Line:
    """A pty pair: the server's end linked as board port COM n (or tty),
    the device end opened raw here."""

    def __init__(self, scratch, com, tty=False, folder=None):
        folder = folder or scratch.path("/lines/%d" % com)
        os.makedirs(folder, exist_ok=True)
        self.pair = PtyPair(folder)
        if tty:
            n = com + 4 if com > 3 else com
            dev = scratch.path("/dev/ttyS%d" % n)
            os.makedirs(os.path.dirname(dev), exist_ok=True)
            os.symlink(os.path.realpath(self.pair.master_end), dev)
        else:
            self.pair.link_as_com(scratch, com)
        self.device_path = os.path.realpath(self.pair.device_end)
        self.fd = None

    def open(self):
        import termios
        import tty
        self.fd = os.open(self.device_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        return self

    def read_for(self, want, timeout=5.0):
        return read_for(self.fd, want, timeout)

    def write(self, data):
        os.write(self.fd, data)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
        self.pair.close()


class Capture:
    """A line with a listener in the middle: socat between the server's
    port and the device's end dumps every byte in hex on its standard error."""

    def __init__(self, scratch, com):
        folder = scratch.path("/capture/%d" % com)
        os.makedirs(folder, exist_ok=True)
        self.server_end = os.path.join(folder, "server-end")
        self.device_end = os.path.join(folder, "device-end")
        self.log = open(os.path.join(folder, "socat.log"), "w+b")
        self.proc = subprocess.Popen(["socat", "-x", f"pty,raw,echo=0,link={self.server_end}",
                                      f"pty,raw,echo=0,link={self.device_end}"],
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        if not wait_until(lambda: os.path.exists(self.server_end) and os.path.exists(self.device_end), 5):
            pytest.fail("socat made no pty pair")
        dev = scratch.path(f"/dev/obncomm{com}")
        os.makedirs(os.path.dirname(dev), exist_ok=True)
        os.symlink(os.path.realpath(self.server_end), dev)
        self.device_path = os.path.realpath(self.device_end)

    def to_device(self):
        """Every byte the server wrote on the line, in order."""
        self.log.flush()
        with open(self.log.name, "rb") as f:
            text = f.read().decode(errors="replace")
        out = b""
        lines = text.splitlines()
        for i, l in enumerate(lines):
            # socat -x: "> date length=n from=a to=b" then the bytes in hex.
            if l.startswith(">") and i + 1 < len(lines):
                out += bytes.fromhex(lines[i + 1].strip())
        return out

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Rig:
    def __init__(self, scratch):
        self.scratch = scratch
        self.lines = []
        self.resources = []
        self.daemon = None
        self.children = {}
        self.order = []  # queues of the connections in the order they registered
        self.port = None

    def line(self, com, tty=False):
        l = Line(self.scratch, com, tty=tty)
        self.lines.append(l)
        return l.open()

    def capture(self, com):
        c = Capture(self.scratch, com)
        self.lines.append(c)
        return c

    def resource(self, key):
        r = PortResource(key)
        self.resources.append(r)
        return r

    def start(self, ports, suffix=5, level="6", **kw):
        self.port = free_port()
        self.daemon = self.scratch.start(program_path("TTY_SERVERD"), service="TtyServer01d", logname="TTYSV01d",
                                         level=level)
        assert self.scratch.register(self.daemon) is not None, self.daemon.log()
        path = self.scratch.write_config("TtyServer01d.%d.cfg" % suffix, 1, 1, server_file(self.port, ports, **kw))
        assert self.scratch.configure(self.daemon, path) is not None, self.daemon.log()
        assert self.daemon.wait_log("TCP daemon listening on port %d" % self.port), self.daemon.log()
        return self

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=5)

    def wait_log(self, text, timeout=5.0):
        return self.daemon.wait_log(text, timeout)

    def log_text(self):
        return "\n".join(self.daemon.log())

    def _take_registrations(self, wait):
        m = self.scratch.parent.recv(MT_REGISTER, timeout=wait)
        if m is not None:
            self.children[m.text()] = m.reply_id
            self.order.append(m.reply_id)
        return m

    def child(self, name, timeout=5.0):
        deadline = time.monotonic() + timeout
        while name not in self.children and time.monotonic() < deadline:
            self._take_registrations(0.2)
        return self.children.get(name)

    def live_child(self, timeout=5.0):
        """The queue of the connection that registered last and still runs
        (its slot digit depends on which slots earlier ones left free)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while self._take_registrations(0.05) is not None:
                pass
            for qid in reversed(self.order):
                if queue_exists(qid):
                    return qid
        return None

    def close(self):
        while self.daemon is not None and self._take_registrations(0.05) is not None:
            pass
        for qid in set(self.order):
            try:
                os.kill(queue_key(qid), signal.SIGKILL)
            except (ProcessLookupError, TypeError, OSError):
                pass
            queue_remove(qid)
        if self.daemon is not None:
            self.daemon.stop()
        for l in self.lines:
            l.close()
        for r in self.resources:
            r.remove()


def recv_exact(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    out = b""
    while len(out) < n:
        try:
            chunk = sock.recv(n - len(out))
        except socket.timeout:
            break
        if not chunk:
            break
        out += chunk
    return out


def sees_eof(sock, timeout=5.0):
    sock.settimeout(timeout)
    try:
        while True:
            b = sock.recv(4096)
            if not b:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
