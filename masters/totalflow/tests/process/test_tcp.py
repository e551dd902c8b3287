"""TotalflowPoller over TCP against the scripted DB2 device: register-set
and record polls, the device's checks of every request CRC, two-phase writes,
shared connections, address rotation and a peer that resets."""
import struct

import pytest

from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA
from saltrune_test.harness import wait_until

import tf_files as tf
from conftest import INT_BASE, R32_BASE, RESULT_REG, RTU, error_code, good

POLLS = [
    tf.poll(0, "0.10.0", 3, r32=R32_BASE, result=RESULT_REG),  # 1: REAL32 registers
    tf.poll(255, "0.9.0", 2, ints=INT_BASE),                    # 2: joins 1: UINT32 registers
    tf.poll(5, "3.0", 2, r32=R32_BASE + 10, ints=INT_BASE + 10, help=85),  # 3: DSID 85 records
    tf.poll(0, "0.10.100", 10, r32=R32_BASE + 30),              # 4: REAL32, the write target
    tf.poll(5, "3.0", 1, r32=R32_BASE + 50, help=85),           # 5: a structure poll: writes stay local
]


def f32(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def log_record(stamp, flags, first):
    return struct.pack("<IH", stamp, flags) + b"".join(struct.pack("<f", first + k) for k in range(18))


def configure(unit, tcp, rtu=RTU, ports=None, polls=POLLS, **kw):
    ports = ports if ports is not None else [tcp.ports[0]] * 3
    r = unit.configure(rtu, tf.rtu_file(rtu, polls, tf.tcp_circuit(ports, lifetime=kw.pop("lifetime", 3600)), **kw))
    assert not r.refused, unit.log_tail()


def test_register_group_and_records(unit, tcp, device):
    device.registers[(0, 10)] = ("<f", [1.5, 2.5, 3.5])
    device.registers[(0, 9)] = ("<I", [7, 8])
    device.records[85] = log_record(1000, 3, 10.0) + log_record(2000, 4, 40.0)
    configure(unit, tcp)
    good(unit, unit.poll(1), CMD_POLL)
    req = device.requests[-1]
    assert req.kind == "poll" and req.count_byte == 2 and len(req.blocks) == 2
    assert req.station == b"WELL7     "
    assert unit.points(R32_BASE, 3) == [(f32(1.5), True), (f32(2.5), True), (f32(3.5), True)]
    assert unit.points(INT_BASE, 2) == [(7, True), (8, True)]
    # The reply's byte count in the result register.
    assert unit.points(RESULT_REG, 1)[0][0] == 24 + (6 + 22) + (6 + 18)

    good(unit, unit.poll(3), CMD_POLL)
    req = device.requests[-1]
    assert req.kind == "records" and req.count_byte == 2 and req.mode == 0
    assert unit.points(INT_BASE + 10, 4) == [(1000, True), (3, True), (2000, True), (4, True)]
    assert [v for v, _ in unit.points(R32_BASE + 10, 2)] == [f32(10.0), f32(11.0)]
    assert unit.points(R32_BASE + 28, 1)[0][0] == f32(40.0)
    assert device.errors == []


def test_failures_mark_points_invalid(unit, tcp, device):
    device.registers[(0, 10)] = ("<f", [1.0, 2.0, 3.0])
    device.registers[(0, 9)] = ("<I", [7, 8])
    configure(unit, tcp)
    good(unit, unit.poll(1), CMD_POLL)
    device.nak = 126
    assert error_code(unit.poll(1)) == 11  # a NAK is a header alone: a failed exchange, points invalid
    assert unit.points(R32_BASE, 1)[0][1] is False
    assert unit.wait_s and len([r for r in device.requests if r.kind == "poll"]) == 1 + 2  # both tries
    device.nak = None
    device.record_status, device.record_reason = 3, 9
    assert error_code(unit.poll(3)) == 10
    assert wait_until(lambda: any("Data not Avail9]" in l for l in unit.master.log()), 5)
    device.record_status = 0
    device.silent = True
    assert error_code(unit.poll(1)) == 11  # nothing came: framing error
    assert error_code(unit.poll(9)) == 5  # no such poll
    assert device.errors == []


HEAD = 24  # the register-set reply's supervisory and X_SINGLE headers


@pytest.mark.parametrize("damage", [
    pytest.param(lambda r: r[:-1] + bytes([r[-1] ^ 0xFF]), id="second block CRC"),
    pytest.param(lambda r: r[:HEAD + 4] + bytes([r[HEAD + 4] ^ 0xFF]) + r[HEAD + 5:], id="first block data"),
    pytest.param(lambda r: r[:-5], id="cut inside the last block"),
    pytest.param(lambda r: r[:HEAD] + struct.pack("<HH", 400, ~400 & 0xFFFF) + r[HEAD + 4:], id="L past the reply"),
])
def test_reply_that_fails_to_parse_marks_points_invalid(unit, tcp, device, damage):
    device.registers[(0, 10)] = ("<f", [1.0, 2.0, 3.0])
    device.registers[(0, 9)] = ("<I", [7, 8])
    configure(unit, tcp)
    good(unit, unit.poll(1), CMD_POLL)
    assert all(q for _, q in unit.points(R32_BASE, 3) + unit.points(INT_BASE, 2))
    device.damage = damage
    assert error_code(unit.poll(1)) in (10, 11), unit.log_tail()
    # Marked by the poll's REAL32 start and count.
    assert not any(q for _, q in unit.points(R32_BASE, 3)), unit.log_tail()
    assert device.errors == []


def test_configuration_revisions(programs, scratch, tcp, device):
    from conftest import Unit
    unit = Unit(scratch, rtus=(1, 2, 3))
    device.registers[(0, 10)] = ("<f", [1.0, 2.0, 3.0])
    device.registers[(0, 9)] = ("<I", [7, 8])
    configure(unit, tcp, rtu=1, version=(1, 8))
    configure(unit, tcp, rtu=2, version=(1, 21), name="WELL8")
    good(unit, unit.poll(1, rtu=2), CMD_POLL)
    r = unit.configure(3, tf.rtu_file(3, POLLS, tf.tcp_circuit([tcp.ports[0]] * 3), version=(1, 22)))
    assert error_code(r) == 7
    assert unit.master.wait_log("Revision 22 must be equal or below 21", 3.0), unit.log_tail()


def test_two_phase_write(unit, tcp, device):
    device.registers[(0, 10)] = ("<f", [0.0] * 110)
    configure(unit, tcp)
    good(unit, unit.poll(4), CMD_POLL)  # gives the master the point database
    n = len(device.requests)
    good(unit, unit.write(R32_BASE + 32, [f32(1.0), f32(2.0), f32(3.0)]), CMD_WRITE_DATA)
    write, payload = device.requests[n:n + 2]
    assert write.kind == "write" and write.header[5] == 1 and write.header[6] == 1
    assert payload.kind == "payload"
    d = payload.blocks[0]
    assert len(d) == 22
    assert struct.unpack_from("<BBBBHHH", d, 0) == (0, 2, 0, 10, 102, 3, (R32_BASE + 32) & 0xFFFF)
    assert struct.unpack_from("<3f", d, 10) == (1.0, 2.0, 3.0)
    assert device.registers[(0, 10)][1][102:105] == [1.0, 2.0, 3.0]

    # No confirm: no payload, an error after the tries.
    device.confirm = False
    n = len(device.requests)
    assert error_code(unit.write(R32_BASE + 30, [f32(5.0)])) == 5
    assert [r.kind for r in device.requests[n:]] == ["write", "write"]

    # Inside a structure poll's area: the point database only.
    n = len(device.requests)
    good(unit, unit.write(R32_BASE + 50, [f32(9.0)]), CMD_WRITE_DATA)
    assert len(device.requests) == n
    assert wait_until(lambda: unit.points(R32_BASE + 50, 1)[0][0] == f32(9.0), 5)
    assert device.errors == []


def test_shared_socket_rotation_and_reset(programs, scratch, tcp, device):
    from conftest import Unit
    unit = Unit(scratch, rtus=(1, 2))
    device.registers[(0, 10)] = ("<f", [1.0, 2.0, 3.0])
    device.registers[(0, 9)] = ("<I", [7, 8])
    configure(unit, tcp, rtu=1, ports=tcp.ports)
    configure(unit, tcp, rtu=2, ports=tcp.ports, name="WELL8")
    good(unit, unit.poll(1, rtu=1), CMD_POLL)
    good(unit, unit.poll(1, rtu=2), CMD_POLL)
    assert tcp.accepts == [1], "two RTUs on one address and port share one connection, the first at entry 1"
    assert device.requests[-1].station == b"WELL8     "
    # A reset during the exchange closes the connection and fails that try;
    # the next try connects at the next entry.
    device.reset_next = True
    good(unit, unit.poll(1, rtu=1), CMD_POLL)
    assert tcp.accepts == [1, 2]
    tcp.drop_connections()
    good(unit, unit.poll(1, rtu=1), CMD_POLL)
    assert tcp.accepts == [1, 2, 0]
    assert any("Connection reset" in line or "closed" in line for line in unit.master.log())
    assert unit.master.proc.poll() is None
    assert device.errors == []


def test_connection_lifetime(programs, scratch, tcp, device):
    import time
    from conftest import Unit
    unit = Unit(scratch, rtus=(1, 2))
    device.registers[(0, 10)] = ("<f", [1.0, 2.0, 3.0])
    device.registers[(0, 9)] = ("<I", [7, 8])
    configure(unit, tcp, rtu=1, lifetime=1)
    configure(unit, tcp, rtu=2, lifetime=1, name="WELL8")
    good(unit, unit.poll(1, rtu=1), CMD_POLL)
    good(unit, unit.poll(1, rtu=2), CMD_POLL)
    assert len(tcp.accepts) == 1
    time.sleep(2.2)  # past the lifetime: the next send closes and reopens for both
    good(unit, unit.poll(1, rtu=1), CMD_POLL)
    assert len(tcp.accepts) == 2
    # Each RTU counts its own lifetime: the second closes and reopens as well.
    good(unit, unit.poll(1, rtu=2), CMD_POLL)
    assert len(tcp.accepts) >= 2
    assert device.errors == []


def test_command_log_slots(unit, tcp, device):
    from conftest import LOG_BASE
    polls = POLLS + [tf.poll(254, "", 3, strs=LOG_BASE)]
    device.registers[(0, 10)] = ("<f", [0.0] * 110)
    configure(unit, tcp, polls=polls)
    good(unit, unit.poll(4), CMD_POLL)
    for k in range(4):
        good(unit, unit.write(R32_BASE + 50, [f32(float(k))]), CMD_WRITE_DATA)  # saved locally, logged

    def raw():
        return unit.db.client.ok(0x2018, struct.pack("<iii", RTU, LOG_BASE, 3)).payload

    # Three slots round robin: the fourth write's text is back in the first.
    wait_until(lambda: raw().count(b"%05dx01" % (R32_BASE + 50)) == 3, 5)
    assert raw().count(b"%05dx01" % (R32_BASE + 50)) == 3
    assert raw().count(b";)") == 3
    assert b"40400000 ;)" in raw()[:60]
    assert b"3F800000 ;)" in raw()
    # A write that fails is logged with its own mark.
    device.confirm = False
    assert error_code(unit.write(R32_BASE + 30, [f32(5.0)])) == 5
    assert wait_until(lambda: b"%05dx01 40A00000 ;(" % (R32_BASE + 30) in raw(), 5)


def test_extended_block_freeze_and_payload_answer(unit, tcp, device):
    from saltrune_test.commands import CMD_FREEZE
    device.registers[(4, 3)] = ("B", [1, 2, 3])
    device.registers[(0, 10)] = ("<f", [0.0] * 110)
    polls = [tf.poll(0, "${SLOT}.3.0", 3, ints=INT_BASE)] + POLLS[3:4]
    configure(unit, tcp, polls=polls, slot=4, comms=b"TUBE3")
    good(unit, unit.poll(1), CMD_POLL)
    req = device.requests[-1]
    assert req.station == b"TUBE3     ", "the DB2 comms name addresses the device"
    assert req.blocks[0][2:4] == bytes([4, 3]), "the slot number replaces ${SLOT}"

    n = len(device.requests)
    good(unit, unit.ask(CMD_FREEZE, struct.pack("<i", RTU)), CMD_FREEZE)
    assert [r.kind for r in device.requests[n:]] == ["write", "payload"], "the first good answer ends it"

    # A payload the device never answers fails the write, after every try.
    good(unit, unit.poll(2), CMD_POLL)
    device.answer_payload = False
    n = len(device.requests)
    assert error_code(unit.write(R32_BASE + 30, [f32(5.0)])) in (5, 10, 11)
    assert [r.kind for r in device.requests[n:]] == ["write", "payload"] * 2
    assert device.errors == []
