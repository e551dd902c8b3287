"""XmlImporter run as a program on fixture exports: the UFF file it builds,
read by an outside checker, its object bytes against an ElementTree reading
of the same export, the compiler loading it, and the refusals that keep the
tool inside its work folder."""
import os
import subprocess

import pytest

from saltrune_test import uff_check
from conftest import FIXTURES
import xml_reference

PAD = b"p" * 16100


def out(r):
    return r.stdout.decode("latin-1")


def test_fixture_is_well_formed(xmllint):
    r = subprocess.run([xmllint, "--noout", str(FIXTURES / "export.xml")], capture_output=True)
    assert r.returncode == 0, r.stderr


def test_export_becomes_a_sealed_uff(importer):
    importer.put("export.xml")
    r = importer.run("export.xml", "unit1", check_status=0)
    want = xml_reference.objects(FIXTURES / "export.xml")
    assert sorted(want) == ["aafirst", "xmlinner", "xmlouter", "xmltables", "xmlvalues"]
    assert "Processed %d Objects\n" % len(want) in out(r)

    folder = importer.folder("unit1")
    u = uff_check.check_sealed((folder / "unit.uff").read_bytes())
    assert [n for n, _, _ in u.entries] == sorted(want)
    assert u.objects == want
    # The object files stay beside the UFF file, and only those.
    assert sorted(os.listdir(folder)) == sorted(list(want) + ["unit.uff"])
    for name, data in want.items():
        assert (folder / name).read_bytes() == data
    assert (u.source, u.date, u.cfgver, u.build, u.machine) == \
        ("export.xml", "24/03/07 12:30:0", "1", 4321, "KestrowMoltraze")
    # Spot checks of the reading itself.
    values = u.objects["xmlvalues"]
    assert values.startswith(b"Pump A\xa9 <1> & \"q\" 's")
    assert b"\xff\xff\xff\xff" in values
    assert bytes([192, 168, 10, 254, 255, 255, 255, 0]) in values


def test_compiler_loads_the_uff(importer, compiler):
    importer.put("export.xml")
    importer.run("export.xml", "unit1", check_status=0)
    uff = importer.wd / "unit.uff"  # the compiler takes a name in its working directory
    uff.write_bytes((importer.folder("unit1") / "unit.uff").read_bytes())
    env = dict(os.environ, SALTRUNE_ROOT=str(importer.root / "compiled"))
    r = subprocess.run([compiler, "-f", "unit.uff", "-N", "-a", "0"], cwd=importer.wd, capture_output=True,
                       timeout=120, env=env)
    assert r.returncode not in (100, 101, 102, 103), out(r)
    assert "ERROR-10" not in out(r)
    assert "Number of Object Entries=5 : Size=%d" % uff.stat().st_size in out(r)


def test_reader_cases(importer):
    importer.put("scanner_cases.xml", pad=PAD)
    r = importer.run("scanner_cases.xml", "cases", check_status=0)
    text = out(r)
    assert "Unknown XML Reserved squence &nbs\n" in text
    assert "ERROR: 16100 Bytes without a TAG Terminator\n" in text
    assert "...Too many characters (16100) to finish [<Value>ppp" in text
    assert "Processed 3 Objects\n" in text
    u = uff_check.check_sealed((importer.folder("cases") / "cases.uff").read_bytes())
    # The node behind the overlong tag is read at the top level and makes no
    # object; the input ends inside the unclosed value.
    assert u.objects == {
        "after": b"\x07\x00",
        "nbsp": b"a&nbsp;b\0\0\0\0" + b"\x05",
        "unclosed": b"",
    }


@pytest.mark.parametrize("args, status, text", [
    ((), 1, "usage : {prog} XML_FILE_NAME DEST_FOLDER_NAME [debug]\n\n"),
    (("a.xml",), 1, "usage : {prog} XML_FILE_NAME DEST_FOLDER_NAME [debug]\n\n"),
    (("a.xml", "d", "debug", "more"), 1, "usage : {prog} XML_FILE_NAME DEST_FOLDER_NAME [debug]\n\n"),
    (("missing.xml", "d"), 2, "ERROR: Could not open missing.xml for reading: No such file or directory"),
    ((".", "d"), 2, "ERROR: Could not open . for reading: Is a directory"),
], ids=["none", "one", "four", "missing", "folder"])
def test_command_line(importer, args, status, text):
    r = importer.run(*args, check_status=status)
    assert out(r) == text.format(prog=importer.program)


@pytest.mark.parametrize("dest, why", [
    ("../victim_{id}", "contains '/'"),
    ("..", "contains \"..\""),
    (".", "begins with '.'"),
    ("", "empty"),
    ("a/../../victim_{id}", "contains '/'"),
])
def test_dest_outside_tmp_is_refused(importer, dest, why):
    victim = importer.root / ("victim_%d" % os.getpid())
    victim.mkdir()
    (victim / "keep.txt").write_text("precious")
    importer.put("export.xml")
    dest = dest.format(id=os.getpid())
    r = importer.run("export.xml", dest, check_status=3)
    assert out(r) == "ERROR: DEST_FOLDER_NAME [%s] refused: %s\n" % (dest, why)
    assert (victim / "keep.txt").read_text() == "precious"
    assert sorted(os.listdir(importer.root / "tmp")) == ["saltrune"]


def test_old_work_folder_goes_without_following_links(importer):
    victim = importer.root / "victim"
    victim.mkdir()
    (victim / "keep.txt").write_text("precious")
    old = importer.folder("unit1")
    (old / "sub").mkdir(parents=True)
    (old / "stale").write_bytes(b"x")
    (old / "sub" / "stale").write_bytes(b"x")
    os.symlink(victim, old / "link")
    os.symlink(victim / "keep.txt", old / "sub" / "file_link")
    importer.put("export.xml")
    importer.run("export.xml", "unit1", check_status=0)
    assert "stale" not in os.listdir(old) and "link" not in os.listdir(old)
    assert (victim / "keep.txt").read_text() == "precious"

    # A link in the folder's own place is removed, not its target emptied.
    os.rename(old, importer.root / "tmp" / "moved")
    os.symlink(victim, old)
    importer.run("export.xml", "unit1", check_status=0)
    assert not old.is_symlink() and (old / "unit.uff").is_file()
    assert sorted(os.listdir(victim)) == ["keep.txt"]


@pytest.mark.parametrize("edit, status, message", [
    ((b"<UFFName>unit.uff", b"<UFFName>../escape.uff"), 4,
     "ERROR: UFFName [../escape.uff] refused: contains '/'; no UFF file is made under it\n"),
    ((b"<UFFName>unit.uff", b"<UFFName>.."), 4,
     "ERROR: UFFName [..] refused: contains \"..\"; no UFF file is made under it\n"),
    ((b"<DownFile>xmlouter", b"<DownFile>../../escape"), 0,
     "ERROR: Object name [../../escape] refused: contains '/'; its fields are not converted\n"),
    ((b"<DownFile>xmlouter", b"<DownFile>"), 0,
     "ERROR: Object name [] refused: empty; its fields are not converted\n"),
    ((b"<DownFile>xmlouter", b"<DownFile>averylongname"), 0,
     "ERROR: Object name [averylongname] refused: longer than 12 characters; its fields are not converted\n"),
], ids=["uff-up", "uff-dotdot", "object-up", "object-empty", "object-13"])
def test_names_from_the_export_stay_inside(importer, edit, status, message):
    xml = (FIXTURES / "export.xml").read_bytes().replace(*edit)
    (importer.wd / "e.xml").write_bytes(xml)
    r = importer.run("e.xml", "unit1", check_status=status)
    assert message in out(r)
    assert sorted(os.listdir(importer.root / "tmp")) == ["saltrune", "unit1"]
    assert not (importer.root / "escape").exists() and not (importer.root / "escape.uff").exists()
    if status == 0:
        u = uff_check.check_sealed((importer.folder("unit1") / "unit.uff").read_bytes())
        assert "xmlouter" not in u.objects and "xmlinner" in u.objects
    else:
        assert "ERROR: No usable <UFFName> in e.xml; no UFF file written\n" in out(r)


def test_blank_in_the_name(importer):
    importer.put("export.xml", name="my export.xml")
    r = importer.run("my export.xml", "unit1", check_status=0)
    text = out(r)
    assert "Renamed my export.xml to my_export.xml\n" in text
    assert "lUffLen=228\n" in text  # debug is on: 128 + 5 entries
    assert sorted(os.listdir(importer.wd)) == ["my export.xml"]
    u = uff_check.check_sealed((importer.folder("unit1") / "unit.uff").read_bytes())
    assert u.source == "my_export.xml"

    # A file that has the underscored name already is left alone.
    (importer.wd / "my_export.xml").write_text("someone else's")
    r = importer.run("my export.xml", "unit2", check_status=0)
    assert "ERROR: Could not rename my export.xml to my_export.xml: File exists" in out(r)
    assert (importer.wd / "my_export.xml").read_text() == "someone else's"
    assert uff_check.check_sealed((importer.folder("unit2") / "unit.uff").read_bytes()).source == "my export.xml"


def test_debug_lines(importer):
    importer.put("export.xml")
    r = importer.run("export.xml", "unit1", "debug", check_status=0)
    text = out(r)
    folder = str(importer.folder("unit1"))
    for line in ["    TimeDate=24/03/07 12:30:0\n\n", "<UFFName>unit.uff</UFFName>\n",
                 "      Creating %s/xmlext\n" % folder, "      Deleting %s/xmlext\n" % folder,
                 "...Counted 3 Columns\n", "\nEND-OF-FILE (", "lUffLen=228\n",
                 "\n\nOpened %s/unit.uff\n" % folder, "%-25s Leng=1    Offset=228\n" % (folder + "/aafirst"),
                 "..CRC="]:
        assert line in text, line
