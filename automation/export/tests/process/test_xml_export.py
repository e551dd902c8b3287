"""ReportProc on a scratch root with template rows: the templates of its
start reach /home/tunnel/config well-formed, with the markers of a finished
move, before the 25-second wait."""
import os
import struct
import subprocess

from saltrune_test.harness import Msg, NameServer, Queue, send_to
from saltrune_test.commands import CMD_TERMINATE, MT_CONTROL, TERMINATE_MAGIC

SPEED = 4


def pad(b, n):
    return b.ljust(n, b"\0")[:n]


def report_definition(name, mode, header, fields):
    """preportNNN: the header, the table size and 106-byte fields."""
    table = b""
    for offset, cnt, fmt, fname, maths in fields:
        tail = b"".join(pad(m, 16) for m in maths)
        table += struct.pack("<iHHH", offset, cnt, fmt, 0) + pad(fname, 32) + pad(b"", 12) + pad(tail, 48) + \
            struct.pack("<i", 0)
    head = pad(name, 128) + struct.pack("<H", mode) + pad(b"MqttLegacyClient", 32) + pad(header, 128) + \
        struct.pack("<H", 4)
    return head + struct.pack("<I", len(table)) + table


def md_system(name, brokers):
    body = pad(name, 128) + pad(b"", 64) + struct.pack("<6i", 5, 6, 60, 3, 15, 1)
    table = b"".join(pad(b, 128) + struct.pack("<HH", 1883, 502) + pad(b"10.0.0.1", 128) + struct.pack("<H", 8000)
                     for b in brokers)
    return body + struct.pack("<I", len(table)) + table


def test_templates_handed_over_at_start(scratch):
    s = scratch
    dbm, rtu = Queue(), Queue()
    s.queues += [dbm, rtu]
    chan = NameServer({"DBM": dbm.id, "Rtu00005": rtu.id}, launcher=True)
    root = NameServer({"Channel01": chan.id}, launcher=True)
    s.servers += [chan, root]
    s.write_core_msqid(root.id)
    os.makedirs(s.path("/usr/saltrune/config/init.vexil"))
    with open(s.path("/usr/saltrune/config/preport001"), "wb") as f:
        f.write(report_definition(b"/tmp/saltrune/Reports/${TIME}~~Flow&Gas", 32, b'<?xml version="1.0"?>',
                                  [(10, 2, 5, b'Temp "in"', [b"*0.1", b"+3"]), (12, 2, 4, b"Count<", [])]))
    s.write_config("MD_System.1.cfg", 1, 1, md_system(b'Site & "Main"', [b"broker&1", b"broker2"]))
    cfg = s.path("/usr/saltrune/config/ReportProc.1.cfg")
    # Two template rows of one RTU (types 4 and 32) and a heartbeat row.
    subprocess.run([os.environ["REPORT_PROC_CFG"], cfg, "100", "1", "5", "1,5,4,1", "1,5,32,1", "1,5,30,1"],
                   check=True)
    m = s.start(os.environ["REPORT_PROC"], service="ReportProc", level="5", logname="REPTPROC",
                env=s.env(speed=SPEED))
    assert s.register(m) is not None, m.log()
    assert s.configure(m, cfg) is not None, m.log()
    assert m.wait_log("Producing XML Master Templates 0", 20), m.log()
    assert m.wait_log("XML templates handed over to", 5), m.log()

    out = s.path("/home/tunnel/config")
    names = sorted(os.listdir(out))
    assert names == ["Flow&Gas.xml.new", "completed", "master.xml.new", "system.xml.new"], names
    for n in names[:1] + names[2:]:
        r = subprocess.run(["xmllint", "--noout", os.path.join(out, n)], capture_output=True, text=True)
        assert r.returncode == 0, (n, r.stderr)
    master = open(os.path.join(out, "master.xml.new")).read()
    assert master.count("<device ") == 1 and master.count("<report ") == 2, master
    assert '<device chan="1" rtu="5" name="Rtu-00005" comstatus="0">' in master, master
    assert os.listdir(s.path("/usr/saltrune/config/init.vexil")) == []

    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    m.proc.wait(timeout=8)
