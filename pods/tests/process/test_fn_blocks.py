"""Block functions through the running PodMaster: copies between the real
point databases of channels 2 and 3 (and what a stopped, busy destination
is spared), a Modbus write through ModbusPoller to the pymodbus device
behind it, and a byte unpack, each pod's result read back from the
database."""
import os
import signal
import struct

import pytest

from saltrune_test import dbm
from saltrune_test import pods as rig
from saltrune_test.devices import Farm
from saltrune_test.gwtool import stopped
from saltrune_test.harness import free_port, msg_recv, msg_send, wait_until
from saltrune_test.modbus import compile_uff

from virtual_chain import SRC_CH, SRC_RTU, Chain, source_uff

RTU, SRC, DST = 1, 7, 9
ENABLE, VALUE = 10, 12
COPY_CFG, MOD_CFG, MOD_NONE_CFG, COPY_ZERO_CFG = 20, 30, 35, 50
RESULTS = 40
DATA = 300                # the registers ModbsWrit sends
UNPACK = 500
FILLER = 7777             # messages that stand for a busy database's backlog

COPY, MODWRITE, UNPACK_POD, MODWRITE_NONE, COPY_ZERO = 1, 2, 3, 4, 5
ZERO_CH = 4               # a channel whose "DBM" answers as queue 0


def _i32(*v):
    return [struct.pack("<i", x) for x in v]


def _pods():
    one = lambda n, src, fn, operand, dst=None, cast=8: rig.pod(
        rig.ALIAS_BIT | n, [rig.row(src, fn, rig.OPER_INTEGER, operand, RESULTS + n if dst is None else dst, cast)])
    return rig.pod_section([
        one(COPY, ENABLE, "CopyBlok", COPY_CFG),
        one(MODWRITE, ENABLE, "ModbsWrit", MOD_CFG),
        one(UNPACK_POD, VALUE, "BitUnPack", 2, dst=UNPACK, cast=3),  # UINT8: bytes
        one(MODWRITE_NONE, ENABLE, "ModbsWrit", MOD_NONE_CFG),
        one(COPY_ZERO, ENABLE, "CopyBlok", COPY_ZERO_CFG),
    ])


class Blocks:
    """Channel 1: pymodbus behind ModbusPoller as RTU 5; channel 2: its
    database (RTUs 1 and 7) and PodMaster serving RTU 1; channel 3: a
    database holding RTU 9."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.farm = Farm({"tcp": ("tcp", free_port())}, (SRC_RTU,), size=300)
        self.dbs = []
        self.pm = rig.PodMaster(scratch, channel=2, internal=True, level="6")
        ch1 = compile_uff(scratch.path("/build"), source_uff(self.farm.specs["tcp"][1]),
                          ("DBM.1.cfg", "ModbusPoller%05d.1.cfg" % SRC_RTU))
        with open(os.path.join(ch1, "DBM.1.cfg"), "rb") as f:
            self.pm.start_dbm(f.read()[4:], channel=SRC_CH)
        Chain._start_poller(self, os.path.join(ch1, "ModbusPoller%05d.1.cfg" % SRC_RTU))

        own, src, dst = dbm.Node(RTU), dbm.Node(SRC), dbm.Node(DST)
        own.rec(dbm.SINT32, ENABLE, 48)
        own.rec(dbm.SINT32, DATA, 3)
        own.rec(dbm.SINT32, UNPACK, 2)
        src.rec(dbm.SINT32, 100, 10)
        dst.rec(dbm.SINT32, 200, 10)
        self.dbm2 = self.pm.start_dbm(dbm.config_body([own, src]))
        self.dbm3 = self.pm.start_dbm(dbm.config_body([dst]), channel=3)
        self.db = self._db(self.dbm2, RTU)
        self.src = self._db(self.dbm2, SRC)
        self.dst = self._db(self.dbm3, DST)

        self.db.put(ENABLE, _i32(1, 0, 0x1234))
        self.db.put(COPY_CFG, _i32(2, SRC, 100, 10, 3, DST, 200, 0))
        self.db.put(MOD_CFG, _i32(DATA, 3, SRC_CH, SRC_RTU, 40003))
        self.db.put(MOD_NONE_CFG, _i32(DATA, 3, SRC_CH, 6, 40003))
        self.db.put(COPY_ZERO_CFG, _i32(2, SRC, 100, 2, ZERO_CH, DST, 200, 0))
        self.pm.add_rtu(RTU, polls=[rig.pod_poll(n) for n in range(1, 6)], section=_pods())

    def _db(self, module, rtu):
        d = rig.Db(module, rtu)
        self.dbs.append(d)
        return d

    def result(self, number):
        return self.db.word(RESULTS + number)

    def run(self, number):
        r = self.pm.poll(RTU, number)
        assert r is not None, self.pm.log_tail()
        return self.result(number)

    def close(self):
        try:
            for d in self.dbs:
                d.close()
        finally:
            self.farm.close()


@pytest.fixture
def blocks(scratch):
    b = Blocks(scratch)
    yield b
    b.close()


def words(d, addr, count):
    return [struct.unpack("<i", v)[0] for _, v in d.values(addr, count)]


def test_copy_between_channels(blocks):
    blocks.src.put(100, _i32(*range(-3, 7)))
    assert blocks.run(COPY) == 10, blocks.pm.log_tail()
    assert words(blocks.dst, 200, 10) == list(range(-3, 7))


def test_copy_spares_a_busy_destination(blocks):
    """The destination database stopped with five messages waiting gets no
    sixth; with four it gets the copy."""
    blocks.src.put(100, _i32(*range(50, 60)))
    q = blocks.dbm3.qid
    os.kill(blocks.dbm3.proc.pid, signal.SIGSTOP)
    try:
        assert wait_until(lambda: stopped(blocks.dbm3.proc.pid), 5)
        for _ in range(5):
            msg_send(q, FILLER, bytes(16))
        assert blocks.run(COPY) == -91, blocks.pm.log_tail()
        assert blocks.pm.module.wait_log("DBM-3 has 5 Msg Pending")
        for _ in range(5):
            assert msg_recv(q, FILLER) is not None
        assert msg_recv(q, 0) is None  # nothing more was queued

        for _ in range(4):
            msg_send(q, FILLER, bytes(16))
        assert blocks.run(COPY) == 10, blocks.pm.log_tail()
        for _ in range(4):
            assert msg_recv(q, FILLER) is not None
        got = msg_recv(q, 0)
        assert got is not None
        data, mtype = got
        assert mtype == 1949
        cmd, reply = struct.unpack_from("<Ii", data, 0)
        assert (cmd, reply) == (0x8001, -1)
        # RTU, address, count, the ten values, the end block.
        assert struct.unpack_from("<15i", data, 8) == (DST, 200, 10, *range(50, 60), 0, 0)
        assert msg_recv(q, 0) is None
    finally:
        os.kill(blocks.dbm3.proc.pid, signal.SIGCONT)
    assert words(blocks.dst, 200, 10) == [0] * 10


def test_copy_to_a_database_on_queue_zero(blocks, queue_zero):
    blocks.pm.channel_launcher(ZERO_CH, {"DBM": 0})
    blocks.src.put(100, _i32(5, 6))
    assert blocks.run(COPY_ZERO) == 2, blocks.pm.log_tail()
    got = queue_zero.recv(1949, 5)
    assert got is not None
    assert (got.cmd, got.reply_id) == (0x8001, -1)
    assert struct.unpack_from("<7i", got.payload, 0) == (DST, 200, 2, 5, 6, 0, 0)


def test_modbus_write_reaches_the_device(blocks):
    blocks.db.put(DATA, _i32(111, 222, 333))
    assert blocks.run(MODWRITE) == 3, blocks.pm.log_tail()
    assert wait_until(lambda: blocks.farm.hr(SRC_RTU, 2, 3) == [111, 222, 333], 10), blocks.pm.log_tail()
    assert blocks.farm.hr(SRC_RTU, 0, 2) == [0, 0]
    # A task no channel knows: refused after the configuration read.
    assert blocks.run(MODWRITE_NONE) == -4
    assert blocks.pm.module.wait_log("Cound not find Rtu00006")


def test_bit_unpack_bytes(blocks):
    blocks.run(UNPACK_POD)
    assert words(blocks.db, UNPACK, 2) == [0x12, 0x34]
