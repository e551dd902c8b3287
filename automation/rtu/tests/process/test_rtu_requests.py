"""The automation requests against a real PointDatabase and ScanScheduler:
what the driver writes lands in the database, what it reads is what the
database holds, and a stopped database or scheduler never holds it longer
than its bound."""

import os
import signal
import struct
import subprocess

import pytest

from saltrune_test import dbm as dbm_rig
from saltrune_test import scan as scan_rig
from saltrune_test.fixtures import scratch_fixture
from saltrune_test.harness import CMD_CONFIGURE, MT_CONFIGURE, MT_REGISTER, Msg, NameServer, program_path, send_to

scratch = scratch_fixture(log_lines=60)

RTU = 1


def node():
    n = dbm_rig.Node(RTU)
    n.rec(dbm_rig.UINT16, 10, 8, dbm_rig.EN0)
    n.rec(dbm_rig.STRING32, 100, 2, dbm_rig.EN0)
    n.rec(dbm_rig.STRING256, 200, 1, dbm_rig.EN0)
    n.rec(dbm_rig.SINT32, 40001, 4, dbm_rig.EN0)
    return n


class Rig:
    def __init__(self, scratch):
        self.dbm = scratch.start(program_path("POINT_DATABASE"), service="DBM", logname="DBM")
        assert scratch.register(self.dbm) is not None, self.dbm.log()
        cfg = scratch.write_config("Channel01/DBM.1.cfg", 1, 1, dbm_rig.config_body([node()]))
        assert scratch.configure(self.dbm, cfg) is not None, self.dbm.log()
        self.db = dbm_rig.Client(scratch, self.dbm)
        self.ns = NameServer({"DBM": self.dbm.qid})
        scratch.servers.append(self.ns)
        args = [str(self.ns.id), "SCAN", "4", "CHN01SCN"]
        self.scan = scratch.start(program_path("SCAN_SCHEDULER"), args=args, env=scratch.env(TZ="UTC"))
        reg = self.ns.queue.recv(MT_REGISTER, 5.0)
        assert reg is not None and reg.text() == "SCAN", self.scan.log()
        self.scan.qid = reg.reply_id
        path = scratch.write_config("Channel01/SCAN.1.cfg", 1, 1,
                                    scan_rig.table_body([scan_rig.rtu_record(RTU)], []))
        send_to(self.scan.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, self.ns.id, path.encode() + b"\0", len(path) + 22))
        assert self.ns.queue.recv(MT_CONFIGURE, 5.0) is not None, self.scan.log()
        self.driver = subprocess.Popen([os.environ["RTU_DRIVER"], str(self.dbm.qid), str(self.scan.qid)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                       env=scratch.env())
        assert self.driver.stdout.readline().strip() == "ready"

    def ask(self, line):
        self.driver.stdin.write(line + "\n")
        self.driver.stdin.flush()
        words = self.driver.stdout.readline().split()
        assert words and words[-1].startswith("ms="), words
        return words[1:-1], int(words[-1][3:])

    def close(self):
        self.driver.stdin.close()
        self.driver.wait(10)


@pytest.fixture
def rig(scratch):
    r = Rig(scratch)
    yield r
    r.close()


def test_writes_land_in_the_database_and_reads_give_them_back(rig):
    assert rig.ask("write 1 40001 7 -3")[0] == ["2"]
    slots = rig.db.typed(RTU, 40001, 2)
    assert [v for _, v in slots][:2] == [7, (-3) & 0xFFFFFFFF]
    assert rig.ask("typed 1 40002")[0] == [str(dbm_rig.SINT32), "-3"]
    got, _ = rig.ask("multi 1 40001 2")
    assert got == ["2", struct.pack("<ii", 7, -3).hex()]

    text = "A" * 32 + "tail0123"  # two STRING-32 points
    assert rig.ask("short 1 100 " + text)[0] == ["40"]
    # Text points bring 32 bytes each: the 8-byte destination takes what fits.
    got, _ = rig.ask("multi 1 100 2")
    assert got == ["2", (b"A" * 8).hex()]
    r = rig.db.read(RTU, 100, 2)
    assert r.payload[12:44] == b"A" * 32
    assert r.payload[44:76] == b"tail0123" + bytes(24)

    assert rig.ask("long 1 200 " + text)[0] == ["40"]
    r = rig.db.read(RTU, 200, 1)
    assert r.payload[12:268] == text.encode() + bytes(216)

    assert rig.ask("save 1 10 1234")[0] == ["1"]
    assert rig.ask("typed 1 10")[0] == [str(dbm_rig.UINT16), "1234"]


def test_refusals_of_the_database(rig):
    assert rig.ask("typed 1 5000")[0] == ["-1", "0"]
    assert rig.ask("write 1 5000 1")[0] == ["-1"]
    got, _ = rig.ask("multi 1 5000 1")
    assert got == ["-1", "00000000"]


def test_comms_status_from_the_scheduler(rig):
    state = rig.db.__class__(rig.db.scratch, rig.scan).node_stat(RTU)[1]
    got, _ = rig.ask("comms 1")
    assert got == (["0", "7"] if state in (0, 1) else ["1", "0"])
    # An RTU the scheduler does not know: refused, not communicating.
    assert rig.ask("comms 9")[0] == ["1", "0"]


def test_a_stopped_database_or_scheduler_never_holds_the_caller(rig):
    rig.ask("wait 1500")
    for proc, line in ((rig.dbm, "typed 1 10"), (rig.scan, "comms 1")):
        os.kill(proc.proc.pid, signal.SIGSTOP)
        try:
            got, ms = rig.ask(line)
        finally:
            os.kill(proc.proc.pid, signal.SIGCONT)
        assert got[0] == ("-1" if line.startswith("typed") else "1"), got
        assert 1000 <= ms < 5000, ms
    # Both serve again, and a late answer does not pass for the next one.
    assert rig.ask("typed 1 10")[0][0] == str(dbm_rig.UINT16)
    got, _ = rig.ask("comms 9")
    assert got == ["1", "0"]
