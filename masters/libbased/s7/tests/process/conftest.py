"""S7Poller against node-snap7's S7 server in the test's own network
namespace (TCP 102 on the loopback), with a real point database."""

import json
import os
import queue
import subprocess
import threading
import time

import pytest

from saltrune_test import dbm
from saltrune_test.file_master import FileUnit, error_code, good  # noqa: F401
from saltrune_test.harness import Scratch, close_showing_logs, program_path

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_JS = os.path.join(HERE, "s7_peer.js")

RTU = 1
TRIES = 2
TIMEOUT_MS = 1000
BOOL_BASE = 1
W16_BASE = 40001
U32_BASE = 41001
REAL_BASE = 42001
R64_BASE = 43001
S32_BASE = 44001
S256_BASE = 45001
SKIP_BASE = 30001

DB1 = bytes(range(0, 40))              # 20 big-endian words 0x0001, 0x0203, ...
DB2 = bytes([0x00, 0x00, 0x00, 0x00, 0xA5, 0x5A, 0x00, 0x00])
DB3 = bytes(16)
DB4 = bytes(16)
DB5 = bytes([38, 5]) + b"hello" + bytes(33)
MK = bytes([0x05, 0x02, 0xFF, 0xFE, 0, 0, 0, 0])


@pytest.fixture(scope="session", autouse=True)
def loopback():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


@pytest.fixture(scope="session")
def programs():
    for var in ("S7_POLLER", "POINT_DATABASE"):
        program_path(var)


class Plc:
    """node-snap7's S7Server with DB 1 to 6, M, I and Q registered."""

    def __init__(self, areas=None, port=102):
        cfg = {"port": port, "db": {"1": DB1.hex(), "2": DB2.hex(), "3": DB3.hex(), "4": DB4.hex(),
                                    "5": DB5.hex(), "6": bytes(20).hex()},
               "mk": MK.hex(), "pe": bytes(8).hex(), "pa": bytes(8).hex(), "tm": bytes(8).hex(), "ct": bytes(8).hex()}
        cfg.update(areas or {})
        self.proc = subprocess.Popen(["node", PEER_JS, json.dumps(cfg)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        e = self.wait(lambda e: "ready" in e or "error" in e, 10)
        assert e and "ready" in e, (e, self.proc.stderr.read1(4096) if self.proc.poll() is not None else "")

    def _read(self):
        for raw in self.proc.stdout:
            try:
                e = json.loads(raw)
            except ValueError:
                continue
            self.seen.append(e)
            self.events.put(e)

    def wait(self, pred, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                e = self.events.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                return None
            if pred(e):
                return e
        return None

    def get(self, area, index=0):
        self.proc.stdin.write(f"get {area} {index}\n".encode())
        self.proc.stdin.flush()
        e = self.wait(lambda e: e.get("area") == f"{area}{index}")
        assert e is not None
        return bytes.fromhex(e["hex"])

    def set(self, area, index, data):
        self.proc.stdin.write(f"set {area} {index} {data.hex()}\n".encode())
        self.proc.stdin.flush()
        assert self.wait(lambda e: e.get("set") == f"{area}{index}") is not None

    def clients_added(self):
        return sum(1 for e in self.seen if "client added" in e.get("event", "").lower())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)


@pytest.fixture
def plc():
    p = Plc()
    yield p
    p.close()


@pytest.fixture
def scratch():
    s = Scratch()
    yield s
    close_showing_logs(s)


def nodes(rtus):
    out = []
    for rtu in rtus:
        n = dbm.Node(rtu)
        n.rec(dbm.BOOLEAN, BOOL_BASE, 200)
        n.rec(dbm.UINT16, SKIP_BASE, 10)
        n.rec(dbm.UINT16, W16_BASE, 100)
        n.rec(dbm.UINT32, U32_BASE, 10)
        n.rec(dbm.REAL32, REAL_BASE, 10)
        n.rec(15, R64_BASE, 4)          # REAL-64
        n.rec(dbm.STRING32, S32_BASE, 4)
        n.rec(dbm.STRING256, S256_BASE, 2)
        out.append(n)
    return out


class Unit(FileUnit):
    """A point database and an S7Poller on RTU files the test writes."""

    check_configure = True

    def __init__(self, scratch, rtus=(RTU,), level="6"):
        super().__init__(scratch, "S7_POLLER", "S7Poller", "SIEMENS1", nodes(rtus), RTU, TRIES, TIMEOUT_MS,
                         level=level)

    def raw_point(self, addr, rtu=None):
        """(descriptor, value bytes) of one point as the database holds it."""
        r = self.db.client.ok(dbm.CMD_READ_TYPED, dbm.words(self.rtu if rtu is None else rtu, addr, 1))
        d = int.from_bytes(r.payload[12:16], "little")
        return d, r.payload[16:]


@pytest.fixture
def unit(programs, scratch):
    return Unit(scratch)
