"""The console's breakpoints, pod runs and stack dumps at the real PodMaster:
a breakpoint set in alias pod 0x4002 stops its pod polls before the row,
clear lets the next poll continue from there, clear and reactivate sets it
again after the continuing run; the list file and the scratch-pad dump as
the console reads them."""
import os
import struct

import pytest

from saltrune_test import dbm
from saltrune_test import pods as rig
from saltrune_test.harness import CMD_LOCK_DB, CMD_READ_TYPED, CMD_UNLOCK_DB, MSG_REPLY

RTU, CHANNEL = 1, 2
POD = rig.ALIAS_BIT | 2
REGS = 130
SET, CLEAR, LIST, CLEAR_REACTIVATE = 2, 3, 1, 33
HEADER = "POD# Row Function   NumBrk Stopped?\n"
FREE = "   0, -1,          ,     0,Running\n"


def rows():
    """Rows 1 to 5 leave k + 1 in register 130 + k; row 6 puts 10 in slot 3."""
    out = [rig.row(REGS, "+ Add", rig.OPER_INTEGER, k, REGS + k, 8) for k in range(1, 6)]
    return out + [rig.row(REGS, "+ Add", rig.OPER_INTEGER, 9, -3, 8)]


@pytest.fixture
def bp(pm, scratch):
    os.makedirs(scratch.path("/tmp/saltrune"), exist_ok=True)
    module = pm.start_dbm(dbm.config_body([dbm.Node(RTU).rec(dbm.SINT32, REGS, 10)]))
    db = rig.Db(module)
    db.put(REGS, [struct.pack("<i", 1)])
    pm.add_rtu(RTU, polls=[rig.pod_poll(2)], section=rig.pod_section([rig.pod(POD, rows())]))
    yield pm, db, scratch
    db.close()


def request(pm, sub, row, mark=0, hits=0, pod=POD):
    r = pm.console(CMD_UNLOCK_DB, struct.pack("<7i", sub, CHANNEL, pod, row, mark, hits, 0))
    assert r is not None and r.cmd == CMD_UNLOCK_DB | MSG_REPLY, pm.log_tail()
    assert r.reply_id == -1 and r.length == 44
    return struct.unpack_from("<7i", r.payload, 0)


def stored(db):
    """Registers 131 to 135 as the rows left them."""
    return [struct.unpack("<i", raw)[0] for _, raw in db.values(REGS + 1, 5)]


def clear_stored(db):
    db.put(REGS + 1, [struct.pack("<i", 0)] * 5)


def list_file(scratch):
    with open(scratch.path("/tmp/saltrune/BPs_%d_2.txt" % CHANNEL)) as f:
        return f.read()


def test_set_stop_clear_and_continue(bp):
    pm, db, scratch = bp
    words = request(pm, SET, 3, mark=1)
    assert words[6] == -1
    assert list_file(scratch) == HEADER + "   2,  3,+ Add     ,     0,Running\n" + FREE * 19

    assert pm.poll(RTU, 1) is not None
    assert pm.module.wait_log("BREAK-POINT! POD-2, Row=3 FUNC=3")
    assert stored(db) == [2, 3, 0, 0, 0]  # rows 3 and later stored nothing
    request(pm, LIST, 3)
    assert "   2,  3,+ Add     ,     1,At Break Point\n" in list_file(scratch)

    words = request(pm, CLEAR, 3)
    assert "   2,  3,+ Add     ,     1,Clearing\n" in list_file(scratch)
    clear_stored(db)
    assert pm.poll(RTU, 1) is not None
    assert stored(db) == [0, 0, 4, 5, 6]  # on from row 3, rows 1 and 2 not run
    request(pm, LIST, 3)
    assert list_file(scratch) == HEADER + FREE * 20
    # Freed: the next poll runs the whole pod.
    clear_stored(db)
    assert pm.poll(RTU, 1) is not None
    assert stored(db) == [2, 3, 4, 5, 6]


def test_clear_and_reactivate_sets_the_row_again_after_the_continuing_run(bp):
    pm, db, scratch = bp
    request(pm, SET, 3, mark=0)
    assert pm.poll(RTU, 1) is not None
    assert stored(db) == [2, 3, 0, 0, 0]
    request(pm, CLEAR_REACTIVATE, 3)
    clear_stored(db)
    assert pm.poll(RTU, 1) is not None
    assert stored(db) == [0, 0, 4, 5, 6]
    assert pm.module.wait_log("Reactivate Breakpoint Pod=%d Row=3 POLL_VNPOD_INDEX" % POD)
    request(pm, LIST, 3)
    assert "   2,  3,+ Add     ,     0,Running\n" in list_file(scratch)
    # Marked again: the next poll stops before row 3.
    clear_stored(db)
    assert pm.poll(RTU, 1) is not None
    assert stored(db) == [2, 3, 0, 0, 0]


def test_console_run_of_an_unknown_rtu_runs_nothing(bp):
    pm, db, _ = bp
    r = pm.console(CMD_LOCK_DB, struct.pack("<8i", 77, 2, 0, 0, 0, 770, 2, 0))
    assert r is not None and r.cmd == CMD_LOCK_DB | MSG_REPLY and r.reply_id == pm.qid
    assert pm.module.wait_log("ERROR: MMI Trying to Run POD-2 w/RTU=77")
    r = pm.console(CMD_LOCK_DB, struct.pack("<8i", RTU, 2, 0, 0, 0, 770, 2, 0))
    assert r is not None and pm.module.wait_log("MMI Running POD-2 w/RTU=1")
    assert stored(db) == [2, 3, 4, 5, 6]


@pytest.mark.parametrize("path, written", [
    ("/tmp/saltrune/SPAD_2_1.txt", True),
    ("/tmp/saltrune/../SPAD_escape.txt", False),
    ("/tmp/SPAD_outside.txt", False),
])
def test_stack_dump_only_below_tmp_saltrune(bp, path, written):
    pm, _, scratch = bp
    assert pm.poll(RTU, 1) is not None  # slot 3 now holds 10
    r = pm.console(CMD_READ_TYPED, struct.pack("<iI", RTU, 0x8000 | 2) + path.encode() + b"\0")
    assert r is not None and r.cmd == CMD_READ_TYPED | MSG_REPLY, pm.log_tail()
    target = scratch.path(os.path.normpath(path))
    assert os.path.exists(target) == written
    if written:
        with open(target) as f:
            text = f.read()
        assert "ScratchPAD_03        (   -3/SINT-32) = 10\n" in text
        assert all(line.startswith("ScratchPAD_") for line in text.splitlines())


def test_symlink_on_the_dump_path_is_refused(bp):
    pm, _, scratch = bp
    outside = scratch.path("/elsewhere")
    os.makedirs(outside, exist_ok=True)
    os.symlink(outside, scratch.path("/tmp/saltrune/link"))
    r = pm.console(CMD_READ_TYPED, struct.pack("<iI", RTU, 0x8002) + b"/tmp/saltrune/link/SPAD.txt\0")
    assert r is not None
    assert os.listdir(outside) == []
