"""The library's archive files, text files, posts, shell commands, file
search and UFF identity, called by a PLC application in PlcEngine: a real
PointDatabase as channel 3's "DBM", the WebPoster stand-in, and as the
root either the command-running stand-in or the real CoreSupervisor.

Each step of the application runs when the test sets its boolean and
clears it after the call (saltrune_test.plc_images.library_files_images)."""
import os
import shutil
import struct
import subprocess

import pytest

from saltrune_test import core as core_rig
from saltrune_test import dbm
from saltrune_test import plc_link as pl
from saltrune_test import uff_builder as ub
from saltrune_test.harness import NameServer, program_path, wait_until
from saltrune_test.plc_engine import LINUX_3, SystemCommandRoot, identify_until_up
from saltrune_test.plc_images.library_files_images import STEPS, files_app
from saltrune_test.standins import WebPoster

CHANNEL, RTU = 3, 4
UINT24 = 7
B, A, M = pl.BOOLEAN, pl.ANALOG, pl.MESSAGE


def node():
    """RTU 4: the archive's five kinds at 10..14, three texts at 20..22."""
    n = dbm.Node(RTU)
    n.rec(dbm.BOOLEAN, 10, 1).rec(dbm.SINT16, 11, 1).rec(UINT24, 12, 1).rec(dbm.REAL32, 13, 1)
    n.rec(dbm.STRING32, 14, 1).rec(dbm.STRING32, 20, 3)
    return n


def text32(s):
    return s.encode().ljust(32, b"\0")


class Unit:
    """PlcEngine running the application, its peers, and the calls."""

    def __init__(self, scratch, client, image, db, poster, root):
        self.scratch, self.client, self.image, self.db, self.poster, self.root = \
            scratch, client, image, db, poster, root
        self.vars = pl.AppVars(client, image)

    def read(self, kind, name):
        return self.vars.read(kind, name)

    def set(self, **values):
        self.vars.set(**values)

    def call(self, step, **values):
        """Runs one step with the variables given; its result."""
        self.set(**values)
        assert self.vars.run_gate("G_" + step), step + " did not run"
        _, kind, result, _ = STEPS[step]
        return self.read(A if kind == "I" else M, result)

    # the point database
    def put(self, addr, data, count=1):
        self.db.client.write(RTU, [(addr, count, data)])

    def values(self, addr, count):
        """Raw values of a CMD_READ_DATA answer (4 bytes a scalar, 32 a text)."""
        r = self.db.client.read(RTU, addr, count)
        return r.payload[12:]


def fill(u, s16=0x1234, u24=0xABCDEF, real=2.5, text="text one"):
    u.put(10, struct.pack("<I", 1))
    u.put(11, struct.pack("<I", s16))
    u.put(12, struct.pack("<I", u24))
    u.put(13, struct.pack("<f", real))
    u.put(14, text32(text))


def clear(u):
    u.put(10, struct.pack("<I", 0))
    u.put(11, struct.pack("<I", 0))
    u.put(12, struct.pack("<I", 0))
    u.put(13, struct.pack("<f", 0.0))
    u.put(14, text32(""))


@pytest.fixture
def unit(module_plc, pty, scratch):
    """start(real_root=False): the unit's peers, then PlcEngine with the
    application running once it has found channel 3's database."""
    opened = []

    def start(real_root=False):
        db = dbm.Dbm(scratch, program_path("POINT_DATABASE"), dbm.config_body([node()]))
        launcher = NameServer({"DBM": db.module.qid}, launcher=True)
        poster = WebPoster(status="QUEUED 1")
        scratch.servers += [launcher, poster]
        if real_root:
            for name in ("rw", "ro"):
                scratch.stub(name)
            root = core_rig.Rig(scratch, {"core": program_path("CORE_SUPERVISOR")})
            root.start()
            root.qid()
            root.register("Channel%02d" % CHANNEL, launcher.id)
            root.register("WebPoster", poster.id)
            assert wait_until(lambda: root.find("WebPoster") == poster.id, 10.0), root.log_text()
        else:
            root = SystemCommandRoot(scratch, {"Channel%02d" % CHANNEL: launcher.id, "WebPoster": poster.id})
        m = module_plc(LINUX_3 | CHANNEL)
        assert m.wait_log("Discovered Channel%02d" % CHANNEL, 15.0), "\n".join(m.log()[-40:])
        client = pl.LinkClient(pty.device_end, slave=1, timeout=3.0)
        opened.append(client)
        identify_until_up(client)
        img = files_app(CHAN=CHANNEL, RTU=RTU)
        assert client.download(img.build()) == 0
        assert client.service(pl.link_application(1)).status == 0
        assert wait_until(lambda: client.identify().running, 10.0), "the application did not start"
        u = Unit(scratch, client, img, db, poster, root)
        u.module = m
        return u

    yield start
    for c in opened:
        c.close()


def test_archive_round_trip_in_both_byte_orders_and_the_crcs(unit, scratch):
    u = unit()
    arc = scratch.path("/tmp/saltrune/plant.arc")
    with open(arc, "wb") as f:
        f.write(b"k" * 200)
    fill(u)
    assert u.call("WRITE", PATH=arc, OFF=100, ADDR=10, CNT=5, CHAN=CHANNEL) == 0
    data = open(arc, "rb").read()
    assert len(data) == 200 and data[:100] == b"k" * 100 and data[146:] == b"k" * 54
    assert data[100:146] == bytes([1, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0xEF, 0xCD, 0xAB, 0]) + \
        struct.pack("<f", 2.5) + text32("text one"), data[100:146].hex(" ")
    clear(u)
    assert u.call("READ") == 0
    assert u.values(10, 4) == struct.pack("<IIIf", 1, 0x1234, 0xABCDEF, 2.5)
    assert u.values(14, 1)[:32] == text32("text one")

    # Channel 103: the same database, big-endian in the file.
    assert u.call("WRITE", CHAN=100 + CHANNEL) == 0
    data = open(arc, "rb").read()
    assert data[101:103] == b"\x12\x34"
    assert data[103:110] == bytes([0xAB, 0xCD, 0xEF, 0, 0xAB, 0xCD, 0xEF])
    assert data[110:114] == struct.pack(">f", 2.5)
    clear(u)
    assert u.call("READ") == 0
    assert u.values(10, 4) == struct.pack("<IIIf", 1, 0x1234, 0xABCDEF, 2.5)

    # A file that ends inside the UINT24: the points before it are written.
    os.truncate(arc, 106)
    clear(u)
    assert u.call("READ") == -2
    assert u.values(10, 3) == struct.pack("<III", 1, 0x1234, 0)

    chk = scratch.path("/tmp/saltrune/check")
    with open(chk, "wb") as f:
        f.write(b"123456789")
    assert u.call("CRC", PATH=chk, OFF=0, CNT=9) == 0xD64E
    assert u.call("SUM") == 0xBB3D
    assert u.call("CRC", CNT=10) == -1
    zero = scratch.path("/tmp/saltrune/zeroed")
    assert u.call("ZERO", PATH=zero, OFF=4, CNT=6) == 0
    assert open(zero, "rb").read() == bytes(10)


def test_text_file_search_and_posting(unit, scratch):
    u = unit()
    ten = scratch.path("/tmp/saltrune/ten.txt")
    with open(ten, "w") as f:
        f.write("0123456789")
    assert u.call("OPEN", PATH=ten) == 12
    kv = scratch.path("/tmp/saltrune/kv.txt")
    with open(kv, "w") as f:
        f.write("A=12\nB=7\n")
    assert u.call("OPEN", PATH=kv) == 11
    assert u.call("FTXT", KEY="B=", CNT=1) == "7"
    assert u.call("FTXT") == ""
    assert u.call("OPEN", PATH=scratch.path("/tmp/saltrune/missing")) == -1
    assert u.call("FTXT", KEY="", CNT=5) == "~", "the text before stays loaded, and its position"
    assert u.call("FLSH", PATH=kv) == 0 and not os.path.exists(kv)

    # The poster's queue id is small in the module's own IPC namespace: a
    # valid queue all the same, and nothing on the module's queue is
    # thrown away for it.
    assert u.poster.id <= 9, u.poster.id
    u.put(20, text32("ab") + text32("") + text32("cd"), count=3)
    assert u.call("POST", ADDR=20, CNT=3) == 0
    assert u.poster.posts == ["abcd"]
    assert u.call("CHK") == "QUEUED 1"
    # In the module's own IPC namespace the poster's queue id is small;
    # every id from 0 on is a queue: one post, one status request.
    assert [(m.cmd, m.mtype, m.length) for m in u.poster.got] == [(0x8003, 103, 4 + 13), (0x8004, 103, 16)], \
        (u.poster.id, u.poster.got)


INJECTIONS = ("'; touch {canary}; '", "$(touch {canary})", "`touch {canary}`", "\"; touch {canary}; \"",
              "'; touch /tmp/saltrune/p; '", "$(touch /tmp/saltrune/p)")


def test_shell_commands_search_and_uff_identity_under_the_root(unit, scratch):
    u = unit(real_root=True)
    canary = scratch.path("/tmp/saltrune/p")
    # The unit's own path, where it exists on this machine, is watched too.
    outside = "/tmp/saltrune/p"
    outside_before = os.path.exists(outside)
    out = scratch.path("/tmp/saltrune/args")
    for inj in INJECTIONS:
        arg = inj.format(canary=canary)
        assert u.call("SHELL", CMD="printf '[%s]' >" + out, ARGS=arg) > 0
        assert wait_until(lambda: os.path.exists(out), 5.0)
        assert open(out).read() == "[" + arg + "]", "one argument, as the program gave it"
        assert not os.path.exists(canary), inj
        assert outside_before or not os.path.exists(outside), inj
        os.remove(out)

    scratch.stub("KalFind_1st.sh", 'printf "%s\\n" "$#" "$1" >> "$SALTRUNE_ROOT/find.log"\n'
                                   'echo "match.csv rest" > "$SALTRUNE_ROOT/tmp/saltrune/ReturnFind_1st"')
    log = scratch.path("/find.log")
    patterns = ["*.csv"] + [inj.format(canary=canary) for inj in INJECTIONS]
    for pat in patterns:
        assert u.call("FIND", PAT=pat) == "match.csv"
        assert u.call("NEXT") == "match.csv"
        assert not os.path.exists(canary), pat
    lines = open(log).read().split("\n")
    assert lines[:-1] == [x for pat in patterns for x in ("1", pat, "1", pat)]

    # A UFF the compiler takes, as the unit's configuration file.
    image = ub.build([("system", ub.system_obj(number=7, name="FILESGW")), ("port01", ub.port_obj()),
                      ("port02", ub.port_obj(baud=19200))],
                     source="PLANT.xml", date="20/12/26 06:28:26", cfgver=b"2.1", build_no=417, machine=b"CFGTOOL")
    work = scratch.path("/tmp/uffbuild")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "UNIT.UFF"), "wb") as f:
        f.write(image)
    r = subprocess.run([program_path("UFF_COMPILER"), "-f", "UNIT.UFF", "-N"], cwd=work,
                       env=dict(os.environ, SALTRUNE_ROOT=os.path.join(work, "sysroot")), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, (r.stdout + r.stderr).decode(errors="replace")[-2000:]
    shutil.copy(os.path.join(work, "UNIT.UFF"), scratch.path("/usr/saltrune/config/UNIT.UFF"))
    assert u.call("UFF") == ("UFF Ver(3) Config(PLANT.xml)\n\rSaved(20/12/26 06:28:26) By(CFGTOOL)\n\r"
                             "Cfg Ver(2.1) Bld(417) Files(3)")
    assert os.path.exists(scratch.path("/tmp/saltrune/ORLO.UFF"))
