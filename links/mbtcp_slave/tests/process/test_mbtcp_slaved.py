"""MbTcpSlaved as the library's TCP daemon: a real PointDatabase behind the
channel, the test acting as parent and root name service, mbpoll, pymodbus
and raw sockets as hosts."""

import re
import socket
import struct
import subprocess

import pytest

from saltrune_test.harness import modbus_crc as harness_modbus_crc
from saltrune_test.harness import (
    CMD_GET_DIAG, CMD_MOD_STAT, CMD_TERMINATE, MSG_REPLY, MT_CONTROL, Msg, Queue, TERMINATE_MAGIC,
    queue_exists, send_to, wait_until,
)
from saltrune_test import dbm as rig
from saltrune_test.commands import ERR_BAD_MAGIC
from saltrune_test import host as host_rig

from pymodbus.client import ModbusTcpClient

RTU = 5
UNIT = 7
UNIT_NO_DBM = 8  # attached to a channel without a point database
FLAG_MBAP = host_rig.FLAG_MBAP


def crc16(data):
    c = harness_modbus_crc(data)
    return bytes([c & 0xFF, c >> 8])


def sees_eof(sock, timeout=5.0):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def recv_exact(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def mbap(tid, unit, pdu):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


class Rig:
    def __init__(self, scratch):
        self.scratch = scratch
        self.dbm = host_rig.point_database(scratch, RTU, [(rig.UINT16, 40001, 200)], [(40001, list(range(101, 111)))])
        host_rig.serve_channel(scratch, 1, {"DBM": self.dbm.qid}, {"DBM": self.dbm.qid})
        self.slave = None

    def start(self, idle=30, flags=FLAG_MBAP, suffix=5, bind=None, level="5"):
        atts = [(UNIT, 1, RTU), (UNIT_NO_DBM, 9, RTU)]
        self.slave = host_rig.TcpSlave(self.scratch, atts, idle=idle, flags=flags, suffix=suffix, bind=bind,
                                       level=level)
        self.port, self.daemon = self.slave.port, self.slave.daemon

    def connect(self):
        return self.slave.connect()

    def child(self, name, timeout=5.0):
        return self.slave.child(name, timeout)

    def close(self):
        if self.slave is not None:
            self.slave.close()


@pytest.fixture
def unit(scratch):
    r = Rig(scratch)
    yield r
    r.close()


def request(qid, cmd, payload=b""):
    q = Queue()
    try:
        send_to(qid, Msg(MT_CONTROL, cmd, q.id, payload))
        return q.recv(MT_CONTROL, timeout=5)
    finally:
        q.remove()


def test_mbpoll_reads_ten_registers(unit):
    unit.start()
    out = subprocess.run(["mbpoll", "-m", "tcp", "-a", str(UNIT), "-t", "4", "-r", "1", "-c", "10", "-p",
                          str(unit.port), "-1", "-o", "3", "127.0.0.1"], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stdout + out.stderr + "\n".join(unit.daemon.log())
    got = host_rig.mbpoll_values(out)
    assert got == {k: 100 + k for k in range(1, 11)}, out.stdout


def test_pymodbus_reads_and_is_told_about_unknown_functions(unit):
    unit.start()
    c = ModbusTcpClient("127.0.0.1", port=unit.port, timeout=3, retries=0)
    assert c.connect()
    try:
        rr = c.read_holding_registers(2, 5, slave=UNIT)
        assert not rr.isError(), rr
        assert rr.registers == [103, 104, 105, 106, 107]
        rr = c.read_holding_registers(0, 126, slave=UNIT)
        assert rr.isError() and rr.exception_code == 3
    finally:
        c.close()


@pytest.mark.parametrize("name, request_pdu, unit_id, answer", [
    ("identity for any address", bytes([17]), 99, bytes([99, 17, 5, 0, 0xFF, 1, 2, 0])),
    ("file transfer refused", bytes([24, 0, 0]), UNIT, bytes([UNIT, 0x98, 1])),
    ("PLC message refused", b"A\0\0", UNIT, bytes([UNIT, 0xC1, 1])),
    ("read answered", bytes([3, 0, 0, 0, 2]), UNIT, bytes([UNIT, 3, 4, 0, 101, 0, 102])),
])
def test_mbap_answers_carry_the_transaction_and_their_length(unit, name, request_pdu, unit_id, answer):
    unit.start()
    with unit.connect() as s:
        s.sendall(mbap(0x1234, unit_id, request_pdu))
        got = recv_exact(s, 6 + len(answer))
        assert got == struct.pack(">HHH", 0x1234, 0, len(answer)) + answer, (name, got.hex())


def test_unattached_address_gets_no_answer_and_the_link_stays(unit):
    unit.start()
    with unit.connect() as s:
        s.sendall(mbap(1, 42, bytes([3, 0, 0, 0, 1])))
        s.settimeout(0.5)
        with pytest.raises(socket.timeout):
            s.recv(1)
        s.sendall(mbap(2, UNIT, bytes([3, 0, 0, 0, 1])))
        assert recv_exact(s, 11) == struct.pack(">HHH", 2, 0, 5) + bytes([UNIT, 3, 2, 0, 101])


def test_rtu_framing_over_tcp(unit):
    unit.start(flags=0)
    with unit.connect() as s:
        req = bytes([UNIT, 3, 0, 0, 0, 2])
        s.sendall(req + crc16(req))
        ans = bytes([UNIT, 3, 4, 0, 101, 0, 102])
        assert recv_exact(s, len(ans) + 2) == ans + crc16(ans)
        s.sendall(bytes([UNIT, 3, 0, 0, 0, 2, 0, 0]))  # bad CRC: nothing
        req = bytes([UNIT, 9, 0, 0])
        s.sendall(req + crc16(req))
        ans = bytes([UNIT, 0x89, 1])
        assert recv_exact(s, 5) == ans + crc16(ans)


def test_engine_error_with_mbap_framing_is_exception_4(unit):
    unit.start()
    with unit.connect() as s:
        s.sendall(mbap(3, UNIT_NO_DBM, bytes([3, 0, 0, 0, 1])))
        assert recv_exact(s, 9) == struct.pack(">HHH", 3, 0, 3) + bytes([UNIT_NO_DBM, 0x83, 4])
    assert unit.daemon.wait_log("Parse Error"), unit.daemon.log()


def test_engine_error_with_rtu_framing_is_exception_3(unit):
    unit.start(flags=0)
    with unit.connect() as s:
        req = bytes([UNIT_NO_DBM, 3, 0, 0, 0, 1])
        s.sendall(req + crc16(req))
        ans = bytes([UNIT_NO_DBM, 0x83, 3])
        assert recv_exact(s, 5) == ans + crc16(ans)


def rtu(body):
    return body + crc16(body)


@pytest.mark.parametrize("flags, oversize, read, answer", [
    (FLAG_MBAP, mbap(1, UNIT, bytes([16, 0, 0, 0, 0x7F, 255]) + bytes(255)), mbap(2, UNIT, bytes([3, 0, 0, 0, 1])),
     struct.pack(">HHH", 2, 0, 5) + bytes([UNIT, 3, 2, 0, 101])),
    (0, rtu(bytes([UNIT, 16, 0, 0, 0, 0x7F, 255]) + bytes(255)), rtu(bytes([UNIT, 3, 0, 0, 0, 1])),
     rtu(bytes([UNIT, 3, 2, 0, 101]))),
], ids=["mbap", "rtu"])
def test_request_announcing_255_data_bytes_ends_only_its_connection(unit, flags, oversize, read, answer):
    unit.start(flags=flags)
    with unit.connect() as s:
        s.sendall(oversize)
        assert sees_eof(s)
    with unit.connect() as s:
        s.sendall(read)
        assert recv_exact(s, len(answer)) == answer
    assert unit.daemon.proc.poll() is None


def test_mbap_answer_to_a_256_byte_request_sets_both_length_bytes(unit):
    unit.start()
    with unit.connect() as s:
        # Length 0x0100: a read padded to the whole buffer.
        s.sendall(struct.pack(">HHH", 9, 0, 256) + bytes([UNIT, 3, 0, 0, 0, 2]) + bytes(250))
        assert recv_exact(s, 13) == struct.pack(">HHH", 9, 0, 7) + bytes([UNIT, 3, 4, 0, 101, 0, 102])


def test_malformed_configuration_ends_the_connection_process_cleanly(scratch):
    # Attachment bytes announcing more records than the file holds.
    slave = host_rig.TcpSlave(scratch, [(UNIT, 1, RTU)], attachment_bytes=800)
    try:
        with slave.connect() as s:
            assert sees_eof(s)
        qid = slave.child("MbTcpSlave011")
        assert qid is not None
        assert wait_until(lambda: not queue_exists(qid))
        assert slave.daemon.wait_log("Attachment list allocation failed"), slave.daemon.log()
        assert slave.daemon.proc.poll() is None
    finally:
        slave.close()


@pytest.mark.parametrize("suffix, slots", [(5, 4), (7, 6)])
def test_daemon_serves_its_slots_and_closes_the_next_connection(unit, suffix, slots):
    unit.start(suffix=suffix)
    socks = [unit.connect() for _ in range(slots)]
    try:
        for k, s in enumerate(socks):
            s.sendall(mbap(k, UNIT, bytes([3, 0, 0, 0, 1])))
            assert recv_exact(s, 11)[-1] == 101
        extra = unit.connect()
        assert sees_eof(extra)
        extra.close()
        assert unit.daemon.wait_log("Max daemon processes exceeded"), unit.daemon.log()
        for k, s in enumerate(socks):
            s.sendall(mbap(10 + k, UNIT, bytes([3, 0, 1, 0, 1])))
            assert recv_exact(s, 11)[-1] == 102
    finally:
        for s in socks:
            s.close()


def test_idle_connection_closes_after_its_time_out(unit):
    unit.start(idle=1)
    with unit.connect() as s:
        qid = unit.child("MbTcpSlave011")
        assert qid is not None
        assert sees_eof(s, timeout=10)
    assert unit.daemon.wait_log("Connection to 127.0.0.1 closing: Connection timed out"), unit.daemon.log()
    assert wait_until(lambda: not queue_exists(qid))


def test_peer_close_is_logged_as_such(unit):
    unit.start()
    with unit.connect() as s:
        qid = unit.child("MbTcpSlave011")
        assert qid is not None
    assert unit.daemon.wait_log("Connection to 127.0.0.1 closing: closed by the peer"), unit.daemon.log()
    assert "Connection reset by peer" not in unit.daemon.log()
    assert wait_until(lambda: not queue_exists(qid))


@pytest.mark.parametrize("reset", [False, True], ids=["orderly-close", "reset"])
def test_a_host_ending_its_connection_is_a_status_line_not_an_error(unit, reset):
    unit.start()
    s = unit.connect()
    qid = unit.child("MbTcpSlave011")
    assert qid is not None
    s.sendall(mbap(1, UNIT, struct.pack(">BHH", 3, 0, 2)))
    assert len(recv_exact(s, 13)) == 13
    if reset:  # a host that drops its connection sends a reset instead of a FIN
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    assert wait_until(lambda: not queue_exists(qid)), unit.daemon.log()
    # The line may reach the captured log after the queue is gone.
    assert unit.daemon.wait_log("Connection to 127.0.0.1 closing"), unit.daemon.log()
    closing = [l for l in unit.daemon.log() if "Connection to 127.0.0.1 closing" in l]
    assert len(closing) == 1 and " notice " in closing[0] and closing[0].endswith("closed by the peer"), closing
    assert not [l for l in unit.daemon.log() if " err " in l or " crit " in l], unit.daemon.log()


def test_control_thread_status_diag_and_terminate(unit):
    unit.start()
    with unit.connect() as s:
        s.sendall(mbap(1, UNIT, bytes([3, 0, 0, 0, 1])))
        assert len(recv_exact(s, 11)) == 11
        qid = unit.child("MbTcpSlave011")
        assert qid is not None
        # The answer is counted once its send has returned, which can be
        # after the host has read it.
        def status():
            st = request(qid, CMD_MOD_STAT)
            assert st is not None and st.cmd == CMD_MOD_STAT | MSG_REPLY
            return st if struct.unpack_from("<i", st.payload, 12)[0] == 1 else None
        st = wait_until(status)
        assert st is not None
        assert st.length == 48 + 16
        words = struct.unpack_from("<6i", st.payload)
        assert words[0] == 0 and words[1] == 5 and words[2] == 1 and words[3] == 1 and words[5] == 2
        assert struct.unpack_from("<iHHiHHi", st.payload, 24) == (UNIT, 1, RTU, UNIT_NO_DBM, 9, RTU, 3)
        assert st.payload[44:52] == socket.inet_aton("127.0.0.1") + socket.inet_aton("127.0.0.1")

        assert request(qid, CMD_GET_DIAG).word() == 5
        other = request(qid, 99)
        assert other.refused and other.word() == 1

        bad = request(qid, CMD_TERMINATE, struct.pack("<I", 0x1234))
        assert bad.refused and bad.word() == ERR_BAD_MAGIC
        send_to(qid, Msg(MT_CONTROL, CMD_TERMINATE, unit.scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
        assert sees_eof(s, timeout=10)
        assert wait_until(lambda: not queue_exists(qid))


def test_bind_setting_keeps_the_daemon_on_one_address(scratch):
    rig = Rig(scratch)
    try:
        rig.start(bind="127.0.0.2")
        with socket.create_connection(("127.0.0.2", rig.port), timeout=5):
            pass
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", rig.port), timeout=2)
    finally:
        rig.close()


def test_bind_setting_that_is_no_address_is_logged_and_all_addresses_listen(unit):
    unit.start(bind="gateway.local")
    assert unit.daemon.wait_log("SALTRUNE_DAEMON_BIND gateway.local is no IPv4 address"), unit.daemon.log()
    for host in ("127.0.0.1", "127.0.0.2"):
        with socket.create_connection((host, unit.port), timeout=5) as s:
            s.sendall(mbap(1, UNIT, bytes([3, 0, 0, 0, 1])))
            assert recv_exact(s, 11)[-1] == 101


def send_in_pieces(sock, data, cuts, gap):
    """Writes data cut at the given offsets, each piece its own segment, gap
    seconds apart."""
    import time
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    start = 0
    for end in list(cuts) + [len(data)]:
        sock.sendall(data[start:end])
        start = end
        if start < len(data):
            time.sleep(gap)


READ_MBAP = mbap(0x0101, UNIT, bytes([3, 0, 0, 0, 2]))
READ_MBAP_ANSWER = struct.pack(">HHH", 0x0101, 0, 7) + bytes([UNIT, 3, 4, 0, 101, 0, 102])
READ_RTU = rtu(bytes([UNIT, 3, 0, 0, 0, 2]))
READ_RTU_ANSWER = rtu(bytes([UNIT, 3, 4, 0, 101, 0, 102]))


@pytest.mark.parametrize("flags, request_bytes, answer, cuts, gap", [
    (FLAG_MBAP, READ_MBAP, READ_MBAP_ANSWER, range(1, len(READ_MBAP)), 0.01),
    (FLAG_MBAP, READ_MBAP, READ_MBAP_ANSWER, [3], 0.2),
    (FLAG_MBAP, READ_MBAP, READ_MBAP_ANSWER, [6], 0.2),
    (FLAG_MBAP, READ_MBAP, READ_MBAP_ANSWER, [8], 0.2),
    (0, READ_RTU, READ_RTU_ANSWER, range(1, len(READ_RTU)), 0.01),
    (0, READ_RTU, READ_RTU_ANSWER, [3], 0.2),
], ids=["mbap-bytewise", "mbap-inside-header", "mbap-after-header", "mbap-body-gap", "rtu-bytewise", "rtu-gap"])
def test_request_split_across_segments_is_answered(unit, flags, request_bytes, answer, cuts, gap):
    unit.start(flags=flags)
    with unit.connect() as s:
        # A whole request first, so the connection's process is up and reading.
        s.sendall(request_bytes)
        assert recv_exact(s, len(answer)) == answer
        send_in_pieces(s, request_bytes, cuts, gap)
        assert recv_exact(s, len(answer)) == answer, unit.daemon.log()
        # and the connection goes on
        s.sendall(request_bytes)
        assert recv_exact(s, len(answer)) == answer


def test_protocol_id_other_than_0_closes_the_connection(unit):
    unit.start()
    with unit.connect() as s:
        s.sendall(struct.pack(">HHHB", 1, 1, 6, UNIT) + bytes([3, 0, 0, 0, 2]))
        assert sees_eof(s)
    assert unit.daemon.wait_log("Improper MBAP"), unit.daemon.log()
    with unit.connect() as s:
        s.sendall(READ_MBAP)
        assert recv_exact(s, len(READ_MBAP_ANSWER)) == READ_MBAP_ANSWER


def test_huge_length_with_unknown_function_does_not_desynchronise(unit):
    unit.start()
    with unit.connect() as s:
        s.sendall(READ_MBAP)
        assert recv_exact(s, len(READ_MBAP_ANSWER)) == READ_MBAP_ANSWER
        # A read hidden in the body of a request the slave cannot take, in a
        # later segment: it must never be answered as if it were the next
        # request.
        send_in_pieces(s, struct.pack(">HHHB", 1, 0, 0xFFFF, UNIT) + bytes([0x63, 0]) + READ_MBAP, [9], 0.1)
        s.settimeout(5)
        got = b""
        try:
            while True:
                chunk = s.recv(256)
                if not chunk:
                    break
                got += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        assert READ_MBAP_ANSWER not in got, got.hex()
    with unit.connect() as s:
        s.sendall(READ_MBAP)
        assert recv_exact(s, len(READ_MBAP_ANSWER)) == READ_MBAP_ANSWER
    assert unit.daemon.proc.poll() is None


def test_unknown_function_is_refused_and_the_next_request_answered(unit):
    unit.start()
    with unit.connect() as s:
        s.sendall(mbap(5, UNIT, bytes([0x63, 3, 0, 0, 0, 2])) + READ_MBAP)
        assert recv_exact(s, 9) == struct.pack(">HHH", 5, 0, 3) + bytes([UNIT, 0xE3, 1])
        assert recv_exact(s, len(READ_MBAP_ANSWER)) == READ_MBAP_ANSWER



# What a hostile host does on one connection: each kind gives the daemon a
# line of its own (a peer's close, a reset, a protocol error, a cut header,
# exception answers).
def _close_at_once(s):
    pass


def _reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def _bad_protocol_id(s):
    s.sendall(struct.pack(">HHHB", 1, 1, 6, UNIT) + bytes([3, 0, 0, 0, 2]))
    sees_eof(s)


def _cut_preamble(s):
    s.sendall(b"\x00\x01\x00")
    s.shutdown(socket.SHUT_WR)
    sees_eof(s)


EXCEPTIONS = (mbap(3, UNIT_NO_DBM, bytes([3, 0, 0, 0, 1])) + mbap(4, UNIT, bytes([0x63, 0]))
              + mbap(5, UNIT, bytes([3, 0, 0, 0, 126])))
EXCEPTION_ANSWERS = (struct.pack(">HHH", 3, 0, 3) + bytes([UNIT_NO_DBM, 0x83, 4])
                     + struct.pack(">HHH", 4, 0, 3) + bytes([UNIT, 0xE3, 1])
                     + struct.pack(">HHH", 5, 0, 3) + bytes([UNIT, 0x83, 3]))


def _exception_answers(s):
    # A read of an address without a database, an unknown function, a read
    # of too many registers, four times over.
    s.sendall(EXCEPTIONS * 4)
    return recv_exact(s, 4 * len(EXCEPTION_ANSWERS)) == EXCEPTION_ANSWERS * 4


HOSTILE = [_close_at_once, _reset, _bad_protocol_id, _cut_preamble, _exception_answers]
FLOOD_ROUNDS = 60  # connections of each kind


def test_a_flood_of_hostile_connections_leaves_a_short_log_with_counts(scratch):
    import time

    r = Rig(scratch)
    try:
        # Counts every two seconds instead of every minute, so they show.
        r.slave = host_rig.TcpSlave(scratch, [(UNIT, 1, RTU), (UNIT_NO_DBM, 9, RTU)], suffix=7, level="4",
                                    env={"SALTRUNE_DIAG_RATE_MS": "2000"})
        r.port, r.daemon = r.slave.port, r.slave.daemon
        before = len(r.daemon.log())
        answered = 0
        for k in range(FLOOD_ROUNDS * len(HOSTILE)):
            r.slave.take_registrations()  # as the root does, so the parent queue never fills
            try:
                with r.connect() as s:
                    answered += HOSTILE[k % len(HOSTILE)](s) is True
            except OSError:
                pass  # refused while every slot was busy: a line of its own, counted
        assert answered > FLOOD_ROUNDS // 2, r.daemon.log()[-40:]

        # Later lines of each kind carry the counts of those held back.
        time.sleep(2.1)
        with r.connect() as s:
            assert _exception_answers(s)
        with r.connect() as s:
            _bad_protocol_id(s)

        def served():
            r.slave.take_registrations()
            try:
                with r.connect() as s:
                    s.sendall(READ_MBAP)
                    return recv_exact(s, len(READ_MBAP_ANSWER)) == READ_MBAP_ANSWER
            except OSError:
                return False
        assert wait_until(served, timeout=10)
        assert r.daemon.wait_log("closing: Protocol error ("), r.daemon.log()[-50:]

        log = r.daemon.log()[before:]
        # A connection process's end is a notice, below this level.
        assert len(log) < 300, "\n".join(log[-100:])
        assert not [l for l in log if "Server instance " in l], log[-20:]
        for text in ["closing: Protocol error", "Improper MBAP", "Parse Error", "I/H-Reg cPoints=126?",
                     "Cannot locate DBM in chan 9"]:
            lines = [l for l in log if text in l]
            assert lines, text
            assert any(re.search(r" \((\d+) more\)$", l) for l in lines), (text, lines)
        assert r.daemon.proc.poll() is None
    finally:
        r.close()
