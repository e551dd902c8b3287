"""Plc2Poller on RTU files the tests write: a point database, the master,
and on the far end of a pty pair a scripted PLC-2 (half duplex) or the
frames another master and its slaves exchange on a shared line."""
import os
import struct
import threading
import time

import pytest

from saltrune_test import dbm
from saltrune_test.devices import PtyPair
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import program_path
from saltrune_test import modbus as rig
from saltrune_test.part_words import RECORDS as PART_RECORDS
from saltrune_test.fixtures import scratch_fixture

RTU = 5
OWN = 2
COM = 1
BITS_AT = 101
WORDS_AT = 40001
DLE, SOH, STX, ETX, EOT, ENQ, ACK, NAK = 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x15
FLAG_NEW, FLAG_SPY = 1 << 1, 1 << 30


def poll_rec(address, form, kind, read, points, at):
    return address.encode()[:20].ljust(20, b"\0") + struct.pack("<BBHHIi", form, kind, read, points, at, -1)


def serial_circuit(port=COM, full=False, crc=False, reply_ms=300):
    settings = struct.pack("<Iiiiiiiii", 19200, 1, 8, 0, 0, 0, 0, 0, 0)
    return struct.pack("<II", 0, port) + settings + struct.pack("<IIIII", reply_ms, 3, reply_ms, 2,
                                                                 (1 if crc else 0) | (2 if full else 0))


def plc2_file(polls, circuit=None, ctype=1, tries=2, timeout=500, flags=FLAG_NEW, tail=b"", address=RTU):
    circuit = serial_circuit() if circuit is None else circuit
    table = b"".join(polls)
    params = struct.pack("<IIIIIII", tries, timeout, 0, OWN, flags, 4 + len(circuit), len(table))
    return (struct.pack("<HHI", 1, 1, address) + b"PLC2".ljust(16, b"\0") + params + struct.pack("<I", ctype)
            + circuit + table + tail)


def spy_section(records, ttl=1, ttd=0, demark=0):
    recs = b"".join(struct.pack("<BBH", s, p, 0) for s, p in records)
    return struct.pack("<IHHHI", 10 + len(recs), ttd, ttl, demark, len(recs)) + recs


def bcc(data):
    return (-sum(data)) & 0xFF


def dle(data):
    return bytes(b for x in data for b in ((x, x) if x == DLE else (x,)))


def stx_frame(msg):
    return bytes([DLE, STX]) + dle(msg) + bytes([DLE, ETX, bcc(msg)])


def soh_frame(stn, msg):
    return bytes([DLE, SOH]) + dle([stn]) + bytes([DLE, STX]) + dle(msg) + bytes([DLE, ETX, bcc([stn] + list(msg))])


# Boolean records that cover only part of a PLC word, one per part-word case.
PART_AT = [201 + 100 * i for i in range(len(PART_RECORDS))]


def nodes():
    n = dbm.Node(RTU)
    n.rec(dbm.BOOLEAN, BITS_AT, 64)
    for at, (points, _) in zip(PART_AT, PART_RECORDS):
        n.rec(dbm.BOOLEAN, at, points)
    n.rec(dbm.UINT16, WORDS_AT, 200)
    return [n]


class Unit(FileUnit):
    def __init__(self, scratch):
        super().__init__(scratch, "PLC2_POLLER", "Plc2Poller", "PLC2QRY1", nodes(), RTU, 2, 500)

    def wait_log(self, text, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(text in line for line in self.master.log()):
                return True
            time.sleep(0.05)
        return False


class Line:
    """The device end of the pty: bytes read in the background, written at will."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.rx = bytearray()
        self.lock = threading.Lock()
        self.on_rx = None
        self.stop = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        import select
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            try:
                b = os.read(self.fd, 512)
            except OSError:
                return
            with self.lock:
                self.rx += b
            if self.on_rx:
                self.on_rx(b)

    def write(self, b):
        os.write(self.fd, b)

    def take(self):
        with self.lock:
            b = bytes(self.rx)
            self.rx.clear()
        return b

    def close(self):
        self.stop = True
        time.sleep(0.06)
        os.close(self.fd)


@pytest.fixture(scope="session")
def programs():
    for var in ("PLC2_POLLER", "POINT_DATABASE"):
        program_path(var)


scratch = scratch_fixture(log_lines=150)


@pytest.fixture
def line(scratch):
    folder = rig.scratch_dir()
    pty = PtyPair(folder)
    pty.link_as_com(scratch, COM)
    ln = Line(pty.device_end)
    yield ln
    ln.close()
    pty.close()


@pytest.fixture
def unit(programs, scratch):
    return Unit(scratch)
