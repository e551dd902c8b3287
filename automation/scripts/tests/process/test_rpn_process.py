"""ReportProc with one RPN-Logic row against a real PointDatabase: the
row's script reads a point, writes results back by address and by tag
name (REAL32 points taking the value as REAL32), writes a register of
the RTU task, and keeps counting across passes; the results are read
back from the database."""
import os
import struct
import subprocess
import threading

from saltrune_test import dbm as dbm_rig
from saltrune_test.commands import CMD_SET_DIAG, CMD_TERMINATE, CMD_WRITE_DATA, MSG_REPLY, MT_CONTROL, TERMINATE_MAGIC
from saltrune_test.harness import Msg, NameServer, Queue, program_path, send_to, wait_until

SPEED = 4
RTU = 5
SCRIPT = """#!/bin/sh
# Script Name=process_test
40001 GET 2 * =VAR1
$DOUBLED VAR1 PUT
VAR0 1 + =VAR0
40003 VAR0 PUT
$LEVEL 7 PUT
40004 9 WRITE
VAR0 2 >= LABEL_1
VAR5 1 + =VAR5
LABEL_1: 40005 VAR5 PUT

"""


def node():
    n = dbm_rig.Node(RTU)
    n.rec(dbm_rig.SINT32, 40001, 5, dbm_rig.EN0)
    n.rec(dbm_rig.REAL32, 40011, 1, dbm_rig.EN0)
    return n


def value(db, addr):
    return db.typed(RTU, addr, 1)[0][1]


def test_a_script_row_against_a_point_database(scratch):
    s = scratch
    dbm = s.start(program_path("POINT_DATABASE"), service="DBM", logname="DBM")
    assert s.register(dbm) is not None, dbm.log()
    cfg = s.write_config("Channel01/DBM.1.cfg", 1, 1, dbm_rig.config_body([node()]))
    assert s.configure(dbm, cfg) is not None, dbm.log()
    db = dbm_rig.Client(s, dbm)
    db.write(RTU, [(40001, 1, dbm_rig.words(21))])

    rtu = Queue()
    s.queues.append(rtu)
    chan = NameServer({"DBM": dbm.qid, "Rtu%05d" % RTU: rtu.id}, launcher=True)
    root = NameServer({"Channel01": chan.id}, launcher=True)
    s.servers += [chan, root]
    s.write_core_msqid(root.id)
    # DOUBLED is a whole tag name: XDOUBLED's register never answers for it.
    with open(s.path("/usr/saltrune/config/Channel01/Tags%05d.1.cfg" % RTU), "w") as f:
        f.write("40005,XDOUBLED,8\n40002,DOUBLED,8\n40011,LEVEL,10\n")
    with open(s.path("/usr/saltrune/config/bash.000"), "w") as f:
        f.write(SCRIPT)
    cfg = s.path("/usr/saltrune/config/ReportProc.1.cfg")
    subprocess.run([os.environ["REPORT_PROC_CFG"], cfg, "100", "1", "9", "1,%d,99,1000" % RTU], check=True)

    m = s.start(os.environ["REPORT_PROC"], service="ReportProc", level="5", logname="REPTPROC",
                env=s.env(speed=SPEED))
    assert s.register(m) is not None, m.log()
    assert s.configure(m, cfg) is not None, m.log()
    send_to(m.qid, Msg(MT_CONTROL, CMD_SET_DIAG, s.parent.id, bytes([5, 0, 0, 0])))

    # The RTU task: every write answered, its payloads kept.
    writes, done = [], threading.Event()

    def rtu_task():
        while not done.is_set():
            r = rtu.recv(2000, timeout=0.2)
            if r is not None:
                writes.append(r)
                send_to(r.reply_id, Msg(2000, r.cmd | MSG_REPLY, rtu.id, dbm_rig.words(1, 1)))

    t = threading.Thread(target=rtu_task, daemon=True)
    t.start()
    try:
        assert wait_until(lambda: value(db, 40003) >= 3, 40), m.log()[-40:]
        assert value(db, 40002) == 42
        assert value(db, 40011) == dbm_rig.f32(7.0)
        # Only the first pass ran the line before the label; the jumps land
        # on the rest of the label's line.
        assert value(db, 40005) == 1
        assert m.wait_log("Logic=#!/bin/sh", 1), m.log()
        assert writes and writes[0].cmd == CMD_WRITE_DATA
        assert writes[0].payload[:24] == dbm_rig.words(RTU, 40004, 1, 9, 0, 0)
    finally:
        done.set()
        t.join(2)
    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    m.proc.wait(timeout=8)
