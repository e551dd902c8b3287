"""Archive files through the running PodMaster and a real PointDatabase:
pods run by polls of type 770 write a run of registers into a file, read
it back, checksum a byte range and refuse what they must."""
import os
import struct

import pytest

from saltrune_test import dbm
from saltrune_test import pods as rig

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


def write_run(db, values):
    for k, v in enumerate(values):
        db.put(RUN + k, [v])


def read_run(db):
    """The archived registers, one read each (a typed read stops where the
    storage kind changes)."""
    return [db.values(RUN + k, 1)[0] for k in range(len(RUN_POINTS))]


@pytest.fixture
def arc(pm):
    module = pm.start_dbm(dbm.config_body([_node()]))
    db = rig.Db(module)
    os.makedirs(pm.scratch.path("/tmp/saltrune"), exist_ok=True)
    cfg = {
        WRITE_CFG: [PATHS, 4, RTU, RUN, len(RUN_POINTS), 0, 0, 0],
        CKSUM_CFG: [PATHS + 1, 0, 9, 0, 0, 0, 0, 0],
        LONG_CFG: [PATHS, 0, RTU, RUN, 1003, 0, 0, 0],
        OFF_CFG: [PATHS + 2, 0, RTU, RUN, 1, 0, 0, 0],
    }
    for addr, words in cfg.items():
        db.put(addr, [struct.pack("<i", w) for w in words])
    db.put(PATHS, [db.text("/tmp/saltrune/run.arc"), db.text("/tmp/saltrune/ck.arc"),
                     db.text("/tmp/saltrune/never.arc")])
    db.put(ENABLE, [struct.pack("<i", 1)])
    write_run(db, [v for _, v in RUN_POINTS])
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

    write_run(db, [bytes(len(v)) for _, v in RUN_POINTS])
    assert [v for _, v in read_run(db)] == [bytes(len(v)) for _, v in RUN_POINTS]
    assert run_pod(pm, db, 2) == 0, pm.log_tail()
    # The database keeps SINT16 sign-extended: -5 is what was there.
    assert read_run(db) == [(t, struct.pack("<i", -5) if t == dbm.SINT16 else v)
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
