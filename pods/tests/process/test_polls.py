"""Virtual polls against real peers: channel 1's RTU 5 is a pymodbus server
behind ModbusPoller; channel 2's scan scheduler polls PodMaster's virtual
RTU 1, whose records forward the device's registers into channel 2's
database, where MbTcpSlaved serves them to mbpoll."""

import pytest

from saltrune_test import dbm as db
from saltrune_test import pods as rig
from saltrune_test.harness import wait_until

from virtual_chain import SRC_RTU, Chain, fwd

VRTU = 1
RECORDS = [
    fwd(40001, 5, 10, 40001),     # 1: ten registers copied
    fwd(40011, 0x0105, 2, 1001),  # 2: two registers as 32 bit points, bit 0 first
    fwd(40013, 24, 2, 40201),     # 3: two 32-bit values, the first register the low word
    fwd(40031, 0x284, 2, 40021),  # 4: a triggered move to RTU 5's task
]
# 32-bit points above the 16-bit ones, where MbTcpSlaved looks for them.
NODES = [(db.UINT16, 1001, 32), (db.UINT16, 40001, 40), (db.UINT32, 40201, 2)]
DEVICE = [11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0x8005, 0x0003, 0x1234, 0x5678, 0xFFFF, 0x0001]


def bits(v):
    return [(v >> b) & 1 for b in range(16)]


@pytest.fixture
def chain(scratch):
    c = Chain(scratch, [(VRTU, RECORDS, 0)], NODES)
    yield c
    c.close()


def forward_all(chain):
    chain.farm.set_hr(SRC_RTU, 0, DEVICE)
    chain.poll_source()
    assert chain.values(chain.dbm1, SRC_RTU, 40001, 16) == DEVICE
    for index in (1, 2, 3):
        chain.scan_entry(VRTU, index)


def test_read_forward_every_conversion_reaches_database_and_host(chain):
    forward_all(chain)
    want = {
        (40001, 10): DEVICE[:10],
        (1001, 32): bits(0x8005) + bits(0x0003),
        (40201, 2): [0x56781234, 0x0001FFFF],
    }
    for (addr, n), values in want.items():
        assert wait_until(lambda: chain.values(chain.dbm2, VRTU, addr, n) == values, 10), (
            addr, chain.values(chain.dbm2, VRTU, addr, n), chain.pm.log_tail())
    assert all(q for _, q in chain.points(chain.dbm2, VRTU, 40001, 10))
    got = chain.mbpoll(1, count=10)
    assert got == {k + 1: v for k, v in enumerate(DEVICE[:10])}


def test_an_invalid_source_point_leaves_its_destination(chain):
    forward_all(chain)
    assert wait_until(lambda: chain.values(chain.dbm2, VRTU, 40001, 10) == DEVICE[:10], 10), chain.pm.log_tail()
    # A new value that is not good: the copy keeps the old one, marked invalid.
    chain.write_db(chain.dbm1, SRC_RTU, 40003, [999])
    chain.invalidate(chain.dbm1, SRC_RTU, 40003, 1)
    chain.scan_entry(VRTU, 1)
    assert chain.pm.module.wait_log("Detected Bad Quality", 10), chain.pm.log_tail()
    assert wait_until(lambda: not chain.points(chain.dbm2, VRTU, 40003, 1)[0][1], 10)
    got = chain.points(chain.dbm2, VRTU, 40001, 4)
    assert got == [(11, True), (12, True), (13, False), (14, True)], got


def test_triggered_move_goes_to_the_source_task_and_resets_the_trigger(chain):
    chain.write_db(chain.dbm2, VRTU, 40021, [321, 1])
    chain.scan_entry(VRTU, 4)
    assert wait_until(lambda: chain.farm.hr(SRC_RTU, 30, 2) == [321, 1], 15), chain.pm.log_tail()
    assert wait_until(lambda: chain.values(chain.dbm2, VRTU, 40022, 1) == [0], 10), chain.pm.log_tail()
    # The trigger is 0 now: the next poll moves nothing.
    chain.farm.set_hr(SRC_RTU, 30, [0, 0])
    r = chain.pm.poll(VRTU, 4, chain.dbm2.qid)
    assert r is not None and not r.cmd & rig.MSG_ERROR, chain.pm.log_tail()
    assert chain.pm.module.wait_log("Data Already zero", 10), chain.pm.log_tail()
    assert chain.farm.hr(SRC_RTU, 30, 2) == [0, 0]
