"""The tool's frame without a unit: the usage screen, a missing root, the
argument echo, and the UFF checks, which need no queue at all."""
import os
import struct

import crcmod.predefined
import pytest

from saltrune_test import gwtool as g
from saltrune_test import uff_builder as ub
from saltrune_test import uff_check
from saltrune_test import uffgen

genibus = crcmod.predefined.mkCrcFun("crc-16-genibus")


@pytest.fixture
def tool(program, tmp_path):
    root = tmp_path / "root"
    for d in ("tmp/saltrune", "usr/saltrune/bin", "usr/saltrune/config"):
        os.makedirs(root / d)
    return g.Tool(program, dict(os.environ, SALTRUNE_ROOT=str(root)))


def ok(r, status):
    assert r.status == status, r
    assert not r.queues_left, r
    return r.out


def test_usage_screen(tool, program):
    out = ok(tool.run(), 1)
    assert out.startswith("%s : $Revision: 1.15 $\n\nusage: %s ChanNum RtuNum COMMAND [Parm1 [Parm2 [Parm3]...]]\n"
                          % (program, program))
    for line in ["  COMMANDs: CSV Output-> RC_ALL, RC_NZ, RC_LIST, RC_BLOCK, RC_SUM",
                 "           JSON Output-> RJ_ALL, RJ_NZ, RJ_LIST, RJ_BLOCK",
                 "           DATA to DBM-> WV_DBM, WM_DBM", "           DATA to RTU-> WV_DEVICE, WM_DEVICE",
                 "      COMMS STATISTICS-> SS, DS", "             MQtt CMDS-> PR, PF, ST, UT WT",
                 "           SCAN a POLL-> SP", " Chan Rtu RC_BLOCK STARTADDR COUNT(Max=100) : CSV Block of Data ",
                 "Data Types, BOOLEAN, UINT8, SINT8, UINT16, SINT16, UINT32",
                 "            SINT32, REAL32, TEXT32, TEXT256, REAL64, SINT64, UINT64"]:
        assert "\n" + line + "\n" in out, line
    assert out.endswith(" NOTE: Disable TagNames substitutions by adding 100 to Channel-Number\n")
    assert "e.g. %s MbTcpSlave00 1 SS" % program in out


def test_missing_root_and_short_command_lines(tool, program):
    assert ok(tool.run(1, 5, "RC_ALL"), 2) == "ERROR: CoreSupervisor not found!!!"
    assert ok(tool.run(1, 5), 10) == "usage: %s ChanNum RtuNum COMMAND [Parm1 [Parm2 [Parm3]...]]\n" % program
    args = [1, 5, "RC_LIST"] + list(range(40001, 40035))
    out = ok(tool.run(*args), 2)
    assert out.startswith("\nv[2]=5 v[3]=RC_LIST v[4]=40001\nv[5]=40002 v[6]=40003\n\n")


def sealed(tmp_path, name="Orlo.uff"):
    image = ub.build([("port01", ub.port_obj()), ("system", ub.system_obj())], source="gwtool-test")
    u = uff_check.check_sealed(image)  # an outside view: the converter's form
    path = tmp_path / name
    path.write_bytes(image)
    return str(path), u, image


def test_sealed_file_passes_the_converters_form_only(tool, tmp_path):
    path, u, image = sealed(tmp_path)
    os.chmod(path, 0o444)
    assert ok(tool.run(0, 0, "UFF_RCR", path), 0) == "SUCCESS: <mltz> Good RCR=0x%4x\n" % u.crc
    inclusive = genibus(image[:87] + bytes(2) + image[89:])
    assert ok(tool.run(0, 0, "UFF_CRC", path), 18) == \
        "ERROR: <mltz> RCR-HDR=0x%04x : RCR-CALC=0x%04x : %d Bytes\n" % (u.crc, inclusive, len(image))
    with open(path, "rb") as f:
        assert f.read() == image


def test_tag_inclusive_and_untagged_files(tool, tmp_path):
    _, _, image = sealed(tmp_path)
    inc = bytearray(image)
    struct.pack_into("<H", inc, 87, genibus(bytes(inc[:87]) + bytes(2) + bytes(inc[89:])))
    (tmp_path / "inc.uff").write_bytes(inc)
    crc = struct.unpack_from("<H", inc, 87)[0]
    assert ok(tool.run(0, 0, "UFF_CRC", tmp_path / "inc.uff"), 0) == "SUCCESS: <mltz> Good RCR=0x%4x\n" % crc
    assert ok(tool.run(0, 0, "UFF_RCR", tmp_path / "inc.uff"), 18).startswith("ERROR: <mltz> RCR-HDR=")
    bare = bytearray(image)
    bare[83:87] = bytes(4)
    (tmp_path / "bare.uff").write_bytes(bare)
    assert ok(tool.run(0, 0, "UFF_CRC", tmp_path / "bare.uff"), 0) == \
        "SUCCESS: <NULL> Good RCR=0x%4x\n" % genibus(bytes(bare[:87]) + bytes(2) + bytes(bare[89:]))


def test_demo_sample_is_sealed_and_checks_good_in_the_sealed_form_only(tool):
    # The demo's file as the converter seals it: the tag-inclusive form
    # (UFF_CRC) reports the mismatch every sealed file shows.
    image = open(uffgen.SAMPLE_UFF, "rb").read()
    stored = struct.unpack_from("<H", image, 87)[0]
    assert image[83:87] == b"mltz" and genibus(image[:83] + bytes(6) + image[89:]) == stored
    inclusive = genibus(image[:87] + bytes(2) + image[89:])
    for cmd, status, out in [
        ("UFF_RCR", 0, "SUCCESS: <mltz> Good RCR=0x%4x\n" % stored),
        ("UFF_CRC", 18,
         "ERROR: <mltz> RCR-HDR=0x%04x : RCR-CALC=0x%04x : %d Bytes\n" % (stored, inclusive, len(image))),
    ]:
        assert ok(tool.run(0, 0, cmd, uffgen.SAMPLE_UFF), status) == out, cmd


def test_short_missing_and_wrong_command_lines(tool, tmp_path, program):
    small = tmp_path / "small.uff"
    small.write_bytes(bytes(127))
    assert ok(tool.run(0, 0, "UFF_RCR", small), 17) == "ERROR: %s is too small, 127 bytes\n" % small
    assert ok(tool.run(0, 0, "UFF_CRC", tmp_path / "none.uff"), 16) == \
        "ERROR: Cound not open %s\n" % (tmp_path / "none.uff")
    assert ok(tool.run(0, 0, "UFF_CRC"), 15) == \
        "ERROR: Not 3 args. e.g. %s 0 0 UFF_CRC /home/saltrune/Orlo.uff\n" % program
    assert ok(tool.run(0, 0, "UFF_RCR", small, "x"), 15) == \
        "ERROR: Not 5 args. e.g. %s 0 0 UFF_RCR /home/saltrune/Orlo.uff\n" % program
