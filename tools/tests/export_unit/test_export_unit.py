"""The demo's well site as an XML export: XmlImporter turns
demo/sample-export.xml into a UFF file and UffCompiler compiles that into a
unit's tree, the two commands a user types, in a scratch root."""
import os
import pathlib
import shutil
import struct
import subprocess

import pytest

from saltrune_test import uff_check
from saltrune_test.tool import ToolRoot

SOURCE = pathlib.Path(__file__).resolve().parents[3]
EXPORT = "demo/sample-export.xml"
OBJECTS = ["cir0100", "cir0101", "comslave01", "mastchan01", "mbtcpslv01", "os0100000001", "os0101000002",
           "port01", "port02", "rt0100000001", "rt0101000002", "satt011", "satt012", "system"]
TREE = ["Saltrune.0.cfg", "Launch.conf", "Channel01.1.cfg", "Channel01/Launch.conf", "Channel01/DBM.1.cfg",
        "Channel01/SCAN.1.cfg", "Channel01/ModbusPoller00001.1.cfg", "Channel01/ModbusPoller00002.1.cfg",
        "MbTcpSlave01d.5.cfg", "ModbusSlave01.1.cfg"]


def text(r):
    return r.stdout.decode("latin-1") + r.stderr.decode("latin-1")


@pytest.fixture
def unit(tmp_path):
    """A scratch root whose working directory holds the export where the
    source tree has it: the importer is run as from the project root."""
    t = ToolRoot(tmp_path, "XML_IMPORTER")
    (t.wd / "demo").mkdir()
    shutil.copyfile(SOURCE / EXPORT, t.wd / EXPORT)
    return t


def compiler():
    path = os.environ.get("UFF_COMPILER")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("UFF_COMPILER must name a built program")
    return path


def test_export_converts_and_compiles_into_the_unit(unit):
    r = unit.run(EXPORT, "wellsite", check_status=0)
    assert "Processed %d Objects\n" % len(OBJECTS) in text(r)
    folder = unit.path("/tmp/wellsite")
    u = uff_check.check_sealed((folder / "WELLSITE.UFF").read_bytes())
    assert [n for n, _, _ in u.entries] == OBJECTS
    assert u.source == EXPORT

    # The compiler takes the name in its working directory: the work folder.
    env = dict(os.environ, SALTRUNE_ROOT=str(unit.root))
    r = subprocess.run([compiler(), "-f", "WELLSITE.UFF", "-a", "1"], cwd=folder, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert r.returncode == 0, text(r)[-3000:]
    assert r.stderr == b"", "no error and no unknown object"
    assert "ERROR" not in text(r)
    assert "\x07Finished. Press any key.... [0 errors]" in text(r)

    tree = folder / "Saltrune"
    missing = [f for f in TREE if not (tree / f).is_file()]
    assert not missing, sorted(str(p.relative_to(tree)) for p in tree.rglob("*"))
    core = (tree / "Saltrune.0.cfg").read_bytes()
    assert core[4:36] == b"WELLSITE-7".ljust(32, b"\0")
    assert struct.unpack_from("<I", core, 36)[0] == 42
    for rtu, name in ((1, b"PUMP1"), (2, b"TANK2")):
        assert name in (tree / "Channel01" / ("ModbusPoller%05d.1.cfg" % rtu)).read_bytes()
    # No login comes with the export: the unit's user is locked, never given a built-in password.
    assert (tree / "init.vexil" / "shadow").read_text().startswith("user:!:")
