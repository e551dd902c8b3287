"""ModbusPoller as the channel sees it: a real master process configured
from compiled RTU files, polling pymodbus devices over Modbus/TCP and
Modbus RTU on a pty, writing into a real point database."""

import os
import struct

import pytest

from saltrune_test.harness import (
    CMD_TERMINATE, MSG_ERROR, MSG_REPLY, MT_REQUEST, TERMINATE_MAGIC, Msg, alive, queue_exists, send_to,
    wait_until,
)
from saltrune_test import modbus as rig
from saltrune_test.modbus import (
    CMD_NODE_STAT, CMD_PASS_THRU, CMD_POLL, CMD_WRITE_DATA, COIL_BASE, COIL_POLL, HR_BASE, HR_POLL,
    SERIAL_RTU, TCP_RTU, error_code, payload,
)
from saltrune_test.commands import CMD_CLEAR_STATS, CMD_GET_CFG_NAME

BOTH = pytest.mark.parametrize("rtu", [TCP_RTU, SERIAL_RTU], ids=["tcp", "serial"])


def rtu_word(rtu, index):
    """The PollRequest's first word as replies repeat it."""
    return rtu | (index << 16)


def good(unit, reply, cmd):
    assert reply is not None, f"no reply:\n{unit.log_tail()}"
    assert reply.cmd == cmd | MSG_REPLY, (
        f"cmd {reply.cmd:#x} payload {payload(reply).hex()} (error {reply.word(0)}):\n{unit.log_tail()}")
    assert reply.reply_id == unit.master.qid
    return reply


# ---------------------------------------------------------------- polls

@BOTH
def test_poll_stores_holding_registers(running, devices, rtu):
    devices.set_hr(rtu, 0, [11, 0x1234, 0xBEEF, 65535])
    r = good(running, running.poll(rtu, HR_POLL), CMD_POLL)
    assert (r.length, r.word(0)) == (16, rtu_word(rtu, HR_POLL))
    assert r.word(1) in (0, 1)  # the database's "changed" answer, both good
    assert running.points(rtu, HR_BASE, 4) == [(11, True), (0x1234, True), (0xBEEF, True), (65535, True)]

    # The same reply goes to the scan scheduler, found through the launcher.
    copy = running.scan.recv(MT_REQUEST, 2.0)
    assert copy is not None, running.log_tail()
    assert (copy.cmd, payload(copy)) == (r.cmd, payload(r))
    assert "SCAN" in running.launcher.asked

    # A second poll sees the device's new values.
    devices.set_hr(rtu, 0, [1, 2, 3, 4])
    good(running, running.poll(rtu, HR_POLL), CMD_POLL)
    assert [v for v, _ in running.points(rtu, HR_BASE, 4)] == [1, 2, 3, 4]


def test_scan_copy_without_requester_and_not_twice_to_scan(running):
    # No reply queue: nothing to the requester, the copy still to SCAN.
    send_to(running.master.qid, Msg(MT_REQUEST, CMD_POLL, -1, struct.pack("<HHi", TCP_RTU, HR_POLL, running.dbm.qid)))
    copy = running.scan.recv(MT_REQUEST, 8.0)
    assert copy is not None and copy.cmd == CMD_POLL | MSG_REPLY, running.log_tail()
    # Asked by SCAN itself: one answer, no copy.
    r = good(running, running.poll(TCP_RTU, HR_POLL, reply_q=running.scan), CMD_POLL)
    assert r.word(1) in (0, 1)
    assert running.scan.recv(MT_REQUEST, 0.5) is None
    assert running.client.recv(MT_REQUEST, 0.1) is None


def test_poll_stores_coils(running, devices):
    bits = [1, 0, 1, 1, 0, 0, 0, 1]
    devices.set_coils(TCP_RTU, 0, bits)
    r = good(running, running.poll(TCP_RTU, COIL_POLL), CMD_POLL)
    assert (r.word(0), r.word(1) in (0, 1)) == (rtu_word(TCP_RTU, COIL_POLL), True)
    assert running.points(TCP_RTU, COIL_BASE, 8) == [(b, True) for b in bits]


@BOTH
def test_silent_device_fails_poll_and_marks_points_invalid(running, devices, rtu):
    devices.set_hr(rtu, 0, [5, 6, 7, 8])
    good(running, running.poll(rtu, HR_POLL), CMD_POLL)
    devices.mute(rtu)
    r = running.poll(rtu, HR_POLL)
    assert error_code(r) == 5, running.log_tail()
    assert r.cmd == CMD_POLL | MSG_REPLY | MSG_ERROR
    assert (r.length, r.word(1)) == (20, rtu_word(rtu, HR_POLL))
    # The record's points lose their quality; their last values stay.
    assert wait_until(lambda: running.points(rtu, HR_BASE, 4) == [(5, False), (6, False), (7, False), (8, False)],
                      2.0), running.points(rtu, HR_BASE, 4)
    # Both tries went to the device.
    stat = running.control(CMD_NODE_STAT, struct.pack("<H", rtu))
    assert stat is not None and struct.unpack_from("<i", stat.payload, 8)[0] == rig.TRIES, running.log_tail()
    assert running.master.wait_log(f"Poll timeout from RTU {rtu}", 2.0), running.log_tail()


@pytest.mark.parametrize("rtu,index,code,log", [
    (77, HR_POLL, 2, "Cmd failed, RTU 77 not configured"),
    (TCP_RTU, 0, 5, "Scan -1 not a Poll"),
    (TCP_RTU, 9, 5, "Scan 8 not a Poll"),
], ids=["unknown-rtu", "index-0", "index-past-table"])
def test_poll_refused(running, devices, rtu, index, code, log):
    r = running.poll(rtu, index)
    assert error_code(r) == code, running.log_tail()
    assert running.master.wait_log(log, 2.0), running.log_tail()
    assert devices.requests == []  # no device exchange was made for it


def test_poll_before_configuration_is_unknown_rtu(unit):
    r = unit.poll(TCP_RTU, HR_POLL)
    assert error_code(r) == 2 and r.length == 16


# ---------------------------------------------------------------- writes

@pytest.mark.parametrize("rtu,addr,values,device_addr", [
    (TCP_RTU, HR_BASE + 1, [1234], 1),          # one register: function 6
    (TCP_RTU, HR_BASE, [7, 8, 9], 0),           # several: function 16
    (SERIAL_RTU, HR_BASE + 3, [0xABCD], 3),
    (SERIAL_RTU, HR_BASE, [1, 2, 3, 4], 0),
], ids=["tcp-one", "tcp-three", "serial-one", "serial-four"])
def test_write_holding_registers_reaches_device(running, devices, rtu, addr, values, device_addr):
    r = good(running, running.write(rtu, addr, values), CMD_WRITE_DATA)
    assert (r.length, r.word(0), r.word(1), r.word(2)) == (24, rtu, addr, len(values))
    assert devices.hr(rtu, device_addr, len(values)) == values


def test_write_coils_reaches_device(running, devices):
    devices.set_coils(TCP_RTU, 0, [0, 0, 0, 0, 1, 0, 0, 0])
    good(running, running.write(TCP_RTU, COIL_BASE + 2, [1]), CMD_WRITE_DATA)   # function 5
    good(running, running.write(TCP_RTU, COIL_BASE + 4, [0]), CMD_WRITE_DATA)
    assert devices.coils(TCP_RTU, 0, 8) == [False, False, True, False, False, False, False, False]
    good(running, running.write(TCP_RTU, COIL_BASE, [1, 1, 0, 1]), CMD_WRITE_DATA)  # function 15
    assert devices.coils(TCP_RTU, 0, 8) == [True, True, False, True, False, False, False, False]


def test_write_to_silent_device_fails(running, devices):
    devices.mute(TCP_RTU)
    assert error_code(running.write(TCP_RTU, HR_BASE, [1])) == 5, running.log_tail()


# ---------------------------------------------------------------- pass-through

def test_pass_thru_returns_device_reply(running, devices):
    devices.set_hr(TCP_RTU, 0, [0x0102, 0x0304])
    devices.set_hr(SERIAL_RTU, 0, [0x0A0B, 0x0C0D])
    cases = [
        # Over TCP the request goes out as given: here a whole MBAP frame.
        (TCP_RTU, bytes.fromhex("0007 0000 0006 01 03 0000 0002"),
         bytes.fromhex("0007 0000 0007 01 03 04 0102 0304")),
        (SERIAL_RTU, rig.rtu_frame("02 03 0000 0002"), rig.rtu_frame("02 03 04 0A0B 0C0D")),
    ]
    for rtu, request, answer in cases:
        r = good(running, running.pass_thru(rtu, request), CMD_PASS_THRU)
        n = struct.unpack_from("<I", r.payload, 4)[0]
        assert r.payload[8:8 + n].hex() == answer.hex(), (rtu, running.log_tail())
        assert r.length == 20 + n


def test_pass_thru_longer_than_its_request_is_refused(running):
    # The count claims two bytes the request does not hold: they would be an
    # earlier message's, so nothing goes to the device.
    frame = rig.rtu_frame("02 03 0000 0002")
    r = running.ask(CMD_PASS_THRU, struct.pack("<iI", SERIAL_RTU, len(frame) + 2) + frame)
    assert r is not None and r.refused, running.log_tail()
    assert running.master.wait_log(f"Pass-thru of {len(frame) + 2} bytes to RTU {SERIAL_RTU} refused", 2.0), running.log_tail()


# ---------------------------------------------------------------- control thread

@pytest.mark.parametrize("rtu,size,ctype,port", [
    (TCP_RTU, 71, 3, None),
    (SERIAL_RTU, 95, 1, rig.COM_PORT),
], ids=["tcp", "serial"])
def test_node_stat_reports_link_and_counters(running, devices, rtu, size, ctype, port):
    before = running.control(CMD_NODE_STAT, struct.pack("<H", rtu))
    assert before is not None and before.cmd == CMD_NODE_STAT | MSG_REPLY, running.log_tail()
    assert before.length == size
    w = struct.unpack_from("<10i", before.payload, 0)
    assert w[0] & 0xFFFF == rtu and w[0] < 0  # bit 31: diagnostics on for a new RTU
    assert w[1] == -1  # nothing opened yet
    assert w[2:7] == (0, 0, 0, 0, 0)
    assert w[7] == ctype
    assert w[8] == (devices.tcp_port if port is None else port)

    good(running, running.poll(rtu, HR_POLL), CMD_POLL)
    after = running.control(CMD_NODE_STAT, struct.pack("<H", rtu))
    w = struct.unpack_from("<10i", after.payload, 0)
    assert w[1] == 0, "link open after a good poll"
    assert w[2:7] == (1, 1, 1, 1, 1)  # last tries, tries, polls, lifetime tries, lifetime polls
    # The circuit record as configured: all of a serial one, a TCP one up
    # to its first address.
    n = 20 if ctype == 3 else 44
    cfg = open(running.rtu_file(rtu), "rb").read()
    assert after.payload[36:36 + n].hex() == cfg[52:52 + n].hex()


def test_control_names_and_clears_an_rtu(running):
    name = running.control(CMD_GET_CFG_NAME, struct.pack("<H", SERIAL_RTU))
    assert name is not None and name.cmd == CMD_GET_CFG_NAME | MSG_REPLY, running.log_tail()
    assert name.text(0) == "SER2"
    good(running, running.poll(SERIAL_RTU, HR_POLL), CMD_POLL)
    r = running.control(CMD_CLEAR_STATS, struct.pack("<H", SERIAL_RTU))
    assert r is not None and r.cmd == CMD_CLEAR_STATS | MSG_REPLY, running.log_tail()
    w = struct.unpack_from("<6i", running.control(CMD_NODE_STAT, struct.pack("<H", SERIAL_RTU)).payload, 0)
    assert w[2:6] == (1, 0, 0, 1) and w[1] == 0  # last tries, tries, polls, lifetime tries; link still open
    for cmd in (CMD_NODE_STAT, CMD_GET_CFG_NAME, CMD_CLEAR_STATS):
        assert error_code(running.control(cmd, struct.pack("<H", 77))) == 2, hex(cmd)


def test_unknown_command_and_stray_reply(running, devices):
    assert error_code(running.ask(0x2077, struct.pack("<i", TCP_RTU))) == 1
    assert running.master.wait_log("ERROR: Unknown Cmd=2077", 2.0), running.log_tail()
    # A reply arriving on the master's queue is dropped, never answered.
    send_to(running.master.qid, Msg(MT_REQUEST, CMD_POLL | MSG_REPLY, running.client.id,
                                    struct.pack("<HHi", TCP_RTU, HR_POLL, running.dbm.qid)))
    assert running.master.wait_log("Discarding Cmd=6000", 2.0), running.log_tail()
    assert running.client.recv(MT_REQUEST, 0.5) is None
    assert devices.requests == []


def test_terminate_needs_the_guard(running):
    r = running.control(CMD_TERMINATE, struct.pack("<I", TERMINATE_MAGIC ^ 1))
    assert error_code(r) == -99
    assert alive(running.master.proc.pid)
    good(running, running.poll(TCP_RTU, HR_POLL), CMD_POLL)

    assert running.control(CMD_TERMINATE, struct.pack("<I", TERMINATE_MAGIC), timeout=1.0) is None
    assert running.master.wait_exit(15) == 0, running.log_tail()
    assert not queue_exists(running.master.qid)
    assert running.master.wait_log("Exiting", 1.0)


# ---------------------------------------------------------------- configuration

def _truncated(data):
    return data[:len(data) - 9]  # ends inside the poll table


def _unknown_circuit(data):
    return data[:48] + struct.pack("<I", 9) + data[52:]


@pytest.mark.parametrize("damage,log", [
    (None, "Failed to open"),
    (_unknown_circuit, "Unknown circuit type in config."),
    (_truncated, ""),
    (lambda d: d[:30], ""),
], ids=["missing", "circuit-type", "short-poll-table", "short-params"])
def test_bad_rtu_file_is_refused_and_others_served(unit, devices, damage, log):
    bad = os.path.join(unit.cfg, "ModbusPoller00009.1.cfg")
    if damage is not None:
        with open(bad, "wb") as f:
            f.write(damage(open(unit.rtu_file(SERIAL_RTU), "rb").read()))
    r = unit.configure(bad)
    assert r is not None, unit.log_tail()
    assert r.cmd == rig.CMD_CONFIGURE | MSG_REPLY | MSG_ERROR and r.word(0) == 7, (hex(r.cmd), unit.log_tail())
    if log:
        assert unit.master.wait_log(log, 2.0), unit.log_tail()
    # The master goes on: the good RTU configures and polls.
    unit.configure_all((TCP_RTU,))
    devices.set_hr(TCP_RTU, 0, [42])
    good(unit, unit.poll(TCP_RTU, HR_POLL), CMD_POLL)
    assert unit.points(TCP_RTU, HR_BASE, 1) == [(42, True)]
    assert error_code(unit.poll(SERIAL_RTU, HR_POLL)) == 2


def test_wrong_revision_fails_that_rtu_only(unit):
    data = open(unit.rtu_file(TCP_RTU), "rb").read()
    bad = os.path.join(unit.cfg, "ModbusPoller00008.1.cfg")
    with open(bad, "wb") as f:
        f.write(data[:2] + struct.pack("<H", 0x7FFF) + data[4:])
    r = unit.configure(bad)
    assert r is not None and r.word(0) == 7, unit.log_tail()
    assert unit.master.wait_log("Revision 32767 must be equal or below", 5.0), unit.log_tail()
    assert queue_exists(unit.master.qid)
    assert unit.poll(TCP_RTU, 1) is not None, unit.log_tail()  # the other RTUs keep being served
