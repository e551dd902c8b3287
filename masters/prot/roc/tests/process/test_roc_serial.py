"""RocPoller on a serial line (socat pty pair) against the scripted ROC Plus
flow computers: the frames it sends, directly and through a hop, the replies
it takes into the real point database, the receiver's rules, the skip
register, writes, the command-table file and the process's signals."""

import os
import re
import signal
import stat
import struct
import time

import pytest

from saltrune_test import roc_flow_computer
from saltrune_test.commands import CMD_POLL, CMD_SET_DIAG, CMD_WRITE_DATA, MT_CONTROL
from saltrune_test.harness import alive, queue_exists, wait_until

from saltrune_test import roc_files as rf
from conftest import HOPPED, INT_BASE, LONG_BASE, REAL_BASE, RTU, STATUS, STR_BASE, Unit, error_code, good

COM = 3
CMD_FREEZE, CMD_PULSE = 0x2050, 0x2051
PASSWORD = "4711"

POLLS = [
    rf.poll(7, count=7, r32=REAL_BASE),                                        # 1 clock
    rf.poll(167, "1,0,1,0", count=1, r32=REAL_BASE + 10),                      # 2 the frame of the table
    rf.poll(8),                                                                # 3 set clock
    rf.poll(167, "103,1,7,0", count=7, r32=REAL_BASE + 20, rint=INT_BASE, rstr=STR_BASE),  # 4 texts, bytes, floats
    rf.poll(50, "0", count=4, rint=INT_BASE + 20, result=STATUS),              # 5 I/O positions with status
    rf.poll(167, "103,1,3,7", count=3, rint=INT_BASE + 40,                     # 6 skip register test
            skip_reg=INT_BASE + 60, skip_test=0, skip_val=5),
    rf.poll(167, "103,1,3,7", count=3, rint=INT_BASE + 40,                     # 7 skip value from the database
            skip_reg=INT_BASE + 61, skip_test=9, skip_val=INT_BASE + 62),
    rf.poll(167, "103,1,1,7", count=1, rint=INT_BASE + 43, skip_reg=INT_BASE + 63, skip_test=4, skip_adj=1),  # 8
    rf.poll(167, "103,1,1,7", count=1, rint=INT_BASE + 44, skip_reg=INT_BASE + 64, skip_test=4, skip_adj=7),  # 9
    rf.poll(167, "103,1,1,7", count=1, rint=INT_BASE + 45, skip_reg=INT_BASE + 65, skip_test=4, skip_adj=9),  # 10
    rf.poll(17, "OPR," + PASSWORD),                                            # 11 login
    rf.poll(7, count=6, r32=REAL_BASE + 100),                                  # 12 clock as a write target
    rf.poll(167, "124,1,3,1", count=3, rint=INT_BASE + 80),                    # 13 UINT16 parameters
]


@pytest.fixture
def roc(unit, line):
    r = unit.configure(RTU, rf.rtu_file(RTU, POLLS, rf.serial_circuit(COM), tries=2))
    assert not r.refused, unit.log_tail()
    return unit


def sent(rtu, i=-1):
    return rtu.frames[i].hex(" ").upper()


def test_frames_on_the_line(roc, rtu):
    good(roc, roc.poll(1), CMD_POLL)
    assert sent(rtu, 0) == "03 02 01 00 07 00 7A 3F"
    # Seconds 30, minutes 15, hours 10, day 24, month 12, year 2026, weekday 4, as REAL32 points.
    assert [round(v) for v in floats(roc, REAL_BASE, 7)] == [30, 15, 10, 24, 12, 2026, 4]
    roc.poll(2)
    assert sent(rtu) == "03 02 01 00 A7 04 01 00 01 00 C0 18"
    good(roc, roc.poll(3), CMD_POLL)
    f = rtu.frames[-1]
    now = time.localtime()
    assert f[4:6] == bytes([8, 7]) and f[10] == now.tm_mon and f[11] | f[12] << 8 == now.tm_year


def test_frame_through_a_hop(unit, line, rtu):
    r = unit.configure(HOPPED, rf.rtu_file(HOPPED, [rf.poll(7, count=7, r32=REAL_BASE)], rf.serial_circuit(COM),
                                           hops=[(5, 0)]))
    assert not r.refused
    good(unit, unit.poll(1, rtu=HOPPED), CMD_POLL)
    body = bytes.fromhex("05 00 01 00 18 0C 01 00 05 00 03 03 00 00 00 00 07 00")
    assert rtu.frames[0] == body + struct.pack("<H", roc_flow_computer.crc16(body))
    # The relayed reply is parsed from its embedded data.
    assert [round(v) for v in floats(unit, REAL_BASE, 3, HOPPED)] == [30, 15, 10]
    # A relayed error reply is a data error.
    rtu.error = (3, 5)
    assert error_code(unit.poll(1, rtu=HOPPED)) == 10


def floats(u, addr, n, rtu=None):
    return [struct.unpack("<f", struct.pack("<I", v & 0xFFFFFFFF))[0] for v, _ in u.points(addr, n, rtu)]


def test_parameters_into_the_three_areas(roc, rtu):
    d = rtu.devices[(3, 2)]
    d.params[(103, 1, 0)] = b"TAG-ONE"
    d.params[(103, 1, 1)] = b"0123456789"
    d.params[(103, 1, 2)] = 9
    d.params[(103, 1, 3)] = 1.5
    d.params[(103, 1, 4)] = -2.25
    d.params[(103, 1, 5)] = 200
    d.params[(103, 1, 6)] = 7
    good(roc, roc.poll(4), CMD_POLL)
    assert [v for v, _ in roc.points(INT_BASE, 3)] == [9, 200, 7]
    assert floats(roc, REAL_BASE + 20, 2) == [1.5, -2.25]


def test_status_point_and_bytes(roc, rtu):
    good(roc, roc.poll(5), CMD_POLL)
    # One point-type byte and 160 positions; the parse takes four of them.
    assert [v for v, _ in roc.points(INT_BASE + 20, 4)] == [0, 1, 2, 3]
    assert roc.points(STATUS, 1)[0][0] == 163


@pytest.mark.parametrize("knob,value,code", [
    ("noise", bytes.fromhex("00 01 01 00"), None),   # skipped before the reply
    ("other_source", (4, 2), 5),                     # another RTU's reply, then silence
    ("error", (3, 5), 10),                           # "Invalid Logical Number @5"
    ("bad_crc", True, 10),
    ("silent", True, 5),
])
def test_receiver_rules(roc, rtu, knob, value, code):
    setattr(rtu, knob, value)
    r = roc.poll(1)
    if code is None:
        good(roc, r, CMD_POLL)
        assert round(floats(roc, REAL_BASE, 1)[0]) == 30
    else:
        assert error_code(r) == code, roc.log_tail()
        # The points of the failed poll are marked invalid.
        assert not roc.points(REAL_BASE, 1)[0][1]
    if knob == "error":
        assert roc.master.wait_log("Invalid Logical Number @5", 3.0), roc.log_tail()


def test_skip_register(roc, rtu):
    db = roc.db.client

    def put(*blocks):
        db.write(RTU, [(a, len(v), b"".join(struct.pack("<i", x) for x in v)) for a, v in blocks])

    # Equal to the test value: skipped, nothing sent, a good reply with the last result.
    put((INT_BASE + 60, [5]))
    n = len(rtu.frames)
    good(roc, roc.poll(6), CMD_POLL)
    assert len(rtu.frames) == n
    put((INT_BASE + 60, [4]))
    good(roc, roc.poll(6), CMD_POLL)
    assert len(rtu.frames) == n + 1
    # Test 9: greater than the value at the database address in the record.
    put((INT_BASE + 61, [8]), (INT_BASE + 62, [7]))
    n = len(rtu.frames)
    good(roc, roc.poll(7), CMD_POLL)
    assert len(rtu.frames) == n
    put((INT_BASE + 62, [9]))
    good(roc, roc.poll(7), CMD_POLL)
    assert len(rtu.frames) == n + 1


@pytest.mark.parametrize("index,reg,before,after", [
    (8, INT_BASE + 63, 449, 0), (8, INT_BASE + 63, 448, 449), (9, INT_BASE + 64, 0, 0), (10, INT_BASE + 65, 12, 12),
])
def test_skip_adjust(roc, rtu, index, reg, before, after):
    roc.db.client.write(RTU, [(reg, 1, struct.pack("<i", before))])
    good(roc, roc.poll(index), CMD_POLL)
    assert wait_until(lambda: roc.points(reg, 1)[0][0] == after, 3.0), roc.points(reg, 1)
    if index == 10:
        assert roc.master.wait_log("Unknown SKIP Adjust[9] for 12-@%d" % reg, 3.0)


def test_writes(roc, rtu):
    # Into the clock record: a set-time request with seven data bytes.
    good(roc, roc.write(REAL_BASE + 100, [1, 2, 3, 4, 5, 2025]), CMD_WRITE_DATA)
    f = rtu.frames[-1]
    assert f[4:6] == bytes([8, 7]) and f[6:13] == bytes([1, 2, 3, 4, 5, 0xE9, 0x07])
    assert rtu.devices[(3, 2)].clock[:6] == [1, 2, 3, 4, 5, 2025]
    # Three int16 into type-5 parameters: opcode 166 with 4 + 6 data bytes.
    good(roc, roc.write(INT_BASE + 80, [11, 12, 13]), CMD_WRITE_DATA)
    f = rtu.frames[-1]
    assert f[4:6] == bytes([166, 10]) and f[6:16] == bytes([124, 1, 3, 1, 11, 0, 12, 0, 13, 0])
    assert [rtu.devices[(3, 2)].params[(124, 1, p)] for p in (1, 2, 3)] == [11, 12, 13]
    # Freeze and pulse: ROC Plus has no request for them; refused, nothing sent.
    n = len(rtu.frames)
    assert error_code(roc.ask(CMD_FREEZE, struct.pack("<i", RTU))) == 5
    # Pulse (point, number, count, on, off): refused the same way; a negative
    # count is a data error before anything else.
    assert error_code(roc.ask(CMD_PULSE, struct.pack("<6i", RTU, 7, 1, 2, 100, 50))) == 5
    assert roc.master.wait_log("Pnt=7 Num=1 iCnt=2 On=100 Off=50", 3.0)
    assert error_code(roc.ask(CMD_PULSE, struct.pack("<6i", RTU, 7, 1, -1, 100, 50))) == 10
    assert roc.master.wait_log("Cannot send a TRIP pulse in SquareD Protocol", 3.0)
    # A write that no record holds: refused, nothing sent.
    assert error_code(roc.write(40590, [1])) == 5
    time.sleep(0.1)
    assert len(rtu.frames) == n


def test_command_table_file_and_password(roc, rtu, scratch):
    path = scratch.path("/tmp/ROC-work/Cmds_01_%05d.ROC" % RTU)
    assert wait_until(lambda: os.path.exists(path), 3.0)
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
    lines = open(path).read().splitlines()
    assert lines[0] == "FLOW <13 Polls>" and len(lines) == 14
    assert lines[1] == "7,(),7,%d/0/0" % REAL_BASE
    assert lines[11] == "17,(OPR,****),0,0/0/0"
    assert os.path.exists(scratch.path("/tmp/ROC-work/TimeStart"))
    # After a write the listing ends at the record that owns the address.
    good(roc, roc.write(INT_BASE + 81, [3]), CMD_WRITE_DATA)
    lines = open(path).read().splitlines()
    assert lines[-2:] == ["  ~~167,Pa124,Pb001,Pc002,Pd---,[%05d]" % (INT_BASE + 81), "  FOUND INTs Match 167 "], lines
    # The login goes out, every category's dumps on; its password is in no log line.
    r = roc.ask(CMD_SET_DIAG, bytes([6, 0, 0, 0]), mtype=MT_CONTROL)
    assert r is not None and not r.refused
    good(roc, roc.poll(11), CMD_POLL)
    assert rtu.frames[-1][6:11] == b"OPR" + struct.pack("<H", int(PASSWORD))
    log = "\n".join(roc.master.log())
    low = log.lower()
    assert PASSWORD not in log and "67 12" not in low and "6712" not in low  # 4711 = 0x1267
    # Nor can it be worked back from the dump: no 16-bit value in the
    # password's place gives a CRC the dump shows.
    sent = rtu.frames[-1]
    assert login_dumps(roc, sent[:9]), log
    # Over UDP, a send that fails (port 0) dumps the frame the same way.
    udp = rf.rtu_file(HOPPED, [rf.poll(17, "OPR," + PASSWORD)], rf.udp_circuit(0))
    r = roc.configure(HOPPED, udp)
    assert not r.refused, roc.log_tail()
    r = roc.ask(CMD_SET_DIAG, bytes([6, 0, 0, 0]), mtype=MT_CONTROL)
    assert r is not None and not r.refused
    assert error_code(roc.poll(1, rtu=HOPPED)) is not None
    assert roc.master.wait_log("ERROR sending", 3.0)
    log = "\n".join(roc.master.log())
    low = log.lower()
    assert PASSWORD not in log and "67 12" not in low and "6712" not in low
    assert login_dumps(roc, struct.pack("<H", HOPPED) + bytes([1, 0, 17, 5]) + b"OPR"), log


def login_dumps(unit, head):
    """The log's dumps that hold a login frame from its head on; each shows
    the password as "**" and no CRC of any candidate password after it."""
    found = []
    for line in unit.master.log():
        if not re.search(r"(^|: )([0-9a-f]{2} )+[0-9a-f]{2}$", line):
            continue
        d = bytes.fromhex(line.split(": ")[-1])
        i = d.find(head)
        if i < 0:
            continue
        shown = d[i + len(head):]
        assert shown[:2] in (b"", b"*", b"**"), d.hex(" ")
        for j in range(2, len(shown) - 1):
            crc = int.from_bytes(shown[j:j + 2], "little")
            hits = [v for v in range(0x10000)
                    if roc_flow_computer.crc16(head + struct.pack("<H", v) + shown[2:j]) == crc]
            assert hits == [], (d.hex(" "), hits)
        found.append(d)
    return found


def test_signals_and_revision(programs, scratch, rtu):
    u = Unit(scratch)
    pid, qid = u.master.proc.pid, u.master.qid
    os.kill(pid, signal.SIGCHLD)
    time.sleep(0.2)
    assert alive(pid) and queue_exists(qid)
    os.kill(pid, signal.SIGINT)
    assert wait_until(lambda: not alive(pid), 5.0)
    assert not queue_exists(qid)
    v = Unit(scratch, name="ROCQRY02")
    r = v.configure(RTU, rf.rtu_file(RTU, POLLS, rf.serial_circuit(COM), version=(1, 5)))
    assert r.refused
    assert v.master.wait_log("Revision 5 must be equal or below 4", 3.0), v.log_tail()
    w = Unit(scratch, name="ROCQRY03")
    os.kill(w.master.proc.pid, signal.SIGTERM)
    assert wait_until(lambda: not alive(w.master.proc.pid), 5.0)


def test_listen_only_takes_a_heard_frame(unit, pty, scratch):
    # One clock record of two points: the spy expects frames of 3 + 2 x 3 bytes.
    pty.link_as_com(scratch, COM)
    fd = os.open(pty.device_end, os.O_RDWR | os.O_NOCTTY)
    try:
        spy = struct.pack("<IHHHI", 0, 0, 5, 20, 4) + bytes([3, 7, 4, 7])
        r = unit.configure(RTU, rf.rtu_file(RTU, [rf.poll(7, count=2, r32=REAL_BASE)], rf.serial_circuit(COM),
                                            flags=rf.COPY_SCAN | rf.LISTEN_ONLY, tail=spy))
        assert not r.refused, unit.log_tail()
        body = bytes([3, 2, 1, 0, 7, 1, 42])
        heard = body + struct.pack("<H", roc_flow_computer.crc16(body))

        def took():
            os.write(fd, heard)
            time.sleep(0.1)
            r = unit.poll(1)
            return r is not None and r.cmd == CMD_POLL | 0x4000
        assert wait_until(took, 10.0, 0.2), unit.log_tail()
        assert floats(unit, REAL_BASE, 1) == [42.0]
    finally:
        os.close(fd)


def test_params_read_from_the_database(unit, line, rtu):
    polls = [rf.poll(167, "103,1,@30190:2-1", count=2, r32=REAL_BASE + 40),
             rf.poll(108, "@30190:40-1", count=1, r32=REAL_BASE + 50)]
    r = unit.configure(RTU, rf.rtu_file(RTU, polls, rf.serial_circuit(COM)))
    assert not r.refused, unit.log_tail()
    unit.db.client.write(RTU, [(30190, 2, struct.pack("<ii", 2, 13))])
    rtu.devices[(3, 2)].params[(103, 1, 14)] = 6.5
    good(unit, unit.poll(1), CMD_POLL)
    assert rtu.frames[-1][4:10] == bytes([167, 4, 103, 1, 2, 13])
    assert floats(unit, REAL_BASE + 40, 2) == [0.0, 6.5]
    # More values than one answer of the database holds: cut to what fits, and said so.
    unit.poll(2)
    assert rtu.frames[-1][4] == 108 and rtu.frames[-1][5] == 26
    assert unit.master.wait_log("values cut to 26", 3.0), unit.log_tail()


def test_cut_replies_and_the_port_semaphore(unit, line, rtu):
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    key = 0x524F4350
    sem = libc.semget(key, 2, 0o1000 | 0o666)
    assert sem >= 0
    libc.semctl(sem, 0, 16, 1)  # SETVAL 1: the port is free
    try:
        r = unit.configure(RTU, rf.rtu_file(RTU, POLLS, rf.serial_circuit(COM, key=key), tries=1))
        assert not r.refused, unit.log_tail()
        # An error reply cut after 7 bytes is a data error; a reply cut after 5 bytes a time-out.
        rtu.error, rtu.cut = (3, 5), 7
        assert error_code(unit.poll(1)) == 10
        rtu.error, rtu.cut = None, 5
        assert error_code(unit.poll(1)) == 5
        rtu.cut, rtu.bad_crc = None, True
        assert error_code(unit.poll(1)) == 10
        rtu.bad_crc = False
        good(unit, unit.poll(1), CMD_POLL)
        assert libc.semctl(sem, 0, 12) == 1, "the port's semaphore was not given back"  # GETVAL
    finally:
        libc.semctl(sem, 0, 0)  # IPC_RMID
