"""Whole compiles of UFF files made by the test builder: the tree the
compiler writes, checked from outside."""
import filecmp
import os
import re
import struct
import subprocess

import pytest

from saltrune_test import uff_builder as ub

COMPILER = os.environ.get("UFF_COMPILER", "UffCompiler")
LAUNCH_RECORDS = os.environ.get("LAUNCH_RECORDS", "launch_records")


def compile_in(workdir, image, *args, name="ORLO.UFF", stdin=b""):
    os.makedirs(workdir, exist_ok=True)
    with open(os.path.join(workdir, name), "wb") as f:
        f.write(image)
    env = dict(os.environ)
    env["SALTRUNE_ROOT"] = os.path.join(workdir, "sysroot")  # nothing of the machine is read
    return subprocess.run([COMPILER, "-f", name, *args], cwd=workdir, input=stdin,
                          capture_output=True, timeout=60, env=env)


def records(path):
    out = subprocess.run([LAUNCH_RECORDS, path], capture_output=True, text=True, check=True).stdout
    return [line.split("|") for line in out.splitlines()]


def unit_uff(extra=()):
    return ub.build([
        ("system", ub.system_obj(number=7, name="North Pump 3", login="op", password="pw")),
        ("port01", ub.port_obj(baud=19200)),
        ("cir0100", struct.pack("<hhhh", 0, 1, -1, 0)),  # DIRECT serial circuit on COM1
        ("mastchan01", ub.mastchan_obj(name="CHAN1", entries=[(1, 1)])),
        ("mastchan02", ub.mastchan_obj(name="CHAN2", entries=[(5, 1)])),
        *extra,
    ])


def test_unit_tree_with_no_boot_files(tmp_path):
    wd = str(tmp_path / "wd")
    r = compile_in(wd, unit_uff(), "-N")
    assert r.returncode == 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")

    core = open(os.path.join(wd, "Saltrune.0.cfg"), "rb").read()
    assert len(core) == 44
    ver, rev = struct.unpack_from("<HH", core, 0)
    assert (ver, rev) == (1, 1)
    assert core[4:36] == b"North_Pump_3".ljust(32, b"\0")
    number, resources = struct.unpack_from("<II", core, 36)
    assert number == 7
    assert resources == 1  # the one serial port

    assert open(os.path.join(wd, "Watchdog.1.cfg"), "rb").read() == struct.pack("<HHI", 1, 1, 2)

    root = records(os.path.join(wd, "Launch.conf"))
    assert root == [["1", "Watchdog.1.cfg", "WatchdogPulser", "WATCHDOG", "0", "4"],
                    ["32", "Channel??.1.cfg", "SaltruneChan", "CHANNL%02d", "0", "4"]]

    for ch, name in ((1, b"CHAN1"), (2, b"CHAN2")):
        chan = open(os.path.join(wd, "Channel%02d.1.cfg" % ch), "rb").read()
        assert chan == struct.pack("<HH", 1, 1) + name.ljust(16, b"\0")
        recs = records(os.path.join(wd, "Channel%02d" % ch, "Launch.conf"))
        assert recs[0] == ["1", "DBM.1.cfg", "BasicPointDatabase", "CHN%02dDBM" % ch, "0", "4"]
        assert recs[-1] == ["1", "SCAN.1.cfg", "ScanScheduler", "CHN%02dSCN" % ch, "0", "4"]

    # -N never makes the boot-file directory.
    assert not os.path.exists(os.path.join(wd, "init.vexil"))


def test_boot_files_go_under_saltrune(tmp_path):
    wd = str(tmp_path / "wd")
    r = compile_in(wd, unit_uff())
    assert r.returncode == 0
    assert os.path.isfile(os.path.join(wd, "Saltrune", "Saltrune.0.cfg"))
    assert os.path.isdir(os.path.join(wd, "Saltrune", "init.vexil"))
    assert os.path.isfile(os.path.join(wd, "Saltrune", "init.vexil", "vexildrivers.sh"))
    mode = os.stat(os.path.join(wd, "Saltrune")).st_mode & 0o777
    assert mode & 0o002 == 0  # never world-writable


def test_unknown_and_malformed_objects_are_reported(tmp_path):
    wd = str(tmp_path / "wd")
    bad_mast = ub.mastchan_obj(name="BAD")[:31] + struct.pack("<I", 4000) + bytes(8)  # table past the object
    image = unit_uff(extra=[("zzunknown", bytes(range(45))), ("mastchan03", bad_mast)])
    r = compile_in(wd, image, "-N", "-a", "0", stdin=b"\r")
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, out
    assert "@@zzunknown@@" in out
    assert "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13" in out
    assert "ERROR:" in out


def tree(root):
    files = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            files[os.path.relpath(p, root)] = p
    return files


def test_print_level_does_not_change_the_tree(tmp_path):
    image = unit_uff(extra=[("zzunknown", bytes(45))])
    trees = []
    for level in ("0", "1"):
        wd = str(tmp_path / ("wd" + level))
        r = compile_in(wd, image, "-a", level, stdin=b"\r")
        assert r.returncode == 0
        trees.append(os.path.join(wd, "Saltrune"))
    a, b = tree(trees[0]), tree(trees[1])
    assert a.keys() == b.keys()
    for rel in a:
        if os.path.basename(rel) == "shadow":
            # Each run salts the password hash afresh.
            assert unsalted(a[rel]) == unsalted(b[rel]), rel
            continue
        assert filecmp.cmp(a[rel], b[rel], shallow=False), rel


def unsalted(path):
    lines = open(path).read().splitlines()
    return [l.split(":")[0] + ":" + ":".join(l.split(":")[2:]) for l in lines]


def test_unwritable_output_ends_non_zero(tmp_path):
    wd = tmp_path / "wd"
    wd.mkdir()
    (wd / "Channel01").write_text("a file where the channel directory should go")
    r = compile_in(str(wd), unit_uff(), "-N")
    assert r.returncode != 0
    log = (wd / "UffCompiler.dbg").read_text(errors="replace")
    assert "Channel01" in log


def worked_modbus_tcp_uff():
    return ub.build([
        ("system", ub.system_obj(number=1, name="UNIT", login="op", password="pw")),
        ("cir0100", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=1502, ttl=60)),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", timeout=1000, period=5, entries=[(1, 1)])),
        ("os0100000001", ub.rtu_obj(name="RTU1", address=1, protocol=14, retries=2,
                                    polls=ub.modbus_poll(0, 0x80, 10, 40001))),
        ("rt0100000001", ub.rtdb_obj([(10, 4, 40001)])),
    ])


def test_worked_modbus_tcp_channel(tmp_path):
    wd = str(tmp_path / "wd")
    r = compile_in(wd, worked_modbus_tcp_uff(), "-N")
    assert r.returncode == 0, r.stdout.decode(errors="replace")
    ch = os.path.join(wd, "Channel01")

    rtu = open(os.path.join(ch, "ModbusPoller00001.1.cfg"), "rb").read()
    expected = struct.pack("<HHi", 1, 1, 1) + b"RTU1".ljust(16, b"\0") + struct.pack("<III", 3, 1000, 0)
    expected += struct.pack("<I", 0x80000002)                       # Modbus/TCP framing, copy to SCAN
    expected += struct.pack("<IIII", 24, 16, 3, 1)                  # L, poll bytes, paths, key
    expected += struct.pack("<II", 60, 8) + bytes([127, 0, 0, 1]) + struct.pack("<I", 1502)
    expected += struct.pack("<IBBhI", 40001, 0x80, 0, 10, 40001) + b"\xff" * 4
    assert rtu == expected

    dbm = open(os.path.join(ch, "DBM.1.cfg"), "rb").read()
    assert dbm == struct.pack("<HHI", 1, 1, 1) + struct.pack("<HHII", 1, 1, 10, 0) + \
        struct.pack("<II", 5 | (40001 << 12), 10)

    recs = records(os.path.join(ch, "Launch.conf"))
    assert recs == [["1", "DBM.1.cfg", "BasicPointDatabase", "CHN01DBM", "0", "4"],
                    ["-999", "ModbusPoller?????.1.cfg", "ModbusPoller", "MBQURY01", "0", "4"],
                    ["1", "SCAN.1.cfg", "ScanScheduler", "CHN01SCN", "0", "4"]]
    assert os.path.isfile(os.path.join(ch, "SCAN.1.cfg"))

    core = open(os.path.join(wd, "Saltrune.0.cfg"), "rb").read()
    assert struct.unpack_from("<I", core, 40)[0] == 1  # the TCP circuit's key


def test_unknown_protocol_gets_its_file(tmp_path):
    wd = str(tmp_path / "wd")
    image = ub.build([
        ("system", ub.system_obj()),
        ("mastchan01", ub.mastchan_obj(entries=[(3, 1)])),
        ("os0100000003", ub.rtu_obj(address=3, protocol=37, polls=b"\x01\x02\x03")),
    ])
    r = compile_in(wd, image, "-N", "-a", "0", stdin=b"\r")
    assert r.returncode == 0
    assert b"ERROR: Unknown RTU Protocol 37" in r.stdout
    data = open(os.path.join(wd, "Channel01", "Unknown00003.1.cfg"), "rb").read()
    assert data.endswith(b"POLLTABLE->\0" + struct.pack("<I", 3) + b"\x01\x02\x03")


def worked_uff_with(entries):
    """The worked Modbus/TCP unit with its channel's scan table replaced."""
    return ub.build([
        ("system", ub.system_obj(number=1, name="UNIT", login="op", password="pw")),
        ("cir0100", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=1502, ttl=60)),
        ("mastchan01", ub.mastchan_obj(name="CHAN1", timeout=1000, period=5, entries=entries)),
        ("os0100000001", ub.rtu_obj(name="RTU1", address=1, protocol=14, retries=2,
                                    polls=ub.modbus_poll(0, 0x80, 10, 40001))),
        ("rt0100000001", ub.rtdb_obj([(10, 4, 40001)])),
    ])


CLOSING = re.compile(r"\x07Finished\. Press any key\.\.\.\. \[(\d+) errors(?:, \d+ warnings)?\]")


@pytest.mark.parametrize("level", ["0", "1"])
def test_duplicate_rtu_is_counted_in_the_closing_line(tmp_path, level):
    # The channel scans RTU 1 twice: the repeat is refused with its own line.
    r = compile_in(str(tmp_path / "wd"), worked_uff_with([(1, 1), (1, 1)]), "-N", "-a", level, stdin=b"\r")
    text = r.stdout.decode(errors="replace")
    assert r.returncode == 0, text
    assert "ERROR: Mast[1] Duplicate Scan-> Rtu:1 Poll:1" in text
    assert CLOSING.findall(text) == ["1"], text[-300:]


@pytest.mark.parametrize("image, errors", [
    (worked_uff_with([(1, 1)]), 0),
    (worked_uff_with([(1, 1), (1, 1), (1, 2), (1, 2)]), 2),
    (unit_uff(extra=[("zzunknown", bytes(range(45))),
                     ("mastchan03", ub.mastchan_obj(name="BAD")[:31] + struct.pack("<I", 4000) + bytes(8))]), None),
    (ub.build([("system", ub.system_obj()), ("mastchan01", ub.mastchan_obj(entries=[(3, 1)])),
               ("os0100000003", ub.rtu_obj(address=3, protocol=37, polls=b"\x01\x02\x03"))]), None),
], ids=["clean", "two-duplicates", "malformed-scan-table", "unknown-protocol"])
def test_closing_count_matches_the_report(tmp_path, image, errors):
    # The count is the number of "ERROR:" lines the report shows (a tool that
    # reads the report, as the demo does, finds the same number).
    r = compile_in(str(tmp_path / "wd"), image, "-N", "-a", "0", stdin=b"\r")
    text = r.stdout.decode(errors="replace")
    assert r.returncode == 0, text
    shown = len(re.findall(r"ERROR:", text))
    assert CLOSING.findall(text) == [str(shown)]
    if errors is not None:
        assert shown == errors
    else:
        assert shown > 0


@pytest.mark.parametrize("image, fault, args", [
    (worked_uff_with([(1, 1), (1, 1)]), "ERROR: Mast[1] Duplicate Scan", ["-a", "0"]),  # a report line
    ("typo", "WARNING: UFF object mbtcpslx01", ["-a", "0"]),   # a line of standard error after a field line
    ("typo", "WARNING: UFF object mbtcpslx01", []),            # and after the customer's option line
], ids=["report-error", "stderr-warning", "silent-run"])
def test_fault_lines_start_their_own_line(tmp_path, image, fault, args):
    # The report and standard error on one screen, as a terminal shows them:
    # a fault line never runs on from the line before it.
    if image == "typo":
        image = ub.build(sample_objects({"mbtcpslv01": "mbtcpslx01"}))
    wd = str(tmp_path / "wd")
    os.makedirs(wd)
    with open(os.path.join(wd, "ORLO.UFF"), "wb") as f:
        f.write(image)
    with open(os.path.join(wd, "customer"), "w") as f:
        f.write("ACME RTU_CMD_STATS=1\n")
    r = subprocess.run([COMPILER, "-f", "ORLO.UFF", "-N", *args], cwd=wd, input=b"\r", stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60,
                       env=dict(os.environ, SALTRUNE_ROOT=os.path.join(wd, "sysroot")))
    text = r.stdout.decode(errors="replace")
    assert r.returncode == 0, text
    lines = re.split(r"[\r\n]+", text)
    assert any(l.startswith(fault) for l in lines), text
    glued = [l for l in lines if re.search(r"\S\s*(ERROR|WARNING):", l)]
    assert glued == [], glued


def test_silent_run_keeps_its_silence_and_exit_code(tmp_path):
    # Without -a there is no closing line to carry the count.
    r = compile_in(str(tmp_path / "wd"), worked_uff_with([(1, 1), (1, 1)]), "-N")
    assert r.returncode == 0
    assert b"Finished" not in r.stdout and b"ERROR" not in r.stdout


def sample_objects(rename=None):
    """The demo's sample unit, with objects renamed as {old: new}."""
    from saltrune_test import uffgen
    rename = rename or {}
    return [(rename.get(n, n), b) for n, b in uffgen.objects(uffgen.load())]


@pytest.mark.parametrize("level", [None, "0", "1"], ids=["silent", "full", "abbreviated"])
@pytest.mark.parametrize("rename, unknown, misread", [
    ({}, [], []),
    ({"mbtcpslv01": "mbtcpslx01"}, ["mbtcpslx01"], []),        # a typo of the TCP slave
    ({"mbtcpslv01": "MBTCPSLX01", "satt011": "xatt011"}, ["MBTCPSLX01", "xatt011"], []),
    ({"mbtcpslv01": "sx1"}, ["sx1"], []),                      # no segment object either
    # The keyword begins the name, but its number is no number.
    ({"mbtcpslv01": "mbtcpslv01ab"}, [], [("mbtcpslv01ab", "01ab")]),
    ({"rt0100000001": "rt01000000O1"}, [], [("rt01000000O1", "0000O1")]),  # a letter O for a zero
    ({"satt012": "satt0l2"}, [], [("satt0l2", "0l")]),                       # a lower-case L for a one
    ({"cir0101": "cir01O1"}, [], [("cir01O1", "O1")]),
], ids=["sample", "typo", "two", "s-x", "longer-name", "rtdb-O", "satt-l", "circuit-O"])
def test_unknown_object_names_are_warned(tmp_path, level, rename, unknown, misread):
    # An object no name test takes is skipped, yet never in silence: a
    # warning with its name as stored at every print level, and its count
    # beside the errors in the closing line. So is a known name whose number
    # is read only as far as its digits go.
    wd = str(tmp_path / "wd")
    args = ["-N"] + (["-a", level] if level else [])
    r = compile_in(wd, ub.build(sample_objects(rename)), *args, stdin=b"\r")
    text = r.stdout.decode(errors="replace")
    assert r.returncode == 0, text + r.stderr.decode(errors="replace")
    lines = ["WARNING: UFF object %s matches no known object name; skipped" % n for n in unknown]
    lines += ['WARNING: UFF object %s has "%s" for a number in its name; read as far as its digits go' % m
              for m in misread]
    warned = len(lines)
    assert r.stderr.decode().splitlines() == lines
    if level:
        closing = " [0 errors, %d warnings]" % warned if warned else " [0 errors]"
        assert "\x07Finished. Press any key...." + closing in text
    log = open(os.path.join(wd, "UffCompiler.dbg"), errors="replace").read()
    # (the linking passes add lines of their own about what went missing)
    assert [l for l in log.splitlines() if l.startswith("WARNING: UFF object")] == lines
    # The skipped slave leaves nothing of itself in the tree.
    slave_files = [f for f in os.listdir(wd) if f.startswith("MbTcpSlave")]
    assert bool(slave_files) == ("mbtcpslv01" not in rename or rename["mbtcpslv01"].startswith("mbtcpslv")), \
        sorted(os.listdir(wd))
