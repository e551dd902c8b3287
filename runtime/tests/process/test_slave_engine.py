"""The Modbus-slave engine behind a Modbus TCP front end, with a real
PointDatabase as the channel's DBM, the test serving the names and playing
the RTU task, the scan scheduler and (where a silent one is needed) a
database; the hosts are mbpoll and pymodbus."""

import re
import socket
import struct
import subprocess
import time

import pytest

from saltrune_test.harness import (
    MSG_ERROR, MSG_REPLY, NameServer, Queue, Responder, program_path,
)
from saltrune_test import dbm as rig
from saltrune_test.commands import CMD_GET_INFO, CMD_NODE_STAT, CMD_READ_DATA, CMD_WRITE_DATA

from pymodbus.client import ModbusTcpClient

RTU = 5
MODE_RTU_CHECK, MODE_NO_REPLY, MODE_BIG_ENDIAN = 0x08, 0x40, 0x80
GLOBAL = 0xFFFF
WAIT_MS = 5000  # the engine's wait for an RTU task

UNIT_PLAIN, UNIT_XREF_ERROR, UNIT_XREF, UNIT_SILENT_DBM = 1, 2, 3, 4


class RtuTask:
    """The attached RTU's protocol task: answers writes as told."""

    def __init__(self, on_write=None):
        self.reply = ("ok", 0)
        self.on_write = on_write
        self.r = Responder(self._answer)

    def _answer(self, m):
        if m.cmd == CMD_WRITE_DATA and self.on_write:
            self.on_write(m)
        how, code = self.reply
        if how == "silent":
            return None
        if how == "error":
            return (m.cmd | MSG_REPLY | MSG_ERROR, struct.pack("<i", code))
        return (m.cmd | MSG_REPLY, struct.pack("<i", 0))


def node_stat_answer(state):
    def answer(m):
        if m.cmd != CMD_NODE_STAT:
            return None
        rtu = struct.unpack_from("<i", m.payload)[0]
        return (CMD_NODE_STAT | MSG_REPLY, struct.pack("<8i", rtu, state[0], 0, 0, 0, 0, 0, 0))
    return answer


def silent_dbm_answer(m):
    """Knows its block of input registers, never answers a read, nor the
    range question from 30051 on."""
    if m.cmd == CMD_GET_INFO:
        rtu, addr = struct.unpack_from("<ii", m.payload)
        if addr > 30050:
            return None
        return (CMD_GET_INFO | MSG_REPLY, struct.pack("<8i", rtu, addr, rig.UINT16, 30001, 30100, 0, 0, 4))
    return None


def nodes():
    n5 = rig.Node(RTU)
    n5.rec(rig.BOOLEAN, 1, 1500)
    n5.rec(rig.UINT16, 40001, 200)
    n5.rec(rig.UINT32, 45001, 4)
    n5.rec(rig.REAL32, 47001, 2)
    n3 = rig.Node(3, rig.OPT_XREF)
    n3.rec(rig.UINT16, 0, 1, xref=1 | (RTU << 16))
    n3.rec(rig.UINT16, 40001, 2, xref=0xFFFF)
    return [n5, n3]


class Rig:
    def __init__(self, scratch):
        self.scratch = scratch
        self.dbm_module = scratch.start(program_path("POINT_DATABASE"), service="DBM", logname="DBM")
        assert scratch.register(self.dbm_module) is not None, self.dbm_module.log()
        path = scratch.write_config("DBM.1.cfg", 1, 1, rig.config_body(nodes()))
        assert scratch.configure(self.dbm_module, path) is not None, self.dbm_module.log()
        self.dbm_qid = self.dbm_module.qid
        self.db = rig.Client(scratch, self.dbm_module)
        bits = b"".join(struct.pack("<I", 1 if i % 3 == 0 else 0) for i in range(1500))
        self.db.write(RTU, [(1, 1000, bits[:4000])])
        self.db.write(RTU, [(1001, 500, bits[4000:])])
        self.db.write(RTU, [(40001, 3, struct.pack("<3I", 11, 22, 33)), (45001, 1, struct.pack("<I", 0x12345678))])

        own = Queue()
        scratch.queues.append(own)
        self.db_for_task = rig.Client(scratch, self.dbm_module, own)
        self.task = RtuTask()
        self.scan_state = [0]
        self.scan = Responder(node_stat_answer(self.scan_state))
        self.silent_dbm = Responder(silent_dbm_answer)
        self.modload = Responder(lambda m: (m.cmd | MSG_REPLY, m.payload[:6]))
        self.responders = [self.task.r, self.scan, self.silent_dbm, self.modload]
        chan1 = NameServer({"DBM": self.dbm_qid, "Rtu00005": self.task.r.id, "SCAN": self.scan.id,
                            "Rtu00000": self.task.r.id})
        chan2 = NameServer({"DBM": self.silent_dbm.id})
        scratch.servers += [chan1, chan2]
        self.root = scratch.root_server({"Channel01": chan1.id, "Channel02": chan2.id, "DBM": self.dbm_qid,
                                         "SCAN": self.scan.id, "modload": self.modload.id})
        self.fronts = []
        self.clients = []

    def front(self, mode=0):
        atts = [(UNIT_PLAIN, 1, RTU), (UNIT_XREF_ERROR, GLOBAL, RTU), (UNIT_XREF, GLOBAL, 3), (UNIT_SILENT_DBM, 2, RTU)]
        body = struct.pack("<III", 0, mode, 8 * len(atts)) + b"".join(struct.pack("<iHH", *a) for a in atts)
        m = self.scratch.start(program_path("SLAVE_FRONT"), service="SlaveFront", logname="FRONT")
        assert self.scratch.register(m) is not None, m.log()
        path = self.scratch.write_config("SlaveFront%d.1.cfg" % len(self.fronts), 1, 1, body)
        assert self.scratch.configure(m, path) is not None, m.log()
        assert m.wait_log("Listening on port"), m.log()
        line = [l for l in m.log() if "Listening on port" in l][0]
        m.port = int(re.search(r"port (\d+)", line).group(1))
        self.fronts.append(m)
        return m

    def client(self, front, timeout=3):
        c = ModbusTcpClient("127.0.0.1", port=front.port, timeout=timeout, retries=0)
        assert c.connect()
        self.clients.append(c)
        return c

    def close(self):
        for c in self.clients:
            c.close()
        self.clients.clear()
        for r in self.responders:
            r.close()


@pytest.fixture
def unit(scratch):
    r = Rig(scratch)
    yield r
    r.close()


def exception_of(rr):
    assert rr.isError(), rr
    return rr.exception_code


def test_mbpoll_reads_three_registers_from_the_database(unit):
    front = unit.front()
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(front.port), "-a", "1", "-r", "1", "-c", "3", "-1",
                          "-o", "3", "127.0.0.1"], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stdout + out.stderr
    got = dict((int(a), int(v)) for a, v in re.findall(r"\[(\d+)\]:\s+(-?\d+)", out.stdout))
    assert got == {1: 11, 2: 22, 3: 33}, out.stdout


@pytest.mark.parametrize("mode, regs", [(0, [0x5678, 0x1234]), (MODE_BIG_ENDIAN, [0x1234, 0x5678])])
def test_a_32_bit_point_comes_as_two_registers_in_word_order(unit, mode, regs):
    c = unit.client(unit.front(mode))
    rr = c.read_holding_registers(5000, 2, slave=UNIT_PLAIN)
    assert not rr.isError(), rr
    assert rr.registers == regs
    # an odd offset inside the region is refused, not left unanswered
    assert exception_of(c.read_holding_registers(5001, 2, slave=UNIT_PLAIN)) == 2


def test_reads_refused_by_quantity_or_attachment(unit):
    c = unit.client(unit.front())
    assert exception_of(c.read_holding_registers(0, 126, slave=UNIT_PLAIN)) == 3
    assert exception_of(c.read_holding_registers(300, 2, slave=UNIT_PLAIN)) == 2   # no point at 40301
    assert exception_of(c.read_holding_registers(0, 3, slave=99)) == 10            # no such unit
    rr = c.read_holding_registers(0, 125, slave=UNIT_PLAIN)
    assert rr.registers[:4] == [11, 22, 33, 0] and len(rr.registers) == 125


def test_reads_across_the_end_of_a_block_are_exception_2(unit):
    """Holding registers 40001-40200 are followed in the node by the 32-bit
    points from 45001: a read that runs past 40200 must not answer with
    their values."""
    front = unit.front()
    c = unit.client(front)
    assert exception_of(c.read_holding_registers(195, 10, slave=UNIT_PLAIN)) == 2
    assert exception_of(c.read_holding_registers(199, 2, slave=UNIT_PLAIN)) == 2
    rr = c.read_holding_registers(195, 5, slave=UNIT_PLAIN)
    assert not rr.isError(), rr
    assert len(rr.registers) == 5
    # mbpoll (libmodbus) sees the same
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(front.port), "-a", str(UNIT_PLAIN), "-r", "196",
                          "-c", "10", "-1", "-o", "3", "127.0.0.1"], capture_output=True, text=True, timeout=20)
    assert out.returncode != 0, out.stdout
    assert "illegal data address" in (out.stdout + out.stderr).lower(), out.stdout + out.stderr
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(front.port), "-a", str(UNIT_PLAIN), "-r", "196",
                          "-c", "5", "-1", "-o", "3", "127.0.0.1"], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stdout + out.stderr


def test_one_register_of_a_32_bit_point_is_not_written(unit):
    c = unit.client(unit.front())
    n = len(unit.task.r.got)
    assert exception_of(c.write_register(5000, 1, slave=UNIT_PLAIN)) == 2
    assert exception_of(c.write_register(5001, 1, slave=UNIT_PLAIN)) == 2
    assert len(unit.task.r.got) == n
    assert not c.write_register(199, 3, slave=UNIT_PLAIN).isError()
    assert unit.task.r.words()[:6] == [RTU, 40200, 1, 3, 0, 0]


def test_coil_read_above_1000_takes_two_database_reads(unit):
    c = unit.client(unit.front())
    rr = c.read_coils(0, 1500, slave=UNIT_PLAIN)
    assert not rr.isError(), rr
    assert rr.bits[:1500] == [i % 3 == 0 for i in range(1500)]


def test_single_register_write_goes_to_the_rtu_task(unit):
    c = unit.client(unit.front())
    rr = c.write_register(10, 1234, slave=UNIT_PLAIN)
    assert not rr.isError(), rr
    assert unit.task.r.words() == [RTU, 40011, 1, 1234, 0, 0]
    assert unit.task.r.got[-1].cmd == CMD_WRITE_DATA

    unit.task.reply = ("error", 4)
    assert exception_of(c.write_register(10, 1, slave=UNIT_PLAIN)) == 6
    unit.task.reply = ("error", 7)
    assert exception_of(c.write_register(10, 1, slave=UNIT_PLAIN)) == 1


def test_writes_and_link_messages_tell_the_task_when_the_engine_gives_up(unit):
    c = unit.client(unit.front())
    now = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000) & 0xFFFFFFFF
    assert not c.write_register(10, 1, slave=UNIT_PLAIN).isError()
    assert not c.write_registers(5000, [1, 2], slave=UNIT_PLAIN).isError()
    with ModbusRaw(unit.fronts[-1].port) as raw:
        raw.ask(bytes([UNIT_PLAIN, 65, 0, 0, 1, 0x42]), timeout=0.5)
    assert len(unit.task.r.got) == 3
    for k in range(3):
        left = (unit.task.r.deadline(k) - now) & 0xFFFFFFFF
        assert WAIT_MS <= left <= WAIT_MS + 2000, (k, left)


def test_multiple_register_write_into_the_32_bit_region(unit):
    c = unit.client(unit.front())
    rr = c.write_registers(5000, [0x5678, 0x1234], slave=UNIT_PLAIN)
    assert not rr.isError(), rr
    assert unit.task.r.words() == [RTU, 45001, 1, 0x12345678, 0, 0]
    n = len(unit.task.r.got)
    # byte count 2 for two registers: refused before anything is sent
    with ModbusRaw(unit.fronts[-1].port) as raw:
        assert raw.ask(bytes([UNIT_PLAIN, 16, 0x13, 0x88, 0, 2, 2, 0, 1])) == bytes([UNIT_PLAIN, 0x90, 3])
        # byte count 8 but only four data bytes sent
        assert raw.ask(bytes([UNIT_PLAIN, 16, 0x13, 0x88, 0, 2, 8, 0, 1, 0, 2])) == bytes([UNIT_PLAIN, 0x90, 3])
        # an odd register count
        assert raw.ask(bytes([UNIT_PLAIN, 16, 0x13, 0x88, 0, 3, 6, 0, 1, 0, 2, 0, 3])) == bytes([UNIT_PLAIN, 0x90, 3])
    assert len(unit.task.r.got) == n


def test_read_write_registers_writes_before_it_reads(unit):
    def task_writes_through(m):
        # the field device took the value: the database reflects it now
        unit.db_for_task.write(RTU, [(40001, 1, struct.pack("<I", 99))])
    unit.task.on_write = task_writes_through
    c = unit.client(unit.front())
    # this pymodbus takes the unit of a read/write request as "unit"
    rr = c.readwrite_registers(read_address=0, read_count=3, write_address=20, write_registers=[7, 8],
                               unit=UNIT_PLAIN)
    assert not rr.isError(), rr
    assert unit.task.r.words() == [RTU, 40021, 2, 7, 8, 0, 0]
    assert rr.registers == [99, 22, 33]

    unit.task.reply = ("error", 10)
    with ModbusRaw(unit.fronts[-1].port) as raw:
        req = bytes([UNIT_PLAIN, 23, 0, 0, 0, 1, 0, 20, 0, 1, 2, 0, 5])
        assert raw.ask(req) == bytes([UNIT_PLAIN, 0x97, 3])


@pytest.mark.parametrize("state, answered", [(0, True), (1, True), (6, False)])
def test_dead_rtu_answers_exception_11_with_the_check_bit(unit, state, answered):
    unit.scan_state[0] = state
    c = unit.client(unit.front(MODE_RTU_CHECK))
    rr = c.read_holding_registers(0, 3, slave=UNIT_PLAIN)
    if answered:
        assert rr.registers == [11, 22, 33]
    else:
        assert exception_of(rr) == 11
    assert unit.scan.got and unit.scan.words(-1)[0] == RTU


def test_dead_rtu_gets_no_answer_with_the_no_reply_bit(unit):
    unit.scan_state[0] = 6
    front = unit.front(MODE_RTU_CHECK | MODE_NO_REPLY)
    with ModbusRaw(front.port, timeout=1.0) as raw:
        assert raw.ask(bytes([UNIT_PLAIN, 3, 0, 0, 0, 1])) is None
        unit.scan_state[0] = 0
        assert raw.ask(bytes([UNIT_PLAIN, 3, 0, 0, 0, 1]), timeout=5.0) == bytes([UNIT_PLAIN, 3, 2, 0, 11])


def test_global_attachment_follows_the_cross_reference(unit):
    c = unit.client(unit.front(MODE_RTU_CHECK))
    rr = c.write_register(0, 77, slave=UNIT_XREF)
    assert not rr.isError(), rr
    assert unit.task.r.words() == [3, 40001, 1, 77, 0, 0]
    # the global channel has no slot in the SCAN cache: asked at the root
    unit.scan_state[0] = 6
    assert exception_of(c.read_holding_registers(0, 2, slave=UNIT_XREF)) == 11
    assert "SCAN" in unit.root.asked and unit.scan.words(-1)[0] == 3


def test_coil_and_bit_requests(unit):
    front = unit.front()
    c = unit.client(front)
    assert not c.write_coil(4, True, slave=UNIT_PLAIN).isError()
    assert unit.task.r.words() == [RTU, 5, 1, 1, 0, 0]
    assert not c.write_coil(4, False, slave=UNIT_PLAIN).isError()
    assert unit.task.r.words() == [RTU, 5, 1, 0, 0, 0]
    assert not c.write_coils(8, [True, False, True], slave=UNIT_PLAIN).isError()
    assert unit.task.r.words() == [RTU, 9, 3, 1, 0, 1, 0, 0]
    n = len(unit.task.r.got)
    U = UNIT_PLAIN
    rows = [
        (bytes([U, 5, 0, 4, 0, 1]), bytes([U, 0x85, 3])),                 # coil value 0x0001
        (bytes([U, 15, 0, 0, 0, 10, 1, 0xFF]), bytes([U, 0x8F, 3])),      # 10 coils, 1 byte
        (bytes([U, 2, 0x27, 0x0F, 0, 1]), bytes([U, 0x82, 2])),           # input 20000
        (bytes([U, 4, 0x27, 0x0F, 0, 1]), bytes([U, 0x84, 2])),           # input register 40000
        (bytes([U, 3, 0, 0, 0, 0]), bytes([U, 0x83, 3])),                 # quantity 0
        (bytes([U, 8, 0, 0, 0xA5, 0x5A]), bytes([U, 8, 0, 0, 0xA5, 0x5A])),
        (bytes([U, 8, 0, 1, 0, 0]), bytes([U, 0x88, 1])),
        (bytes([U, 3, 0]), bytes([U, 0x83, 3])),                          # cut short
    ]
    with ModbusRaw(front.port) as raw:
        for req, answer in rows:
            assert raw.ask(req) == answer, req.hex()
    assert len(unit.task.r.got) == n


def test_long_coil_write_goes_in_two_messages(unit):
    c = unit.client(unit.front())
    bits = [i % 2 == 0 for i in range(1200)]
    assert not c.write_coils(0, bits, slave=UNIT_PLAIN).isError()
    first, rest = unit.task.r.words(-2), unit.task.r.words(-1)
    assert first[:3] == [RTU, 1, 1000] and len(first) == 3 + 1000       # no closing words
    assert first[3:] == [int(b) for b in bits[:1000]]
    assert rest == [RTU, 1001, 200] + [int(b) for b in bits[1000:]] + [0, 0]
    # a device failure on the first part has its own exception
    unit.task.reply = ("error", 7)
    assert exception_of(c.write_coils(0, bits, slave=UNIT_PLAIN)) == 12
    assert exception_of(c.write_coils(0, bits[:10], slave=UNIT_PLAIN)) == 1


def test_thirty_two_bit_points_one_number_each(unit):
    c = unit.client(unit.front(0x02))
    rr = c.read_holding_registers(5000, 1, slave=UNIT_PLAIN)
    assert rr.registers == [0x5678, 0x1234]
    assert not c.write_registers(5001, [0x0002, 0x0001], slave=UNIT_PLAIN).isError()
    assert unit.task.r.words() == [RTU, 45002, 1, 0x10002, 0, 0]


def test_link_message_and_file_transfer_pass_through(unit):
    def task(m):
        if m.cmd == 12:  # CMD_PASS_THRU
            rtu, n = struct.unpack_from("<ii", m.payload)
            frame = m.payload[8:8 + n]
            return (m.cmd | MSG_REPLY, struct.pack("<ii", rtu, n) + bytes([rtu, 65, 0xAB]) + frame[-2:])
        return (m.cmd | MSG_REPLY, struct.pack("<i", 0))
    unit.task.r.answer = task
    front = unit.front()
    with ModbusRaw(front.port) as raw:
        assert raw.ask(bytes([UNIT_PLAIN, 65, 0, 0, 1, 0x42])) == bytes([UNIT_PLAIN, 65, 0xAB])
        got = unit.task.r.got[-1].payload
        rtu, n = struct.unpack_from("<ii", got)
        assert (rtu, n) == (RTU, 8) and got[8:14] == bytes([RTU, 65, 0, 0, 1, 0x42])
        assert raw.ask(bytes([UNIT_PLAIN, 24, 1, 2, 3, 4])) == bytes([UNIT_PLAIN, 24, 1, 2, 3, 4])
    assert unit.modload.got[-1].payload[:6] == bytes([UNIT_PLAIN, 24, 1, 2, 3, 4])


def test_xref_error_reply_is_no_attachment(unit):
    """Node 5 has no cross-references: the database answers error 1, whose
    halves must not be taken as channel 1, RTU 0."""
    c = unit.client(unit.front())
    assert exception_of(c.write_register(0, 5, slave=UNIT_XREF_ERROR)) == 2
    assert unit.task.r.got == []


def test_waits_are_bounded(unit):
    front = unit.front()
    c = unit.client(front, timeout=12)
    unit.task.reply = ("silent", 0)
    assert exception_of(c.write_register(10, 1, slave=UNIT_PLAIN)) == 4
    assert front.wait_log("No response from Rtu protocol task.")
    # a database that takes the read and never answers
    assert exception_of(c.read_input_registers(0, 2, slave=UNIT_SILENT_DBM)) == 11
    assert exception_of(c.read_input_registers(60, 2, slave=UNIT_SILENT_DBM)) == 11
    # the engine goes on serving, and the task is looked up again
    unit.task.reply = ("ok", 0)
    assert not c.write_register(10, 2, slave=UNIT_PLAIN).isError()
    assert c.read_holding_registers(0, 3, slave=UNIT_PLAIN).registers == [11, 22, 33]


class ModbusRaw:
    """Bytes in, bytes out over Modbus TCP, for requests a client library
    would not build; the request is sent in two segments."""

    def __init__(self, port, timeout=3.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.tid = 0

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.sock.close()

    def ask(self, adu, timeout=None):
        self.tid += 1
        frame = struct.pack(">HHH", self.tid, 0, len(adu)) + adu
        self.sock.sendall(frame[:5])
        time.sleep(0.02)
        self.sock.sendall(frame[5:])
        self.sock.settimeout(timeout or self.timeout)
        data = b""
        try:
            while len(data) < 6 or len(data) < 6 + struct.unpack(">H", data[4:6])[0]:
                chunk = self.sock.recv(512)
                if not chunk:
                    return None
                data += chunk
        except socket.timeout:
            return None
        tid, proto, n = struct.unpack(">HHH", data[:6])
        assert tid == self.tid and proto == 0
        return data[6:6 + n]
