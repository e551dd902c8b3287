"""SEGSEND and SEGRECV of a running application: the segment RTU's points
in a real PointDatabase of the PLC's channel, found by the engine's
discovery, and the segment frames on a socat pty linked as a board COM
port. The application runs each function once when its trigger is set
over the workbench link."""
import binascii
import os
import select
import struct
import termios
import time
import tty

import pytest

from saltrune_test import dbm
from saltrune_test import plc_link as pl
from saltrune_test.devices import PtyPair
from saltrune_test.harness import Queue, wait_until
from saltrune_test.plc_engine import LINUX_3, SystemCommandRoot, identify_until_up, old_debug_file, plc_config
from saltrune_test.plc_images.library_segment_images import RECV_IN, SEND_IN, segment_app
from saltrune_test.pods import PodMaster

CHANNEL = 3
SEG_RTU = 7
COM = 2
A, B = pl.ANALOG, pl.BOOLEAN
BOOLS = [1, 0, 1, 1, 0, 0, 0, 0, 1, 1]


def crc_kestrow(data):
    return binascii.crc_hqx(data, 0xFFFF) ^ 0xFFFF


def byte_sum(data):
    return sum(data) & 0xFFFF


def check(data, value, low_first):
    return data + (struct.pack("<H", value) if low_first else struct.pack(">H", value))


class ChannelRig(PodMaster):
    """The pod rig's root and channel launcher, without a PodMaster: the
    root runs the PLC's system commands, the launcher answers "DBM"."""

    def __init__(self, scratch, channel):
        self.scratch = scratch
        self.channel = channel
        self.cfg = scratch.path("/usr/saltrune/config/Channel%02d" % channel)
        self.root = SystemCommandRoot(scratch)
        self.launchers = {}
        self.launcher = self.channel_launcher(channel)


class SegmentLine:
    """The modem's side of the segment port."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd, termios.TCSANOW)

    def take(self, quiet=0.3, first=3.0):
        """What came, up to quiet seconds of silence after the first byte."""
        got = b""
        end = time.monotonic() + first
        while True:
            r, _, _ = select.select([self.fd], [], [], quiet if got else max(end - time.monotonic(), 0))
            if not r:
                return got
            got += os.read(self.fd, 4096)

    def send(self, data):
        os.write(self.fd, data)

    def close(self):
        os.close(self.fd)


@pytest.fixture
def rig(scratch, pty, engine):
    """Point database, PlcEngine with the segment RTU and COM port, the
    application running, the workbench client, the segment line."""
    ch = ChannelRig(scratch, CHANNEL)
    node = dbm.Node(SEG_RTU).rec(dbm.BOOLEAN, 1, 10).rec(dbm.SINT32, 301, 7).rec(dbm.UINT8, 601, 32)
    node.rec(dbm.UINT16, 901, 5)
    db = ch.start_dbm(dbm.config_body([node]), channel=CHANNEL)
    q = Queue()
    scratch.queues.append(q)
    client_db = dbm.Client(scratch, db, queue=q)
    client_db.write(SEG_RTU, [(1, 10, dbm.words(*BOOLS)), (601, 32, dbm.words(0x00, 0x20, *([0x41] * 30)))])

    os.makedirs(scratch.path("/tmp/seg"), exist_ok=True)
    seg = PtyPair(scratch.path("/tmp/seg"))
    seg.link_as_com(scratch, COM)
    pty.link_as_com(scratch, 78)
    old_debug_file(scratch)
    m = scratch.start(scratch.install("PlcEngine", engine), service="Kalvet", level="5", logname="KALVET",
                      env=scratch.env())
    assert scratch.register(m) is not None, m.log()
    body = plc_config(LINUX_3 | CHANNEL, rtu=1, segment=SEG_RTU, port=78, ports=((COM, 19200),))
    cfg = scratch.write_config("Kalvet%02d.1.cfg" % CHANNEL, 1, 1, body)
    assert scratch.configure(m, cfg) is not None, m.log()

    img = segment_app()
    image = img.build()
    client = pl.LinkClient(pty.device_end, slave=1, timeout=2.0)
    identify_until_up(client)
    # The engine has asked the channel for its names by the time the link runs.
    assert wait_until(lambda: "DBM" in ch.launcher.asked, 10.0), ch.launcher.asked
    assert client.download(image) == 0
    assert client.service(pl.link_application(1)).status == 0
    assert wait_until(lambda: client.identify().running, 10.0), "the application did not start"
    line = SegmentLine(seg.device_end)
    yield m, client, img, line, client_db
    line.close()
    client.close()
    seg.close()


def read(client, items):
    a = client.service(pl.read_objects(items))
    assert a.status == 0
    return [o.value for o in pl.parse_objects(a.data)]


def signed(v):
    return v - (1 << 32) if v >= 0x80000000 else v


def call(client, img, names, values, trigger, result, done):
    """Sets the inputs, raises the trigger, waits for the call: its result."""
    for name, v in zip(names, values):
        assert client.service(pl.write_analog(img.number(name), v & 0xFFFFFFFF)).status == 0
    before = read(client, [(A, img.number(done))])[0]
    assert client.service(pl.write_boolean(img.number(trigger), True)).status == 0
    assert wait_until(lambda: read(client, [(A, img.number(done))])[0] > before, 10.0), "the call did not run"
    return signed(read(client, [(A, img.number(result))])[0])


def segsend(client, img, segment, base, count, order, flags):
    return call(client, img, SEND_IN, (COM, segment, base, count, order, flags), "GOS", "SRES", "SDONE")


def segrecv(client, img, segment, base, length, mode, first_ms=2000, next_ms=300):
    return call(client, img, RECV_IN, (COM, segment, base, length, mode, first_ms, next_ms), "GOR", "RRES", "RDONE")


def test_segsend_packs_checks_and_compresses_on_the_line(rig):
    m, client, img, line, _ = rig
    data = bytes.fromhex("0D 03")
    cases = [
        (0, check(data, byte_sum(data), False)),
        (1, check(data, byte_sum(data), True)),
        (8, check(data, crc_kestrow(data), True)),
        (16, check(data, crc_kestrow(data), False)),
        (9, check(data, byte_sum(data), True)),
        (24, check(data, byte_sum(data), False)),
    ]
    for flags, frame in cases:
        assert segsend(client, img, 1, 0, 10, 0, flags) == 4, flags
        assert line.take() == frame, flags
    # The test flag: the length without the check, nothing on the line.
    assert segsend(client, img, 1, 0, 10, 0, 4 | 8) == 2
    assert line.take(first=0.5) == b""

    # Segment 3: two header bytes and thirty 0x41, bit-packed behind them.
    packed = bytes.fromhex("40 20 D0 1E 41") + bytes(8)
    assert segsend(client, img, 3, 0, 32, 0, 2 | 8) == len(packed) + 2
    got = line.take()
    assert got == check(packed, crc_kestrow(packed), True), got.hex(" ")
    assert m.proc.poll() is None


def test_segrecv_stores_frames_from_the_line(rig):
    m, client, img, line, client_db = rig
    frame = bytes.fromhex("00 03 41 42 43 00 C6")
    line.send(frame)
    assert segrecv(client, img, 2, 0, len(frame), 0) == 7
    r = client_db.read(SEG_RTU, 301, 7)
    assert struct.unpack_from("<7i", r.payload, 12) == tuple(frame)

    # Compared low byte first the sum fails: nothing written.
    line.send(bytes.fromhex("00 03 01 02 03 00 06"))
    assert segrecv(client, img, 2, 0, 7, 1) == -3
    assert struct.unpack_from("<7i", client_db.read(SEG_RTU, 301, 7).payload, 12) == tuple(frame)

    # Typed: five UINT16 points of segment 4 expect ten bytes, big-endian
    # in mode 2 (no check).
    values = (0x1234, 0xFFFF, 0, 0x00A5, 0x8000)
    line.send(struct.pack(">5H", *values))
    assert segrecv(client, img, 4, 0, 10005, 2) == 0
    assert wait_until(lambda: struct.unpack_from("<5i", client_db.read(SEG_RTU, 901, 5).payload, 12) == values, 5.0)
    # A length one write cannot carry is refused without reading the line.
    assert segrecv(client, img, 2, 0, 1007, 2, first_ms=10, next_ms=10) == -10
    assert m.proc.poll() is None
