"""CspPoller against the scripted CSP responder on loopback: the poll's
data found behind the typed-data header, a foreign reply skipped, and bit
writes into the responder's table."""
import os
import shutil
import struct
import threading

import pytest

from conftest import (BITS_AT, BITS_POLL, PART_FILES, RTU, THOUSAND_AT, THOUSAND_POLL, WORDS_AT, WORDS_POLL, Df1Unit,
                      check_part_word_writes, part_polls, part_rtdb)
from saltrune_test.csp_responder import CspResponder
from saltrune_test import modbus as rig
from saltrune_test import uff_builder as ub


def csp_uff(port):
    # The Df1Poller channel's polls, the RTU on a TCP circuit as CspPoller's protocol.
    polls = (ub.df1_poll("0.7.0.0", 2, 0, 10, 10, WORDS_AT)
             + ub.df1_poll("0.3.0.0", 2, 2, 32, 32, BITS_AT)
             + ub.df1_poll("0.9.0.0", 2, 2, 1000, 1000, THOUSAND_AT)
             + part_polls())
    return ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(ip=(127, 0, 0, 1), port=port, ttl=60)),
        ("mastchan01", ub.mastchan_obj(timeout=1000, entries=[(RTU, 1)])),
        ("os0101000005", ub.rtu_obj(name="CSP5", address=RTU, protocol=66, retries=1, polls=polls)),
        ("rt0101000005", ub.rtdb_obj([(10, 4, WORDS_AT), (32, 0, BITS_AT), (1000, 0, THOUSAND_AT)] + part_rtdb())),
    ])


@pytest.fixture
def csp(scratch, programs):
    def make(mode="normal", model="slc503"):
        responder = CspResponder(0, mode=mode, model=model)
        threading.Thread(target=responder.serve, daemon=True).start()
        work = rig.scratch_dir()
        with open(os.path.join(work, "customer"), "w") as f:
            f.write("CspTest\nDF1_NEWPOLLTBL=1\n")
        ch = rig.compile_uff(work, csp_uff(responder.port), ("DBM.1.cfg", "CspPoller%05d.1.cfg" % RTU))
        unit = Df1Unit(scratch, ch, program_var="CSP_POLLER", service="CspPoller", logname="CSPQRY01")
        shutil.rmtree(work, ignore_errors=True)
        unit.configure_all(rtus=(RTU,))
        made.append(responder)
        return unit, responder
    made = []
    yield make
    for r in made:
        r.srv.close()


@pytest.mark.parametrize("mode", ["normal", "badsession", "stalefirst"])
def test_poll_reads_the_words_behind_the_typed_header(csp, mode):
    unit, resp = csp(mode)
    resp.pccc.table.set_words(7, 0, [11, 22, 33, 0x1010])
    r = unit.poll(RTU, WORDS_POLL)
    assert rig.is_good(r), unit.log_tail()
    assert r.length == 16
    assert [v for v, _ in unit.points(RTU, WORDS_AT, 4)] == [11, 22, 33, 0x1010]
    assert resp.sessions == 1


def test_bits_and_bit_writes(csp):
    unit, resp = csp()
    resp.pccc.table.set_words(3, 0, [0xA5A5, 0x0F0F])
    assert rig.is_good(unit.poll(RTU, BITS_POLL)), unit.log_tail()
    got = [v for v, _ in unit.points(RTU, BITS_AT, 32)]
    assert got == [(0xA5A5 >> i) & 1 for i in range(16)] + [(0x0F0F >> i) & 1 for i in range(16)]
    r = unit.write(RTU, BITS_AT + 1, [1])
    assert rig.is_good(r), unit.log_tail()
    assert resp.pccc.table.words(3)[0] == 0xA5A7


# The part-word records follow the three polls above.
CSP_PART_POLLS = [4 + i for i in range(len(PART_FILES))]


@pytest.mark.parametrize("model,masked", [("slc503", 0xAB), ("plc5", 0x26)], ids=["slc503", "plc5"])
def test_bit_writes_into_part_words_reach_the_plc_and_keep_the_bits_outside_the_records(csp, model, masked):
    unit, resp = csp(model=model)
    sent = []
    answer = resp.pccc.answer

    def recording(req):
        sent.append(bytes(req))
        return answer(req)
    resp.pccc.answer = recording
    check_part_word_writes(unit, resp.pccc.table, CSP_PART_POLLS, lambda: sent[-1][6], masked)


def test_thousand_bits_in_one_reply(csp):
    unit, resp = csp()
    words = [(0x5555 if i % 2 else 0x00FF) for i in range(63)]
    resp.pccc.table.set_words(9, 0, words)
    assert rig.is_good(unit.poll(RTU, THOUSAND_POLL)), unit.log_tail()
    got = []
    for at in range(0, 1000, 250):
        got += [v for v, _ in unit.points(RTU, THOUSAND_AT + at, 250)]
    assert got == [(words[i // 16] >> (i % 16)) & 1 for i in range(1000)]
