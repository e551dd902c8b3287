"""Dead bands, RBE marking and collection, UTF texts and event queues,
through the database's queue."""

import struct

import pytest
import sysv_ipc

from saltrune_test import dbm as rig
from saltrune_test.dbm import f32, words

READ_RBE_TYPED = rig.CMD_READ_RBE_TYPED


def clear_class(c, rtu, cls):
    c.ok(rig.CMD_CTRL_RBE, words(rtu, cls, 0))


@pytest.mark.parametrize("addr,priors,new,changed", [
    (100, [100], 110, 0),          # distance equal to the band: no change
    (100, [100], 111, 1),          # one more: a change
    (100, [100, 5], 0, 1),         # back to zero always counts
    (110, [f32(1.0)], f32(1.5), 1),  # REAL32: equal to the band is a change
    (110, [f32(1.0)], f32(1.4), 0),
    (101, [50], 50, 0),            # same value: quality only
])
def test_dead_bands(dbm, addr, priors, new, changed):
    c = dbm.client
    for v in priors:
        c.write(1, [(addr, 1, words(v))])
    clear_class(c, 1, 0)
    c.ok(rig.CMD_SET_QUALITY, words(1, 0, -1, 0))
    assert not c.typed(1, addr)[0][0] & rig.QUALITY
    assert c.write(1, [(addr, 1, words(new))]) == (changed, 1)
    assert c.pending(1, 0) == changed
    assert c.typed(1, addr)[0][0] & rig.QUALITY


def test_block_rbe_check_and_typed_collection(dbm):
    c = dbm.client
    # Nothing pending: address 0, type -1.
    assert c.ok(rig.CMD_CHECK_RBE, words(1, 0, -1, -1)).payload[:16] == words(1, 0, 0, -1)
    c.write(1, [(105, 1, words(50)), (110, 1, words(f32(2.0)))])
    r = c.ok(rig.CMD_CHECK_RBE, words(1, 0, -1, -1))
    assert (r.word(2), r.word(3)) == (105, rig.UINT16)
    r = c.ok(rig.CMD_CHECK_RBE, words(1, 0, -1, rig.REAL32))
    assert (r.word(2), r.word(3)) == (110, rig.REAL32)
    assert c.ok(rig.CMD_CHECK_RBE, words(1, 1, -1, -1)).word(3) == -1
    clear_class(c, 1, 0)
    clear_class(c, 1, 2)

    # One change inside a block marks the whole block, in classes 0 and 2.
    c.write(1, [(202, 1, words(9))])
    assert c.node_stat(1)[4:8] == [4, 0, 4, 0]
    r = c.ok(READ_RBE_TYPED, words(1, 0, 200, 10))
    got = rig.slots(r.payload, 4)
    assert r.word(0) == 1
    assert [(d >> 12) & 0x3FFFF for d, _ in got[:-1]] == [200, 201, 202, 203]
    assert [v for _, v in got[:-1]] == [0, 0, 9, 0]
    assert got[-1] == (rig.END_SLOT, 0)
    assert all(d & 0xC0000000 == 0 for d, _ in got[:-1])
    # Collected points are no longer pending in that class; class 2 keeps them.
    assert c.node_stat(1)[4:8] == [0, 0, 4, 0]
    r = c.ok(READ_RBE_TYPED, words(1, 0, 200, 10))
    assert r.payload[4:12] == words(rig.END_SLOT, 0) and len(r.payload) == 12


def test_ctrl_rbe_modes(dbm):
    c = dbm.client
    c.write(2, [(10, 5, words(7, 0, 3, 0, 0))])
    assert c.node_stat(2)[4:8] == [2, 2, 2, 2]
    clear_class(c, 2, 0)
    assert c.pending(2, 0) == 0
    assert c.ok(rig.CMD_CHECK_RBE, words(2, 0, -1, -1)).word(3) == -1
    c.ok(rig.CMD_CTRL_RBE, words(2, 0, 1))   # the non-zero points again
    assert c.pending(2, 0) == 2
    got = rig.slots(c.ok(READ_RBE_TYPED, words(2, 0, 10, 10)).payload, 4)
    assert [(d >> 12) & 0x3FFFF for d, _ in got[:-1]] == [10, 12]
    clear_class(c, 2, 3)
    c.ok(rig.CMD_CTRL_RBE, words(2, 3, 2))   # every enabled point
    assert c.pending(2, 3) == 5
    assert c.error(rig.CMD_CTRL_RBE, words(2, 0, 5)) == 1
    before = c.node_stat(2)
    c.ok(rig.CMD_CTRL_RBE, words(2, 4, 0))
    assert c.node_stat(2) == before


@pytest.fixture
def segments():
    made = []

    def make(content=b""):
        s = sysv_ipc.SharedMemory(None, sysv_ipc.IPC_CREX, mode=0o600, size=4096)
        made.append(s)
        if content:
            s.write(content)
        return s
    yield make
    for s in made:
        s.detach()
        s.remove()


def test_utf_text_through_shared_memory(dbm, segments):
    c = dbm.client
    src = segments(struct.pack("<H", 5) + b"hello")
    assert c.write(1, [(400, 1, words(src.id))]) == (1, 1)
    assert c.pending(1, 0) == 1
    dst = segments()
    r = c.ok(rig.CMD_READ_DATA, words(1, 400, dst.id))
    assert r.payload == words(1, 400, dst.id)
    assert dst.read(7) == struct.pack("<H", 5) + b"hello"
    typed = segments()
    c.ok(rig.CMD_READ_TYPED, words(1, 400, typed.id))
    d, n = struct.unpack("<IH", typed.read(6))
    assert (d & 0x1F, (d >> 12) & 0x3FFFF, n, typed.read(5, 6)) == (rig.UTF, 400, 5, b"hello")
    # Collection copies the text and right after it the change bitmap
    # (capacity 64: 8 bytes, the first five text bytes changed).
    rbe = segments()
    r = c.ok(READ_RBE_TYPED, words(1, 0, 400, rbe.id))
    got = rig.slots(r.payload, 4)
    assert (got[0][0] >> 12) & 0x3FFFF == 400 and got[-1] == (rig.END_SLOT, 0)
    assert rbe.read(7 + 8) == struct.pack("<H", 5) + b"hello" + b"\x1f" + bytes(7)
    assert c.pending(1, 0) == 0


def events(first, n):
    return b"".join(bytes([k]) * 16 for k in range(first, first + n))


def test_event_queues_keep_order_depth_and_overflow(dbm):
    c = dbm.client
    # One class, depth 5: 3 then 4 events leave the 5 newest, oldest first.
    c.write(1, [(500, 1, words(3) + events(1, 3))])
    c.write(1, [(500, 1, words(4) + events(4, 4))])
    assert c.read(1, 500, 1).payload[12:16] == bytes([5, 5, 5, 0])
    r = c.ok(rig.CMD_READ_RBE, words(1, 0, 500, 10))
    assert (r.word(1), r.word(2), r.word(3)) == (500, 1, 5)
    assert r.payload[16:16 + 80] == events(3, 5)
    assert c.read(1, 500, 1).payload[12:16] == bytes([0, 5, 5, 0])

    # Two classes, depth 4: 3 + 3 events overflow both counters by 2; the
    # overflow byte ends up with class 0's excess (bit 7 clear).
    c.write(1, [(501, 1, words(3) + events(1, 3))])
    c.write(1, [(501, 1, words(3) + events(4, 3))])
    assert c.read(1, 501, 1).payload[12:16] == bytes([4, 4, 4, 2])
    r = c.ok(rig.CMD_READ_RBE, words(1, 0, 501, 10))
    assert (r.word(1), r.word(2), r.word(3)) == (501, 1, 6)
    assert r.payload[16:16 + 96] == events(1, 6)
    assert c.read(1, 501, 1).payload[12:16] == bytes([0, 4, 4, 0])
