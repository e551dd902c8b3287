"""PlcEngine's serial ports for PLC programs: a held application stepped one
cycle at a time through the workbench link on /dev/obncomm78 calls the text
and modem-line functions on socat pty pairs linked as the unit's /dev/ttyS1
and as /dev/obncomm16 (COM 4), with a peer on each pair's other end."""
import os
import select
import time

import pytest

from saltrune_test import plc_link as pl
from saltrune_test.devices import PtyPair
from saltrune_test.harness import wait_until
from saltrune_test.plc_engine import LINUX_3, SystemCommandRoot, identify_until_up, old_debug_file, plc_config
from saltrune_test.plc_images import library_serial_images as images

A, M = pl.ANALOG, pl.MESSAGE
TTY, COM, COM_PORT = 1, 4, 16


class Peer:
    """The far end of a pty pair linked as a unit device; the unit's end is
    held open as well, so the line stays up while the module reopens it."""

    def __init__(self, scratch, device):
        folder = scratch.path("/tmp/" + device)
        os.makedirs(folder, exist_ok=True)
        self.pair = PtyPair(folder)
        target = os.path.realpath(self.pair.master_end)
        os.makedirs(scratch.path("/dev"), exist_ok=True)
        os.symlink(target, scratch.path("/dev/" + device))
        self.keep = os.open(target, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.fd = os.open(self.pair.device_end, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def write(self, data):
        os.write(self.fd, data)
        time.sleep(0.1)  # through socat before the next cycle reads

    def read(self, wait=0.5):
        got = b""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.02)[0]:
                try:
                    got += os.read(self.fd, 512)
                except BlockingIOError:
                    pass
        return got

    def close(self):
        for fd in (self.fd, self.keep):
            os.close(fd)
        self.pair.close()


@pytest.fixture
def serial_plc(scratch, pty, engine):
    """The module at level 5 with ports ttyS1 and 16 (COM 4) in its list, the
    workbench client, and the peers; start(functions) downloads a held
    application with a program for each function and a cycle counter."""
    SystemCommandRoot(scratch)
    peers = {"tty": Peer(scratch, "ttyS%d" % TTY), "com": Peer(scratch, "obncomm%d" % COM_PORT)}
    pty.link_as_com(scratch, 78)
    old_debug_file(scratch)
    m = scratch.start(scratch.install("PlcEngine", engine), service="Kalvet", level="5", logname="KALVET",
                      env=scratch.env())
    assert scratch.register(m) is not None, m.log()
    body = plc_config(LINUX_3 | 1, port=78, ports=[(TTY, 19200), (COM_PORT, 19200)])
    assert scratch.configure(m, scratch.write_config("Kalvet01.1.cfg", 1, 1, body)) is not None, m.log()
    client = pl.LinkClient(pty.device_end, slave=1, timeout=3.0)
    identify_until_up(client)

    class Rig:
        pass

    rig = Rig()
    rig.m, rig.client, rig.peers = m, client, peers

    def start(functions):
        if getattr(rig, "img", None) is not None:
            # A new download only once the one before has stopped.
            client.session(10, 1)
            assert wait_until(lambda: not client.identify().running, 10.0), "the application did not stop"
        img = images.serial(start_mode=1, only=functions)
        img.analog("CNT")
        img.analog("ONE", init=1)
        img.program("COUNT", kind="begin").emit("ADDI", "CNT", "CNT", "ONE").emit("END")
        assert client.download(img.build()) == 0
        assert client.service(pl.link_application(1)).status == 0
        assert wait_until(lambda: client.identify().running, 10.0), "the application did not start"
        rig.img = img
        rig.cycles = 0

    def put(**values):
        for name, v in values.items():
            n = rig.img.number(name)
            req = pl.write_message(n, v) if name.startswith("m") else pl.write_analog(n, v)
            assert client.service(req).status == 0, name

    def step():
        rig.cycles += 1
        assert client.service(bytes([34])).status == 0
        cnt = rig.img.number("CNT")
        assert wait_until(lambda: read([(A, cnt)])[0] == rig.cycles, 10.0), "the cycle did not run"

    def read(items):
        a = client.service(pl.read_objects(items))
        assert a.status == 0
        return [o.value for o in pl.parse_objects(a.data)]

    def result():
        return read([(A, rig.img.number("a4"))])[0]

    def text():
        return read([(M, rig.img.number("m1"))])[0]

    rig.start, rig.put, rig.step, rig.result, rig.text = start, put, step, result, text
    yield rig
    client.close()
    for p in peers.values():
        p.close()


def test_writes_expand_escapes_on_both_kinds_of_port(serial_plc):
    rig = serial_plc
    tty, com = rig.peers["tty"], rig.peers["com"]
    rig.start(("TTYSOUT",))
    rig.put(a1=TTY, m3="A\\013B", a2=6)
    rig.step()
    assert rig.result() == 3
    assert tty.read() == b"START" + bytes([0x41, 0x0D, 0x42])
    # The open is kept: no second START.
    rig.step()
    assert tty.read() == bytes([0x41, 0x0D, 0x42])

    rig.start(("ASYNCOUT",))
    rig.put(a1=COM, m3="A\\013B", a2=6)
    rig.step()
    assert rig.result() == 3
    assert com.read() == bytes([0x41, 0x0D, 0x42])
    assert rig.m.wait_log("Status(0): Sending(3)")


def test_terminal_reads_by_terminator_and_escaped(serial_plc):
    rig = serial_plc
    tty = rig.peers["tty"]
    rig.start(("TTYSIN",))
    rig.put(a1=TTY, a2=80, a3=200, m2="\r\n")
    rig.step()  # opens the port; nothing has come
    assert rig.text() == ""
    assert tty.read() == b"START"
    tty.write(b"OK\r\n")
    rig.step()
    assert rig.text() == "OK\r\n"
    assert rig.m.wait_log("Status(0): Received(4)")

    rig.put(m2="")
    tty.write(bytes([0x41, 0x0D, 0x5C, 0xC8]))
    rig.step()
    got = rig.text()
    assert got == "A\\013\\\\\\200" and len(got) == 11


def test_async_in_printable_mode_on_com_4(serial_plc):
    rig = serial_plc
    com = rig.peers["com"]
    rig.start(("ASYNCIN",))
    rig.put(a1=COM, a2=80, a3=200, m2="~")
    rig.step()  # COM 4 is port 16: the open
    assert rig.text() == ""
    com.write(bytes([0x31, 0x32, 0x0D, 0x0A, 0x33, 0x34]))
    rig.step()
    assert rig.text() == "1234"
    assert rig.m.wait_log("AsyncIn(4/4)=1234")


def test_board_lines_follow_the_lines_file(serial_plc, scratch):
    rig = serial_plc
    lines = scratch.path("/dev/obncomm%d.lines" % COM_PORT)
    rig.start(("READDCD",))
    rig.put(a1=COM)
    rig.step()
    # The open raised RTS and DTR (no handshake); the carrier is off.
    assert rig.result() == 0
    assert open(lines).read().startswith("RTS=1\nDTR=1\n")
    with open(lines, "w") as f:
        f.write("DCD=1\n")
    rig.step()
    assert rig.result() == 128
    with open(lines, "w") as f:
        f.write("RTS=0\nDTR=1\nDCD=0\n")
    rig.step()
    assert rig.result() == 0

    rig.start(("WRITERTS",))
    rig.put(a1=COM, a5=5)
    rig.step()
    assert rig.result() == 0  # RTS before
    assert open(lines).read().startswith("RTS=1\nDTR=1\n")
    rig.put(a5=0)
    rig.step()
    assert rig.result() == 1
    assert open(lines).read().startswith("RTS=0\nDTR=1\n")


def test_terminal_carrier_on_a_pty_fails_and_reopens(serial_plc):
    rig = serial_plc
    tty = rig.peers["tty"]
    rig.start(("TTYSDCD",))
    rig.put(a1=TTY)
    rig.step()
    assert rig.result() == -1
    assert rig.m.wait_log("Could not read DCD on ttyS1")
    assert tty.read() == b"START"
    rig.step()
    assert rig.result() == -1
    assert tty.read() == b"START"  # closed after the failure, opened again
    assert sum("Opening " in line for line in rig.m.log()) >= 2
