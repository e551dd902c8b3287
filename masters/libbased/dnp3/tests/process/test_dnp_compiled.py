"""A DNP3 RTU compiled from a UFF file by the real compiler: DnpPoller reads
the file the compiler writes (parameter block, DNP3 block, TCP circuit,
converted poll records) and polls the scripted outstation with it."""

import os

from saltrune_test import modbus as rig
from saltrune_test import uff_builder as ub
from saltrune_test.commands import CMD_POLL
from saltrune_test.harness import program_path

import dnp_files as df
from conftest import RTU, good


def dnp_block(mask=0):
    return ub.dnp_block(3, 0, (df.BI, df.BO, df.AI, df.AO, df.CNT, df.FRZ), (df.EV_BI, df.EV_AI, df.EV_CNT, df.EV_FRZ),
                        df.IIN, mask)


def test_compiled_file_is_read_and_polled(tcp_unit, tmp_path):
    program_path("UFF_COMPILER")
    u = tcp_unit
    polls = ub.dnp_poll(30, 1, 0, 0) + ub.dnp_poll(1, 2, -1, 300)
    image = ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=u.port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=df.TIMEOUT_MS, entries=[(RTU, 1)])),
        ("os0101%06d" % RTU, ub.rtu_obj(name="OUT", address=RTU, protocol=131, retries=1, polls=polls,
                                        extra=dnp_block())),
    ])
    ch = rig.compile_uff(str(tmp_path), image, ("DnpPoller%05d.1.cfg" % RTU,))
    data = open(os.path.join(ch, "DnpPoller%05d.1.cfg" % RTU), "rb").read()
    r = u.configure(RTU, data)
    assert not r.refused, u.log_tail()
    good(u, u.poll(1), CMD_POLL)
    assert [v for v, q in u.points(df.AI, 3)] == [5, 6, 7]
    good(u, u.poll(2), CMD_POLL)
    assert u.outstation.received_app()[-1][3:] == "01 01 02 08 2C 01"
