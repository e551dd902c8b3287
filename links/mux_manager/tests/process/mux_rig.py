"""MuxManager under test: the test is its parent; the shared line and every
host line is a socat pty pair linked as a board port, whose device end the
test (or a peer it starts) holds."""

import os
import select
import struct
import time

import pytest

from saltrune_test.devices import PtyPair
from saltrune_test.harness import program_path

MODBUS_RTU, DNP3, GLUTTON, SPY = 2, 8, 11, 12
FLAG_COUNT = 0x800000  # the driver answers a byte count
FLAG_TTY = 0x80000000  # the shared port is /dev/ttyS<n>, raw


def settings(baud=19200, mode=3):
    return struct.pack("<Iiiiiiiii", baud, 1, 8, 0, 0, 0, mode, -1, 0)


def host_record(com, kind, buf_len=256, key_pos=0, key_min=0, key_max=0, comment=""):
    return (struct.pack("<ii", com, -1) + settings() +
            struct.pack("<iiiii", kind, key_pos, key_min, key_max, buf_len) +
            comment.encode().ljust(68, b"\0")[:67] + b"\0")


def mux_file(shared_com, hosts, buffer_size=512, demark=10, tx_delay=0, flags=FLAG_COUNT, count=None):
    """The body after the version header, as the compiler writes it."""
    body = struct.pack("<ii", shared_com, -1) + settings()
    body += struct.pack("<iiiIi", buffer_size, demark, tx_delay, flags, len(hosts) if count is None else count)
    recs = [host_record(*h) for h in hosts]
    recs += [host_record(0, 0)] * (10 - len(recs))
    body += b"".join(recs)
    assert len(body) == 1384
    return body


def drain(fd, seconds=0.2):
    out = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.02)
        if r:
            out += os.read(fd, 4096)
    return out


def read_for(fd, want_len, timeout=5.0):
    out = b""
    deadline = time.monotonic() + timeout
    while len(out) < want_len and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.02)
        if r:
            out += os.read(fd, 4096)
    return out


class Line:
    def __init__(self, scratch, com, tty=False):
        folder = scratch.path("/lines/%s%d" % ("tty" if tty else "", com))
        os.makedirs(folder, exist_ok=True)
        self.com = com
        self.pair = PtyPair(folder)
        if tty:
            dev = scratch.path("/dev/ttyS%d" % com)
            os.makedirs(os.path.dirname(dev), exist_ok=True)
            os.symlink(os.path.realpath(self.pair.master_end), dev)
        else:
            self.pair.link_as_com(scratch, com)
        self.path = os.path.realpath(self.pair.device_end)
        self.fd = None

    def open(self):
        import tty
        self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        return self

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
        self.pair.close()


class MuxRig:
    def __init__(self, scratch):
        self.scratch = scratch
        self.lines = {}
        self.module = None

    def line(self, com, tty=False):
        self.lines[("tty", com) if tty else com] = Line(self.scratch, com, tty)
        return self.lines[("tty", com) if tty else com]

    def start(self, body, hosts_logged):
        """Starts the module on the file; returns once it serves its ports."""
        path = self.scratch.write_config("MuxManager01.1.cfg", 1, 1, body)
        m = self.scratch.start(program_path("MUX_MANAGER"), service="MuxManager01", level="6",
                               logname="MUXMGR01")
        self.module = m
        assert self.scratch.register(m) is not None, m.log()
        assert self.scratch.configure(m, path) is not None, m.log()
        assert m.wait_log("MuxManager Managing COM"), m.log()
        # The start byte "z" on every line, then the receive buffers flushed.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and sum("] on Com" in l for l in m.log()) < hosts_logged:
            time.sleep(0.02)
        return m

    def close(self):
        if self.module is not None:
            self.module.stop()
        for l in self.lines.values():
            l.close()
