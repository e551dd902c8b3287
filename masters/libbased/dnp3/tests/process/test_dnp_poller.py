"""DnpPoller against the scripted outstation over TCP on the loopback: polls
into the real point database, retries, controls, link-status answers,
events and unsolicited responses; tshark's dnp3 dissector judges every frame
of both sides."""

import os
import signal
import struct
import time

import pytest

from saltrune_test.commands import CMD_FREEZE, CMD_POLL, CMD_PULSE, CMD_WRITE_DATA
from saltrune_test import scan as sr
from saltrune_test.harness import (
    CMD_CONFIGURE, MSG_REPLY, MT_CONFIGURE, MT_REGISTER, MT_REQUEST, Msg, NameServer, program_path,
    queue_exists, send_to, wait_until,
)

import dnp_files as df
from conftest import RTU, Unit, error_code, good, tcp_unit_of, tshark_verdict

POLLS = [
    df.poll(30, 1, 0, 0),      # 1: all analog inputs
    df.poll(1, 2, -1, 300),    # 2: 300 binary inputs, count form
    df.poll(20, 0, 10, 5),     # 3: start above stop
    df.poll(50, 2, 0, 0),      # 4: no such time sync
    df.poll(1, 2, 0, 9),       # 5: binary inputs 0..9
    df.poll(40, 3, 0, 9),      # 6: analog outputs as floats
    df.poll(60, 2, 0, 0),      # 7: class 1 events
]


def configure(u, **kw):
    r = u.configure(RTU, df.rtu_file(RTU, df.tcp_circuit(u.port, kw.pop("inactivity", 30)), POLLS, **kw))
    assert not r.refused, u.log_tail()


def test_all_analog_inputs_reach_the_database(tcp_unit, tmp_path):
    u = tcp_unit
    configure(u)
    r = good(u, u.poll(1), CMD_POLL)
    # Result 1: the database took changed points.
    assert r.word(1) == 1 and r.length == 20, (r.length, r.payload)
    assert u.outstation.received_app()[-1].endswith("01 1E 01 06")
    assert [v for v, q in u.points(df.AI, 3)] == [5, 6, 7]
    assert all(q for v, q in u.points(df.AI, 3))
    n, dnp, bad = tshark_verdict(u.outstation, str(tmp_path))
    assert n >= 2 and dnp == n and not bad, bad


def test_poll_result_says_whether_a_point_changed(tcp_unit):
    """Word 1 of a good poll answer is the database's word: 1 when the
    response changed a point, 0 when every value was as stored."""
    u = tcp_unit
    configure(u)
    o = u.outstation
    for ai, want in [([5, 6, 7], 1), ([5, 6, 7], 0), ([5, 9, 7], 1), ([5, 9, 7], 0)]:
        o.ai = ai
        r = good(u, u.poll(1), CMD_POLL)
        assert r.word(1) == want, (ai, r.word(1))
    # A changed IIN is a change of the poll too.
    o.iin = 0x0002  # class 1 data available
    assert good(u, u.poll(1), CMD_POLL).word(1) == 1
    assert good(u, u.poll(1), CMD_POLL).word(1) == 0
    # A command stays good when its echo changes nothing or something.
    good(u, u.write(df.BO, [1]), CMD_WRITE_DATA)


def test_invalid_poll_records_answer_error_7(tcp_unit):
    u = tcp_unit
    configure(u)
    for index in (0, 3, 4, 99):
        assert error_code(u.poll(index)) == 7, index
    assert wait_until(lambda: "Invalid start/stop values(10/5) in poll 3" in u.log_tail(200), 3)
    assert wait_until(lambda: "Invalid variation(2) in poll 4" in u.log_tail(200), 3), u.log_tail(20)
    assert u.outstation.received_app() == []


def test_count_form_reads_with_a_16_bit_quantity(tcp_unit):
    u = tcp_unit
    configure(u)
    good(u, u.poll(2), CMD_POLL)
    assert u.outstation.received_app()[-1][3:] == "01 01 02 08 2C 01"


def test_failed_poll_is_retried_once_then_marks_its_points(tcp_unit):
    u = tcp_unit
    configure(u, delay_ms=50)
    good(u, u.poll(1), CMD_POLL)
    assert all(q for v, q in u.points(df.AI, 3))
    u.outstation.clear()
    u.outstation.silent = True
    r = u.poll(1)
    assert error_code(r) == 5
    assert r.word(1) == RTU | (1 << 16)
    # Two reads went out and only the second attempt was answered.
    assert len(u.outstation.received_app()) == 2
    assert u.client.recv(MT_REQUEST, 0.3) is None
    assert wait_until(lambda: not any(q for v, q in u.points(df.AI, 10)), 3)
    u.outstation.silent = False
    good(u, u.poll(1), CMD_POLL)


def test_writes_become_direct_operates(tcp_unit):
    u = tcp_unit
    configure(u)
    good(u, u.write(df.BO + 254, [0, 5, 0]), CMD_WRITE_DATA)
    crob = lambda i, code: struct.pack("<HBBIIB", i, code, 1, 0, 0, 0).hex(" ").upper()
    want = "05 0C 01 28 03 00 " + " ".join([crob(254, 4), crob(255, 3), crob(256, 4)])
    assert u.outstation.received_app()[-1][3:] == want
    # Poll 6 reads analog outputs 0..9 as floats: the value's bits go as a float.
    bits = struct.unpack("<i", struct.pack("<f", 12.5))[0]
    good(u, u.write(df.AO + 2, [bits]), CMD_WRITE_DATA)
    assert u.outstation.received_app()[-1][3:] == "05 29 03 17 01 02 00 00 48 41 00"
    # One command holds 170 records: 170 values go out, 171 are refused.
    good(u, u.write(df.BO, [1] * 170), CMD_WRITE_DATA)
    assert u.outstation.received_app()[-1][3:].startswith("05 0C 01 17 AA 00 03 01")
    # Neither output range, or too many values: refused before any traffic.
    n = len(u.outstation.received_app())
    assert error_code(u.write(df.BI, [1])) == 7
    assert error_code(u.write(df.BO, [1] * 171)) == 7
    assert len(u.outstation.received_app()) == n


def test_pulse_entries_and_a_bad_echo(tcp_unit, tmp_path):
    u = tcp_unit
    configure(u)
    # (e0, e1, e2) -> control code, count, on-time, off-time: every row of the code table.
    rows = [
        ((2, 100, 200), (0x41, 2, 100, 200)),             # e0 > 0, e2 >= 0
        ((3, 100, -1), (0x01, 3, 100, 0x7FFFFFFF)),       # e0 > 0, e2 < 0, e1 >= 0
        ((4, -3, -1), (0x02, 4, 0x7FFFFFFD, 0x7FFFFFFF)),  # e0 > 0, e2 < 0, e1 < 0
        ((-2, 50, 7), (0x81, 2, 50, 7)),                  # e0 <= 0, e1 >= 0
        ((-1, -5, 0), (0x02, 1, 0x7FFFFFFB, 0)),          # e0 <= 0, e1 < 0
    ]
    body = struct.pack("<i", RTU) + struct.pack("<ii", df.BO + 1, len(rows))
    body += b"".join(struct.pack("<iii", *e) for e, _ in rows) + struct.pack("<ii", 0, 0)
    good(u, u.ask(CMD_PULSE, body), CMD_PULSE)
    got = bytes.fromhex(u.outstation.received_app()[-1])
    want = b"".join(struct.pack("<BBBIIB", 1 + k, *r, 0) for k, (_, r) in enumerate(rows))
    assert got[1:6] == bytes([5, 12, 1, 0x17, len(rows)]) and got[6:] == want, got.hex(" ")
    # The outstation refuses the control: status 4 in its echo.
    u.outstation.handler = lambda fc, objs, req: [(0, 0, objs[:-1] + b"\x04")] if fc == 5 else None
    assert error_code(u.ask(CMD_PULSE, body)) == 11
    # More records than one command holds are refused.
    many = struct.pack("<i", RTU) + struct.pack("<ii", df.BO, 171) + struct.pack("<iii", 1, 1, 1) * 171
    assert error_code(u.ask(CMD_PULSE, many + struct.pack("<ii", 0, 0))) == 7
    n, dnp, bad = tshark_verdict(u.outstation, str(tmp_path))
    assert dnp == n and not bad, bad


def test_outstation_link_status_requests_are_answered_by_the_client(tcp_unit, tmp_path):
    u = tcp_unit
    configure(u)
    good(u, u.poll(1), CMD_POLL)
    o = u.outstation
    req = bytes.fromhex("05 64 05 49 03 00 04 00 C9 10")
    ans = "05 64 05 8B 04 00 03 00 00 56"
    answers = lambda: [f.hex(" ").upper() for d, f in o.frames if d == "in" and f[3] == 0x8B]
    o.write_raw(req)
    assert wait_until(lambda: answers() == [ans], 3)
    # Glued in front of and behind a response: answered, and the response still counts.
    o.handler = lambda fc, objs, r: None
    glue = {"n": 0}

    def glued(fc, objs, r):
        glue["n"] += 1
        frag = bytes([0xC0 | (r[0] & 0x0F), 0x81, 0, 0]) + bytes([30, 1, 0, 0, 0, 1]) + struct.pack("<i", 42)
        o.send_fragment(frag, glue_before=req if glue["n"] == 1 else b"", glue_after=req if glue["n"] == 2 else b"")
        return []

    o.handler = glued
    good(u, u.poll(1), CMD_POLL)
    good(u, u.poll(1), CMD_POLL)
    assert wait_until(lambda: len(answers()) == 3, 3)
    assert u.points(df.AI, 1)[0] == (42, True)
    n, dnp, bad = tshark_verdict(o, str(tmp_path))
    assert dnp == n and not bad, bad


def test_events_values_and_offline_points(tcp_unit, tmp_path):
    u = tcp_unit
    configure(u)
    t = 1_700_000_000_123

    def events(fc, objs, req):
        if objs[:2] != bytes([60, 2]):
            return None
        ev = bytes([2, 2, 0x17, 2, 3, 0x81]) + struct.pack("<Q", t)[:6] + bytes([4, 0x01]) + struct.pack("<Q", t + 1000)[:6]
        cur = bytes([1, 2, 0x00, 3, 5, 0x81, 0x01, 0x00])  # 3 on, 4 off, 5 off-line
        return [(0, 0, ev + cur)]

    good(u, u.poll(1), CMD_POLL)
    u.outstation.handler = events
    good(u, u.poll(7), CMD_POLL)
    assert u.points(df.BI + 3, 2) == [(1, True), (0, True)]
    assert u.points(df.BI + 5, 1)[0][1] is False
    assert wait_until(lambda: any("Write events to 1 event queue(s) in RTU 4" in l for l in u.db.module.log()), 3)
    n, dnp, bad = tshark_verdict(u.outstation, str(tmp_path))
    assert dnp == n and not bad, bad


def test_unsolicited_is_confirmed_and_reported_as_poll_1(tcp_unit, tmp_path):
    u = tcp_unit
    configure(u)
    good(u, u.poll(1), CMD_POLL)
    u.outstation.unsolicited(bytes([30, 2, 0x17, 1, 2, 0x01]) + struct.pack("<h", -5))
    r = u.client.recv(2000, 5)
    assert r is not None and r.cmd == CMD_POLL | MSG_REPLY, u.log_tail()
    assert r.word(0) == RTU | (1 << 16) and r.word(1) == 1  # a changed point
    assert u.points(df.AI + 2, 1)[0] == (-5 & 0xFFFFFFFF, True)
    # The same value again: confirmed and reported, nothing changed.
    u.outstation.unsolicited(bytes([30, 2, 0x17, 1, 2, 0x01]) + struct.pack("<h", -5))
    r = u.client.recv(2000, 5)
    assert r is not None and r.word(1) == 0, u.log_tail()
    assert wait_until(lambda: any(a.startswith("D0 00") for a in u.outstation.received_app()), 3)
    n, dnp, bad = tshark_verdict(u.outstation, str(tmp_path))
    assert dnp == n and not bad, bad


def test_repeated_unsolicited_is_confirmed_and_stored_once(tcp_unit, tmp_path):
    """The outstation sends its unsolicited event again with the same
    sequence number (as after a lost confirm): confirmed twice, the event
    written to the database once, one report to the scanner."""
    u = tcp_unit
    configure(u)
    good(u, u.poll(1), CMD_POLL)
    o = u.outstation
    t = struct.pack("<Q", 1_700_000_000_000)[:6]
    ev = bytes([2, 2, 0x17, 1, 3, 0x81]) + t
    o.unsolicited(ev)
    assert u.client.recv(2000, 5) is not None, u.log_tail()
    o.unsol_seq -= 1
    o.unsolicited(ev)
    confirms = lambda: [a for a in o.received_app() if a.startswith("D")]
    assert wait_until(lambda: len(confirms()) == 2, 3), o.received_app()
    assert confirms()[0] == confirms()[1]
    assert u.client.recv(2000, 0.5) is None
    writes = lambda: sum("Write events to 1 event queue(s) in RTU 4" in l for l in u.db.module.log())
    assert writes() == 1
    # The next fragment is taken again.
    o.unsolicited(ev)
    assert u.client.recv(2000, 5) is not None
    assert wait_until(lambda: writes() == 2, 3)
    n, dnp, bad = tshark_verdict(o, str(tmp_path))
    assert dnp == n and not bad, bad


def test_requests_wait_while_one_is_in_flight(tcp_unit):
    u = tcp_unit
    configure(u)
    good(u, u.poll(1), CMD_POLL)
    u.outstation.silent = True
    for _ in range(2):
        send_to(u.master.qid, Msg(MT_REQUEST, CMD_POLL, u.client.id, struct.pack("<HHi", RTU, 1, u.db.module.qid)))
    stat = Msg(4000, 2, u.client.id, struct.pack("<i", RTU))
    send_to(u.master.qid, stat)
    r = u.client.recv(4000, 1.0)
    assert r is not None and r.length == 16, r
    # A terminate without reply queue is dropped.
    from saltrune_test.commands import CMD_TERMINATE, TERMINATE_MAGIC
    send_to(u.master.qid, Msg(4000, CMD_TERMINATE, -1, struct.pack("<I", TERMINATE_MAGIC)))
    first = u.client.recv(MT_REQUEST, 5)
    assert first is not None and len(u.outstation.received_app()) >= 3  # both attempts of the first poll
    u.outstation.silent = False
    second = u.client.recv(MT_REQUEST, 5)
    assert second is not None and second.cmd == CMD_POLL | MSG_REPLY
    assert u.master.proc.poll() is None


def test_event_batches_fit_the_database_queue(tcp_unit):
    """12 events of one kind for a queue of depth 8: every batch is taken."""
    u = tcp_unit
    configure(u)
    t = 1_700_000_000_000
    ev = bytes([2, 2, 0x17, 12]) + b"".join(bytes([k % 3, 0x81 if k % 2 else 0x01]) + struct.pack("<Q", t + k)[:6]
                                           for k in range(12))
    u.outstation.handler = lambda fc, objs, req: [(0, 0, ev)] if objs[:2] == bytes([60, 2]) else None
    good(u, u.poll(1), CMD_POLL)
    good(u, u.poll(7), CMD_POLL)
    writes = lambda: sum("Write events to 1 event queue(s) in RTU 4" in l for l in u.db.module.log())
    assert wait_until(lambda: writes() == 12, 3), writes()
    assert not any("does not fit its queue" in l for l in u.db.module.log())


def test_inactivity_drops_the_connection_and_reconnects(programs, scratch, outstation):
    """Inactivity time 10 s: dropped after about 11 s without data, the next
    connection after the same delay, both on the master's clock, here five
    times faster (its protocol timer keeps real time)."""
    u = tcp_unit_of(scratch, outstation, speed=5)
    configure(u, inactivity=10)
    good(u, u.poll(1), CMD_POLL)
    assert u.outstation.connections == 1
    assert wait_until(lambda: "Inactivity time 10 expired" in u.log_tail(100), 20)
    assert wait_until(lambda: u.outstation.connections == 2, 15)
    good(u, u.poll(1), CMD_POLL)


def test_freezes_time_syncs_and_the_restart_bit(tcp_unit):
    u = tcp_unit
    polls = POLLS + [df.poll(50, 1, 0, 0), df.poll(121, 0, -1, 4)]  # 8: time write, 9: freeze-and-clear 4
    r = u.configure(RTU, df.rtu_file(RTU, df.tcp_circuit(u.port), polls, mask=0x0001))
    assert not r.refused
    o = u.outstation
    good(u, u.poll(8), CMD_POLL)
    assert o.received_app()[-1][3:].startswith("02 32 01 07 01")
    good(u, u.poll(9), CMD_POLL)
    assert o.received_app()[-1][3:] == "09 14 00 07 04"
    # CMD_FREEZE of one counter above index 255, immediate freeze.
    good(u, u.ask(CMD_FREEZE, struct.pack("<iiii", RTU, df.CNT + 300, 1, 0)), CMD_FREEZE)
    assert o.received_app()[-1][3:] == "07 14 00 01 2C 01 2C 01"
    # A restart IIN in a response brings the write of IIN1.7 with mask 0x0001.
    o.iin = 0x0080
    good(u, u.poll(1), CMD_POLL)
    o.iin = 0
    assert wait_until(lambda: o.received_app()[-1][3:] == "02 50 01 00 07 07 00", 3), o.received_app()[-3:]


def test_protocol_convert_is_answered_without_traffic(tcp_unit):
    from saltrune_test.commands import CMD_PROT_CONVERT
    u = tcp_unit
    configure(u)
    body = struct.pack("<iiHHI", 0, 0, RTU, 0, 1) + bytes(range(16))
    r = u.ask(CMD_PROT_CONVERT, body)
    assert r is not None and r.cmd == CMD_PROT_CONVERT | MSG_REPLY and r.length == 48, r
    assert r.payload[:32] == body[:32]
    assert error_code(u.ask(CMD_PROT_CONVERT, struct.pack("<iiHHI", 0, 0, 77, 0, 1))) == 2
    assert u.outstation.received_app() == []


def test_outstation_time_never_sets_the_clock(tcp_unit):
    import os
    u = tcp_unit
    configure(u)
    t = struct.pack("<Q", 1_000_000_000_000)[:6]
    u.outstation.handler = lambda fc, objs, req: [(0, 0x0010, bytes([50, 1, 0x07, 1]) + t)]
    good(u, u.poll(1), CMD_POLL)
    u.outstation.unsolicited(bytes([50, 1, 0x07, 1]) + t)
    time.sleep(0.3)
    assert not os.path.exists(u.scratch.path("/wall_clock.log"))


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGQUIT, signal.SIGTERM])
def test_stop_signals_remove_the_queue_and_end_the_process(tcp_unit, sig):
    u = tcp_unit
    configure(u)
    good(u, u.poll(1), CMD_POLL)
    qid = u.master.qid
    os.kill(u.master.proc.pid, sig)
    assert u.master.wait_exit(5) == 0, u.log_tail()
    assert not queue_exists(qid)


def test_broken_pipe_drops_the_connection_and_sigio_is_ignored(tcp_unit):
    """Inactivity time 5 s: the reconnection delay is 5 s as well."""
    u = tcp_unit
    configure(u, inactivity=5)
    good(u, u.poll(1), CMD_POLL)
    os.kill(u.master.proc.pid, signal.SIGIO)
    good(u, u.poll(1), CMD_POLL)
    assert u.outstation.connections == 1
    os.kill(u.master.proc.pid, signal.SIGPIPE)
    assert wait_until(lambda: "WRITING on Broken TCP Socket" in u.log_tail(100), 3), u.log_tail()
    assert wait_until(lambda: "Close broken pipe connection socket=" in u.log_tail(100), 3)
    assert wait_until(lambda: u.outstation.connections == 2, 10)
    good(u, u.poll(1), CMD_POLL)
    assert u.master.proc.poll() is None


def test_scan_scheduler_stamps_on_result_1(programs, scratch, outstation):
    """The real scan scheduler, with entries that stamp on result 1: the
    poll that changes points stamps, the same values again do not; a last
    entry that stamps on any good result shows the scheduler got that far."""
    program_path("SCAN_SCHEDULER")
    u = Unit(scratch)
    u.port = outstation.listen_tcp()
    ai = df.poll(30, 1, 0, 0)
    r = u.configure(RTU, df.rtu_file(RTU, df.tcp_circuit(u.port), [ai, ai, ai]))
    assert not r.refused, u.log_tail()
    ns = NameServer({"DBM": u.db.module.qid, "Rtu%05d" % RTU: u.master.qid})
    scratch.servers.append(ns)
    scan = scratch.start(program_path("SCAN_SCHEDULER"), args=[str(ns.id), "SCAN", "4", "CHN01SCN"],
                         env=scratch.env(TZ="UTC"))
    reg = ns.queue.recv(MT_REGISTER, 5.0)
    assert reg is not None, scan.log()
    body = sr.table_body([sr.rtu_record(RTU)], [
        sr.scan_record(RTU, 1, 600, sr.ACTIVE | sr.STAMP_ON_1, addr=df.STAMP, fmt=2),
        sr.scan_record(RTU, 2, 600, sr.ACTIVE | sr.STAMP_ON_1, addr=df.STAMP + 2, fmt=2),
        sr.scan_record(RTU, 3, 600, sr.ACTIVE | sr.STAMP_ON_GOOD, addr=df.STAMP + 4, fmt=2),
    ])
    path = scratch.write_config("Channel01/SCAN.1.cfg", 1, 1, body)
    send_to(reg.reply_id, Msg(MT_CONFIGURE, CMD_CONFIGURE, ns.id, path.encode() + b"\0", len(path) + 22))
    assert ns.queue.recv(MT_CONFIGURE, 5.0) is not None, scan.log()
    stamps = lambda: [v for v, q in u.points(df.STAMP, 6)]
    assert wait_until(lambda: stamps()[4] != 0, 15), (stamps(), scan.log()[-10:], u.log_tail())
    got = stamps()
    assert got[0] != 0 or got[1] != 0, got  # poll 1 wrote 5, 6, 7 over zeros
    assert got[2:4] == [0, 0], got          # poll 2 found them unchanged
    assert [v for v, q in u.points(df.AI, 3)] == [5, 6, 7]
