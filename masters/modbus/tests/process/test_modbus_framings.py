"""ModbusPoller against real peers of every framing it speaks: Modbus/TCP,
RTU on a serial line, ASCII, RTU frames over TCP and Modbus Plus; every
data format read back from the point database; exception replies, damaged
frames and silence; writes as the device hears them; shared and idle TCP
connections."""

import os
import shutil
import struct
import subprocess
import time

import pytest

from saltrune_test.harness import MSG_ERROR, MSG_REPLY, MT_REQUEST, Msg, Scratch, send_to, wait_until
from saltrune_test import modbus as rig
from saltrune_test.modbus import CMD_NODE_STAT, CMD_PASS_THRU, CMD_POLL, CMD_READ_TYPED, CMD_WRITE_DATA, error_code, payload
from saltrune_test.devices import Farm, MbpCard, RawResponder, RawTcpResponder

ub = rig.ub

# RTU addresses (= unit addresses) and what each one talks to.
MBAP, SERIAL, ASCII, RTU_TCP, MBP, RAW, MBAP_B, MBAP_C, IDLE, RAW_TCP, RAW_RTU_TCP = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11
TRIES = 2

# UFF point type codes and the database's own type numbers they become.
BOOL, U16, U32, R32, STR, R64 = 0, 4, 6, 7, 8, 15
PT = {BOOL: 1, U16: 5, U32: 9, R32: 10, STR: 11, R64: 15}


def regs_of(data, swap=False):
    """Registers holding these bytes in order (swap: each pair swapped)."""
    if swap:
        data = b"".join(data[k + 1:k + 2] + data[k:k + 1] for k in range(0, len(data), 2))
    return list(struct.unpack(">%dH" % (len(data) // 2), data))


def text(s, width=32):
    return s.encode().ljust(width, b"\0")


def u32s(values):
    return [struct.pack("<I", v) for v in values]


def u16s(values):
    return [struct.pack("<I", v) for v in values]


D64 = struct.pack(">d", -2.25)
T8 = b"ABCDEFGHIJKLMNOP"
T16 = b"0123456789abcdef"
T32 = b"The quick brown fox jumps over t"

# One record per case: (id, register, format, count, point type, first
# database address, how the device is preset (table, zero-based address,
# values), the points expected (raw value bytes)).
FORMATS = [
    ("0-coils", 1, 0, 8, BOOL, 1, ("co", 0, [1, 0, 1, 1, 0, 0, 0, 1]), u32s([1, 0, 1, 1, 0, 0, 0, 1])),
    ("0-inputs", 10001, 0, 5, BOOL, 20, ("di", 0, [0, 1, 1, 0, 1]), u32s([0, 1, 1, 0, 1])),
    ("1-text8", 40011, 1, 8, STR, 30, ("hr", 10, regs_of(T8)), [text("ABCDEFGH"), text("IJKLMNOP")]),
    ("2-text8-swapped", 40021, 2, 4, STR, 40, ("hr", 20, regs_of(T8[:8], swap=True)), [text("ABCDEFGH")]),
    ("3-u16-LH", 40031, 3, 2, U16, 50, ("hr", 30, [0x1234, 0x00FF]), u16s([0x3412, 0xFF00])),
    ("4-u16-HL-input-regs", 30001, 4, 3, U16, 60, ("ir", 0, [1, 0xBEEF, 65535]), u16s([1, 0xBEEF, 65535])),
    ("5-u32-lhLH", 40041, 5, 2, U32, 70, ("hr", 40, [0xAABB, 0xCCDD]), u32s([0xDDCCBBAA])),
    ("6-u32-hlHL", 40045, 6, 2, U32, 80, ("hr", 44, [0xAABB, 0xCCDD]), u32s([0xCCDDAABB])),
    ("7-u32-LHlh", 40049, 7, 2, U32, 90, ("hr", 48, [0xAABB, 0xCCDD]), u32s([0xBBAADDCC])),
    ("8-u32-HLhl", 40053, 8, 4, U32, 100, ("hr", 52, [1, 2, 0xFFFF, 0]), u32s([0x00010002, 0xFFFF0000])),
    ("8-real32", 40061, 8, 2, R32, 110, ("hr", 60, [0x3FC0, 0]), [struct.pack("<f", 1.5)]),
    ("8-real64", 40065, 8, 4, R64, 120, ("hr", 64, regs_of(D64)), [struct.pack("<d", -2.25)]),
    ("7-real64-words-swapped", 40071, 7, 4, R64, 130, ("hr", 70, regs_of(D64, swap=True)),
     [struct.pack("<d", -2.25)]),
    ("12-pairs-HLhl", 40081, 12, 2, U32, 140, ("hr", 80, [0x1111, 0x2222, 0x3333, 0x4444]),
     u32s([0x11112222, 0x33334444])),
    ("9-pairs-lhLH", 40091, 9, 1, U32, 150, ("hr", 90, [0xAABB, 0xCCDD]), u32s([0xDDCCBBAA])),
    ("13-text16", 40101, 13, 8, STR, 160, ("hr", 100, regs_of(T16)), [text(T16.decode())]),
    ("14-text16-swapped", 40111, 14, 8, STR, 170, ("hr", 110, regs_of(T16, swap=True)), [text(T16.decode())]),
    ("15-bits-LSB", 40121, 15, 2, BOOL, 180, ("hr", 120, [0x8005, 0x0100]),
     u32s([(0x8005 >> k) & 1 for k in range(16)] + [(0x0100 >> k) & 1 for k in range(16)])),
    ("16-bits-MSB", 40123, 16, 1, BOOL, 220, ("hr", 122, [0x8005]), u32s([(0x8005 >> (15 - k)) & 1 for k in range(16)])),
    ("17-text32", 40131, 17, 16, STR, 240, ("hr", 130, regs_of(T32)), [T32]),
    ("18-text32-swapped", 40151, 18, 16, STR, 250, ("hr", 150, regs_of(T32, swap=True)), [T32]),
    ("8-into-u16", 40171, 8, 4, U16, 260, ("hr", 170, [0x1111, 0x2222, 0x3333, 0x4444]),
     u16s([0x2222, 0x1111, 0x4444, 0x3333])),
    ("6-into-u16", 40181, 6, 2, U16, 270, ("hr", 180, [0x1234, 0x5678]), u16s([0x1234, 0x5678])),
]
# 16-bit, 32-bit, text and bits: what the other framings are checked with.
SUBSET = ["0-coils", "1-text8", "4-u16-HL-input-regs", "8-u32-HLhl"]
BY_ID = {f[0]: f for f in FORMATS}


def npoints(case):
    return len(case[7])


def polls_of(cases):
    return b"".join(ub.modbus_poll(c[1], c[2], c[3], c[5]) for c in cases)


def fields_of(cases):
    return ub.rtdb_obj([(npoints(c), c[4], c[5]) for c in cases])


RAW_POLL = [("raw", 40001, 4, 2, U16, 1, None, u16s([0, 0]))]
ONE_POLL = [("one", 40001, 4, 4, U16, 1, None, u16s([0, 0, 0, 0]))]


def channel_uff(ports):
    subset = [BY_ID[i] for i in SUBSET]
    rtus = [
        # (address, circuit, protocol, cases)
        (MBAP, 1, 14, FORMATS),
        (SERIAL, 0, 12, subset),
        (ASCII, 3, 13, subset),
        (RTU_TCP, 2, 12, subset),
        (MBP, 5, 12, subset),
        (RAW, 4, 12, RAW_POLL),
        (MBAP_B, 1, 14, ONE_POLL),
        (MBAP_C, 1, 14, ONE_POLL),
        (IDLE, 6, 14, ONE_POLL),
        (RAW_TCP, 7, 14, RAW_POLL),
        (RAW_RTU_TCP, 8, 12, RAW_POLL),
    ]
    objs = [
        ("system", ub.system_obj()),
        ("port01", ub.port_obj(baud=19200)),
        ("port02", ub.port_obj(baud=19200)),
        ("port03", ub.port_obj(baud=19200)),
        ("cir0100", ub.serial_circuit_obj(1)),
        ("cir0101", ub.tcp_circuit_obj(port=ports["tcp"], ttl=60)),
        ("cir0102", ub.tcp_circuit_obj(port=ports["tcp-rtu"], ttl=60)),
        ("cir0103", ub.serial_circuit_obj(2)),
        ("cir0104", ub.serial_circuit_obj(3)),
        ("cir0105", ub.mbplus_circuit_obj((MBP, 0, 0, 0, 0))),
        ("cir0106", ub.tcp_circuit_obj(port=ports["idle"], ttl=1)),
        ("cir0107", ub.tcp_circuit_obj(port=ports["raw"], ttl=60)),
        ("cir0108", ub.tcp_circuit_obj(port=ports["raw-rtu"], ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=rig.TIMEOUT_MS, entries=[(r[0], 1) for r in rtus])),
    ]
    for addr, cir, prot, cases in rtus:
        objs.append(("os01%02d%06d" % (cir, addr), ub.rtu_obj(name="R%d" % addr, address=addr, protocol=prot,
                                                             retries=TRIES - 1, polls=polls_of(cases))))
    for addr, cir, prot, cases in rtus:
        objs.append(("rt01%02d%06d" % (cir, addr), fields_of(cases)))
    return ub.build(objs), [r[0] for r in rtus]


def compile_channel(workdir, ports):
    os.makedirs(workdir, exist_ok=True)
    image, rtus = channel_uff(ports)
    with open(os.path.join(workdir, "ORLO.UFF"), "wb") as f:
        f.write(image)
    env = dict(os.environ, SALTRUNE_ROOT=os.path.join(workdir, "sysroot"))
    r = subprocess.run([os.environ["UFF_COMPILER"], "-f", "ORLO.UFF", "-N"], cwd=workdir, env=env,
                       capture_output=True, timeout=60)
    if r.returncode != 0:
        pytest.fail(f"UffCompiler failed ({r.returncode}): {r.stdout.decode(errors='replace')[-2000:]}")
    ch = os.path.join(workdir, "Channel01")
    for rtu in rtus:
        if not os.path.isfile(os.path.join(ch, "ModbusPoller%05d.1.cfg" % rtu)):
            pytest.fail(f"the compiler wrote no file for RTU {rtu}")
    return ch, rtus


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def lines(programs):
    folder = rig.scratch_dir()
    pairs = {}
    try:
        for name in ("rtu", "ascii", "raw"):
            os.makedirs(os.path.join(folder, name))
            pairs[name] = rig.PtyPair(os.path.join(folder, name))
        yield pairs
    finally:
        for p in pairs.values():
            p.close()
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def raw_tcp():
    r = RawTcpResponder()
    yield r
    r.close()


@pytest.fixture(scope="module")
def raw_rtu_tcp():
    r = RawTcpResponder()
    yield r
    r.close()


@pytest.fixture(scope="module")
def farm(lines, raw_tcp, raw_rtu_tcp):
    ports = {"tcp": rig.free_port(), "tcp-rtu": rig.free_port(), "idle": rig.free_port(), "raw": raw_tcp.port,
             "raw-rtu": raw_rtu_tcp.port}
    f = Farm({"tcp": ("tcp", ports["tcp"]), "tcp-rtu": ("tcp-rtu", ports["tcp-rtu"]),
              "idle": ("tcp", ports["idle"]), "rtu": ("rtu", lines["rtu"].device_end),
              "ascii": ("ascii", lines["ascii"].device_end)},
             units=[MBAP, SERIAL, ASCII, RTU_TCP, MBP, MBAP_B, MBAP_C, IDLE])
    f.ports = ports
    yield f
    f.close()


@pytest.fixture(scope="module")
def raw(lines):
    r = RawResponder(lines["raw"].device_end)
    yield r
    r.close()


@pytest.fixture(scope="module")
def fchannel(farm):
    folder = rig.scratch_dir()
    yield compile_channel(os.path.join(folder, "uff"), farm.ports)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def field(fchannel, farm, lines, raw, raw_tcp, raw_rtu_tcp):
    """Point database and master with every RTU configured, the card
    listening."""
    farm.reset()
    raw.script = raw_tcp.script = raw_rtu_tcp.script = lambda req: None
    s = Scratch()
    card = None
    try:
        for port, name in ((1, "rtu"), (2, "ascii"), (3, "raw")):
            lines[name].link_as_com(s, port)
        card = MbpCard(s.path("/dev/mbp1"), farm)
        ch, rtus = fchannel
        u = rig.Unit(s, ch)
        for rtu in rtus:
            r = u.configure(u.rtu_file(rtu))
            assert r is not None and r.cmd == (rig.CMD_CONFIGURE | MSG_REPLY), (rtu, r, u.log_tail())
        u.card = card
        yield u
    finally:
        if card is not None:
            card.close()
        s.close()


# ---------------------------------------------------------------- helpers

def typed(unit, rtu, addr, count):
    """(type, quality, value bytes) of the points, read typed from the
    database (runs stop at a change of storage kind: one type per call)."""
    send_to(unit.dbm.qid, Msg(MT_REQUEST, CMD_READ_TYPED, unit.client.id, struct.pack("<iii", rtu, addr, count)))
    r = unit.client.recv(MT_REQUEST, 5.0)
    assert r is not None and not r.refused, (r, unit.dbm.log()[-10:])
    body, pos, out = r.payload, 12, []
    for k in range(count):
        d = struct.unpack_from("<I", body, pos)[0]
        t = d & 0x1F
        width = 32 if t == 11 else 8 if t == 15 else 4
        assert (d >> 12) & 0x3FFFF == addr + k, f"slot {k}: descriptor {d:#x}"
        out.append((t, bool(d & rig.QUALITY), bytes(body[pos + 4:pos + 4 + width])))
        pos += 4 + width
    return out


def preset(farm, unit, case):
    table, addr, values = case[6]
    {"co": farm.set_coils, "di": farm.set_inputs, "hr": farm.set_hr, "ir": farm.set_ir}[table](unit, addr, values)


def good_poll(field, rtu, index):
    r = field.poll(rtu, index)
    assert r is not None, f"no reply:\n{field.log_tail()}"
    assert r.cmd == CMD_POLL | MSG_REPLY, (f"cmd {r.cmd:#x} error {r.word(0)} {payload(r).hex()}\n"
                                           + field.log_tail())
    assert r.word(0) == rtu | (index << 16) and r.word(1) in (0, 1)
    return r


def check_points(field, rtu, case, quality=True):
    got = typed(field, rtu, case[5], npoints(case))
    assert [(t, q) for t, q, _ in got] == [(PT[case[4]], quality)] * npoints(case), got
    assert [v for _, _, v in got] == case[7], (case[0], [v.hex() for _, _, v in got])


def node_stat(field, rtu):
    r = field.control(CMD_NODE_STAT, struct.pack("<H", rtu))
    assert r is not None and r.cmd == CMD_NODE_STAT | MSG_REPLY, field.log_tail()
    return struct.unpack_from("<7i", r.payload, 0)


# ---------------------------------------------------------------- formats

@pytest.mark.parametrize("case", FORMATS, ids=[c[0] for c in FORMATS])
def test_format_over_modbus_tcp(field, farm, case):
    preset(farm, MBAP, case)
    good_poll(field, MBAP, FORMATS.index(case) + 1)
    check_points(field, MBAP, case)


@pytest.mark.parametrize("rtu", [SERIAL, ASCII, RTU_TCP, MBP], ids=["rtu", "ascii", "rtu-over-tcp", "modbus-plus"])
def test_formats_over_other_framings(field, farm, rtu):
    cases = [BY_ID[i] for i in SUBSET]
    for case in cases:
        preset(farm, rtu, case)
    for index, case in enumerate(cases, 1):
        good_poll(field, rtu, index)
        check_points(field, rtu, case)
    # Every request reached the right server, once.
    server = {SERIAL: "rtu", ASCII: "ascii", RTU_TCP: "tcp-rtu", MBP: "mbp"}[rtu]
    assert [(s, fc) for s, u, fc, _, _ in farm.requests if u == rtu] == [(server, fc) for fc in (1, 3, 4, 3)]
    if rtu == MBP:
        # Five routing bytes, then function and data: no address, no check bytes.
        assert field.card.heard[0].hex() == bytes([MBP, 0, 0, 0, 0, 1, 0, 0, 0, 8]).hex()


# ---------------------------------------------------------------- failures

EXCEPTIONS = [(2, 2), (4, 5), (6, 4), (12, 7), (3, 10)]  # exception code -> error code of the reply


def _fails_and_invalidates(field, rtu, index, case, code):
    r = field.poll(rtu, index)
    assert error_code(r) == code, field.log_tail()
    assert r.cmd == CMD_POLL | MSG_REPLY | MSG_ERROR
    assert wait_until(lambda: all(not q for _, q, _ in typed(field, rtu, case[5], npoints(case))), 2.0), \
        typed(field, rtu, case[5], npoints(case))
    last_tries, tries, polls = node_stat(field, rtu)[2:5]
    assert (last_tries, tries, polls) == (TRIES, 1 + TRIES, 2), field.log_tail()


@pytest.mark.parametrize("exc,code", EXCEPTIONS, ids=[f"exception-{e}" for e, _ in EXCEPTIONS])
def test_exception_reply_over_tcp(field, farm, exc, code):
    case = BY_ID["4-u16-HL-input-regs"]
    index = FORMATS.index(case) + 1
    preset(farm, MBAP, case)
    good_poll(field, MBAP, index)
    farm.exceptions[MBAP] = exc
    _fails_and_invalidates(field, MBAP, index, case, code)
    assert [fc for _, u, fc, _, _ in farm.requests if u == MBAP] == [4] * (1 + TRIES)


def _rtu(hexbytes):
    return rig.rtu_frame(hexbytes)


GOOD_RAW = _rtu("06 03 04 0102 0304")
RAW_REPLIES = [
    ("exception-2", _rtu("06 83 02"), 2),
    ("exception-4", _rtu("06 83 04"), 5),
    ("exception-6", _rtu("06 83 06"), 4),
    ("exception-12", _rtu("06 83 0C"), 7),
    ("exception-3", _rtu("06 83 03"), 10),
    ("bad-crc", GOOD_RAW[:-1] + bytes([GOOD_RAW[-1] ^ 0x5A]), 11),
    ("short-frame", bytes.fromhex("06 03 04 01 02"), 11),
    ("silence", None, 5),
]


@pytest.mark.parametrize("reply,code", [(r, c) for _, r, c in RAW_REPLIES], ids=[i for i, _, _ in RAW_REPLIES])
def test_bad_reply_on_the_serial_line(field, raw, reply, code):
    case = RAW_POLL[0]
    raw.script = lambda req: GOOD_RAW
    good_poll(field, RAW, 1)
    assert raw.heard[-1].hex() == _rtu("06 03 0000 0002").hex()
    assert [v for _, _, v in typed(field, RAW, 1, 2)] == u16s([0x0102, 0x0304])
    raw.script = lambda req: reply
    _fails_and_invalidates(field, RAW, 1, case, code)


@pytest.mark.parametrize("reply", [
    b"\x00" + GOOD_RAW,                    # one stray byte first
    [GOOD_RAW[:4], GOOD_RAW[4:]],           # in two parts
], ids=["stray-byte", "two-parts"])
def test_awkward_good_reply_on_the_serial_line(field, raw, reply):
    raw.script = lambda req: reply
    good_poll(field, RAW, 1)
    assert [(q, v) for _, q, v in typed(field, RAW, 1, 2)] == [(True, v) for v in u16s([0x0102, 0x0304])]


def _mbap_reply(req, tid_delta=0, length_delta=0, pdu=bytes.fromhex("03 04 0102 0304")):
    tid = (u16(req[:2]) + tid_delta) & 0xFFFF
    return struct.pack(">HHH", tid, 0, len(pdu) + 1 + length_delta) + req[6:7] + pdu


def u16(b):
    return struct.unpack(">H", b)[0]


@pytest.mark.parametrize("script,code", [
    (lambda req: _mbap_reply(req), None),
    (lambda req: (lambda a: [a[:9], a[9:]])(_mbap_reply(req)), None),   # in two segments
    (lambda req: _mbap_reply(req, tid_delta=1), 10),                   # another transaction
    (lambda req: _mbap_reply(req, length_delta=-2), 10),
    # a length field that promises more than comes is an unfinished reply
    (lambda req: _mbap_reply(req, length_delta=2), 5),
], ids=["good", "two-segments", "wrong-transaction", "length-field-short", "length-field-long"])
def test_mbap_reply_checks(field, raw_tcp, script, code):
    raw_tcp.script = script
    r = field.poll(RAW_TCP, 1)
    req = raw_tcp.heard[-1]
    assert (req[2:], u16(req[:2]) > 0) == (bytes.fromhex("0000 0006 0A 03 0000 0002"), True), req.hex()
    if code is None:
        assert r is not None and r.cmd == CMD_POLL | MSG_REPLY, (r, field.log_tail())
        assert [v for _, _, v in typed(field, RAW_TCP, 1, 2)] == u16s([0x0102, 0x0304])
    else:
        assert error_code(r) == code, field.log_tail()


def test_rtu_frame_over_tcp_check_bytes_are_verified(field, raw_rtu_tcp):
    # RTU frames over TCP carry their own CRC: a good one is taken, a bad one
    # is a framing error (11), as on a serial line.
    raw_rtu_tcp.script = lambda req: _rtu("0B 03 04 0506 0708")
    good_poll(field, RAW_RTU_TCP, 1)
    assert raw_rtu_tcp.heard[-1].hex() == _rtu("0B 03 0000 0002").hex()
    assert [v for _, _, v in typed(field, RAW_RTU_TCP, 1, 2)] == u16s([0x0506, 0x0708])
    raw_rtu_tcp.script = lambda req: bytes.fromhex("0B 03 04 0506 0708 0000")
    r = field.poll(RAW_RTU_TCP, 1)
    assert r is not None and r.refused and r.word(0) == 11, (r, field.log_tail())


# ---------------------------------------------------------------- writes

# Each write lands through the record that covers it: RTU 7's registers
# 40001-40004 at database 1-4, RTU 1's coils 1-8 at database 1-8.
@pytest.mark.parametrize("rtu,addr,values,heard,stored", [
    (MBAP_B, 2, [1234], (6, 1, 1234), ("hr", 1, [1234])),
    (MBAP_B, 1, [7, 8, 9], (16, 0, 3), ("hr", 0, [7, 8, 9])),
    (MBAP, 3, [1], (5, 2, True), ("co", 2, [1])),
], ids=["one-register-fc6", "three-registers-fc16", "one-coil-fc5"])
def test_write_as_the_device_hears_it(field, farm, rtu, addr, values, heard, stored):
    r = field.write(rtu, addr, values)
    assert r is not None and r.cmd == CMD_WRITE_DATA | MSG_REPLY, (r, field.log_tail())
    assert [(fc, a, n) for _, u, fc, a, n in farm.requests if u == rtu] == [heard]
    table, at, want = stored
    got = farm.hr(rtu, at, len(want)) if table == "hr" else farm.coils(rtu, at, len(want))
    assert got == want


@pytest.mark.parametrize("rtu,frame,answer", [
    (RTU_TCP, _rtu("04 03 0000 0002"), _rtu("04 03 04 0A0B 0C0D")),
    (MBAP, bytes.fromhex("0009 0000 0006 01 03 0000 0002"), bytes.fromhex("0009 0000 0007 01 03 04 0A0B 0C0D")),
], ids=["rtu-over-tcp", "mbap"])
def test_pass_thru_gives_the_exact_reply(field, farm, rtu, frame, answer):
    farm.set_hr(rtu, 0, [0x0A0B, 0x0C0D])
    r = field.pass_thru(rtu, frame)
    assert r is not None and r.cmd == CMD_PASS_THRU | MSG_REPLY, (r, field.log_tail())
    n = struct.unpack_from("<I", r.payload, 4)[0]
    assert r.payload[8:8 + n].hex() == answer.hex()


# ---------------------------------------------------------------- connections

def test_rtus_at_one_address_share_a_connection(field, farm):
    before = farm.connections["tcp"]
    for _ in range(2):
        for rtu, index in ((MBAP, 1), (MBAP_B, 1), (MBAP_C, 1)):
            good_poll(field, rtu, index)
    assert farm.connections["tcp"] - before == 1
    assert sorted({u for s, u, _, _, _ in farm.requests if s == "tcp"}) == [MBAP, MBAP_B, MBAP_C]


def test_idle_time_out_reconnects(field, farm):
    before = farm.connections["idle"]
    good_poll(field, IDLE, 1)
    good_poll(field, IDLE, 1)  # within the time-to-live: the same connection
    assert farm.connections["idle"] - before == 1
    time.sleep(3.2)
    good_poll(field, IDLE, 1)
    assert farm.connections["idle"] - before == 2, field.log_tail()
