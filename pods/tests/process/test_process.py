"""PodMaster's process: start-up as the launcher starts it, configuration
files one by one, the request loop's replies and the control thread."""
import os
import struct
import time

import pytest

from saltrune_test import pods as rig
from saltrune_test.harness import (
    CMD_GET_CFG_NAME, CMD_GET_DIAG, CMD_GET_DIAG_NAME, CMD_MOD_STAT, CMD_NODE_STAT, CMD_PASS_THRU, CMD_POLL,
    CMD_SET_DIAG, CMD_TERMINATE, CMD_WRITE_DATA, MSG_ERROR, MSG_REPLY, MT_REQUEST, TERMINATE_MAGIC, Queue,
    queue_exists, wait_until,
)

POD = rig.pod(1, [rig.row(-1, "ClearStak")])


def test_start_up_registers_and_answers_control(pm):
    assert pm.module.wait_log("Virtual master protocol started")
    r = pm.control(CMD_MOD_STAT)
    assert r is not None and r.cmd == CMD_MOD_STAT | MSG_REPLY and r.word(0) == 0
    r = pm.control(CMD_GET_DIAG_NAME)
    assert r.text() == "INTQRY02"


def test_terminate_with_a_wrong_guard_answers_minus_99_then_the_guard_ends_it(pm):
    r = pm.control(CMD_TERMINATE, struct.pack("<I", 0x12345678))
    assert r is not None and r.refused
    assert r.payload[:4] == bytes.fromhex("9DFFFFFF")
    assert pm.module.wait_log("BAD Magic Number 0x12345678")
    assert pm.module.proc.poll() is None
    pm.control(CMD_TERMINATE, struct.pack("<I", TERMINATE_MAGIC), timeout=0.2)
    assert wait_until(lambda: not queue_exists(pm.qid), timeout=5.0)
    assert pm.module.wait_exit(5.0) == 0


@pytest.mark.parametrize("level, want", [(9, 6), (0, 2), (5, 5)])
def test_set_diag_levels(pm, level, want):
    pm.add_rtu(1)
    r = pm.control(CMD_SET_DIAG, struct.pack("<BBH", level, 0, 0))
    assert r is not None and not r.refused
    assert pm.control(CMD_GET_DIAG).word(0) == want


def test_get_diag_flags_follow_the_rtu_categories(pm):
    pm.add_rtu(1)
    pm.add_rtu(2)
    level = pm.control(CMD_GET_DIAG).word(0) & 0xFF
    cases = [
        (struct.pack("<BBH", level, 3, 2), 0x40000000),  # one of two off: some on
        (struct.pack("<BBH", level, 1, 0), 0x80000000),  # all off
        (struct.pack("<BBH", level, 2, 1), 0x40000000),  # one on again
        (struct.pack("<BBH", level, 2, 77), 0x40000000),  # no RTU 77: no change
        (struct.pack("<BBH", level, 0, 0), 0),           # every RTU on
    ]
    for body, flags in cases:
        pm.control(CMD_SET_DIAG, body)
        assert pm.control(CMD_GET_DIAG).word(0) & 0xC0000000 == flags, body.hex()
    r = pm.control(CMD_NODE_STAT, struct.pack("<I", 2))
    assert r.word(0) == 2 | -0x80000000


def test_node_names_and_unknown_rtus_at_the_control_thread(pm):
    pm.add_rtu(4, name="MIXER")
    r = pm.control(CMD_GET_CFG_NAME, struct.pack("<I", 4))
    assert r.cmd == CMD_GET_CFG_NAME | MSG_REPLY and r.text() == "MIXER"
    for cmd in (CMD_GET_CFG_NAME, CMD_NODE_STAT, rig.CMD_CLEAR_STATS):
        r = pm.control(cmd, struct.pack("<I", 9))
        assert r.refused and r.word(0) == 2, hex(cmd)
    assert pm.module.wait_log("Cmd failed, RTU 9 not configured")
    r = pm.control(0x77)
    assert r.refused and r.word(0) == 1


def test_wrong_version_is_error_7_and_the_next_file_is_configured(pm):
    bad = pm.write_rtu(1, rig.rtu_file(1, version=2))
    r = pm.configure(bad)
    assert r is not None and r.refused and r.word(0) == 7
    assert pm.module.wait_log("Version 2 must be version 1")
    late = pm.write_rtu(2, rig.rtu_file(2, revision=9))
    r = pm.configure(late)
    assert r.refused and r.word(0) == 7
    assert pm.module.wait_log("Revision 9 must be equal or below 1")
    r = pm.configure(pm.write_rtu(3, rig.rtu_file(3, name="GOOD")))
    assert r is not None and r.cmd == rig.CMD_CONFIGURE | MSG_REPLY and r.word(0) == 0
    assert pm.control(CMD_GET_CFG_NAME, struct.pack("<I", 3)).text() == "GOOD"
    assert queue_exists(pm.qid)


def test_config_file_refusals(pm):
    cases = [
        ("missing", None, "Failed to open"),
        ("circuit type 1", rig.rtu_file(5, paths=1), "Invalid circuit type in config."),
    ]
    for what, data, log in cases:
        path = pm.write_rtu(5, data) if data is not None else os.path.join(pm.cfg, "IntPoller00099.1.cfg")
        r = pm.configure(path)
        assert r is not None and r.refused and r.word(0) == 7, what
        assert pm.module.wait_log(log), what
    assert pm.control(CMD_GET_CFG_NAME, struct.pack("<I", 5)).refused


def test_pods_load_from_the_first_internal_master_file(pm):
    section = rig.pod_section([POD, rig.pod(0x4002, [rig.row(-1, "ClearStak")] * 3)], [rig.serial_port(1)])
    pm.add_rtu(1, section=section)
    assert pm.module.wait_log("Read 2 PODs")
    assert pm.module.wait_log("Reading 1 Serial Port Configs")
    pm.add_rtu(2, section=rig.pod_section([POD]))
    time.sleep(0.2)
    assert sum("Read " in l and "PODs" in l for l in pm.log()) == 1


def test_null_master_never_reads_pods(scratch):
    pm = rig.PodMaster(scratch, channel=5, internal=False)
    pm.add_rtu(1, section=rig.pod_section([POD]))
    assert pm.control(CMD_GET_DIAG_NAME).text() == "PODMTR05"
    time.sleep(0.2)
    assert not any("PODs" in l for l in pm.log())


def test_request_loop_error_replies(pm):
    pm.add_rtu(3)
    cases = [
        # (command, payload, error, word 1)
        (CMD_POLL, struct.pack("<HHi", 8, 1, -1), 2, 8 | 1 << 16),
        (CMD_WRITE_DATA, struct.pack("<iii", 8, 40001, 1) + struct.pack("<i", 5), 2, 8),
        (rig.CMD_FREEZE, struct.pack("<iiii", 8, 1, 1, 0), 2, 8),
        (rig.CMD_PULSE, struct.pack("<iii", 8, 40001, 1), 2, 8),
        (CMD_PASS_THRU, struct.pack("<iI", 3, 2) + b"\x01\x03", 5, 3),
        (0x2077, struct.pack("<i", 3), 1, 3),
        (CMD_POLL | MSG_ERROR, struct.pack("<HHi", 3, 1, -1), 1, 3 | 1 << 16),
    ]
    for cmd, body, code, word1 in cases:
        r = pm.ask(cmd, body)
        assert r is not None, (hex(cmd), pm.log_tail())
        assert r.cmd == cmd | MSG_REPLY | MSG_ERROR, (hex(cmd), hex(r.cmd))
        assert r.reply_id == pm.qid
        assert (r.word(0), r.word(1)) == (code, word1), hex(cmd)
    assert pm.module.wait_log("Pass-thru to RTU 3, passthru not supported for Virtual Master.")
    assert pm.module.wait_log("Poll timeout from RTU 3")
    assert pm.module.wait_log("Cmd failed, RTU 8 not configured")


def test_a_master_that_keeps_asking_for_unknown_rtus_is_logged_once_per_rtu(pm):
    pm.add_rtu(3)
    for _ in range(60):
        for rtu in (8, 9):
            r = pm.ask(CMD_POLL, struct.pack("<HHi", rtu, 1, -1))
            assert r is not None and r.refused and r.word(0) == 2, pm.log_tail()
    assert pm.module.wait_log("Cmd failed, RTU 9 not configured")
    for rtu in (8, 9):
        said = [l for l in pm.module.log() if "Cmd failed, RTU %d not configured" % rtu in l]
        assert len(said) == 1, said[:3]


def test_override_answers_a_time_out_until_a_pod_sets_a_result(pm):
    pm.add_rtu(1, section=rig.pod_section([POD]))
    pm.add_rtu(2, polls=[rig.pod_poll(1)], flags=rig.IM_COPY_SCAN | rig.IM_POLL_OVERRIDE)
    r = pm.poll(2, 1)
    assert r is not None and r.refused
    assert (r.word(0), r.word(1)) == (5, 2 | 1 << 16)


def test_command_results_are_copied_to_scan_not_to_scan_itself(pm):
    scan = Queue()
    pm.scratch.queues.append(scan)
    pm.launcher.names["SCAN"] = scan.id
    pm.add_rtu(6)  # flag bit 31
    pm.add_rtu(7, flags=0)
    r = pm.write(6, 40001, [1])
    assert r is not None
    copy = scan.recv(MT_REQUEST, 5.0)
    assert copy is not None
    assert copy.cmd & ~MSG_ERROR == 0xC001 and copy.refused == r.refused
    assert copy.reply_id == -1 and copy.word(0) == 6
    assert copy.length == r.length + 4
    pm.write(7, 40001, [1])
    # The scheduler's own request gets its reply and no copy beside it.
    assert pm.ask(CMD_WRITE_DATA, struct.pack("<iiii", 6, 40001, 1, 1), reply_q=scan) is not None
    assert scan.recv(MT_REQUEST, 0.5) is None
    # A poll is never copied.
    pm.poll(6, 1)
    assert scan.recv(MT_REQUEST, 0.5) is None


def test_queue_zero_is_a_reply_queue_like_any_other(pm, queue_zero):
    zero = queue_zero
    pm.add_rtu(1)
    r = pm.control(CMD_MOD_STAT, reply_q=zero)
    assert r is not None and r.cmd == CMD_MOD_STAT | MSG_REPLY
    r = pm.ask(CMD_POLL, struct.pack("<HHi", 9, 1, -1), reply_q=zero)
    assert r is not None and r.word(0) == 2
