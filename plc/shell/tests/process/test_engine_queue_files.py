"""The library's file services in a running PlcEngine: queue files listed
and renamed by the root running the module's system commands, loaded onto a
real PointDatabase; the message archive's ring; the meter files written by
the configuration compiler."""
import os
import shutil
import struct
import subprocess

import pytest

from saltrune_test import dbm
from saltrune_test import plc_link as pl
from saltrune_test import pods
from saltrune_test import uff_builder as ub
from saltrune_test.harness import NameServer, program_path, wait_until
from saltrune_test.plc_engine import LINUX_3, SystemCommandRoot, identify_until_up
from saltrune_test.plc_image import PlcImage

B, A, M = pl.BOOLEAN, pl.ANALOG, pl.MESSAGE
QDIR = "/usr/saltrune/q_file"
RTU = 5
# What each request does; the program clears its flag once done.
STEPS = ("GO_CHK", "GO_GET", "GO_MOV", "GO_ARK", "GO_MTR1", "GO_MTR2")


def app():
    img = PlcImage("QFIL", cycle_ms=20)
    for name in STEPS + ("OFF",):
        img.boolean(name)
    for name, init in (("T1", 0), ("T2", 0), ("G1", 0), ("G2", 0), ("GRES", 0), ("M1", 0), ("M2", 0),
                       ("CHAN", 1), ("RTU", RTU), ("ADDR", 100), ("CNT", 4), ("CAP", 20), ("ARKRES", 99),
                       ("MNUM", 5), ("GST1", 0), ("GST2", 0), ("CST1", 0), ("CST2", 0), ("MCH1", 0), ("MCH2", 0)):
        img.analog(name, init=init)
    for name, init in (("DIR", QDIR), ("CNAME", None), ("GNAME", None), ("MNAME", None),
                       ("ARKP", "/usr/saltrune/ark.bin"), ("ARKM", "abc"), ("LD1", None), ("LD2", None)):
        img.message(name, capacity=255, init=init)
    img.user_function("MESSARK", number=1)
    for number, (name, n) in enumerate((("CHKQFILE", 1), ("GETQFILE", 1), ("MOVQFILE", 1), ("METERGRP", 2),
                                        ("METERCFG", 2)), start=1):
        img.block(name, instances=n, number=number)

    p = img.program("MAIN", kind="begin")

    def step(flag, body):
        p.emit("JF", flag, "after_" + flag)
        body()
        p.emit("MOVB", flag, "OFF").label("after_" + flag)

    def chk():
        p.emit("PUSHM", "DIR").emit("FBCALL", "CHKQFILE", 1)
        p.emit("FBOM", "CNAME", 0, "CHKQFILE", 1).emit("FBOI", "T1", 1, "CHKQFILE", 1)
        p.emit("FBOI", "T2", 2, "CHKQFILE", 1)

    def get():
        p.emit("PUSHM", "DIR").emit("PUSHI", "CHAN").emit("PUSHI", "RTU").emit("PUSHI", "ADDR")
        p.emit("PUSHI", "CNT").emit("FBCALL", "GETQFILE", 1)
        p.emit("FBOM", "GNAME", 0, "GETQFILE", 1).emit("FBOI", "G1", 1, "GETQFILE", 1)
        p.emit("FBOI", "G2", 2, "GETQFILE", 1).emit("FBOI", "GRES", 3, "GETQFILE", 1)

    def mov():
        p.emit("PUSHM", "DIR").emit("FBCALL", "MOVQFILE", 1)
        p.emit("FBOM", "MNAME", 0, "MOVQFILE", 1).emit("FBOI", "M1", 1, "MOVQFILE", 1)
        p.emit("FBOI", "M2", 2, "MOVQFILE", 1)

    def ark():
        p.emit("PUSHM", "ARKP").emit("PUSHI", "CAP").emit("PUSHM", "ARKM").emit("UCALLI", "ARKRES", "MESSARK")

    def meters(k):
        def body():
            p.emit("FBCALL", "METERGRP", k).emit("FBOI", "GST%d" % k, 0, "METERGRP", k)
            p.emit("PUSHI", "MNUM").emit("FBCALL", "METERCFG", k)
            p.emit("FBOI", "CST%d" % k, 0, "METERCFG", k).emit("FBOM", "LD%d" % k, 1, "METERCFG", k)
            p.emit("FBOI", "MCH%d" % k, 7, "METERCFG", k)
        return body

    step("GO_CHK", chk)
    step("GO_GET", get)
    step("GO_MOV", mov)
    step("GO_ARK", ark)
    step("GO_MTR1", meters(1))
    step("GO_MTR2", meters(2))
    p.emit("END")
    return img


def database_body():
    node = dbm.Node(RTU)
    node.rec(dbm.UINT16, 100, 2).rec(dbm.SINT8, 102, 2).rec(dbm.BOOLEAN, 200, 1).rec(dbm.UINT16, 201, 1)
    return dbm.config_body([node])


def meter_files(workdir, count, label):
    """The meter group and its meters as the configuration compiler writes them."""
    def text(s, n):
        return s.encode().ljust(n, b"\0")

    def meter(i):
        return (text("%s%d" % (label, i), 32) + struct.pack("<HHH", 0, 1, 1) + text("1.5", 32)
                + struct.pack("<HHHHH", 2, i, RTU, 300, 0))

    objs = [("system", ub.system_obj()),
            ("meters", text("Cust" + label, 32) + text("Campus", 32) + struct.pack("<HHH", count, 1, 0))]
    objs += [("meter%d" % (500 + i), meter(i)) for i in range(count)]
    os.makedirs(workdir, exist_ok=True)
    with open(os.path.join(workdir, "ORLO.UFF"), "wb") as f:
        f.write(ub.build(objs))
    env = dict(os.environ, SALTRUNE_ROOT=os.path.join(workdir, "sysroot"))
    r = subprocess.run([program_path("UFF_COMPILER"), "-f", "ORLO.UFF", "-N"], cwd=workdir, env=env,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout[-2000:]
    return workdir


class Rig:
    def __init__(self, scratch, client, image, database):
        self.scratch, self.client, self.image, self.db = scratch, client, image, database

    def number(self, name):
        return self.image.number(name)

    def read(self, *names):
        items = [(self.kind(n), self.number(n)) for n in names]
        a = self.client.service(pl.read_objects(items))
        assert a.status == 0
        return [o.value for o in pl.parse_objects(a.data)]

    def kind(self, name):
        if name in STEPS or name == "OFF":
            return B
        if name in ("DIR", "CNAME", "GNAME", "MNAME", "ARKP", "ARKM", "LD1", "LD2"):
            return M
        return A

    def set_message(self, name, text):
        assert self.client.service(pl.write_message(self.number(name), text)).status == 0

    def set_analog(self, name, value):
        assert self.client.service(pl.write_analog(self.number(name), value)).status == 0

    def run(self, flag, timeout=15.0):
        assert self.client.service(pl.write_boolean(self.number(flag), True)).status == 0
        assert wait_until(lambda: not self.read(flag)[0], timeout), flag


@pytest.fixture
def rig(module_plc, pty, scratch):
    database = dbm.Dbm(scratch, program_path("POINT_DATABASE"), database_body())
    launcher = NameServer({"DBM": database.module.qid}, launcher=True)
    scratch.servers.append(launcher)
    root = SystemCommandRoot(scratch, {"Channel01": launcher.id})
    os.makedirs(scratch.path(QDIR), exist_ok=True)
    m = module_plc(LINUX_3 | 1)
    client = pl.LinkClient(pty.device_end, slave=1, timeout=2.0)
    identify_until_up(client)
    image = app()
    assert client.download(image.build()) == 0
    assert client.service(pl.link_application(1)).status == 0
    assert wait_until(lambda: client.identify().running, 10.0), "the application did not start"
    r = Rig(scratch, client, image, database)
    r.module, r.root = m, root
    yield r
    client.close()


def queue_file(rig, name, data):
    with open(os.path.join(rig.scratch.path(QDIR), name), "wb") as f:
        f.write(data)


def test_a_queue_file_is_decoded_loaded_and_renamed(rig):
    queue_file(rig, "A~~12_7_file~meter.bin", struct.pack("<HHbb", 0x1234, 0xBEEF, -2, 5))
    queue_file(rig, "B~~1_1_file~x", b"\1\0\2\0\3\4")
    rig.run("GO_CHK")
    assert rig.read("CNAME", "T1", "T2") == ["file~meter.bin", 12, 7]

    # The database's names are discovered a few seconds after the start.
    def loaded():
        rig.run("GO_GET")
        return rig.read("GRES")[0] == 1
    assert wait_until(loaded, 15.0), (rig.read("GNAME", "GRES"), rig.module.log()[-20:])
    assert rig.read("GNAME", "G1", "G2") == ["A~~12_7_file~meter.bin", 12, 7]
    db = pods.Db(rig.db.module, rtu=RTU)
    try:
        got = db.values(100, 4)
    finally:
        db.close()
    assert [t for t, _ in got] == [dbm.UINT16, dbm.UINT16, dbm.SINT8, dbm.SINT8]
    # The byte goes in zero-extended; the database keeps a SINT8 by its sign.
    assert [struct.unpack("<i", v)[0] for _, v in got] == [0x1234, 0xBEEF, -2, 5]

    rig.run("GO_MOV")
    new, t1, t2 = rig.read("MNAME", "M1", "M2")
    assert (t1, t2) == (12, 7)
    assert len(new) == len("YYYYMMDD-HHMMSS.t_file~meter.bin") and new.endswith(".%s_file~meter.bin" % new[16])
    assert new[8] == "-" and new[:8].isdigit() and new[9:15].isdigit() and new[16].isdigit()
    assert sorted(os.listdir(rig.scratch.path(QDIR))) == sorted([new, "B~~1_1_file~x"])
    # The time-stamped name comes first in name order; it holds no "~~"
    # any more, so it is not moved again.
    rig.run("GO_CHK")
    assert rig.read("CNAME", "T1", "T2") == ["file~meter.bin", 0, 0]
    rig.run("GO_MOV")
    assert rig.read("MNAME", "M1") == [new, 0]
    assert sorted(os.listdir(rig.scratch.path(QDIR))) == sorted([new, "B~~1_1_file~x"])


def test_a_boolean_range_is_refused_and_an_empty_folder_has_nothing(rig):
    queue_file(rig, "C~~3_4_file~b", b"\1\2\3\4")
    rig.set_analog("ADDR", 200)
    rig.set_analog("CNT", 2)

    def tried():
        rig.run("GO_GET")
        return rig.read("GRES")[0] != -1  # -1 until the database is known
    assert wait_until(tried, 15.0)
    assert rig.read("GRES") == [-2]
    db = pods.Db(rig.db.module, rtu=RTU)
    try:
        assert [v for _, v in db.values(200, 2)] == [b"\0\0\0\0", b"\0\0\0\0"]
    finally:
        db.close()
    os.remove(os.path.join(rig.scratch.path(QDIR), "C~~3_4_file~b"))
    for flag in ("GO_CHK", "GO_GET", "GO_MOV"):
        rig.run(flag)
    assert rig.read("CNAME", "T1", "T2", "GRES", "MNAME") == ["", 0, 0, -3, ""]


@pytest.mark.parametrize("hostile", ["'; touch /tmp/saltrune/p; '", "$(touch /tmp/saltrune/p)"])
def test_a_directory_text_never_reaches_the_roots_shell(rig, hostile):
    probe = rig.scratch.path("/tmp/saltrune/p")
    text = hostile.replace("/tmp/saltrune/p", probe)
    rig.set_message("DIR", text)
    before = len(rig.root.commands)
    for flag in ("GO_CHK", "GO_GET", "GO_MOV"):
        rig.run(flag)
    assert not os.path.exists(probe), rig.root.commands
    assert rig.read("CNAME", "GRES", "MNAME") == ["", -3, ""]
    # The root ran only scripts under fresh names, all removed after use.
    ran = rig.root.commands[before:]
    assert len(ran) == 3 and all(c.startswith("sh '") for c in ran), ran
    assert not [n for n in os.listdir(rig.scratch.path("/tmp/saltrune")) if n.startswith("nxtq")]


def test_the_message_archive_wraps_its_records(rig):
    calls = len(rig.scratch.stub_calls())
    for _ in range(3):
        rig.set_analog("ARKRES", 99)
        rig.run("GO_ARK")
        assert rig.read("ARKRES") == [0]
    with open(rig.scratch.path("/usr/saltrune/ark.bin"), "rb") as f:
        ring = f.read()
    assert ring == bytes([3, 1, 3]) + b"abc" + bytes([3, 2, 2, 3]) + b"abc" + bytes([3, 2, 3, 3]) + b"abc"
    # The existing ring is opened between "rw" and "ro".
    assert rig.scratch.stub_calls()[calls:] == ["rw", "ro", "rw", "ro"]
    rig.set_message("ARKM", "x" * 17)
    rig.run("GO_ARK")
    assert rig.read("ARKRES") == [-3]


def test_meter_files_of_the_compiler_by_the_groups_count(rig, tmp_path):
    config = rig.scratch.path("/usr/saltrune/config")
    for count, label, flag in ((12, "A", "GO_MTR1"), (150, "B", "GO_MTR2")):
        work = meter_files(str(tmp_path / label), count, label)
        for name in os.listdir(work):
            if name == "meters" or name.startswith("meter"):
                shutil.copy(os.path.join(work, name), os.path.join(config, name))
        rig.run(flag)
    assert rig.read("GST1", "CST1", "LD1", "MCH1") == [0, 0, "A5", 5]
    assert rig.read("GST2", "CST2", "LD2", "MCH2") == [0, 0, "B5", 5]
    assert os.path.exists(os.path.join(config, "meter05")) and os.path.exists(os.path.join(config, "meter005"))


def test_a_rename_that_fails_leaves_the_old_name_on_the_output(rig):
    queue_file(rig, "D~~9_8_file~y", b"\1")
    rig.scratch.stub("mv", body="echo 'mv: not today' >&2; exit 1")
    rig.run("GO_MOV")
    assert rig.read("MNAME", "M1", "M2") == ["D~~9_8_file~y", 9, 8]
    assert os.listdir(rig.scratch.path(QDIR)) == ["D~~9_8_file~y"]
    with open(rig.scratch.path("/tmp/saltrune/movqfile.txt")) as f:
        assert "not today" in f.read()
