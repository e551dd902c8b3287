"""Where a poll's data lands in the point database: a poll of 2000 coils
goes to the database in two writes and lands whole, as a good poll, while
the coils change; a reply carrying more or less data than its request asked
for is a data error and lands nowhere, neither on the poll's own points nor
on the record behind them."""

import os
import random
import shutil
import struct

import pytest

from saltrune_test.harness import MSG_REPLY, Scratch, wait_until
from saltrune_test import modbus as rig
from saltrune_test.modbus import CMD_NODE_STAT, CMD_POLL, error_code, payload
from saltrune_test.devices import Farm, MbapServer

ub = rig.ub

BIG, ODD = 1, 2     # RTU (= unit) addresses: pymodbus device, scripted device
TRIES = 2           # retries 1 in the UFF
N_BITS = 2000       # the most coils one read may ask for
READ_RUN = 500      # points per read-back: well within one database reply
N_REGS = 8          # registers of each of ODD's two polls
BOOL, U16 = 0, 4    # UFF point type codes


def channel_uff(farm_port, odd_port):
    """BIG polls 2000 coils into 2000 points; ODD polls registers 0-7 into
    points 1-8 and registers 8-15 into points 9-16, right behind them."""
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(port=farm_port, ttl=60)),
        ("cir0102", ub.tcp_circuit_obj(port=odd_port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=rig.TIMEOUT_MS, entries=[(BIG, 1), (ODD, 1)])),
        ("os0101%06d" % BIG, ub.rtu_obj(name="BIG", address=BIG, protocol=14, retries=TRIES - 1,
                                       polls=ub.modbus_poll(1, 0, N_BITS, 1))),
        ("os0102%06d" % ODD, ub.rtu_obj(name="ODD", address=ODD, protocol=14, retries=TRIES - 1,
                                       polls=ub.modbus_poll(40001, 4, N_REGS, 1)
                                       + ub.modbus_poll(40001 + N_REGS, 4, N_REGS, 1 + N_REGS))),
        ("rt0101%06d" % BIG, ub.rtdb_obj([(N_BITS, BOOL, 1)])),
        ("rt0102%06d" % ODD, ub.rtdb_obj([(2 * N_REGS, U16, 1)])),
    ])


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def farm(programs):
    f = Farm({"tcp": ("tcp", rig.free_port())}, units=[BIG], size=N_BITS)
    yield f
    f.close()


@pytest.fixture(scope="module")
def odd():
    d = MbapServer()
    yield d
    d.close()


@pytest.fixture(scope="module")
def xchannel(farm, odd):
    folder = rig.scratch_dir()
    image = channel_uff(farm.specs["tcp"][1], odd.port)
    yield rig.compile_uff(os.path.join(folder, "uff"), image,
                          ["DBM.1.cfg"] + ["ModbusPoller%05d.1.cfg" % r for r in (BIG, ODD)])
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def site(xchannel, farm, odd):
    """Point database and master with both RTUs configured."""
    farm.reset()
    odd.registers = [0] * len(odd.registers)
    odd.data = None
    del odd.heard[:]
    s = Scratch()
    try:
        u = rig.Unit(s, xchannel)
        for rtu in (BIG, ODD):
            r = u.configure(u.rtu_file(rtu))
            assert r is not None and r.cmd == rig.CMD_CONFIGURE | MSG_REPLY, (rtu, r, u.log_tail())
        yield u
    finally:
        s.close()


# ---------------------------------------------------------------- helpers

def good_poll(unit, rtu, index):
    r = unit.poll(rtu, index)
    assert r is not None, f"no reply:\n{unit.log_tail()}"
    assert r.cmd == CMD_POLL | MSG_REPLY, (f"cmd {r.cmd:#x} error {r.word(0)} {payload(r).hex()}\n"
                                           + unit.log_tail())
    assert r.word(0) == rtu | (index << 16)
    return r


def stored(unit, rtu, addr, count):
    """(value, quality) of the points, read back in runs one reply holds."""
    out = []
    for at in range(addr, addr + count, READ_RUN):
        out += unit.points(rtu, at, min(READ_RUN, addr + count - at))
    return out


def node_stat(unit, rtu):
    r = unit.control(CMD_NODE_STAT, struct.pack("<H", rtu))
    assert r is not None and r.cmd == CMD_NODE_STAT | MSG_REPLY, unit.log_tail()
    return struct.unpack_from("<7i", r.payload, 0)


def lines_with(unit, text):
    return [l for l in unit.master.log() if text in l]


# ---------------------------------------------------------------- 2000 coils

def _coil_patterns():
    # Each differs from the one before in both halves of the poll, so both
    # database writes of every poll change values.
    rnd = random.Random(2000)
    a = [k % 3 == 0 for k in range(N_BITS)]
    return [a, [not b for b in a], [rnd.random() < 0.5 for _ in range(N_BITS)]]


def test_poll_of_2000_coils_lands_whole_while_they_change(site, farm):
    patterns = _coil_patterns()
    for n, bits in enumerate(patterns, 1):
        farm.set_coils(BIG, 0, bits)
        good_poll(site, BIG, 1)
        got = stored(site, BIG, 1, N_BITS)
        assert got == [(int(b), True) for b in bits], \
            [k for k, (v, q) in enumerate(got) if (v, q) != (int(bits[k]), True)][:20]
        # One try answered it: a first write judged failed would have cost a second.
        last_tries, tries, polls = node_stat(site, BIG)[2:5]
        assert (last_tries, tries, polls) == (1, n, n), site.log_tail()
    assert [(fc, a, c) for _, u, fc, a, c in farm.requests if u == BIG] == [(1, 0, N_BITS)] * len(patterns)
    # The diagnostics of every exchange reach the log, so the line would be
    # seen had any write been judged failed.
    assert wait_until(lambda: len(lines_with(site, "Received ")) >= len(patterns), 2.0), site.log_tail()
    assert not site.master.wait_log("Extended data put failed", 0.5), site.log_tail()


# ---------------------------------------------------------------- replies of the wrong size

def _regs(dev, start, count):
    return struct.pack(">%dH" % count, *dev.registers[start:start + count])


# Reply data for a read of `count` registers at `start`, sent with its own
# byte count in a well-formed frame.
WRONG_SIZES = [
    ("16-registers-for-8", lambda dev, start, count: _regs(dev, start, 2 * count)),
    ("9-registers-for-8", lambda dev, start, count: _regs(dev, start, count + 1)),
    ("byte-count-4", lambda dev, start, count: _regs(dev, start, count)[:4]),
    ("byte-count-7", lambda dev, start, count: _regs(dev, start, count)[:7]),
]


@pytest.mark.parametrize("shape", [s for _, s in WRONG_SIZES], ids=[i for i, _ in WRONG_SIZES])
def test_reply_of_the_wrong_size_is_a_data_error_and_stores_nothing(site, odd, shape):
    odd.registers[:2 * N_REGS] = range(100, 100 + 2 * N_REGS)
    good_poll(site, ODD, 1)
    good_poll(site, ODD, 2)
    assert stored(site, ODD, 1, 2 * N_REGS) == [(v, True) for v in range(100, 100 + 2 * N_REGS)]

    # New values the device would carry, in a reply of the wrong size.
    odd.registers[:2 * N_REGS] = range(200, 200 + 2 * N_REGS)
    odd.data = lambda start, count: shape(odd, start, count)
    heard = len(odd.heard)
    r = site.poll(ODD, 1)
    assert error_code(r) == 10, site.log_tail()
    sent = len(shape(odd, 0, N_REGS))
    assert site.master.wait_log(f"Byte count {sent} does not fit the poll of {N_REGS} items", 2.0), site.log_tail()
    assert odd.heard[heard:] == [(ODD, bytes.fromhex("03 0000 0008"))] * TRIES

    # The failed poll's points lose their quality and keep their values;
    # the record behind them is untouched.
    assert wait_until(lambda: not any(q for _, q in stored(site, ODD, 1, N_REGS)), 2.0), \
        stored(site, ODD, 1, N_REGS)
    assert [v for v, _ in stored(site, ODD, 1, N_REGS)] == list(range(100, 100 + N_REGS))
    assert stored(site, ODD, 1 + N_REGS, N_REGS) == [(v, True) for v in range(100 + N_REGS, 100 + 2 * N_REGS)]

    # A reply of the right size is taken again.
    odd.data = None
    good_poll(site, ODD, 1)
    assert stored(site, ODD, 1, N_REGS) == [(v, True) for v in range(200, 200 + N_REGS)]
