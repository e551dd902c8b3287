"""UffStuffer on UFF files made by the test support's builder: fields shown
and written in place, the header's reserve area, and the refusals. The
sealed CRC is checked with crcmod's CRC-16/GENIBUS."""
import struct

import crcmod.predefined
import pytest

from saltrune_test import uff_builder

genibus = crcmod.predefined.mkCrcFun("crc-16-genibus")

PORT = bytes([0x01, 0x80, 0xFF, 0x7F, 0x11, 0x22, 0xFE, 0xFF, 0xFF, 0xFF,
              ord("A"), ord("B"), ord("C"), 0, ord("Z"), ord("Z"),
              192, 168, 1, 20, 10, 0, 0, 1])
OBJECTS = [("lxsystem", b"\x01\x00SYS"), ("port001", PORT), ("NETETH0LONG1", bytes(8)), ("cir0200", b"\x05")]


def sealed_ok(image):
    zeroed = image[:83] + bytes(6) + image[89:]
    return genibus(zeroed) == struct.unpack_from("<H", image, 87)[0]


def offset_of(image, name):
    count = struct.unpack_from("<I", image, 79)[0]
    for i in range(count):
        e = 128 + 20 * i
        if image[e:e + 12].rstrip(b"\0") == name.encode():
            return struct.unpack_from("<I", image, e + 16)[0]
    raise KeyError(name)


@pytest.fixture
def uff(tool):
    image = uff_builder.build(OBJECTS, source="plant7.xml")
    assert sealed_ok(image)
    path = tool.wd / "x.uff"
    path.write_bytes(image)
    return path


def changed(before, after):
    assert len(before) == len(after)
    return {i: after[i] for i in range(len(before)) if before[i] != after[i]}


def test_sint16_write_puts_fe_ff_and_breaks_the_sealed_crc(tool, uff):
    before = uff.read_bytes()
    at = offset_of(before, "port001") + 4
    p = tool.run("x.uff", "PORT001", 4, 2, "SINT16", -2, check_status=0)
    assert p.stdout == b"\n"
    after = uff.read_bytes()
    assert changed(before, after) == {at: 0xFE, at + 1: 0xFF}
    assert not sealed_ok(after)


HEAD = b"UffVer(3) UffSize(%d) ConfigName(plant7.xml)\n"


@pytest.mark.parametrize("args,shown", [
    ((0, 4, "SINT8"), b"1 80 ff 7f "),
    ((0, 3, "SINT16"), b"-32767 32767 "),            # MaxBytes 3: two elements
    ((4, 5, "SINT32"), b"-122351 1111621631 "),      # MaxBytes 5: two elements
    ((10, 6, "STRING"), b"ABC "),                    # up to its NUL
    ((10, 3, "STRING"), b"ABC "),                    # at most MaxBytes
    ((14, 2, "STRING"), b"ZZ "),
    ((16, 2, "IPADDRESS"), b"192.168.1.20\n10.0.0.1\n"),
    ((0, 1, "TABLE"), b" Process TABLE???"),
])
def test_read_mode_shows_the_field(tool, uff, args, shown):
    size = len(uff.read_bytes())
    p = tool.run("x.uff", "port001", *args, check_status=0)
    assert p.stdout == HEAD % size + b"port001=" + shown + b"\n"


@pytest.mark.parametrize("args,offset,bytes_", [
    ((0, 8, "SINT8", 1, 2, 3), 0, b"\x01\x02\x03"),          # three values, three bytes
    ((0, 1, "SINT8", 5, 6), 0, b"\x05"),                       # the field ends the values
    ((4, 5, "SINT32", -2, 16909060), 4, b"\xFE\xFF\xFF\xFF\x04\x03\x02\x01"),
    ((10, 2, "STRING", "ABC"), 10, b"AB"),                     # cut without a NUL
    ((10, 10, "STRING", "xy"), 10, b"xy\0"),                   # the rest stays
    ((16, 1, "IPADDRESS", "10.9.8.7"), 16, b"\x0A\x09\x08\x07"),
    ((16, 2, "IPADDRESS", "10.1", "1.2.3.4"), 16, b"\x0A"),    # only parts before a dot
])
def test_write_mode_changes_only_the_field(tool, uff, args, offset, bytes_):
    before = uff.read_bytes()
    at = offset_of(before, "port001") + offset
    tool.run("x.uff", "Port001", *args, check_status=0)
    after = uff.read_bytes()
    assert after[at:at + len(bytes_)] == bytes_
    assert set(changed(before, after)) <= set(range(at, at + 8))
    if len(args) == 5 and args[2] == "IPADDRESS":
        assert after[at + 4:at + 8] == b"\x01\x02\x03\x04"   # each address in its own slot


def test_twelve_character_name(tool, uff):
    before = uff.read_bytes()
    at = offset_of(before, "NETETH0LONG1")
    tool.run("x.uff", "neteth0long1", 2, 2, "SINT16", 4660, check_status=0)
    assert uff.read_bytes()[at + 2:at + 4] == b"\x34\x12"


def test_header_reserve_read(tool, uff):
    image = uff.read_bytes()
    text = image[83:128].split(b"\0", 1)[0]
    p = tool.run("x.uff", "HEADER_RESERVE", 0, 0, "STRING", check_status=0)
    assert p.stdout == HEAD % len(image) + b"sReserved=" + text + b"\n"
    assert text.startswith(b"mltz")
    p = tool.run("x.uff", "HEADER_RESERVE", 0, 0, "SINT8", check_status=0)
    assert p.stdout == HEAD % len(image) + b"xReserved 6d-6c-74-7a-%x\n" % image[87]


@pytest.mark.parametrize("text,expect", [
    ("mltz", b"mltz\0"),                 # the tag back, a zero on the CRC's low byte
    ("", b"\0"),                         # only offset 83 zeroed
    ("T" * 50, b"T" * 45),               # fills to offset 127 without its NUL
])
def test_header_reserve_write(tool, uff, text, expect):
    before = uff.read_bytes()
    tool.run("x.uff", "HEADER_RESERVE", 0, 0, "STRING", text, check_status=0)
    after = uff.read_bytes()
    assert after[83:83 + len(expect)] == expect
    assert after[:83] == before[:83] and after[83 + len(expect):] == before[83 + len(expect):]


def test_usage_with_too_few_arguments(tool, uff):
    p = tool.run("x.uff", "port001", 0, 2, check_status=1)
    assert b"Kestrow UFF Stuffer V-0.3  Usage:" in p.stdout
    assert b"DataTypes are SINT8, SINT16, SINT32, STRING, IPADDRESS, ?TABLE?" in p.stdout


def test_file_that_cannot_be_opened(tool):
    p = tool.run("none.uff", "port001", 0, 2, "SINT16", check_status=1)
    assert p.stdout == b"Error opening file none.uff: No such file or directory"
    (tool.wd / "dir.uff").mkdir()
    p = tool.run("dir.uff", "port001", 0, 2, "SINT16", check_status=1)
    assert p.stdout.startswith(b"Error opening file dir.uff: ")


@pytest.mark.parametrize("args,message", [
    (("port009", 0, 2, "SINT16", 1), b"ERROR searching for port009"),
    (("port001", 0, 4096, "STRING", "x"), b"MaxBytes 4096"),
    (("port001", 21, 3, "SINT16", 1, 2), b"4 bytes at 21 reach past the 24 bytes"),
    (("port001", 0, 7, "IPADDRESS"), b"reach past"),
    (("port001", 24, 1, "SINT8"), b"reach past"),
    (("port001", 0, 2, "SINT16", "12x"), b"12x is not a SINT16 value"),
    (("port001", 0, 1, "IPADDRESS", "300.1.1.1"), b"is not a IPADDRESS value"),
    (("port001", 0, 2, "FLOAT", 1), b"DataType FLOAT"),
    (("port001", "a", 2, "SINT16", 1), b"ObjByteOffset a"),
])
def test_refusals_leave_the_file_unchanged(tool, uff, args, message):
    before = uff.read_bytes()
    p = tool.run("x.uff", *args, check_status=1)
    assert message in p.stdout, p.stdout
    assert uff.read_bytes() == before


def test_truncated_and_broken_files_are_refused(tool):
    (tool.wd / "short.uff").write_bytes(uff_builder.build(OBJECTS)[:100])
    p = tool.run("short.uff", "port001", 0, 1, "SINT8", 1, check_status=1)
    assert b"too few for a UFF header" in p.stdout
    # An entry whose block lies past the end of the file.
    image = uff_builder.build([("lxsystem", b"\x01"), ("port001", b"\x02", 9000), ("cir0200", b"\x03")])
    (tool.wd / "far.uff").write_bytes(image)
    p = tool.run("far.uff", "port001", 0, 1, "SINT8", 1, check_status=1)
    assert b"lies outside the file" in p.stdout
    assert (tool.wd / "far.uff").read_bytes() == image
