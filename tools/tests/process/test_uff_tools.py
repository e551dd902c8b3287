"""The UFF tools on one file: a container made by XmlImporter checks good
with gwtool's sealed form and not with the tag-inclusive one; a field
patched by UffStuffer lands in its object and the old CRC no longer fits."""
import pathlib
import shutil

import pytest

from saltrune_test import uff_check
from saltrune_test.tool import ToolRoot

EXPORT = pathlib.Path(__file__).resolve().parents[2] / "xmlimporter" / "tests" / "fixtures" / "export.xml"


@pytest.fixture
def made(tmp_path):
    """export.xml converted: the UFF file's path."""
    importer = ToolRoot(tmp_path / "importer", "XML_IMPORTER")
    shutil.copy(EXPORT, importer.wd / "export.xml")
    importer.run("export.xml", "chain", check_status=0)
    uff = importer.path("/tmp/chain/unit.uff")
    assert uff.exists()
    return uff


def test_converted_file_checks_good_and_a_patch_breaks_its_crc(tmp_path, made):
    gwtool = ToolRoot(tmp_path / "gwtool", "GWTOOL")
    stuffer = ToolRoot(tmp_path / "stuffer", "UFF_STUFFER")
    image = made.read_bytes()
    before = uff_check.check_sealed(image).objects["xmlvalues"]

    r = gwtool.run(0, 0, "UFF_RCR", made)
    assert r.returncode == 0 and r.stdout.startswith(b"SUCCESS: <mltz> Good RCR="), r
    r = gwtool.run(0, 0, "UFF_CRC", made)
    assert r.returncode == 18 and r.stdout.startswith(b"ERROR: <mltz> RCR-HDR="), r

    stuffer.run(made, "XMLVALUES", 0, 2, "SINT16", -2, check_status=0)
    patched = made.read_bytes()
    after = uff_check.Uff(patched).objects["xmlvalues"]
    assert after[:2] == b"\xfe\xff" and after[2:] == before[2:]
    assert len(patched) == len(image) and patched[:128] == image[:128]
    r = gwtool.run(0, 0, "UFF_RCR", made)
    assert r.returncode == 18, r
