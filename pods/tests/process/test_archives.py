"""Archive files through the running PodMaster and a real PointDatabase:
pods run by polls of type 770 write a run of registers into a file, read
it back, checksum a byte range and refuse what they must."""
import os
import struct

import pytest

from saltrune_test import dbm
from saltrune_test import pods as rig
from saltrune_test.harness import CMD_READ_TYPED, MSG_ERROR, MT_REQUEST, Msg, Queue, send_to

RTU = 1
ENABLE, DISABLED = 400, 405       # SINT32 1 and 0
RESULTS = 410                     # a result register per pod
WRITE_CFG, CKSUM_CFG, LONG_CFG, OFF_CFG = 100, 110, 120, 130
PATHS = 200                       # STRING-256 path registers 200..203
RUN = 300                         # the registers archived

# The run: one register of each width, as (type, value bytes as written).
RUN_POINTS = [
    (dbm.BOOLEAN, struct.pack("<i", 1)),
    (dbm.BOOLEAN, struct.pack("<i", 0)),
    (dbm.BOOLEAN, struct.pack("<i", 1)),
    (dbm.SINT16, struct.pack("<i", -5)),
    (dbm.UINT32, struct.pack("<I", 0xDEADBEEF)),
    (dbm.REAL32, struct.pack("<f", 1.5)),
    (dbm.STRING32, b"archive".ljust(32, b"\0")),
    (15, struct.pack("<d", 2.25)),  # REAL-64
]
# What the file holds: the BOOLEANs packed into one byte, then each value
# in its width, little-endian.
FILE_BYTES = (b"\x05" + struct.pack("<h", -5) + struct.pack("<I", 0xDEADBEEF) + struct.pack("<f", 1.5)
              + b"archive".ljust(32, b"\0") + struct.pack("<d", 2.25))

WIDTH = {dbm.STRING32: 32, dbm.STRING256: 256, 15: 8, 16: 8, 17: 8}


def _node():
    n = dbm.Node(RTU)
    n.rec(dbm.SINT32, WRITE_CFG, 40)     # four configuration blocks of 8
    n.rec(dbm.STRING256, PATHS, 4)
    run = 0
    while run < len(RUN_POINTS):
        ptype = RUN_POINTS[run][0]
        k = run
        while k < len(RUN_POINTS) and RUN_POINTS[k][0] == ptype:
            k += 1
        n.rec(ptype, RUN + run, k - run)
        run = k
    n.rec(dbm.SINT32, ENABLE, 20)
    return n


def _pods():
    def one(number, cfg, fn, enable=ENABLE):
        return rig.pod(rig.ALIAS_BIT | number, [rig.row(enable, fn, rig.OPER_INTEGER, cfg, RESULTS + number, 8)])
    return rig.pod_section([
        one(1, WRITE_CFG, "ArchvWrit"),
        one(2, WRITE_CFG, "ArchvRead"),
        one(3, CKSUM_CFG, "ArcvCKSUM"),
        one(4, LONG_CFG, "ArchvRead"),
        one(5, OFF_CFG, "ArchvWrit", enable=DISABLED),
    ])


class Db:
    """Requests of the test's own to the channel's point database."""

    def __init__(self, module):
        self.module = module
        self.queue = Queue()

    def close(self):
        self.queue.remove()

    def ask(self, cmd, payload):
        send_to(self.module.qid, Msg(MT_REQUEST, cmd, self.queue.id, payload))
        r = self.queue.recv(MT_REQUEST, 5.0)
        assert r is not None and not r.cmd & MSG_ERROR, r
        return r

    def write(self, addr, values):
        """values: the points' bytes, one entry per point from addr."""
        self.ask(dbm.CMD_WRITE_DATA, dbm.write_req(RTU, [(addr, len(values), b"".join(values))]))

    def write_run(self, values):
        for k, v in enumerate(values):
            self.write(RUN + k, [v])

    def text(self, s):
        return s.encode().ljust(256, b"\0")

    def typed(self, addr, count):
        """(type, value bytes) of each point, the value in its width."""
        r = self.ask(CMD_READ_TYPED, dbm.words(RTU, addr, count))
        out, at = [], 12
        for _ in range(count):
            d = struct.unpack_from("<I", r.payload, at)[0]
            ptype = d & 0x1F
            w = WIDTH.get(ptype, 4)
            out.append((ptype, bytes(r.payload[at + 4:at + 4 + w])))
            at += 4 + w
        return out

    def run(self):
        """The archived registers, one read each (a typed read stops where
        the storage kind changes)."""
        return [self.typed(RUN + k, 1)[0] for k in range(len(RUN_POINTS))]

    def word(self, addr):
        return struct.unpack("<i", self.typed(addr, 1)[0][1])[0]


@pytest.fixture
def arc(pm):
    module = pm.start_dbm(dbm.config_body([_node()]))
    db = Db(module)
    os.makedirs(pm.scratch.path("/tmp/saltrune"), exist_ok=True)
    cfg = {
        WRITE_CFG: [PATHS, 4, RTU, RUN, len(RUN_POINTS), 0, 0, 0],
        CKSUM_CFG: [PATHS + 1, 0, 9, 0, 0, 0, 0, 0],
        LONG_CFG: [PATHS, 0, RTU, RUN, 1003, 0, 0, 0],
        OFF_CFG: [PATHS + 2, 0, RTU, RUN, 1, 0, 0, 0],
    }
    for addr, words in cfg.items():
        db.write(addr, [struct.pack("<i", w) for w in words])
    db.write(PATHS, [db.text("/tmp/saltrune/run.arc"), db.text("/tmp/saltrune/ck.arc"),
                     db.text("/tmp/saltrune/never.arc")])
    db.write(ENABLE, [struct.pack("<i", 1)])
    db.write_run([v for _, v in RUN_POINTS])
    pm.add_rtu(RTU, polls=[rig.pod_poll(n) for n in range(1, 6)], section=_pods())
    yield pm, db
    db.close()


def run_pod(pm, db, number):
    r = pm.poll(RTU, number)
    assert r is not None, pm.log_tail()
    return db.word(RESULTS + number)


def test_write_then_read_restores_every_register(arc):
    pm, db = arc
    path = pm.scratch.path("/tmp/saltrune/run.arc")
    with open(path, "wb") as f:
        f.write(b"HEAD")  # the configured offset is 4
    assert run_pod(pm, db, 1) == 0, pm.log_tail()
    with open(path, "rb") as f:
        assert f.read() == b"HEAD" + FILE_BYTES

    db.write_run([bytes(len(v)) for _, v in RUN_POINTS])
    assert [v for _, v in db.run()] == [bytes(len(v)) for _, v in RUN_POINTS]
    assert run_pod(pm, db, 2) == 0, pm.log_tail()
    # The database keeps SINT16 sign-extended: -5 is what was there.
    assert db.run() == [(t, struct.pack("<i", -5) if t == dbm.SINT16 else v)
                                              for t, v in RUN_POINTS]


def test_checksum_of_a_file_holding_123456789(arc):
    pm, db = arc
    with open(pm.scratch.path("/tmp/saltrune/ck.arc"), "wb") as f:
        f.write(b"123456789")
    assert run_pod(pm, db, 3) == 0x4B37, pm.log_tail()


def test_refusals_store_their_codes_and_touch_no_file(arc):
    pm, db = arc
    assert run_pod(pm, db, 4) == -3
    assert pm.module.wait_log("VAZ function read Request too long")
    assert run_pod(pm, db, 5) == -99
    assert pm.module.wait_log("No PodWrite 16 0 8")
    assert not os.path.exists(pm.scratch.path("/tmp/saltrune/never.arc"))


def test_a_new_archive_is_created_0644(arc):
    pm, db = arc
    path = pm.scratch.path("/tmp/saltrune/run.arc")
    assert not os.path.exists(path)
    assert run_pod(pm, db, 1) == 0, pm.log_tail()
    assert os.stat(path).st_mode & 0o777 == 0o644
    with open(path, "rb") as f:
        assert f.read() == bytes(4) + FILE_BYTES
