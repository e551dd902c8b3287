"""Writes, freezes and pulses to virtual RTUs against real peers: a host
write through MbTcpSlaved reaches the pymodbus datastore behind
ModbusPoller at its source address; refused and uncovered commands; a
pulse stored in channel 2's database; a trapped write handed to the real
JsonPublisher."""

import struct

import pytest

from saltrune_test import dbm as db
from saltrune_test import mqtt as mq
from saltrune_test import pods as rig
from saltrune_test.harness import CMD_MQ_PUBLISH, MSG_REPLY, Responder, program_path, wait_until

from virtual_chain import SRC_RTU, Chain, fwd

RW, READ_ONLY, NO_UNCOVERED, BARE = 1, 2, 3, 4
BLOCKS = [
    fwd(40001, 5, 10, 40101),  # 40101..40110 stand for the device's 40001..40010
    fwd(40051, 5, 10, 40111),  # 40111..40120 for its 40051..40060
]
RTUS = [
    (RW, BLOCKS, 0),
    (READ_ONLY, BLOCKS, rig.IM_READ_ONLY),
    (NO_UNCOVERED, BLOCKS, rig.IM_REFUSE_UNCOVERED),
    (BARE, [], 0),
]
NODES = [(db.UINT16, 40001, 200)]


@pytest.fixture
def chain(scratch):
    c = Chain(scratch, RTUS, NODES)
    yield c
    c.close()


def device(chain, addr, count):
    """The pymodbus holding registers of 4xxxx addresses."""
    return chain.farm.hr(SRC_RTU, addr - 40001, count)


def test_host_write_reaches_the_device_at_the_source_address(chain):
    chain.mbpoll(103, values=[7, 8, 9])  # 40103..40105
    assert wait_until(lambda: device(chain, 40003, 3) == [7, 8, 9], 10), chain.pm.log_tail()
    assert device(chain, 40103, 3) == [0, 0, 0]
    # Carried on, not stored: channel 2's points stay as they were.
    assert chain.values(chain.dbm2, RW, 40103, 3) == [0, 0, 0]


def test_write_split_across_two_records(chain):
    r = chain.pm.write(RW, 40109, list(range(1, 11)))
    assert r is not None and not r.cmd & rig.MSG_ERROR, chain.pm.log_tail()
    assert device(chain, 40009, 2) == [1, 2]
    assert device(chain, 40051, 8) == [3, 4, 5, 6, 7, 8, 9, 10]
    assert device(chain, 40011, 8) == [0] * 8


@pytest.mark.parametrize("rtu, addr", [(READ_ONLY, 40101), (NO_UNCOVERED, 40150)])
def test_refused_writes_reach_neither_device_nor_database(chain, rtu, addr):
    r = chain.pm.write(rtu, addr, [55, 56])
    assert rig.error_code(r) == 5
    assert struct.unpack_from("<i", r.payload, 4)[0] == rtu  # the RTU rides in word 1
    assert device(chain, 40001, 10) == [0] * 10
    assert chain.values(chain.dbm2, rtu, addr, 2) == [0, 0]


def test_uncovered_write_lands_in_the_channel_database(chain):
    r = chain.pm.write(RW, 40150, [55, 56])
    assert r is not None and not r.cmd & rig.MSG_ERROR, chain.pm.log_tail()
    assert chain.values(chain.dbm2, RW, 40150, 2) == [55, 56]
    assert device(chain, 40001, 64) == [0] * 64
    # A last point the database does not hold: refused before anything is written.
    r = chain.pm.write(RW, 40199, [1, 2, 3])
    assert rig.error_code(r) == 5
    assert chain.values(chain.dbm2, RW, 40199, 2) == [0, 0]


def test_pulses_stored_take_the_base_of_their_own_range(chain):
    r = chain.pm.pulse(BARE, 40005, 1, [500, 500, 0])
    assert r is not None and not r.cmd & rig.MSG_ERROR, chain.pm.log_tail()
    assert chain.values(chain.dbm2, BARE, 40009, 1) == [500]
    # A later pulse in the low range keeps its own base (stored at 9, not below 0).
    r = chain.pm.pulse(BARE, 5, 1, [300, 300, 0])
    assert chain.pm.module.wait_log("Pulse to DBM(%d) @9 Rtrn=" % chain.dbm2.qid, 5), chain.pm.log_tail()


def test_trapped_write_goes_to_the_json_publisher(chain, scratch):
    trap_rtu = 5
    published = []

    def client(m):
        if m.cmd != CMD_MQ_PUBLISH:
            return None
        published.append(m.payload)
        return CMD_MQ_PUBLISH | MSG_REPLY, struct.pack("<hBB", 1, 2, 0)

    mqtt = Responder(client)
    scratch.servers.append(mqtt)
    chain.pm.root.names["MqttLegacyClientX0"] = mqtt.id
    cfg = mq.json_publisher_config([(3, trap_rtu)], [(mq.J_TRAP_PUB, "trap/out")])
    pub = mq.Publisher(scratch, program_path("JSON_PUBLISHER"), "JsonPublisher", cfg)
    assert pub.configured is not None, pub.log()
    chain.pm.root.names["JsonPublisher0"] = pub.qid
    trap = rig.poll(3, 0, 0, 0x301, 4, 40001)  # source address 0: "JsonPublisher0"; channel 3
    chain.pm.add_rtu(trap_rtu, [trap])
    r = chain.pm.write(trap_rtu, 40002, [41, 42])
    assert r is not None and not r.cmd & rig.MSG_ERROR, chain.pm.log_tail()
    assert wait_until(lambda: published, 10), "\n".join(pub.log()[-20:]) + chain.pm.log_tail()
    topic, _, doc = published[0][5:].partition(b"\0")
    assert topic == b"trap/out", published[0]
    assert b'"40002": 41' in doc and b'"40003": 42' in doc, doc
