"""A ROC RTU compiled from a UFF file by the real compiler: its file is the
owner's only, carries the route block where RocPoller reads it, and the
master polls the scripted flow computer with it; the login's password
shows in no report or log."""

import os
import stat
import struct

import pytest

from saltrune_test import modbus as rig
from saltrune_test import uff_builder as ub
from saltrune_test.commands import CMD_POLL
from saltrune_test.harness import program_path

from saltrune_test import roc_files as rf
from conftest import REAL_BASE, RTU, good

PASSWORD = "5813"


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    program_path("UFF_COMPILER")
    polls = rf.poll(7, count=7, r32=REAL_BASE) + rf.poll(17, "OPR," + PASSWORD)
    route = struct.pack("<5H", 0x0001, 0, 0, 0, 0)  # host unit 1 of group 0, no hops
    image = ub.build([
        ("system", ub.system_obj()),
        ("port03", ub.port_obj(baud=9600)),
        ("cir0100", ub.serial_circuit_obj(port=3)),
        ("mastchan01", ub.mastchan_obj(timeout=1000, entries=[(RTU, 1)])),
        ("os01%08d" % RTU, ub.rtu_obj(name="FLOW", address=RTU, protocol=240, retries=1, polls=polls, extra=route)),
        ("rt01%08d" % RTU, ub.rtdb_obj([(20, 4, REAL_BASE)])),
    ])
    work = str(tmp_path_factory.mktemp("roc-uff"))
    ch = rig.compile_uff(work, image, ("RocPoller%05d.1.cfg" % RTU,))
    return work, os.path.join(ch, "RocPoller%05d.1.cfg" % RTU)


def test_compiled_file_is_private(compiled):
    assert stat.S_IMODE(os.stat(compiled[1]).st_mode) == 0o600


def test_compiled_file_is_read_by_the_master(compiled, unit, line, rtu):
    work, path = compiled
    data = open(path, "rb").read()
    assert data[24 + 16:24 + 18] == bytes([1, 0])
    for name in os.listdir(work):
        p = os.path.join(work, name)
        if os.path.isfile(p) and p != path and not name.upper().endswith(".UFF"):
            assert PASSWORD.encode() not in open(p, "rb").read(), name
    r = unit.configure(RTU, data)
    assert not r.refused, unit.log_tail()
    good(unit, unit.poll(1), CMD_POLL)
    assert rtu.frames[-1][:6] == bytes.fromhex("030201000700")
    good(unit, unit.poll(2), CMD_POLL)
    assert PASSWORD not in "\n".join(unit.master.log())
