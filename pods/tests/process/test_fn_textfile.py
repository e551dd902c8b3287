"""Text files, XML fields, the global text, channel names and custom
reports in running pods: each pod run by a poll of type 770, its results
read back from the real PointDatabase; global.txt, the channel file and the
report template are those the real compiler writes."""
import os
import re
import shutil
import socket
import struct
import subprocess

import pytest

from saltrune_test import dbm
from saltrune_test import pods as rig
from saltrune_test import uff_builder as ub

RTU, SRC_RTU = 1, 17
INTS, TEXTS, S32, TAGS = 500, 600, 700, 720
FLOW, TEMP = 100, 200
INT, TXT = rig.OPER_INTEGER, rig.OPER_MARKED
REPORT = "/tmp/saltrune/Daily_Flow_02_00017"


def _text(s, width):
    b = s.encode()
    return b + b"\0" * (width - len(b))


def _css_obj(title, password, lines):
    table = b"".join(struct.pack("<B", mode) + _text(label, 20) + _text(fmt, 2) + struct.pack("<HHI", ch, rtu, addr) +
                     _text(end, 2) for mode, label, fmt, ch, rtu, addr, end in lines)
    return _text(title, 32) + _text(password, 16) + struct.pack("<I", len(table)) + table


def _compile(scratch):
    """global.txt, Channel02.1.cfg and css.001 from the real compiler, put
    where the pod master reads them."""
    work = scratch.path("/build")
    os.makedirs(work, exist_ok=True)
    recs = b"".join(_text(n, 41) + _text(v, 513) for n, v in (("SITE", "North 7"), ("SNAME", "inside")))
    image = ub.build([
        ("system", ub.system_obj(number=1, name="PODS", login="op", password="pw")),
        ("cir0100", struct.pack("<hhhh", 21, 0, 0, 0)),
        ("mastchan02", ub.mastchan_obj(name="Wells North", entries=[(1, 1)])),
        ("os0200000001", ub.rtu_obj(name="IM", address=1, protocol=990)),
        ("rt0200000001", ub.rtdb_obj([(20, 5, 40001)])),
        ("global.txt", struct.pack("<I", len(recs)) + recs),
        ("css.001", _css_obj("Daily Flow", "s3cret", [(0, "Flow", "f ", 2, SRC_RTU, FLOW, "c"),
                                                      (0, "Temp", "L ", 2, SRC_RTU, TEMP, "")])),
        ("css.002", _css_obj("Odd Ones", "pw", [(0, "Bad", "f ", 2, SRC_RTU, 900, ""),
                                                (0, "Chan", "m ", 2, SRC_RTU, 0, "")])),
    ])
    with open(os.path.join(work, "ORLO.UFF"), "wb") as f:
        f.write(image)
    env = dict(os.environ, SALTRUNE_ROOT=os.path.join(work, "sysroot"))
    r = subprocess.run([os.environ["UFF_COMPILER"], "-f", "ORLO.UFF", "-N"], cwd=work, env=env,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout.decode(errors="replace")[-2000:]
    cfg = scratch.path("/usr/saltrune/config")
    for name in ("global.txt", "Channel02.1.cfg", "css.001", "css.002"):
        shutil.copy(os.path.join(work, name), os.path.join(cfg, name))


@pytest.fixture
def world(pm, scratch):
    os.makedirs(scratch.path("/tmp/saltrune"), exist_ok=True)
    _compile(scratch)
    nodes = [dbm.Node(RTU).rec(dbm.SINT32, INTS, 20).rec(dbm.STRING256, TEXTS, 20).rec(dbm.STRING32, S32, 40),
             dbm.Node(SRC_RTU).rec(dbm.REAL32, FLOW, 4).rec(dbm.SINT32, TEMP, 4)]
    module = pm.start_dbm(dbm.config_body(nodes))
    db, src = rig.Db(module), rig.Db(module, rtu=SRC_RTU)
    # enable, then two reports' blocks: template, channel, RTU
    db.put(INTS, [struct.pack("<i", v) for v in (1, 1, 2, SRC_RTU, 2, 2, SRC_RTU)])
    src.put(FLOW, [struct.pack("<f", 12.5)])
    src.put(TEMP, [struct.pack("<i", -3)])
    try:
        yield pm, db, scratch
    finally:
        src.close()
        db.close()


def _run(pm, pods):
    pm.add_rtu(RTU, polls=[rig.pod_poll(k + 1) for k in range(len(pods))],
               section=rig.pod_section([rig.pod(rig.ALIAS_BIT | (k + 1), rows) for k, rows in enumerate(pods)]))
    for k in range(len(pods)):
        assert pm.poll(RTU, k + 1) is not None, pm.log_tail()


def _text_at(db, addr):
    return db.values(addr, 1)[0][1].split(b"\0")[0].decode()


def test_text_files_xml_fields_global_text_and_channel_name(world):
    pm, db, scratch = world
    for name, body in (("t10.txt", "0123456789"), ("csv.txt", "ab,cd,e"),
                       ("list.xml", "<List><Item/><Item/></List><Item/>"),
                       ("data.xml", "<Data><Meter Id=1 Flow=2.5/><Meter Id=2 Flow=7/></Data>")):
        with open(scratch.path("/tmp/saltrune/" + name), "w") as f:
            f.write(body)
    paths = ["/tmp/saltrune/" + n for n in ("t10.txt", "csv.txt", "list.xml", "data.xml")]
    db.put(TEXTS, [db.text(p) for p in paths] + [db.text(",")])
    db.put(TAGS, [t.encode().ljust(32, b"\0") for t in ("<Item", "<List", "", "")])
    db.put(TAGS + 4, [t.encode().ljust(32, b"\0") for t in ["<Meter", "<Data", "Id=", "Flow="] + [""] * 11])
    opened = INTS + 5
    pods = [
        [rig.row(TEXTS, "TextOpen", INT, 0, opened, 8)],
        [rig.row(TEXTS + 1, "TextOpen", INT, 0, opened + 1, 8)] +
        [rig.row(TEXTS + 4, "TextRead", INT, 10, TEXTS + 5 + k, 12) for k in range(3)],
        [rig.row(TEXTS + 2, "TextOpen", INT, 0, opened + 2, 8), rig.row(INTS, "XmlGetCnt", INT, TAGS, opened + 3, 8)],
        [rig.row(TEXTS + 3, "TextOpen", INT, 0, opened + 4, 8),
         rig.row(INTS, "XmlGetFld", INT, TAGS + 4, S32, 11), rig.row(INTS, "XmlGetFld", INT, TAGS + 4, S32 + 10, 11)],
        [rig.row(INTS, "SrcGlblTx", TXT, "SITE", TEXTS + 10, 12), rig.row(INTS, "SrcGlblTx", TXT, "NAME", TEXTS + 11, 12),
         rig.row(INTS, "ChanlName", INT, 66, TEXTS + 12, 12)],
    ]
    _run(pm, pods)
    assert db.word(opened) == 11
    assert [_text_at(db, TEXTS + 5 + k) for k in range(3)] == ["ab", "cd", "e"], pm.log_tail()
    assert db.word(opened + 3) == 2
    assert [_text_at(db, S32 + k) for k in (0, 1, 10, 11)] == ["Id=1", "Flow=2.5", "Id=2", "Flow=7"], pm.log_tail()
    assert _text_at(db, TEXTS + 10) == "North 7"
    assert _text_at(db, TEXTS + 11) == "", "a name is found at a line start only"
    assert _text_at(db, TEXTS + 12) == "Wells North"


def _cksum(path):
    out = subprocess.run(["cksum", path], capture_output=True, check=True, timeout=30).stdout.decode()
    return int(out.split()[0])


def test_custom_report_from_the_compiled_template(world):
    pm, db, scratch = world
    result = INTS + 10
    _run(pm, [[rig.row(INTS, "WriteRpt", INT, INTS + 1, result, 8)]])
    path = scratch.path(REPORT)
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")
    assert lines[0] == b"       Report Title: " + b"Daily_Flow".ljust(31)
    assert lines[1] == b"       Gateway Name: " + socket.gethostname().encode().ljust(16)
    assert re.fullmatch(rb"   Report Date: \d\d/\d\d/\d\d  Time: \d\d:\d\d:\d\d", lines[2]), lines[2]
    assert lines[3:] == [b"Flow:     12.50000  Temp: -3          ", b"\n\r"], lines
    assert db.word(result) & 0xFFFFFFFF == _cksum(path), pm.log_tail()
    assert not os.path.exists(scratch.path("/tmp/saltrune/junk.txt"))
    assert not any("s3cret" in line for line in pm.log())


def test_custom_report_that_cannot_be_created(world):
    pm, db, scratch = world
    os.makedirs(scratch.path(REPORT))  # a folder where the file would go
    _run(pm, [[rig.row(INTS, "WriteRpt", INT, INTS + 1, INTS + 10, 8)]])
    assert db.word(INTS + 10) == -14, pm.log_tail()
    assert pm.module.wait_log("WRITE_CUST_RPT(1) Could not create")


def test_custom_report_of_a_missing_register_and_the_channel_name(world):
    pm, db, scratch = world
    _run(pm, [[rig.row(INTS, "WriteRpt", INT, INTS + 4, INTS + 10, 8)]])
    with open(scratch.path("/tmp/saltrune/Odd_Ones_02_00017"), "rb") as f:
        lines = f.read().split(b"\r\n")
    assert lines[3:] == [b"Bad:  ????????????", b"Chan: Wells North     ", b"\n\r"], lines


def test_rtu_names_from_the_answering_task(world):
    """The pod master's own control thread answers for its RTU; an RTU no
    task serves is not found after the look-up fails."""
    pm, db, scratch = world
    _run(pm, [[rig.row(INTS + 2, "Rtu NAME", INT, RTU, TEXTS + 13, 12),
               rig.row(INTS + 2, "Rtu NAME", INT, 99, TEXTS + 14, 12),
               rig.row(INTS, "MyRtuAddr", INT, 0, INTS + 11, 8)]])
    assert _text_at(db, TEXTS + 13) == "VRTU", pm.log_tail()
    assert _text_at(db, TEXTS + 14) == "?RTU NOT FOUND?"
    assert db.word(INTS + 11) == RTU
