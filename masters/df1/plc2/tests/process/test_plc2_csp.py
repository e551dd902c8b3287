"""Plc2Poller over CSP on TCP against the scripted CSP responder: PLC-2
reads up to 244 bytes, bit writes by set and reset masks, a dropped session
reopened, tries 0 still one try."""
import re
import struct
import threading

import pytest

from conftest import BITS_AT, PART_AT, PART_RECORDS, RTU, WORDS_AT, error_code, good, plc2_file, poll_rec
from saltrune_test.commands import CMD_POLL, CMD_WRITE_DATA
from saltrune_test.csp_responder import CspResponder

from saltrune_test.part_words import check_bit_writes


PACKED_AT = BITS_AT + 32  # a PLC-2 word record in the boolean area
PART_WORDS = ["050", "060"]  # the part-word records' first words, polls 5 and 6


def tcp_circuit(port):
    return struct.pack("<III", 0, 60, 8) + bytes([127, 0, 0, 1]) + struct.pack("<I", port)


@pytest.fixture
def csp():
    made = []

    def make(mode="normal"):
        r = CspResponder(0, mode=mode)
        seen = []
        answer = r.pccc.answer

        def recording(req):
            seen.append(bytes(req))
            return answer(req)
        r.pccc.answer = recording
        r.seen = seen
        threading.Thread(target=r.serve, daemon=True).start()
        made.append(r)
        return r
    yield make
    for r in made:
        r.srv.close()


def polls():
    return [poll_rec("010", 0, 0, 122, 122, WORDS_AT), poll_rec("100", 0, 0, 123, 123, WORDS_AT),
            poll_rec("030", 0, 2, 2, 32, BITS_AT), poll_rec("040", 0, 0, 2, 32, PACKED_AT)] + [
            poll_rec(word, 0, 0, (n + 15) // 16, n, at) for word, (n, _), at in zip(PART_WORDS, PART_RECORDS, PART_AT)]


def configure(unit, resp, tries=2):
    r = unit.configure(RTU, plc2_file(polls(), circuit=tcp_circuit(resp.port), ctype=3, tries=tries))
    assert not r.refused, unit.log_tail()


@pytest.mark.parametrize("mode", ["normal", "badsession", "stalefirst"])
def test_plc2_read_of_244_bytes(unit, csp, mode):
    resp = csp(mode)
    resp.pccc.table.plc2[16:16 + 244] = bytes(range(244))
    configure(unit, resp)
    good(unit, unit.poll(1), CMD_POLL)
    reads = [q for q in resp.seen if q[2] == 0x01]
    assert reads and reads[-1][-1] == 244
    got = [v for v, _ in unit.points(WORDS_AT, 3)]
    assert got == [0x0100, 0x0302, 0x0504]


def test_a_read_above_244_bytes_is_refused_without_traffic(unit, csp):
    resp = csp()
    configure(unit, resp)
    assert error_code(unit.poll(2)) == 5
    assert not [q for q in resp.seen if q[2] == 0x01]
    assert unit.wait_log("Poll request data exceeds 244 bytes")


def test_bit_write_groups_and_tries_zero(unit, csp):
    resp = csp()
    resp.pccc.table.plc2[48:50] = bytes([0x3F, 0xFF])
    configure(unit, resp, tries=0)
    good(unit, unit.write(BITS_AT + 6, [1, 0, 1]), CMD_WRITE_DATA)
    w = [q for q in resp.seen if q[2] == 0x05][-1]
    assert w[6:] == bytes([48, 0, 0x40, 0x80, 49, 0, 0x01, 0x00])
    assert resp.pccc.table.plc2[48:50] == bytes([0x7F, 0xFF])


def test_packed_bits_read_and_written_as_whole_words_keeping_other_bits(unit, csp):
    resp = csp()
    resp.pccc.table.plc2[64:68] = bytes([0x01, 0x80, 0xFF, 0x00])
    configure(unit, resp)
    good(unit, unit.poll(4), CMD_POLL)
    bits = [v for v, _ in unit.points(PACKED_AT, 32)]
    assert bits == [1 if i in (0, 15) or 16 <= i < 24 else 0 for i in range(32)]
    # Bits 7 on, 15 off, 16 off: both words go whole, built on the polled ones.
    good(unit, unit.write(PACKED_AT + 7, [1]), CMD_WRITE_DATA)
    good(unit, unit.write(PACKED_AT + 15, [0, 0]), CMD_WRITE_DATA)
    w = [q for q in resp.seen if q[2] == 0x08]
    assert w[0][6:] == bytes([64, 0, 0x81, 0x80])
    assert w[1][6:] == bytes([64, 0, 0x01, 0x00, 0xFE, 0x00])
    assert resp.pccc.table.plc2[64:68] == bytes([0x01, 0x00, 0xFE, 0x00])


def test_bit_writes_into_part_words_reach_the_plc_and_keep_the_bits_outside_the_records(unit, csp):
    resp = csp()
    table = resp.pccc.table
    configure(unit, resp)

    def place(index, word, at):
        before = 2 * int(word, 8) - 2  # byte address of the word before the record

        def load(words):
            table.plc2[before:before + 2 * len(words)] = struct.pack("<%dH" % len(words), *words)
        return (index, at, load,
                lambda n: list(struct.unpack_from("<%dH" % n, table.plc2, before)))
    check_bit_writes([place(5 + i, w, at) for i, (w, at) in enumerate(zip(PART_WORDS, PART_AT))],
                     lambda index: good(unit, unit.poll(index), CMD_POLL),
                     lambda at, value: good(unit, unit.write(at, [value]), CMD_WRITE_DATA),
                     lambda: resp.seen[-1][2], 0x05)


def test_failed_identification_before_a_write_and_the_try_times(unit, csp):
    """A Diagnostic Status that fails before a write is logged and the write
    goes on; the RTU then counts as polled. Every try logs its time."""
    resp = csp()
    answer = resp.pccc.answer
    asked = []

    def refusing(req):
        if req[2] in (0x06, 0x01):
            asked.append(req[2])
            return bytes([req[1], req[0], req[2] | 0x40, 0x10]) + req[4:6]  # illegal command
        return answer(req)
    resp.pccc.answer = refusing
    configure(unit, resp)
    good(unit, unit.write(BITS_AT + 6, [1]), CMD_WRITE_DATA)
    assert unit.wait_log("FAIL WRITE RTU 5 @ 107/1 - x1,x0,x0,x0")
    assert asked == [0x06, 0x06]
    assert [q for q in resp.seen if q[2] == 0x05]
    good(unit, unit.write(BITS_AT + 7, [1]), CMD_WRITE_DATA)
    assert asked == [0x06, 0x06]  # counted as polled: no second identification
    assert error_code(unit.poll(1)) == 5
    assert asked == [0x06, 0x06, 0x01, 0x01]
    resp.pccc.answer = answer
    good(unit, unit.poll(1), CMD_POLL)
    assert unit.wait_log("Poll Successfully Completed (")
    log = "\n".join(unit.master.log())
    assert len(re.findall(r"Command Successfully Sent \(\d+ mSec\)", log)) == 2
    assert len(re.findall(r"Poll Completed with ERRORS \(\d+ mSec\)", log)) == 2
    assert len(re.findall(r"Poll Successfully Completed \(\d+ mSec\)", log)) == 1
