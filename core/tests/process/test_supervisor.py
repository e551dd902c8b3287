"""The root supervisor seen from outside: start-up under a scratch root,
its requests, the reconfiguration with the test acting as the watchdog, and
its signals."""

import os
import signal
import struct
import subprocess

import pytest
import sysv_ipc

from saltrune_test.commands import CMD_GET_SYS_NUMBER, CMD_RECONFIGURE, CMD_SET_CLOCK, CMD_SYS_CMD, MT_WATCHDOG
from saltrune_test.core import (
    CMD_LIST_CHILD, FullModule, alive, cmdline, launch_record, queue_key, semaphore_sets, wait_until,
)
from saltrune_test.harness import (
    CMD_FIND_NAME, CMD_GET_CFG_NAME, CMD_GET_DIAG, CMD_GET_DIAG_NAME, CMD_MOD_STAT, CMD_REGISTER,
    CMD_SET_DIAG, CMD_TERMINATE, MSG_ERROR, MSG_REPLY, MT_CONTROL, MT_REQUEST, Msg, Queue, RECONFIG_MAGIC,
    TERMINATE_MAGIC, above_notice, queue_exists, queue_of_pid, send_to, word,
)

USAGE = [
    "Insufficient command line parameters to start the Moltraze/Saltrune.",
    "The command line parameters should be as follows...",
    "Name of Configuration file.",
    "Initial diagnostic service level.",
    "Diagnostic logging module name.",
    "Launch instruction file.",
]


def u32(v):
    return struct.pack("<I", v)


def run_plain(rig, args, timeout=10):
    return subprocess.run([rig.programs["core"]] + args, cwd=rig.s.root, env=rig.s.env(),
                          capture_output=True, text=True, timeout=timeout)


# ---- command line and refusals at start ----

@pytest.mark.parametrize("args", [[], ["cfg"], ["cfg", "4", "CORE"]])
def test_too_few_arguments_print_usage(rig, args):
    r = run_plain(rig, args)
    assert r.returncode == 1
    assert r.stdout.splitlines() == USAGE


@pytest.mark.parametrize("flag", ["--version", "--help"])
def test_version(rig, flag):
    r = run_plain(rig, [flag])
    assert (r.returncode, r.stdout) == (0, "MoltrazeCore/CoreSupervisor version  1.9\n")


def _recording_script(rig, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> \"{rig.s.stub_log}\"\n")
    os.chmod(path, 0o755)


def test_pending_reboot_request_reboots_before_the_queue_exists(rig):
    for name in ("S03muxe", "S11muxe"):
        _recording_script(rig, rig.s.path("/etc/init.d/" + name))
    rig.s.stub("sleep")
    reset = rig.s.path("/home/saltrune/reset")
    with open(reset, "w") as f:
        f.write("reboot\n")
    core = rig.start()
    assert core.wait_exit(timeout=20) == 1, core.log()
    assert rig.s.stub_calls() == ["S03muxe stop", "S11muxe stop", "date", "sync", "sleep 5", "reboot"]
    assert not os.path.exists(reset)
    with open(rig.s.path("/home/saltrune/Problem.txt")) as f:
        problem = f.read()
    assert f"Delete {reset}; sync; sleep 5; reboot...\n" in problem
    assert problem.index("Delete") > 0  # the date line comes first
    assert not os.path.exists(rig.s.path("/CoreMSQID"))


@pytest.mark.parametrize("content", [b"reconfigure\n", b""])
def test_reset_file_for_the_pulser_is_left(rig, content):
    reset = rig.s.path("/home/saltrune/reset")
    with open(reset, "wb") as f:
        f.write(content)
    rig.start()
    assert queue_key(rig.qid()) == rig.pid
    assert os.path.exists(reset)
    assert "reboot" not in rig.s.stub_calls()


@pytest.mark.parametrize("version,revision,lines", [
    (2, 9, ["wrong version/revision", "Version 2 must be version 1"]),
    (1, 10, ["wrong version/revision", "Revision 10 must be equal or below 9"]),
    (None, None, ["Could not open config file: No such file or directory"]),
])
def test_refused_core_config_ends_and_removes_the_queue(rig, version, revision, lines):
    if version is None:
        os.remove(rig.core_config)
    else:
        rig.write_core_config(version=version, revision=revision)
    core = rig.start()
    assert core.wait_exit(timeout=10) == 0
    for text in lines:
        assert rig.logged(text), rig.core.log()
    if version is not None:
        assert rig.logged(f"Config file {rig.core_config} wrong version/revision")
    assert queue_of_pid(rig.pid) is None
    assert semaphore_sets() == {}


# ---- a running unit with two probes ----

@pytest.fixture
def unit(rig):
    rig.two_probes()
    rig.start(level="9")
    rig.running(["ProbeA", "ProbeB"])
    return rig


def test_start_publishes_queue_and_port_semaphores(unit):
    q = queue_of_pid(unit.pid)
    assert q is not None and q.id == unit.qid()
    with open(unit.s.path("/CoreMSQID")) as f:
        assert f.read() == "%x\n" % q.id
    with open(unit.s.path("/CorePID")) as f:
        assert f.read() == f"{unit.pid}\n"
    sets = semaphore_sets()
    assert sorted(sets) == [1, 2, 3]  # N = 2
    for key, row in sets.items():
        assert (row["nsems"], row["perms"]) == (2, 660)
        assert sysv_ipc.Semaphore(key).value == 1
    assert unit.logged(f"Moltraze/Saltrune MSQID is {q.id}, PID={unit.pid}")
    assert unit.logged("Moltraze/Saltrune name set to Test Unit")
    assert unit.logged("Moltraze/Saltrune number set to 0x80001234")


def test_name_table(unit):
    qa, qb = unit.find("ProbeA"), unit.find("ProbeB")
    for name, q in (("ProbeA", qa), ("ProbeB", qb)):
        owner = queue_key(q)
        assert alive(owner) and os.path.basename(cmdline(owner)[0]) == name
    assert unit.find("Nobody") is None

    names, end = unit.walk()
    assert names == [("ProbeA", qa), ("ProbeB", qb)]
    assert (end.cmd, end.length, end.word(0), end.word(1)) == (CMD_LIST_CHILD | MSG_REPLY | MSG_ERROR, 20, 2, 2)
    r = unit.list_child(-1)
    assert (r.refused, r.word(0), r.word(1)) == (True, 2, 2)
    first = unit.list_child(0)
    assert (first.length, first.reply_id) == (16 + len("ProbeA"), unit.qid())

    # A name registered again takes the new queue; registrations get no reply.
    other = Queue()
    try:
        unit.register("ProbeB", other.id)
        assert unit.find("ProbeB") == other.id
        assert unit.s.parent.recv(0, timeout=0.2) is None
    finally:
        other.remove()


def test_control_and_system_requests(unit):
    cases = [
        # cmd, payload, reply cmd, length, first word
        (CMD_MOD_STAT, b"", 0x4001, 16, 0),
        (CMD_GET_DIAG, b"", 0x4004, 16, 9),  # the start level, not clamped
        (CMD_GET_SYS_NUMBER, b"", 0x6020, 16, 0x1234),  # bit 31 cleared
        (0x1234, word(5), 0x80005234, 16, 1),
        (CMD_MOD_STAT | 0x10000, b"", 0x80014001, 16, 1),  # the whole word is the code
        (CMD_RECONFIGURE, u32(RECONFIG_MAGIC ^ 0xFF) + b"touch x\0", 0x8000400D, 16, -99),
    ]
    for cmd, payload, rcmd, length, w in cases:
        r = unit.ask(cmd, payload)
        assert r is not None, hex(cmd)
        assert (r.cmd, r.length, r.word(), r.reply_id) == (rcmd, length, w, unit.qid()), hex(cmd)
    assert unit.logged(f"BAD Magic Number 0x{RECONFIG_MAGIC ^ 0xFF:x}")

    r = unit.ask(CMD_GET_DIAG_NAME)
    assert (r.cmd, r.length, r.text()) == (0x400A, 12 + 4, "CORE")
    r = unit.ask(CMD_GET_CFG_NAME, struct.pack("<H", 7))
    assert (r.cmd, r.length, r.text()) == (0x400B, 16 + len("Test Unit"), "Test Unit")

    for sent, level in [(-1, 6), (0, 2), (1, 2), (4, 4), (7, 6)]:
        r = unit.ask(CMD_SET_DIAG, word(sent))
        assert (r.cmd, r.length, r.word()) == (0x4003, 16, sent)
        assert unit.ask(CMD_GET_DIAG).word() == level
    assert unit.core.proc.poll() is None


def test_clock_and_shell_commands(unit):
    r = unit.ask(CMD_SET_CLOCK, b"123115302026")
    assert (r.cmd, r.length) == (0x6021, 16)
    assert unit.s.stub_calls() == ["date 123115302026", "hwclock -w"]
    assert unit.logged(f"Clock to date 123115302026     for {unit.s.parent.id}")

    r = unit.ask(CMD_SET_CLOCK, b"1231153020x6")
    assert (r.cmd, r.length) == (0x6021, 16)
    assert unit.s.stub_calls() == ["date 123115302026", "hwclock -w"]  # nothing more ran

    mark = unit.s.path("/sys_cmd_ran")
    r = unit.ask(CMD_SYS_CMD, f"touch {mark}".encode() + b"\0")
    assert (r.cmd, r.length) == (0x6022, 16)
    assert os.path.exists(mark)  # run to its end before the answer
    assert unit.logged(f"SysCmd[touch {mark}] for {unit.s.parent.id}")

    r = unit.ask(CMD_SYS_CMD, b"\0")
    assert (r.cmd, r.length) == (0x6022, 16)
    assert unit.s.stub_calls() == ["date 123115302026", "hwclock -w"]


def test_requests_without_reply_queue_or_with_reply_flag_do_nothing(unit):
    marks = [unit.s.path(f"/not_run_{k}") for k in range(2)]
    send_to(unit.qid(), Msg(MT_REQUEST, CMD_SYS_CMD, -1, f"touch {marks[0]}".encode() + b"\0"))
    send_to(unit.qid(), Msg(MT_REQUEST, CMD_SYS_CMD | MSG_REPLY, unit.s.parent.id,
                            f"touch {marks[1]}".encode() + b"\0"))
    send_to(unit.qid(), Msg(MT_REQUEST, CMD_SET_CLOCK, -1, b"123115302026"))
    send_to(unit.qid(), Msg(MT_REQUEST, CMD_SET_DIAG, -1, word(3)))
    # Served in order: once this is answered, the ones before were seen.
    r = unit.ask(CMD_GET_DIAG)
    assert r.word() == 9
    assert unit.s.parent.recv(0, timeout=0.2) is None
    assert not any(os.path.exists(m) for m in marks)
    assert unit.s.stub_calls() == []


def test_child_death_is_logged_and_the_module_started_again(unit):
    old_q = unit.find("ProbeA")
    pid = queue_key(old_q)
    argv = cmdline(pid)
    os.kill(pid, signal.SIGKILL)
    assert unit.logged(f"Core child {pid} death detected.", timeout=5), unit.core.log()
    assert unit.logged(f"CORE: ProbeA (pid {pid}) ended: signal 9 (SIGKILL)"), unit.core.log()
    assert unit.ask(CMD_MOD_STAT).word() == 0
    # Started again with its configuration, under its own name, and the
    # queue the dead one left is gone.
    assert wait_until(lambda: unit.find("ProbeA") not in (None, old_q), timeout=10), unit.core.log()
    new_pid = queue_key(unit.find("ProbeA"))
    assert new_pid != pid and alive(new_pid)
    assert unit.logged("Starting ProbeA again (1 of 3 within a minute)")
    assert cmdline(new_pid) == argv  # the same program, parent, name, level and log name
    assert unit.log_text().count("PROBEA: Probe running") == 2  # configured again, so it runs
    assert queue_of_pid(pid) is None


def test_module_that_stops_with_status_zero_is_left_stopped(unit):
    q = unit.find("ProbeB")
    pid = queue_key(q)
    os.kill(pid, signal.SIGTERM)  # the module's own handler: queue removed, status 0
    assert unit.logged(f"CORE: ProbeB (pid {pid}) stopped: exit status 0", timeout=5), unit.core.log()
    assert unit.ask(CMD_MOD_STAT).word() == 0
    # A clean end is no error: the death line is below error level.
    death = [l for l in unit.core.log() if f"Core child {pid} death detected." in l]
    assert death and not any(" err " in l for l in death), death
    assert "Starting ProbeB again" not in unit.log_text()


def test_restarts_past_the_budget_take_the_units_restart_path(unit):
    for k in range(4):
        assert wait_until(lambda: unit.find("ProbeA") is not None and alive(queue_key(unit.find("ProbeA")) or 0),
                          timeout=10), unit.core.log()
        pid = queue_key(unit.find("ProbeA"))
        os.kill(pid, signal.SIGKILL)
        assert unit.logged(f"ProbeA (pid {pid}) ended: signal 9 (SIGKILL)", timeout=5), unit.core.log()
        if k < 3:
            assert unit.logged(f"Starting ProbeA again ({k + 1} of 3 within a minute)", timeout=10)
    # The fourth end within the minute: a reconfiguration is asked for (the
    # operators' own request file, which the watchdog pulser takes).
    assert unit.logged("ProbeA ended 4 times within a minute; restarting the unit", timeout=5), unit.core.log()
    assert os.path.exists(unit.s.path("/home/saltrune/reconfigure"))
    assert unit.logged("No watchdog pulser to take the reconfiguration; left to the hardware watchdog")
    assert unit.log_text().count("Starting ProbeA again") == 3


def test_sigterm_stops_the_tables_modules(unit):
    pids = [queue_key(unit.find(n)) for n in ("ProbeA", "ProbeB")]
    unit.core.proc.send_signal(signal.SIGTERM)
    assert unit.core.wait_exit(timeout=10) == 0
    assert unit.logged("Moltraze/Saltrune shutting down")
    assert not queue_exists(unit.qid())
    assert wait_until(lambda: not any(alive(p) for p in pids), timeout=10)
    for p in pids:
        assert queue_of_pid(p) is None  # the probes' own handler removed them


# ---- reconfiguration, the test acting as the watchdog ----

def _reconfigure(rig, wdog, command, guard=RECONFIG_MAGIC):
    payload = u32(guard) + command.encode() + b"\0"
    send_to(rig.qid(), Msg(MT_REQUEST, CMD_RECONFIGURE, wdog.id, payload, 256))


def _watchdog_answer(rig, wdog, command, cmd=CMD_TERMINATE, guard=TERMINATE_MAGIC, reply_id=None):
    payload = u32(guard) + command.encode() + b"\0"
    send_to(rig.qid(), Msg(MT_WATCHDOG, cmd, wdog.id if reply_id is None else reply_id, payload, 256))


def _children_txt(rig):
    with open(rig.s.path("/tmp/saltrune/Children.txt")) as f:
        return f.read()


def test_reconfiguration_stops_all_but_the_watchdog(unit):
    wdog = Queue()
    unit.s.queues.append(wdog)
    unit.register("Watchdog", wdog.id)
    qa, qb = unit.find("ProbeA"), unit.find("ProbeB")
    pids = [queue_key(qa), queue_key(qb)]
    stopping = unit.s.path("/tmp/saltrune/stopping")

    _reconfigure(unit, wdog, f"touch {stopping}")
    t = wdog.recv(MT_WATCHDOG, timeout=10)
    assert t is not None, unit.core.log()
    assert (t.cmd, t.reply_id, t.length, t.word() & 0xFFFFFFFF) == (CMD_TERMINATE, unit.qid(), 16, TERMINATE_MAGIC)
    assert os.path.exists(stopping)
    assert unit.logged(f"WatchDog Cmd1=<touch {stopping}>")
    assert unit.logged(f"Skipping WDOG first pass @ {wdog.id}")
    assert _children_txt(unit) == f"..Killing ProbeA @ {qa}..\n..Killing ProbeB @ {qb}..\nCalling Start\n"
    assert semaphore_sets() == {}
    assert unit.s.stub_calls() == ["start"]
    # The probes take their CMD_TERMINATE and end.
    assert wait_until(lambda: not any(alive(p) for p in pids), timeout=10), unit.core.log()
    assert wdog.recv(0, timeout=0.1) is None  # the watchdog got nothing else

    # Only the watchdog's own guarded CMD_TERMINATE ends the wait.
    stray = Queue()
    unit.s.queues.append(stray)
    decoys = [unit.s.path(f"/decoy{k}") for k in range(3)]
    _watchdog_answer(unit, wdog, f"touch {decoys[0]}", guard=0x1234)
    _watchdog_answer(unit, wdog, f"touch {decoys[1]}", reply_id=stray.id)
    _watchdog_answer(unit, wdog, f"touch {decoys[2]}", cmd=CMD_MOD_STAT)
    assert wait_until(lambda: unit.log_text().count("while waiting on the watchdog") == 3, timeout=5)
    assert unit.core.proc.poll() is None
    assert not any(os.path.exists(d) for d in decoys)

    _watchdog_answer(unit, wdog, f"rm {stopping}")
    assert unit.core.wait_exit(timeout=10) == 0
    assert not os.path.exists(stopping)
    assert not queue_exists(unit.qid())


def test_full_queue_does_not_hold_the_reconfiguration(unit):
    stuck = FullModule()
    try:
        wdog = Queue()
        unit.s.queues.append(wdog)
        unit.register("Stuck", stuck.qid)
        assert unit.find("Stuck") == stuck.qid
        _reconfigure(unit, wdog, "true")
        assert unit.logged(f"Queue of Stuck @ {stuck.qid} stays full, SIGTERM to {stuck.proc.pid}", timeout=10)
        assert stuck.proc.wait(timeout=5) == -signal.SIGTERM
        # The walk went on to the end: no Watchdog entry, so the requester
        # gets the type-3000 CMD_TERMINATE.
        t = wdog.recv(MT_WATCHDOG, timeout=10)
        assert t is not None and t.cmd == CMD_TERMINATE, unit.core.log()
        assert f"..Killing Stuck @ {stuck.qid}..\nCalling Start\n" in _children_txt(unit)
        _watchdog_answer(unit, wdog, "")
        assert unit.core.wait_exit(timeout=10) == 0
    finally:
        stuck.close()


def test_without_name_table_and_during_shutdown(rig):
    # No name.N.cfg next to the launch file: nothing starts, no table.
    rig.write_launch([launch_record(1, "Missing.1.cfg", "ProbeA", "PROBEA")])
    rig.write_core_config(ports=0)
    open(rig.s.path("/tmp/saltrune/shutdown"), "w").close()
    rig.start()
    assert rig.logged("No configuration files found", timeout=10)
    assert rig.find("Anything") is None
    _, end = rig.walk()
    assert (end.word(0), end.word(1)) == (2, 0)
    rig.register("Late", rig.s.parent.id)
    assert rig.find("Late") is None
    assert sorted(semaphore_sets()) == [1]  # N = 0: one set

    wdog = Queue()
    rig.s.queues.append(wdog)
    _reconfigure(rig, wdog, "true")
    t = wdog.recv(MT_WATCHDOG, timeout=10)
    assert t is not None and t.cmd == CMD_TERMINATE
    assert _children_txt(rig) == "Calling Start\n"
    assert semaphore_sets() == {}
    assert "start" not in rig.s.stub_calls()  # a shutdown is in progress
    _watchdog_answer(rig, wdog, "")
    assert rig.core.wait_exit(timeout=10) == 0


def test_reconfiguration_handshake_with_the_real_pulser(rig):
    if not rig.programs["wdog"]:
        pytest.fail("WatchdogPulser not built")
    rig.s.install("WatchdogPulser", rig.programs["wdog"])
    rig.s.write_config("Watchdog.1.cfg", 1, 25, struct.pack("<I", 1))  # pulse every second
    os.makedirs(rig.s.path("/dev"), exist_ok=True)
    open(rig.s.path("/dev/watchdog"), "w").close()  # a plain file stands in for the device
    rig.probe_program("ProbeA")
    rig.probe_config("ProbeA.1.cfg")
    # Level 5: the stop's lines are notices.
    rig.write_launch([launch_record(1, "Watchdog.1.cfg", "WatchdogPulser", "WDOG", level=5),
                      launch_record(1, "ProbeA.1.cfg", "ProbeA", "PROBEA", level=5)])
    rig.start(level="5")
    rig.running(["Watchdog", "ProbeA"])
    wq, qa = rig.find("Watchdog"), rig.find("ProbeA")
    pids = [queue_key(wq), queue_key(qa)]
    before = len(rig.core.log())

    # The operator's request: the pulser asks, the supervisor stops the
    # rest, and the pulser's answer ends both.
    with open(rig.s.path("/home/saltrune/reset"), "w") as f:
        f.write("reconfigure\n")
    assert rig.core.wait_exit(timeout=30) == 0, rig.core.log()
    assert rig.logged("WatchDog Cmd1=<echo WAIT > ")
    assert rig.logged(f"Skipping WDOG first pass @ {wq}")
    assert "Watchdog did not cause Reconfig" not in rig.log_text()
    assert _children_txt(rig) == f"..Killing ProbeA @ {qa}..\nCalling Start\n"
    for gone in ("/tmp/saltrune/stopping", "/home/saltrune/reset", "/home/saltrune/reconfigure"):
        assert not os.path.exists(rig.s.path(gone)), gone
    assert "start" in rig.s.stub_calls()
    assert wait_until(lambda: not any(alive(p) for p in pids), timeout=10), rig.core.log()
    assert not queue_exists(rig.qid())
    # A requested reconfiguration is no failure: nothing above notice.
    assert rig.logged("notice WDOG: reconfigure file located, reconfiguring...")
    assert not above_notice(rig.core.log()[before:]), rig.core.log()[before:]
