"""The refresher's passes against a real point database: the class marked in
each pass, the time written in class-0 passes, the refresh sent to an RTU
task, and the passes that end early."""
import struct
import time

from conftest import ALL_YEAR_DST, CLASS0_POINTS, CLASS1_POINTS, TIME_ADDR
from saltrune_test import dbm as db
from saltrune_test import refresher as rr
from saltrune_test.harness import CMD_CTRL_RBE, CMD_REFRESH_RTU, MT_CONTROL, Responder, wait_until

FULL = {0: CLASS0_POINTS, 1: CLASS1_POINTS, 2: CLASS0_POINTS, 3: CLASS1_POINTS}


def pending(dbm, rtu):
    """Pending counts of classes 0 to 3."""
    return dbm.client.node_stat(rtu)[4:8]


def clear(dbm, rtu, cls):
    dbm.client.ok(CMD_CTRL_RBE, db.words(rtu, cls, 0))


def registers(dbm, rtu, count, addr=TIME_ADDR):
    r = dbm.client.read(rtu, addr, count)
    return list(struct.unpack_from("<%dI" % count, r.payload, 12))


def test_fixed_class_is_marked_again_in_every_pass(dbm, names, start):
    rtus = (5, 6, 7)
    start([rr.record(1, r, time_format=0x0002, time_addr=TIME_ADDR) for r in rtus], select=rr.SELECT[1])
    for _ in range(3):
        assert wait_until(lambda: all(pending(dbm, r)[1] == CLASS1_POINTS for r in rtus), timeout=4)
        for r in rtus:
            clear(dbm, r, 1)
    assert wait_until(lambda: all(pending(dbm, r)[1] == CLASS1_POINTS for r in rtus), timeout=4)
    for r in rtus:
        assert pending(dbm, r) == [0, CLASS1_POINTS, 0, 0]
        # Time writes come only with class-0 passes.
        assert registers(dbm, r, 1) == [0]


def test_all_four_classes_in_turn_with_the_time_in_class_zero_passes(dbm, names, start):
    start([rr.record(1, 5, time_format=0x0002, time_addr=TIME_ADDR), rr.record(1, 6)], select=rr.SELECT_ALL)
    order, writes = [], []
    deadline = time.monotonic() + 9
    while time.monotonic() < deadline and len(writes) < 2:
        counts = pending(dbm, 5)
        for cls in range(4):
            if counts[cls] and cls not in order:
                assert counts[cls] == FULL[cls]
                order.append(cls)
        v = registers(dbm, 5, 1)[0]
        if v and (not writes or v != writes[-1][1]):
            writes.append((time.monotonic(), v))
        time.sleep(0.02)
    assert order == [0, 1, 2, 3]
    assert pending(dbm, 6) == list(FULL.values())
    assert len(writes) == 2, writes
    # The next class-0 pass is four passes of one second later.
    assert 3 <= writes[1][1] - writes[0][1] <= 6, writes


def test_time_formats_write_the_local_wall_clock(dbm, names, start):
    formats = {5: 0x0002, 6: 0x8002, 7: 0x0003, 8: 0x8001}
    counts = {0x0002: 1, 0x8002: 2, 0x0003: 6, 0x8001: 2}
    start([rr.record(1, r, time_format=f, time_addr=TIME_ADDR) for r, f in formats.items()], select=rr.SELECT[0])
    assert wait_until(lambda: all(registers(dbm, r, 1)[0] for r in formats), timeout=5)
    now = time.time()
    local = int(now) + rr.zone_offset(ALL_YEAR_DST, now)
    for rtu, f in formats.items():
        values = registers(dbm, rtu, counts[f])
        got = rr.local_seconds(f, values)
        want = local % (1 << 25) if f & 7 == 1 else local
        assert abs(got - want) <= 3, (hex(f), values, got, want)
        if f & rr.SPLIT and f & 7 != 3:
            assert all(v <= 0xFFFF for v in values), values


def test_refresh_goes_to_the_rtu_task_instead_of_a_time_write(dbm, names, start):
    task = Responder(lambda m: None)
    dbm.scratch.servers.append(task)
    names.channels[1].names["Rtu00007"] = task.id
    # RTU 8's task is not registered: logged, and the pass goes on.
    r = start([rr.record(1, 8, time_format=rr.VIA_RTU | 2, time_addr=9),
               rr.record(1, 7, time_format=rr.VIA_RTU | 2, time_addr=9),
               rr.record(1, 6, time_format=rr.NO_TIME),
               rr.record(1, 5, time_format=0x0002, time_addr=TIME_ADDR)], select=rr.SELECT[0])
    assert wait_until(lambda: len(task.got) >= 2, timeout=5)
    m = task.got[0]
    assert (m.mtype, m.cmd, m.reply_id, m.length) == (MT_CONTROL, CMD_REFRESH_RTU, -1, 16)
    assert m.payload == struct.pack("<HH", 7, 0)
    assert wait_until(lambda: registers(dbm, 5, 1)[0] != 0, timeout=3)
    assert r.module.wait_log("ERR: No ID for Rtu00008")
    # The exempt RTUs are never marked; 0xFFFF is marked and gets no time.
    assert pending(dbm, 7) == [0, 0, 0, 0] and pending(dbm, 8) == [0, 0, 0, 0]
    assert pending(dbm, 6)[0] == CLASS0_POINTS
    assert registers(dbm, 6, 1) == [0] and registers(dbm, 7, 1) == [0]


def test_missing_database_ends_the_pass_until_it_is_found(dbm, names, start):
    names.channel(2)  # a channel whose database is not registered (yet)
    r = start([rr.record(1, 5), rr.record(2, 6), rr.record(1, 7)], select=rr.SELECT[0])
    assert wait_until(lambda: pending(dbm, 5)[0] == CLASS0_POINTS, timeout=4)
    time.sleep(2.5)
    assert pending(dbm, 6) == [0, 0, 0, 0] and pending(dbm, 7) == [0, 0, 0, 0]
    assert names.channels[2].asked.count("DBM") >= 2  # looked up again in each pass
    names.channels[2].names["DBM"] = dbm.module.qid
    assert wait_until(lambda: pending(dbm, 7)[0] == CLASS0_POINTS, timeout=4)
    assert pending(dbm, 6)[0] == CLASS0_POINTS
    assert r.module.proc.poll() is None


def test_error_answer_ends_the_pass(dbm, names, start):
    # RTU 99 has no node: the database answers error 2.
    r = start([rr.record(1, 99), rr.record(1, 5)], select=rr.SELECT[0])
    assert r.module.wait_log("CMD_CTRL_RBE error 99", timeout=4)
    time.sleep(1.5)
    assert pending(dbm, 5) == [0, 0, 0, 0]


def test_pass_period_is_the_longest_interval(dbm, names, start):
    start([rr.record(1, 5, interval=1), rr.record(1, 6, interval=3), rr.record(1, 7, interval=2)],
          select=rr.SELECT[0])
    assert wait_until(lambda: pending(dbm, 7)[0] == CLASS0_POINTS, timeout=6)
    for r in (5, 6, 7):
        clear(dbm, r, 0)
    time.sleep(1.8)
    assert all(pending(dbm, r)[0] == 0 for r in (5, 6, 7))
    # All three come back together in the next pass.
    assert wait_until(lambda: all(pending(dbm, r)[0] == CLASS0_POINTS for r in (5, 6, 7)), timeout=4)
