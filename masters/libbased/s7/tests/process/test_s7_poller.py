"""S7Poller as the channel sees it: the real master configured from RTU
files, polling node-snap7's S7 server over ISO-on-TCP into a real point
database, checked against nodes7 and tshark; typed writes checked in the
server's area bytes; skip tests, idle time, ping probe, pass-through and
module control."""

import os
import shutil
import struct
import subprocess
import time

import pytest

from saltrune_test import s7_files as sf
from saltrune_test.commands import CMD_POLL, CMD_READ_TYPED, CMD_WRITE_DATA, CMD_PASS_THRU
from saltrune_test.harness import (
    CMD_TERMINATE, MSG_REPLY, MT_CONTROL, MT_REQUEST, TERMINATE_MAGIC, Msg, alive, send_to, wait_until,
)

from pass_proxy import PassProxy
from conftest import (
    BOOL_BASE, DB1, DB2, R64_BASE, REAL_BASE, RTU, S256_BASE, S32_BASE, SKIP_BASE, U32_BASE, W16_BASE, error_code,
    good,
)

HERE = os.path.dirname(os.path.abspath(__file__))

POLLS = [
    sf.poll(sf.DATABLOCK, sf.W16, 1, 0, 10, W16_BASE),                      # 1: DB1 words
    sf.poll(sf.DATABLOCK, sf.BITS, 2, 0, 16, BOOL_BASE),                     # 2: DB2 bits
    sf.poll(sf.DATABLOCK, sf.W32, 3, 0, 2, U32_BASE),                        # 3: DB3 32-bit words
    sf.poll(sf.DATABLOCK, sf.W32, 3, 8, 2, REAL_BASE),                       # 4: DB3 REAL32
    sf.poll(sf.DATABLOCK, sf.W64, 4, 0, 2, R64_BASE),                        # 5: DB4 64-bit values
    sf.poll(sf.DATABLOCK, sf.STRING, 5, 0, 40, S32_BASE),                    # 6: DB5 S7 string
    sf.poll(sf.SZL, 0, 0x8AE, 0, 1, U32_BASE + 5),                           # 7: the PLC clock
    sf.poll(sf.SZL, 0, 0x11, 0, 2, S32_BASE + 2),                            # 8: SZL 0x11
    sf.poll(sf.DATABLOCK, sf.W16, 1, 20, 2, W16_BASE + 20, skip_reg=SKIP_BASE, skip_mode=3, trigger=7,
            match=5),                                                        # 9: skip test 3, match 5
    sf.poll(sf.MFLAGS, sf.BITS, 0, 0, 4, W16_BASE + 30),                     # 10: M bytes
    sf.poll(sf.DATABLOCK, sf.BITS, 2, 4, 16, BOOL_BASE + 100),               # 11: DB2 bits from byte 4
    sf.poll(sf.DATABLOCK, sf.W16, 99, 0, 2, W16_BASE + 40),                  # 12: a DB the PLC lacks
    sf.poll(sf.DATABLOCK, sf.W16, 6, 0, 10, W16_BASE),                       # 13: covers 40001 after poll 1
    sf.poll(sf.LOG, 0, 0, 0, 4, W16_BASE + 90),                              # 14: command-log range
    sf.poll(sf.DATABLOCK, sf.BITS, 99, 0, 8, BOOL_BASE + 150),               # 15: bits of a DB the PLC lacks
    sf.poll(sf.MFLAGS, sf.W16, 0, 2, 1, W16_BASE + 35),                      # 16: M word 2
    sf.poll(sf.INPUTS, sf.BITS, 0, 0, 16, BOOL_BASE + 20),                   # 17: I bits
    sf.poll(sf.DATABLOCK, sf.STRING, 6, 4, 10, S256_BASE),                   # 18: an S7 string into STRING-256
    sf.poll(sf.SZL, 0, 0x1C, 0, 3, S32_BASE + 10),                           # 19: SZL 0x1C texts
]


def tcp_unit(unit, polls=POLLS, address=RTU, **kw):
    unit.configure(address, sf.rtu_file(address, polls, sf.tcp_circuit(), **kw))
    return unit


def values(unit, addr, count):
    return [v for v, _ in unit.points(addr, count)]


def test_db1_words_stored_and_seen_alike_by_tshark_and_nodes7(unit, plc, scratch):
    tcp_unit(unit)
    cap = scratch.path("/tmp/s7.pcap")
    os.makedirs(os.path.dirname(cap), exist_ok=True)
    fields = ""
    # A capture that started a moment late is taken again (bounded).
    for _ in range(3):
        shark = subprocess.Popen(["tshark", "-q", "-i", "lo", "-w", cap, "-f", "tcp port 102"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_until(lambda: b"Capturing" in shark.stderr.read1(4096), 10)
            time.sleep(0.2)
            r = good(unit, unit.poll(1), CMD_POLL)
            assert r.word(1) in (0, 1)  # the database tells whether values changed
            time.sleep(0.5)
        finally:
            shark.terminate()
            shark.wait(timeout=10)
        fields = subprocess.run(["tshark", "-r", cap, "-Y", "s7comm.param.func == 0x04 && s7comm.header.rosctr == 1",
                                 "-T", "fields", "-e", "s7comm.param.item.area", "-e", "s7comm.param.item.db",
                                 "-e", "s7comm.param.item.length"], capture_output=True, text=True,
                                check=True).stdout
        if fields.strip():
            break
    words = [struct.unpack_from(">H", DB1, 2 * i)[0] for i in range(10)]
    assert values(unit, W16_BASE, 10) == words
    assert fields.split()[:3] == ["0x84", "1", "20"], fields
    verbose = subprocess.run(["tshark", "-r", cap, "-V"], capture_output=True, text=True, check=True).stdout
    assert "Malformed" not in verbose
    out = subprocess.run(["node", os.path.join(HERE, "nodes7_read.js"), "DB1,WORD0.10"], capture_output=True,
                         text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    # nodes7 writes its own progress lines to stdout as well.
    assert [int(v) for v in out.stdout.split("\n") if v.strip().isdigit()] == words


def f32(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def test_values_of_every_area_kind_and_format(unit, plc):
    tcp_unit(unit)
    plc.set("db", 2, bytes([0x05, 0x02]) + DB2[2:])
    plc.set("db", 3, bytes.fromhex("00000102" "0000ffff" "3f800000" "c0200000"))
    plc.set("db", 4, bytes.fromhex("3ff0000000000000" "0000000000000102"))
    plc.set("pe", 0, bytes([0x81, 0x01]) + bytes(6))
    for index in (2, 3, 4, 5, 6, 7, 8, 10, 16, 17, 19):
        good(unit, unit.poll(index), CMD_POLL)
    assert values(unit, BOOL_BASE, 16) == [1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0]
    assert values(unit, U32_BASE, 2) == [258, 65535]
    assert values(unit, REAL_BASE, 2) == [f32(1.0), f32(-2.5)]
    _, raw = unit.raw_point(R64_BASE)
    assert struct.unpack_from("<d", raw)[0] == 1.0
    _, raw = unit.raw_point(R64_BASE + 1)
    assert struct.unpack_from("<Q", raw)[0] == 0x102
    _, raw = unit.raw_point(S32_BASE)
    assert raw[:32].rstrip(b"\0") == b"hello"
    clock = values(unit, U32_BASE + 5, 1)[0]
    assert abs(clock - time.time()) < 2 * 86400, clock
    _, order = unit.raw_point(S32_BASE + 2)
    _, version = unit.raw_point(S32_BASE + 3)
    assert order[:32].rstrip(b"\0"), order
    assert version[:32].rstrip(b"\0").startswith(b"Version "), version
    assert values(unit, W16_BASE + 30, 4) == [5, 2, 255, 254]
    assert values(unit, W16_BASE + 35, 1) == [0xFFFE]
    names = [unit.raw_point(S32_BASE + 10 + k)[1][:32].rstrip(b"\0") for k in range(3)]
    assert any(names), names
    assert values(unit, BOOL_BASE + 20, 16) == [1, 0, 0, 0, 0, 0, 0, 1, 1] + [0] * 7


def write_raw(unit, addr, count, data):
    return unit.ask(CMD_WRITE_DATA, struct.pack("<iii", RTU, addr, count) + data)


def test_typed_writes_land_in_the_server_areas(unit, plc):
    tcp_unit(unit)
    good(unit, unit.poll(1), CMD_POLL)
    good(unit, unit.write(W16_BASE, [258]), CMD_WRITE_DATA)
    assert plc.get("db", 1)[:4] == bytes([1, 2, 2, 3])
    # The command log: the write's text in the range of record 14.
    assert unit.master.wait_log(" 40001x01 00000102 ;)> to 40091")
    assert plc.get("db", 6) == bytes(20)  # the later poll over 40001 gets nothing
    good(unit, unit.write(U32_BASE, [258]), CMD_WRITE_DATA)
    assert plc.get("db", 3)[:4] == bytes.fromhex("00000102")
    good(unit, unit.write(REAL_BASE, [f32(1.0)]), CMD_WRITE_DATA)
    assert plc.get("db", 3)[8:12] == bytes.fromhex("3f800000")
    good(unit, write_raw(unit, R64_BASE, 1, struct.pack("<d", 1.0)), CMD_WRITE_DATA)
    assert plc.get("db", 4)[:8] == bytes.fromhex("3ff0000000000000")
    good(unit, unit.write(BOOL_BASE, [5]), CMD_WRITE_DATA)
    assert plc.get("db", 2)[0] & 1 == 1
    assert values(unit, BOOL_BASE, 1) == [1]
    good(unit, unit.write(BOOL_BASE, [0]), CMD_WRITE_DATA)
    assert plc.get("db", 2)[0] & 1 == 0
    assert values(unit, BOOL_BASE, 1) == [0]
    # STRING-256: the current length and the text with its NUL, after the maximum-length byte.
    good(unit, write_raw(unit, S256_BASE, 1, b"abc".ljust(256, b"\0")), CMD_WRITE_DATA)
    assert plc.get("db", 6)[4:10] == bytes([0, 3]) + b"abc\0"


def test_a_run_of_bits_keeps_the_other_bits_of_its_bytes(unit, plc):
    tcp_unit(unit)
    good(unit, unit.poll(11), CMD_POLL)  # the database becomes known: the points' type is BOOLEAN
    run = [1, 0, 1, 1, 0, 0, 1, 0, 1, 1]
    good(unit, unit.write(BOOL_BASE + 103, run), CMD_WRITE_DATA)  # poll 11: DB2 byte 4, bit 3
    before = int.from_bytes(DB2[4:6], "little")
    want = before
    for k, v in enumerate(run):
        want = (want | (1 << (3 + k))) if v else (want & ~(1 << (3 + k)))
    assert plc.get("db", 2)[4:6] == want.to_bytes(2, "little")
    assert values(unit, BOOL_BASE + 103, 10) == run


def test_a_refused_bit_write_leaves_the_database_alone(unit, plc):
    tcp_unit(unit)
    good(unit, unit.poll(1), CMD_POLL)  # the database becomes known
    assert error_code(unit.write(BOOL_BASE + 150, [1])) == 5
    assert unit.master.wait_log("NoDave WriteBit Error")
    assert values(unit, BOOL_BASE + 150, 1) == [0]
    assert error_code(unit.write(BOOL_BASE + 150, [1, 1, 0])) == 5
    assert values(unit, BOOL_BASE + 150, 3) == [0, 0, 0]


def test_writes_that_reach_no_device(unit, plc):
    tcp_unit(unit)
    good(unit, unit.poll(1), CMD_POLL)  # the database becomes known
    # No poll covers 41008: stored in the database only.
    good(unit, unit.write(U32_BASE + 7, [77]), CMD_WRITE_DATA)
    assert unit.master.wait_log("WARNING: No matching RTDB Poll for 41008")
    assert values(unit, U32_BASE + 7, 1) == [77]
    # A STRING-32 point covered by the string poll: refused, not answered as written.
    text = b"abc".ljust(32, b"\0")
    assert error_code(write_raw(unit, S32_BASE, 1, text)) == 2
    assert plc.get("db", 5) == bytes([38, 5]) + b"hello" + bytes(33)


def test_skip_test_trigger_reset_and_failed_polls(unit, plc):
    tcp_unit(unit)
    unit.db.client.write(RTU, [(SKIP_BASE, 1, struct.pack("<i", 5))])
    good(unit, unit.poll(1), CMD_POLL)  # the database becomes known
    r = good(unit, unit.poll(9), CMD_POLL)
    assert values(unit, SKIP_BASE, 1) == [4]  # mode 7 counts the trigger down
    assert values(unit, W16_BASE + 20, 2) == [0x1415, 0x1617]
    unit.db.client.write(RTU, [(SKIP_BASE, 1, struct.pack("<i", 6))])
    r = good(unit, unit.poll(9), CMD_POLL)
    assert r.word(1) == 0
    assert unit.master.wait_log("Skipping poll")
    assert values(unit, SKIP_BASE, 1) == [6]  # a skipped poll resets nothing
    # A DB the PLC lacks: a data error; the skip after it answers error 5.
    assert error_code(unit.poll(12)) == 10
    assert unit.master.wait_log("Libnodave returned NULL data pointer???")
    assert error_code(unit.poll(9)) == 5
    # Poll indexes outside the table: error 5, nothing read.
    assert error_code(unit.poll(0)) == 5
    assert unit.master.wait_log("Scan 65535 not a Poll")
    assert error_code(unit.poll(len(POLLS) + 1)) == 5


def opens(unit):
    return sum(1 for l in unit.master.log() if "Opening Socket for RTU" in l)


def test_idle_time_closes_and_reopens(unit, plc):
    unit.configure(RTU, sf.rtu_file(RTU, POLLS, sf.tcp_circuit(idle=2)))
    good(unit, unit.poll(1), CMD_POLL)
    time.sleep(1.1)
    good(unit, unit.poll(1), CMD_POLL)
    assert opens(unit) == 1
    time.sleep(3.1)
    good(unit, unit.poll(1), CMD_POLL)
    assert opens(unit) == 2


def test_ping_probe_below_65000_only(programs, scratch, plc):
    unit = __import__("conftest").Unit(scratch, rtus=(RTU, 65000))
    unit.configure(65000, sf.rtu_file(65000, POLLS, sf.tcp_circuit()))
    good(unit, unit.poll(1, rtu=65000), CMD_POLL)
    assert not [c for c in scratch.stub_calls() if c.startswith("ping")]
    tcp_unit(unit)
    good(unit, unit.poll(1), CMD_POLL)
    assert [c for c in scratch.stub_calls() if c.startswith("ping")] == ["ping -W 1 -c 1 -q 127.0.0.1"]
    with open(scratch.path("/tmp/saltrune/127.0.0.1.ping")) as f:
        assert f.read().strip() == "0"


def test_failed_ping_skips_the_connect_and_links_are_not_followed(unit, plc, scratch):
    scratch.stub("ping", body="exit 1")
    tcp_unit(unit)
    assert error_code(unit.poll(1)) == 5
    assert unit.master.wait_log("Failed Ping Result-> 1")
    assert not any("Connection[0] to RTU" in l for l in unit.master.log())
    scratch.stub("ping")
    victim = scratch.path("/victim")
    with open(victim, "w") as f:
        f.write("keep\n")
    os.remove(scratch.path("/tmp/saltrune/127.0.0.1.ping"))
    os.symlink(victim, scratch.path("/tmp/saltrune/127.0.0.1.ping"))
    assert error_code(unit.poll(1)) == 5
    with open(victim) as f:
        assert f.read() == "keep\n"


def test_mpi_circuit_without_an_adapter_fails_cleanly(unit, scratch):
    from saltrune_test.devices import PtyPair
    pty = PtyPair(scratch.path("/tmp"))
    scratch.servers.append(pty)
    pty.link_as_com(scratch, 7)
    unit.configure(RTU, sf.rtu_file(RTU, POLLS, sf.serial_circuit(port=7)))
    r = unit.master.request(0x2, struct.pack("<i", RTU))  # CMD_NODE_STAT
    assert r is not None and not r.refused
    assert r.length == 95
    words = struct.unpack_from("<9i", r.payload)
    assert words[1] == -1 and words[2:7] == (0, 0, 0, 0, 0) and words[7] == 1
    assert error_code(unit.poll(1)) == 5
    assert unit.master.wait_log("nodave NOT Connected!")
    assert error_code(unit.write(W16_BASE, [1])) == 5


READ_JOB = bytes.fromhex("0300001f02f080" "32010000777700" "0e0000" "0401120a100200020001840000" "00")


def test_pass_through_over_tcp_reaches_the_server(programs, scratch, plc):
    # A reply counts as the RTU's when its first byte is the RTU number: the
    # TPKT version byte 3 makes an ISO-on-TCP answer the reply of RTU 3.
    unit = __import__("conftest").Unit(scratch, rtus=(3,))
    unit.rtu = 3
    tcp_unit(unit, address=3)
    good(unit, unit.poll(1), CMD_POLL)
    r = good(unit, unit.pass_thru(READ_JOB), CMD_PASS_THRU)
    n = struct.unpack_from("<i", r.payload, 4)[0]
    reply = r.payload[8:8 + n]
    assert reply[:2] == b"\x03\x00" and reply[7] == 0x32 and reply[8] == 3, reply.hex()
    assert reply[11:13] == b"\x77\x77"
    assert reply[-6:] == bytes.fromhex("ff0400100001"), reply.hex()


def test_control_thread(programs, scratch, plc):
    unit = __import__("conftest").Unit(scratch, rtus=(RTU, 7))
    tcp_unit(unit)
    tcp_unit(unit, address=7)
    r = unit.master.request(0x3, struct.pack("<BBH", 6, 3, 7))  # CMD_SET_DIAG level 6, mode 3 for RTU 7
    assert r is not None and not r.refused
    r = unit.master.request(0x4)  # CMD_GET_DIAG
    assert r.word(0) & (1 << 30) and not r.word(0) & (1 << 31)
    # A reply on the control type is dropped once, not passed round for ever.
    send_to(unit.master.qid, Msg(MT_CONTROL, 0x1 | MSG_REPLY, scratch.parent.id, b"\0" * 4))
    assert unit.master.wait_log("ChkRtuMsgs dropping unexpected response")
    time.sleep(0.3)
    assert sum(1 for l in unit.master.log() if "unexpected response" in l) == 1
    send_to(unit.master.qid, Msg(MT_CONTROL, CMD_TERMINATE, -1, struct.pack("<I", TERMINATE_MAGIC)))
    assert unit.master.wait_exit(15) == 0
    assert any("Exiting" in l for l in unit.master.log())


def test_pass_through_on_a_serial_line(unit, scratch):
    from saltrune_test.devices import PtyPair
    import threading
    pty = PtyPair(scratch.path("/tmp"))
    try:
        pty.link_as_com(scratch, 5)
        unit.configure(RTU, sf.rtu_file(RTU, POLLS, sf.serial_circuit(port=5), timeout=1000))
        dev = os.open(pty.device_end, os.O_RDWR | os.O_NOCTTY)
        got = []

        def device(answer):
            data = b""
            while len(data) < 5:
                data += os.read(dev, 64)
            got.append(data)
            for k, part in enumerate(answer):
                if k:
                    time.sleep(part[0])
                os.write(dev, part[1])

        t = threading.Thread(target=device, args=([(0, bytes(range(256)) * 2 + b"x" * 88)],))
        t.start()
        r = good(unit, unit.pass_thru(b"hello"), CMD_PASS_THRU)
        t.join(5)
        assert got == [b"hello"]
        n = struct.unpack_from("<i", r.payload, 4)[0]
        assert n == 512 and r.payload[8:8 + 512] == bytes(range(256)) * 2
        # Gaps below 110 ms join a reply; a longer one ends it.
        t = threading.Thread(target=device, args=([(0, b"ab"), (0.03, b"cd"), (0.4, b"ef")],))
        t.start()
        r = good(unit, unit.pass_thru(b"again"), CMD_PASS_THRU)
        t.join(5)
        n = struct.unpack_from("<i", r.payload, 4)[0]
        assert r.payload[8:8 + n] == b"abcd"
        os.close(dev)
    finally:
        pty.close()


def test_rtus_on_one_address_share_the_socket_and_session(programs, scratch, plc):
    unit = __import__("conftest").Unit(scratch, rtus=(RTU, 7))
    tcp_unit(unit, pdu=240)
    tcp_unit(unit, address=7)
    good(unit, unit.poll(1), CMD_POLL)
    good(unit, unit.poll(1, rtu=7), CMD_POLL)
    assert opens(unit) == 1
    assert unit.master.wait_log("RTU 7 shares the S7 session of socket")
    assert unit.master.wait_log("PDU size 240 for RTU 1")
    assert [v for v, _ in unit.points(W16_BASE, 10, rtu=7)] == values(unit, W16_BASE, 10)
    # A closed connection is opened again, with a session of its own.
    plc.close()
    assert error_code(unit.poll(1)) == 5
    new = __import__("conftest").Plc()
    try:
        good(unit, unit.poll(1, rtu=7), CMD_POLL)
        good(unit, unit.poll(1), CMD_POLL)
        assert opens(unit) >= 2
    finally:
        new.close()


def test_replies_copied_to_scan_and_the_s7_200_form(unit, plc):
    unit.configure(RTU, sf.rtu_file(RTU, POLLS, sf.tcp_circuit(), flags=sf.COPY_SCAN | sf.FLAG_S7_200,
                                    local_tsap=b"10.00", remote_tsap=b"10.01"))
    r = good(unit, unit.poll(1), CMD_POLL)
    copy = unit.scan.recv(r.mtype, 5.0)
    assert copy is not None and copy.cmd == r.cmd
    assert unit.master.wait_log("nodave CONNECTED!")
    assert values(unit, W16_BASE, 2) == [0x0001, 0x0203]
    assert error_code(unit.poll(12)) == 10
    copy = unit.scan.recv(r.mtype, 5.0)
    assert copy is not None and copy.refused


def test_a_read_too_long_for_the_layer_is_refused_and_the_link_stays(unit, plc):
    polls = [POLLS[0], sf.poll(sf.DATABLOCK, sf.W64, 1, 0, 2000, R64_BASE)]
    tcp_unit(unit, polls)
    good(unit, unit.poll(1), CMD_POLL)
    assert error_code(unit.poll(2)) == 5
    assert unit.master.wait_log("read of 16000 bytes refused")
    good(unit, unit.poll(1), CMD_POLL)
    assert opens(unit) == 1


PROXY_PORT = 1102
HEADER = bytes.fromhex("000100000007")


def proxy_unit(unit, flags=0):
    unit.configure(RTU, sf.rtu_file(RTU, POLLS, sf.tcp_circuit(port=PROXY_PORT), flags=flags))
    good(unit, unit.poll(1), CMD_POLL)  # the S7 session goes through the relay
    return unit


@pytest.fixture
def proxy(plc):
    p = PassProxy(PROXY_PORT, 102)
    yield p
    p.close()


def reply_bytes(r):
    n = struct.unpack_from("<i", r.payload, 4)[0]
    return r.payload[8:8 + n]


# (pieces of the device's answer as (pause, hex), the reply handed back or None for a failed request)
# "H": where a reply's header stands with the header flag.
PASS_REPLIES = [
    ([(0, "H010304aabb"), (0.25, "ccdd")], "010304aabbccdd"),     # the byte count holds it over a gap
    ([(0, "H0903020000"), (0.2, "H0103021234")], "0103021234"),   # another RTU's bytes are dropped
    ([(0, "H010304aa")], None),                                   # short of its byte count after 400 ms
    ([(0, "H011000010002"), (0.2, "ffff")], "011000010002"),      # a function above 4 ends it at once
]


@pytest.mark.parametrize("header", [False, True], ids=["plain", "header"])
def test_pass_through_replies_end_by_rtu_function_and_byte_count(unit, proxy, header):
    proxy_unit(unit, sf.FLAG_TCP_HEADER if header else 0)
    head = HEADER if header else b""
    request = head + bytes.fromhex("010300000002")
    for pieces, want in PASS_REPLIES:
        proxy.answer([(pause, bytes.fromhex(h.replace("H", head.hex()))) for pause, h in pieces])
        r = unit.pass_thru(request)
        if want is None:
            assert r is not None and r.refused, (pieces, unit.log_tail())
        else:
            good(unit, r, CMD_PASS_THRU)
            # With the header flag the reply is what follows the header.
            assert reply_bytes(r).hex() == want, (pieces, header)
        assert proxy.seen[-1] == request


def test_pass_through_sends_only_the_bytes_the_request_holds(unit, proxy):
    proxy_unit(unit)
    proxy.answer([(0, bytes.fromhex("0103021234"))])
    held = bytes.fromhex("010300000001")
    r = unit.ask(CMD_PASS_THRU, struct.pack("<iI", RTU, 100) + held)  # its count claims 100 bytes
    assert reply_bytes(good(unit, r, CMD_PASS_THRU)) == bytes.fromhex("0103021234")
    time.sleep(0.2)
    assert b"".join(proxy.seen) == held


COM_KEY = 0x53374D50


def node_stat(unit, rtu):
    r = unit.master.request(0x2, struct.pack("<i", rtu))  # CMD_NODE_STAT
    assert r is not None and not r.refused
    return struct.unpack_from("<9i", r.payload)


def test_serial_polls_open_the_port_and_hold_its_semaphore(programs, scratch):
    from saltrune_test.devices import PortSem, PtyPair
    pty = PtyPair(scratch.path("/tmp"))
    scratch.servers.append(pty)
    pty.link_as_com(scratch, 5)
    sem = PortSem(COM_KEY)
    try:
        unit = __import__("conftest").Unit(scratch, rtus=(RTU, 7, 8))
        unit.configure(RTU, sf.rtu_file(RTU, POLLS, sf.serial_circuit(port=5, key=COM_KEY)))
        unit.configure(7, sf.rtu_file(7, POLLS, sf.serial_circuit(port=5, key=COM_KEY), slot=3))
        unit.configure(8, sf.rtu_file(8, POLLS, sf.serial_circuit(port=9, key=COM_KEY)))
        # Another channel holds the port: the poll waits for it.
        sem.op(-1)
        assert unit.ask(CMD_POLL, struct.pack("<HHi", RTU, 1, unit.db.module.qid), timeout=0.5) is None
        sem.op(1)
        r = unit.client.recv(MT_REQUEST, unit.wait_s)
        assert error_code(r) == 5
        assert sem.value() == 1, "the port's semaphore was not given back"
        assert unit.master.wait_log("nodave NOT Connected!")
        port = node_stat(unit, RTU)[1]
        assert port >= 0
        # The second RTU on the port shares its descriptor, with a connection of its own.
        assert error_code(unit.poll(1, rtu=7)) == 5
        assert node_stat(unit, 7)[1] == port
        assert sum(1 for l in unit.master.log() if "nodave NOT Connected!" in l) == 2
        assert sem.value() == 1
        # A port that does not open fails the poll, logged.
        assert error_code(unit.poll(1, rtu=8)) == 5
        assert unit.master.wait_log("Failed to open com port")
        assert node_stat(unit, 8)[1] == -1
    finally:
        sem.remove()


class DbmRelay:
    """A queue between the master and its point database: every request is
    counted by (message type, command) and passed on unchanged; the answers
    go straight back to the master's queue that the request names."""

    def __init__(self, dbm_qid):
        from saltrune_test.harness import IpcError, Queue, msg_recv_blocking, msg_send
        import threading
        self.queue = Queue()
        self.id = self.queue.id
        self.seen = []
        self._lock = threading.Lock()

        def serve():
            while True:
                try:
                    data, mtype = msg_recv_blocking(self.id, 0)
                except IpcError:
                    return
                with self._lock:
                    self.seen.append((mtype, struct.unpack_from("<I", data, 0)[0]))
                try:
                    msg_send(dbm_qid, mtype, data)
                except IpcError:
                    pass

        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()

    def take(self):
        with self._lock:
            out, self.seen = self.seen, []
        return out

    def close(self):
        self.queue.remove()
        self._thread.join(timeout=2)


def test_a_poll_asks_the_database_once_once_its_types_are_known(unit, plc, scratch):
    # The point types of a poll's first point stay as the database was
    # configured: from the second poll on, its one exchange is the store.
    tcp_unit(unit)
    relay = DbmRelay(unit.db.module.qid)
    scratch.servers.append(relay)

    def poll(index):
        r = unit.ask(CMD_POLL, struct.pack("<HHi", RTU, index, relay.id))
        good(unit, r, CMD_POLL)
        time.sleep(0.1)  # requests without an answer (trigger resets) arrive too
        return relay.take()

    write = (2, CMD_WRITE_DATA)  # the store of a poll, answered
    poll(1)
    for _ in range(3):
        assert poll(1) == [write]
    # A skip test reads the skip point's value every time: that read, the
    # store and the trigger reset (no answer); a skipped poll reads alone.
    read, reset = (2737, CMD_READ_TYPED), (2000, CMD_WRITE_DATA)
    unit.db.client.write(RTU, [(SKIP_BASE, 1, struct.pack("<i", 5))])
    poll(9)
    for _ in range(2):
        unit.db.client.write(RTU, [(SKIP_BASE, 1, struct.pack("<i", 5))])
        assert sorted(poll(9)) == sorted([read, write, reset])
    assert values(unit, W16_BASE + 20, 2) == [0x1415, 0x1617]
    unit.db.client.write(RTU, [(SKIP_BASE, 1, struct.pack("<i", 6))])
    assert poll(9) == [read]
