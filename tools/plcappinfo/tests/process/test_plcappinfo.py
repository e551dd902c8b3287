"""PlcAppInfo in a scratch PLC working directory: the listing it makes and
the one line it prints."""
import os

import pytest

LISTING = "/tmp/saltrune/is_files"


def space_file(name=b"PUMPCTRL", version=(5, 1), size=256):
    img = bytearray(b"\xEE" * size)
    img[68:76] = name.ljust(8, b"\0")
    img[92:94] = bytes(version)
    return bytes(img)


def put(tool, name, data):
    (tool.wd / name).write_bytes(data)


@pytest.mark.parametrize("name,version,shown,number", [
    (b"PUMPCTRL", (5, 1), "PUMPCTRL", 261),
    (b"LIFT", (0, 0), "LIFT", 0),
    (b"A", (0xFF, 0xFF), "A", 65535),
])
def test_channel_argument_prints_name_file_and_version(tool, name, version, shown, number):
    put(tool, "is02000000", space_file(name, version))
    p = tool.run("2", check_status=0)
    assert p.stdout == f"{shown} is02000000 {number}\n".encode()
    assert tool.path(LISTING).read_text() == "is02000000\n"


def test_without_argument_only_the_first_is02_file_is_reported(tool):
    put(tool, "is02010000", space_file(b"SECOND", (2, 0)))
    put(tool, "is02000000", space_file(b"FIRST", (1, 0)))
    put(tool, "is03000000", space_file(b"OTHER", (3, 0)))
    os.mkdir(tool.wd / "is02dir")
    p = tool.run(check_status=0)
    assert p.stdout == b"FIRST is02000000 1\n"
    assert tool.path(LISTING).read_text() == "is02000000\nis02010000\n"


def test_other_channel_reads_its_own_file(tool):
    put(tool, "is02000000", space_file(b"TWO", (2, 0)))
    put(tool, "is11000000", space_file(b"ELEVEN", (11, 0)))
    assert tool.run("11", check_status=0).stdout == b"ELEVEN is11000000 11\n"


def test_missing_space_file_prints_nothing_and_empties_the_listing(tool):
    tool.path(LISTING).write_text("is02000000\n")  # left by an earlier run
    p = tool.run("2", check_status=1)
    assert p.stdout == b""
    assert tool.path(LISTING).read_text() == ""


def test_space_file_without_the_version_is_reported_on_stderr_only(tool):
    put(tool, "is02000000", space_file()[:93])
    p = tool.run("2", check_status=1)
    assert p.stdout == b""
    assert b"is02000000" in p.stderr


def test_unreadable_space_file_prints_nothing(tool):
    if os.geteuid() == 0:
        pytest.skip("root reads any file")
    put(tool, "is02000000", space_file())
    os.chmod(tool.wd / "is02000000", 0)
    assert tool.run("2", check_status=1).stdout == b""


def test_no_listing_folder_gives_no_kalvet(tool):
    os.rmdir(tool.path("/tmp/saltrune"))
    put(tool, "is02000000", space_file())
    assert tool.run("2", check_status=1).stdout == b"\nERROR:_NoKalvet_"


@pytest.mark.parametrize("arg", ["x", "100", "-2"])
def test_bad_channel_is_refused(tool, arg):
    put(tool, "is02000000", space_file())
    p = tool.run(arg, check_status=1)
    assert b"channel" in p.stdout
    assert not tool.path(LISTING).exists()
