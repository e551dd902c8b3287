"""DnpPoller on a serial line: a socat pty pair to the scripted outstation,
two RTUs on the one channel of the first file, node status of the serial
circuit, and the frames of both sides judged by tshark."""

import struct

import pytest

from saltrune_test.commands import CMD_POLL
from saltrune_test.devices import PtyPair


import dnp_files as df
from conftest import RTU, Unit, error_code, good, tshark_verdict

COM = 5


@pytest.fixture
def line(programs, scratch, outstation, tmp_path):
    pty = PtyPair(str(tmp_path))
    pty.link_as_com(scratch, COM)
    outstation.open_pty(pty.device_end)
    yield pty
    pty.close()


def test_serial_polls_and_node_status(scratch, line, outstation, tmp_path):
    u = Unit(scratch, rtus=(RTU, 9))
    polls = [df.poll(30, 1, 0, 0)]
    r = u.configure(RTU, df.rtu_file(RTU, df.serial_circuit(COM), polls))
    assert not r.refused, u.log_tail()
    # The second file's circuit is ignored: both RTUs talk on the first line.
    r = u.configure(9, df.rtu_file(9, df.tcp_circuit(1), polls, name=b"SECOND"))
    assert not r.refused, u.log_tail()
    r = good(u, u.poll(1), CMD_POLL)
    assert r.word(1) == 1  # 5, 6, 7 over zeros
    assert [v for v, q in u.points(df.AI, 3)] == [5, 6, 7]
    stat = u.ask(2, struct.pack("<i", RTU), mtype=4000)
    assert stat is not None and stat.length == 95, stat
    name = u.ask(11, struct.pack("<i", 9), mtype=4000)
    assert name.payload.startswith(b"SECOND\0"), name
    # RTU 9 is polled on the same line; nobody answers to address 9.
    assert error_code(u.poll(1, rtu=9)) == 5
    to9 = [f for d, f in outstation.frames if d == "in" and f[4] == 9]
    assert len(to9) == 2, to9  # the poll and its retry
    n, dnp, bad = tshark_verdict(outstation, str(tmp_path))
    assert n >= 2 and dnp == n and not bad, bad
