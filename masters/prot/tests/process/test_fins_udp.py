"""FinsPoller over UDP as the channel sees it: the real master configured
from RTU files, polling the scripted FINS PLC, writing into a real point
database, answering writes and module control; the PLC itself checked by
omron-fins as an independent client, the master's datagrams by tshark's
FINS dissector."""

import json
import os
import signal
import struct
import subprocess
import time

import pytest

from saltrune_test.harness import (
    CMD_TERMINATE, MSG_REPLY, MT_CONTROL, MT_REQUEST, TERMINATE_MAGIC, Msg, alive, queue_exists,
    send_to, wait_until,
)
from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA

from saltrune_test import fins_files as ff
from conftest import BIT_BASE, CODE_REG, DM_BASE, LONG_BASE, RTU, TRIES, Unit, error_code, good

DM, CIO = 0x82, 0x80
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE_PATH = os.path.join(os.environ.get("SALTRUNE_SOURCE_DIR", os.path.join(HERE, "..", "..", "..")),
                         "sparkplug", "tests", "node", "node_modules")
CMD_FREEZE = 0x2050
CMD_NODE_STAT, CMD_CLEAR_STATS = 2, 0x2009
EXTRA = (3, 4, 5, 6, 7)   # DNA, DA2, SNA, SA1, SA2

POLLS = [
    ff.poll(3, 100, 3, DM_BASE, flags=1),                          # 1: three DM words, big-endian
    ff.poll(2, 10, 5, DM_BASE + 10, points=2, flags=1),            # 2: CIO words, two of them continued
    ff.poll(16, 0, 0, DM_BASE + 20, points=2, kind=4),             # 3
    ff.poll(16, 0, 0, DM_BASE + 30, points=1, kind=4),             # 4
    ff.poll(1, 5, 10, BIT_BASE, kind=1),                           # 5: CIO bits, one byte a bit
    ff.poll(3, 200, 4, LONG_BASE, points=4, kind=8, flags=1 | 2),  # 6: two 32-bit values
    ff.poll(7, 0, 0, DM_BASE + 40, points=4, kind=4),              # 7: controller status
    ff.poll(8, 0, 0, DM_BASE + 50, points=7, kind=4),              # 8: clock
    ff.poll(3, 300, 1, DM_BASE + 60, flags=1, end_code_at=CODE_REG),  # 9: end code kept
    ff.poll(51, 7, 1, DM_BASE + 70, flags=1),                      # 10: counter words, bit 15 of the address
    ff.poll(3, 400, 4, DM_BASE + 80, points=4, kind=4),            # 11: DM words written back as they came
    ff.poll(1, 0, 32, 40001 + 150, points=2, kind=1),              # 12: bits written above 40000
]


@pytest.fixture
def fins(unit, udp_plc):
    r = unit.configure(RTU, ff.rtu_file(RTU, POLLS, ff.udp_circuit(udp_plc.port), extra=EXTRA, tries=TRIES))
    assert not r.refused, unit.log_tail()
    return unit


def omron_read(port, address, count, times=1):
    env = dict(os.environ, NODE_PATH=NODE_PATH)
    out = subprocess.run(["node", os.path.join(HERE, "omron_read.js"), str(port), str(address), str(count),
                          str(times)], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    return json.loads(out.stdout)


def test_dm_read_frame_values_and_copy_to_scan(fins, plc, udp_plc):
    plc.words[DM][100:103] = [0x1234, 0xABCD, 0x0007]
    r = good(fins, fins.poll(1), CMD_POLL)
    assert r.word(1) in (0, 1)
    assert plc.requests[0].raw == bytes.fromhex("800002 03 01 04 05 06 07 01 0101 82 0064 00 0003".replace(" ", ""))
    assert fins.points(DM_BASE, 3) == [(0x1234, True), (0xABCD, True), (7, True)]
    copy = fins.scan.recv(MT_REQUEST, 2.0)
    assert copy is not None and copy.cmd == CMD_POLL | MSG_REPLY
    # An independent client reads the same words from the same PLC.
    assert [v & 0xFFFF for v in omron_read(udp_plc.port, 100, 3)["values"]] == [0x1234, 0xABCD, 7]
    # The next request carries the next SID.
    good(fins, fins.poll(1), CMD_POLL)
    assert plc.requests[-1].sid == 2


def test_tshark_decodes_the_exchange(fins, plc, scratch):
    plc.words[DM][100:103] = [1, 2, 3]
    good(fins, fins.poll(1), CMD_POLL)
    good(fins, fins.poll(6), CMD_POLL)
    pcap = scratch.path("/tmp/fins.pcap")
    frames = []
    for req in list(plc.requests):
        frames.append((req.raw, 40000, 9600))
        frames.append((plc.answer(req.raw), 9600, 40000))
    write_pcap(pcap, frames)
    out = subprocess.run(["tshark", "-r", pcap, "-d", "udp.port==9600,omron", "-V"], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "Malformed" not in out.stdout
    assert out.stdout.count("OMRON FINS") >= 4 or out.stdout.lower().count("omron") >= 4, out.stdout[:3000]


def write_pcap(path, frames):
    def ip_udp(payload, sport, dport):
        udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, bytes([127, 0, 0, 1]),
                         bytes([127, 0, 0, 1]))
        return b"\0" * 12 + b"\x08\x00" + ip + udp
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for k, (payload, sport, dport) in enumerate(frames):
            pkt = ip_udp(payload, sport, dport)
            f.write(struct.pack("<IIII", 1000 + k, 0, len(pkt), len(pkt)) + pkt)


def test_kinds_bits_longs_status_clock_end_code_and_high_bit(fins, plc):
    plc.words[CIO][10:15] = [0x0102, 0x0304, 0x0506, 0x0708, 0x090A]
    good(fins, fins.poll(2), CMD_POLL)
    assert [v for v, _ in fins.points(DM_BASE + 10, 2)] == [0x0102, 0x0304]
    assert [v for v, _ in fins.points(DM_BASE + 20, 2)] == [0x0506, 0x0708]
    assert [v for v, _ in fins.points(DM_BASE + 30, 1)] == [0x090A]

    for i, b in enumerate([1, 0, 1, 1, 0, 0, 0, 1, 1, 0]):
        plc._set_bit(0x00, 5 + (i // 16), i % 16, b)
    good(fins, fins.poll(5), CMD_POLL)
    assert [v for v, _ in fins.points(BIT_BASE, 10)] == [1, 0, 1, 1, 0, 0, 0, 1, 1, 0]

    plc.words[DM][200:204] = [0x1234, 0x5678, 0x9ABC, 0xDEF0]
    good(fins, fins.poll(6), CMD_POLL)
    assert [v for v, _ in fins.points(LONG_BASE, 2)] == [0x12345678, 0x9ABCDEF0]

    n = len(plc.requests)
    good(fins, fins.poll(7), CMD_POLL)
    assert plc.requests[n].raw[10:] == b"\x06\x01" and len(plc.requests[n].raw) == 12
    assert [v for v, _ in fins.points(DM_BASE + 40, 4)] == [0x0201, 0x0403, 0x0605, 0x0807]

    good(fins, fins.poll(8), CMD_POLL)
    assert [v for v, _ in fins.points(DM_BASE + 50, 7)] == [0x26, 0x12, 0x18, 0x01, 0x23, 0x45, 0x05]

    plc.words[DM][300] = 99
    plc.sres = 0x40
    good(fins, fins.poll(9), CMD_POLL)
    assert fins.master.wait_log("WARNING: MRES/SRES not Zeros 0x0 0x40", 2.0)
    assert fins.points(CODE_REG, 1)[0][0] == 0x40
    assert fins.points(DM_BASE + 60, 1)[0][0] == 99
    plc.sres = 0

    n = len(plc.requests)
    good(fins, fins.poll(10), CMD_POLL)
    assert plc.requests[n].raw[12:15] == bytes([0x82, 0x80, 0x07])


@pytest.mark.parametrize("fault", ["sid", "mres", "short", "other_port"])
def test_failed_tries_then_error_5_and_points_invalid(fins, plc, fault):
    plc.words[CIO][10:12] = [5, 6]
    good(fins, fins.poll(2), CMD_POLL)
    fins.scan.recv(MT_REQUEST, 2.0)
    n = len(plc.requests)
    if fault == "sid":
        plc.sid_delta = 1
    elif fault == "mres":
        plc.mres = 0x11
    elif fault == "short":
        plc.truncate = 13
    else:
        plc.other_port = True
    r = fins.poll(2)
    assert error_code(r) == 5, fins.log_tail()
    assert len(plc.requests) - n == TRIES
    assert fins.master.wait_log("Invalid poll request to RTU 1", 2.0)
    # The record's points and both continuation records' lost their quality.
    for start, count in ((DM_BASE + 10, 2), (DM_BASE + 20, 2), (DM_BASE + 30, 1)):
        assert wait_until(lambda: not any(q for _, q in fins.points(start, count)), 2.0), (start, fins.log_tail())
    copy = fins.scan.recv(MT_REQUEST, 2.0)
    assert copy is not None and copy.refused


def test_word_write_byte_order_follows_flags_bit_0(fins, plc, udp_plc):
    cases = [
        # (record's flags, expected data bytes) of a code-2 word write
        (0, bytes.fromhex("3412")),
        (1, bytes.fromhex("1234")),
    ]
    for rtu, (flags, data) in enumerate(cases, start=1):
        u = Unit(fins.scratch, db=fins.db)
        u.configure(RTU, ff.rtu_file(RTU, [ff.poll(2, 10, 2, DM_BASE + 100, flags=flags)],
                                     ff.udp_circuit(udp_plc.port), extra=EXTRA))
        n = len(plc.requests)
        good(u, u.write(DM_BASE + 101, [0x1234]), CMD_WRITE_DATA)
        raw = plc.requests[n].raw
        assert raw[10:18] == bytes([1, 2, 0x80, 0, 11, 0, 0, 1]) and raw[18:] == data, raw.hex()


def test_bit_write_above_40000_and_refused_writes(fins, plc):
    n = len(plc.requests)
    good(fins, fins.write(40001 + 150, [0x8001, 0x0002]), CMD_WRITE_DATA)
    raw = plc.requests[n].raw
    assert raw[10:18] == bytes([1, 2, 0x00, 0, 0, 0, 0, 32])
    assert raw[18:] == bytes([1] + [0] * 14 + [1] + [0, 1] + [0] * 14)
    assert plc._bit(0x00, 0, 15) == 1 and plc._bit(0x00, 1, 1) == 1

    # Above 40000 a DM word follows flags bit 0 as well: without it, low byte first.
    n = len(plc.requests)
    good(fins, fins.write(DM_BASE + 81, [0x0A0B]), CMD_WRITE_DATA)
    assert plc.requests[n].raw[12:] == bytes([0x82, 0x01, 0x91, 0, 0, 1, 0x0B, 0x0A])

    n = len(plc.requests)
    assert error_code(fins.write(DM_BASE + 190, [1])) == 5      # no record covers it
    assert error_code(fins.ask(CMD_FREEZE, struct.pack("<i", RTU))) == 5
    assert fins.master.wait_log("ERROR: Unknown Code 13", 2.0)
    assert fins.master.wait_log("ERROR: Unknown Code 16", 2.0)
    time.sleep(0.2)
    assert len(plc.requests) == n, "a write FINS cannot carry went out"


def test_control_thread(fins, scratch, udp_plc, plc):
    good(fins, fins.poll(1), CMD_POLL)
    r = fins.ask(CMD_NODE_STAT, struct.pack("<HH", RTU, 0), mtype=MT_CONTROL)
    assert r is not None and r.cmd == CMD_NODE_STAT | MSG_REPLY
    assert r.length == 71
    handle, last, tries, polls = struct.unpack_from("<iiii", r.payload, 4)
    assert handle == 0 and polls == 1 and tries == 1
    r = fins.ask(CMD_CLEAR_STATS, struct.pack("<HH", RTU, 0), mtype=MT_CONTROL)
    assert r is not None and not r.refused
    r = fins.ask(CMD_NODE_STAT, struct.pack("<HH", RTU, 0), mtype=MT_CONTROL)
    assert struct.unpack_from("<i", r.payload, 16)[0] == 1, "a UDP RTU's counters were cleared"

    # An RTU without transport: its word alone, and its requests fail.
    fins.configure(2, ff.rtu_file(2, POLLS[:1], (7, b"\0" * 64), extra=EXTRA))
    r = fins.ask(CMD_NODE_STAT, struct.pack("<HH", 2, 0), mtype=MT_CONTROL)
    assert r is not None and r.length == 16
    assert error_code(fins.poll(1, rtu=2)) == 10

    os.kill(fins.master.proc.pid, signal.SIGINT)
    good(fins, fins.poll(1), CMD_POLL)

    send_to(fins.master.qid, Msg(MT_CONTROL, CMD_TERMINATE, -1, struct.pack("<I", TERMINATE_MAGIC)))
    time.sleep(0.3)
    good(fins, fins.poll(1), CMD_POLL)
    r = fins.ask(CMD_TERMINATE, struct.pack("<I", 0x1234), mtype=MT_CONTROL)
    assert error_code(r) == -99
    t0 = time.monotonic()
    send_to(fins.master.qid, Msg(MT_CONTROL, CMD_TERMINATE, fins.client.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert wait_until(lambda: not alive(fins.master.proc.pid) or fins.master.proc.poll() is not None, 10.0)
    assert time.monotonic() - t0 >= 4.5
    assert not queue_exists(fins.master.qid)
