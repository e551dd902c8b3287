"""TtyClient on a pty pair (its end linked as <root>/dev/ttyS1) dialling
socat listeners on loopback."""

import os
import select
import socket
import struct
import subprocess
import time
import tty

import pytest

from saltrune_test.devices import PtyPair
from saltrune_test.harness import free_port, program_path, wait_until

AT_DIAL, TTYS = 0x02, 0x80


def settings(baud=9600, mode=3):
    return struct.pack("<Iiiiiiiii", baud, 1, 8, 0, 0, 0, mode, -1, 0)


def host_table(index, dial, port, connect=b"CONNECT", fail=b"NO CARRIER", kill=1, echo=1, wait=0,
               ips=("127.0.0.1",)):
    body = struct.pack("<i", index) + dial.ljust(32, b"\0") + connect.ljust(32, b"\0") + fail.ljust(32, b"\0")
    body += struct.pack("<IIIii", kill, echo, wait, port, len(ips))
    paths = b"".join(socket.inet_aton(ip) + b"eth0".ljust(9, b"\0") for ip in ips)
    return body + paths + b"\0" * (13 * (8 - len(ips)))


def client_file(tables, mode=AT_DIAL | TTYS, ok_at=1, bufsize=256, demark=50, delay=0, com=1):
    body = struct.pack("<iiiiii", 1, com, 0, bufsize, demark, delay)
    body += struct.pack("<IIIi", ok_at, 0, mode, 0) + settings()
    body += struct.pack("<i", len(tables)) + b"".join(tables)
    return body


class Device:
    def __init__(self, scratch, n=1):
        folder = scratch.path("/lines/tty%d" % n)
        os.makedirs(folder, exist_ok=True)
        self.pair = PtyPair(folder)
        dev = scratch.path("/dev/ttyS%d" % n)
        os.makedirs(os.path.dirname(dev), exist_ok=True)
        os.symlink(os.path.realpath(self.pair.master_end), dev)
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

    def write(self, data):
        os.write(self.fd, data)

    def close(self):
        os.close(self.fd)
        self.pair.close()


class Listener:
    """socat TCP listener whose connection is the test's pipes."""

    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen(["socat", "-d", "-d", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % self.port, "-"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # socat says "listening on" once the port is open.
        deadline = time.monotonic() + 5
        err = b""
        while b"listening on" not in err and time.monotonic() < deadline:
            r, _, _ = select.select([self.proc.stderr], [], [], 0.05)
            if r:
                err += os.read(self.proc.stderr.fileno(), 4096)
        assert b"listening on" in err, err

    def read_for(self, want, timeout=5.0):
        out = b""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while want not in out and time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], 0.05)
            if r:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                out += chunk
        return out

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def ended(self, timeout=5.0):
        try:
            self.proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def device(scratch):
    d = Device(scratch)
    yield d
    d.close()


def start(scratch, body):
    m = scratch.start(program_path("TTY_CLIENT"), service="TTYCLI01", logname="TTYCLI01", level="6")
    assert scratch.register(m) is not None, m.log()
    path = scratch.write_config("TtyClient01.1.cfg", 1, 1, body)
    assert scratch.configure(m, path) is not None, m.log()
    assert m.wait_log("TtyClient Running"), m.log()
    return m


def test_dial_talk_hang_up_and_dial_direct(scratch, device):
    first, second = Listener(), Listener()
    try:
        m = start(scratch, client_file([host_table(0, b"ATDT5551234", first.port)]))
        assert b"START" in device.read_for(b"START")
        device.write(b"ATZ\r")
        assert b"OK\r" in device.read_for(b"OK\r"), m.log()
        device.write(b"ATDT 555-1234\r")
        assert b"CONNECT\r" in device.read_for(b"CONNECT\r"), m.log()
        device.write(b"reading 42")
        assert b"reading 42" in first.read_for(b"reading 42"), m.log()
        first.write(b"answer 7")
        assert b"answer 7" in device.read_for(b"answer 7"), m.log()
        # "+++" inside data is data; alone it hangs up.
        device.write(b"a+++b")
        assert b"a+++b" in first.read_for(b"a+++b")
        time.sleep(0.2)
        device.write(b"+++")
        assert b"NO CARRIER\r" in device.read_for(b"NO CARRIER\r"), m.log()
        assert first.ended(), m.log()
        assert m.wait_log("Closing on +++")

        device.write(b"atdi127.0.0.1:%d\r" % second.port)
        assert b"CONNECT\r" in device.read_for(b"CONNECT\r"), m.log()
        device.write(b"via override")
        assert b"via override" in second.read_for(b"via override"), m.log()
    finally:
        first.close()
        second.close()


def test_unknown_number_and_bad_address_connect_nowhere(scratch, device):
    m = start(scratch, client_file([host_table(0, b"ATDT5551234", free_port())], ok_at=0))
    device.read_for(b"START")
    device.write(b"ATDT 999\r")
    device.write(b"atdi192.168.1\r")
    assert m.wait_log("Not enough DOTs in IP Addr"), m.log()
    device.write(b"ATZ\r")  # OkAtCmds 0: no answer
    assert device.read_for(b"OK", 0.5) == b""
    assert not any("Connecting to" in l for l in m.log())


def test_peer_close_and_failed_connect(scratch, device):
    lst = Listener()
    try:
        dead = free_port()
        m = start(scratch, client_file([host_table(0, b"ATDT1", lst.port), host_table(1, b"ATDT2", dead)]))
        device.read_for(b"START")
        device.write(b"ATDT2\r")
        assert b"NO CARRIER\r" in device.read_for(b"NO CARRIER\r"), m.log()
        assert m.wait_log("Connection to Port %d failed" % dead)
        device.write(b"ATDT1\r")
        assert b"CONNECT\r" in device.read_for(b"CONNECT\r"), m.log()
        lst.write(b"bye")
        assert b"bye" in device.read_for(b"bye")
        lst.proc.stdin.close()
        assert m.wait_log("Server closed Socket"), m.log()
    finally:
        lst.close()


def test_startup_log_is_private_and_never_follows_a_link(scratch, device):
    target = scratch.path("/victim")
    with open(target, "w") as f:
        f.write("keep")
    os.makedirs(scratch.path("/tmp/saltrune"), exist_ok=True)
    os.symlink(target, scratch.path("/tmp/saltrune/TTYCLI01.log"))
    start(scratch, client_file([host_table(0, b"ATDT1", free_port())]))
    with open(target) as f:
        assert f.read() == "keep"
    log = scratch.path("/tmp/saltrune/TTYCLI01.log")
    assert not os.path.islink(log)
    with open(log) as f:
        text = f.read()
    assert "CommPort=1\n" in text and "1 Host Tables @ 224 bytes\n" in text


def test_ttl_closes_a_quiet_connection(scratch, device):
    lst = Listener()
    try:
        m = start(scratch, client_file([host_table(0, b"ATDT1", lst.port)], mode=AT_DIAL | TTYS | 0x200,
                                       delay=(2 << 16)))
        device.read_for(b"START")
        device.write(b"ATDT1\r")
        assert b"CONNECT\r" in device.read_for(b"CONNECT\r"), m.log()
        # Serial traffic does not hold it open; only the network's does.
        device.write(b"still here")
        assert b"still here" in lst.read_for(b"still here")
        assert b"NO CARRIER\r" in device.read_for(b"NO CARRIER\r", 8), m.log()
        assert m.wait_log("Closing after 2 TTL seconds")
        assert lst.ended()
    finally:
        lst.close()


def test_alternate_path_after_a_refused_one(scratch, device):
    # The listener is on 127.0.0.1 only: path 0 (127.0.0.2) is refused, path 1
    # connects on a socket of its own.
    lst = Listener()
    try:
        m = start(scratch, client_file([host_table(0, b"ATDT7", lst.port, ips=("127.0.0.2", "127.0.0.1"))]))
        device.read_for(b"START")
        device.write(b"ATDT7\r")
        assert b"CONNECT\r" in device.read_for(b"CONNECT\r"), m.log()
        log = m.log()
        first = [l for l in log if "Connecting to" in l]
        assert "127.0.0.2 : %d" % lst.port in first[0] and "127.0.0.1 : %d" % lst.port in first[1], log
        assert any("Connect Failed" in l for l in log)
        device.write(b"over path 1")
        assert b"over path 1" in lst.read_for(b"over path 1")
    finally:
        lst.close()


def test_board_port_connects_on_carrier_and_closes_when_it_drops(scratch):
    """Driver port COM3: carrier detect (the driver's line file) opens the
    default table's connection; its loss closes it (KillFlag bit 1)."""
    folder = scratch.path("/lines/com3")
    os.makedirs(folder, exist_ok=True)
    pair = PtyPair(folder)
    pair.link_as_com(scratch, 3)
    fd = os.open(os.path.realpath(pair.device_end), os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    lines = scratch.path("/dev/obncomm3.lines")

    def carrier(on):
        try:
            kept = [l for l in open(lines).read().splitlines() if not l.startswith("DCD")]
        except FileNotFoundError:
            kept = []
        with open(lines + ".tmp", "w") as f:
            f.write("\n".join(kept + ["DCD=%d" % on]) + "\n")
        os.replace(lines + ".tmp", lines)

    lst = Listener()
    try:
        m = start(scratch, client_file([host_table(0, b"", lst.port, kill=2)], mode=0x04, com=3))
        dev = Device.__new__(Device)
        dev.fd = fd
        assert b"OK\r\n" in dev.read_for(b"OK\r\n"), m.log()
        assert not any("Connecting to" in l for l in m.log())
        carrier(1)
        assert b"CONNECT\r" in dev.read_for(b"CONNECT\r"), m.log()
        dev.write(b"metered")
        assert b"metered" in lst.read_for(b"metered")
        carrier(0)
        assert m.wait_log("Closing from lost DCD"), m.log()
        assert b"NO CARRIER\r" in dev.read_for(b"NO CARRIER\r")
        assert lst.ended()
    finally:
        lst.close()
        os.close(fd)
        pair.close()
