"""The point database loads the DBM.1.cfg that the configuration compiler
writes from a UFF file."""
import os
import struct
import subprocess

from saltrune_test import dbm as rig
from saltrune_test import uff_builder as ub
from saltrune_test.dbm import Dbm


def compile_tree(tmp_path, objects):
    wd = tmp_path / "uff"
    wd.mkdir()
    (wd / "ORLO.UFF").write_bytes(ub.build(objects))
    env = dict(os.environ, SALTRUNE_ROOT=str(wd / "sysroot"))
    r = subprocess.run([os.environ["UFF_COMPILER"], "-f", "ORLO.UFF", "-N"], cwd=wd, env=env,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stdout
    return wd


def test_compiled_modbus_channel_loads_and_answers(tmp_path, scratch, dbm_program):
    init = struct.pack("<IH", 40005, 1) + b"1234".ljust(32, b"\0")
    wd = compile_tree(tmp_path, [
        ("system", ub.system_obj()),
        ("cir0100", ub.tcp_circuit_obj()),
        ("mastchan01", ub.mastchan_obj(entries=[(1, 1)])),
        ("os0100000001", ub.rtu_obj(address=1, protocol=14, polls=ub.modbus_poll(0, 0x80, 10, 40001))),
        ("rt0100000001", ub.rtdb_obj([(10, 4, 40001)])),
        ("init01000001", struct.pack("<I", len(init)) + init),
    ])
    body = (wd / "Channel01" / "DBM.1.cfg").read_bytes()[4:]
    db = Dbm(scratch, dbm_program, body)
    got = db.client.typed(1, 40001, 10)
    assert [d & 0xFFFFF000 for d, _ in got] == [(40001 + k) << 12 for k in range(10)]
    assert [d & 0x1F for d, _ in got] == [rig.UINT16] * 10
    values = [v for _, v in got]
    assert values[4] == 1234 and values[:4] == [0] * 4
    db.client.write(1, [(40001, 3, rig.words(7, 8, 9))])
    assert [v for _, v in db.client.typed(1, 40001, 3)] == [7, 8, 9]
