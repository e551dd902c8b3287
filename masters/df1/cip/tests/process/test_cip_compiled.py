"""A CipPoller RTU compiled from a UFF file by the real compiler: the file
carries the extension block where CipPoller reads it (Path, Flight, vendor)
and the master polls the scripted Logix target with it."""
import os
import struct

import pytest

from saltrune_test import modbus as rig
from saltrune_test import uff_builder as ub
from saltrune_test.commands import CMD_POLL
from saltrune_test.harness import program_path

from conftest import RTU, WORDS_AT, good, logix_sim as L, poll_rec


def image(port, ext):
    polls = poll_rec("Flow", L.DINT, 1, 1, WORDS_AT) + poll_rec("Temp[2]", L.DINT, 0, 1, WORDS_AT + 1)
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0100", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=800, entries=[(RTU, 1)])),
        ("os01%08d" % RTU, ub.rtu_obj(name="CIP3", address=RTU, protocol=163, retries=0, polls=polls, extra=ext)),
        ("rt01%08d" % RTU, ub.rtdb_obj([(4, 4, WORDS_AT)])),
    ])


@pytest.mark.parametrize("ext_len", [16, 12])
def test_compiled_file_is_read_by_the_master(programs, unit, sim, tmp_path, ext_len):
    program_path("UFF_COMPILER")
    ext = ub.logix_params("CONLGX", 2, 1, 0x0BAD)[:ext_len]
    name = "CipPoller%05d.1.cfg" % RTU
    ch = rig.compile_uff(str(tmp_path), image(sim.port, ext), (name,))
    sim.set("Flow", L.DINT, [41])
    sim.set("Temp", L.DINT, [0, 0, 42])
    r = unit.configure(RTU, open(os.path.join(ch, name), "rb").read())
    assert not r.refused, unit.log_tail()
    good(unit, unit.poll(1), CMD_POLL)
    fo = sim.frames_in[1]
    vendor = 0x0BAD if ext_len == 16 else 0      # a short block is padded with zeros
    assert struct.unpack_from("<H", fo, 58)[0] == vendor
    assert fo[-6:] == bytes([1, 1, 0x20, 2, 0x24, 1])   # Path 2
    assert [v for v, _ in unit.points(WORDS_AT, 2)] == [41, 42]
    report = open(os.path.join(str(tmp_path), "UffCompiler.dbg"), errors="replace").read()
    assert ("block of 12 bytes after its poll table written as the 16" in report) == (ext_len == 12)
