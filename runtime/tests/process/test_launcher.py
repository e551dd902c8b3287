"""The module launcher, seen from outside: the launch driver runs
Module_Launcher on a scratch configuration tree, and the tests check what
started, under which names, how it was configured, and that everything ends
with the driver."""

import os
import re
import signal
import subprocess
import threading
import time

import pytest

from saltrune_test.harness import (
    CMD_FIND_NAME, CMD_GET_DIAG_NAME, CMD_REGISTER, MSG_REPLY, MT_CONTROL, MT_FIND_NAME,
    MT_REGISTER, Msg, Queue, alive, queue_exists, queue_key, queue_of_pid, queue_remove, send_to,
    program_path, wait_until,
)

PROBE_VERSION, PROBE_REVISION = 2, 5









@pytest.fixture
def driver():
    return program_path("LAUNCH_DRIVER")


class Launch:
    """One run of the launch driver on <root>/usr/saltrune/config/Launch.conf."""

    def __init__(self, scratch, driver, records, head="", between="", seconds=60, launch_file=None, env=None):
        self.scratch = scratch
        self.config_dir = scratch.path("/usr/saltrune/config")
        self.launch_file = launch_file or os.path.join(self.config_dir, "Launch.conf")
        if launch_file is None:
            with open(self.launch_file, "w") as f:
                f.write(head)
                f.write(between.join("".join(f"{field}\n" for field in rec) for rec in records))
        self.proc = subprocess.Popen(
            [driver, self.launch_file, str(seconds)], cwd=scratch.bindir, env=env or scratch.env(),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        self.out, self.err = [], []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                         for s, l in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self._readers:
            r.start()
        self.table = None
        self.pids = set()   # processes behind the table's queues
        self.qids = set()

    def _read(self, stream, lines):
        for raw in stream:
            with self._lock:
                lines.append(raw.decode(errors="replace").rstrip("\n"))

    def stdout(self):
        with self._lock:
            return "\n".join(self.out)

    def stderr(self):
        with self._lock:
            return list(self.err)

    def count(self, text):
        return sum(text in l for l in self.stderr())

    def wait_log(self, text, n=1, timeout=10.0):
        return wait_until(lambda: self.count(text) >= n, timeout)

    def wait_table(self, timeout=60.0):
        """The name table the driver printed after the launch, name -> qid."""
        assert wait_until(lambda: "\nEND" in "\n" + self.stdout(), timeout), (self.stdout(), self.stderr())
        # stderr has a reader thread of its own: let it catch up with what
        # was written before the table.
        seen = -1
        while seen != len(self.stderr()):
            seen = len(self.stderr())
            time.sleep(0.1)
        text = self.stdout()
        body = text[text.index("TABLE "):].splitlines()
        self.table = {}
        for line in body[1:body.index("END")]:
            name, qid = line.rsplit(" ", 1)
            self.table[name] = int(qid)
        for qid in self.table.values():
            key = queue_key(qid)
            if key:
                self.pids.add(key)
                self.qids.add(qid)
        return self.table

    def own_qid(self):
        q = queue_of_pid(self.proc.pid)
        return q.id if q is not None else None

    def ask(self, name, reply_q):
        """CMD_FIND_NAME at the driver: the queue id, or None."""
        raw = name.encode() + b"\0"
        send_to(self.own_qid(), Msg(MT_FIND_NAME, CMD_FIND_NAME, reply_q.id, raw, len(raw) + 15))
        r = reply_q.recv(MT_FIND_NAME, timeout=5.0)
        assert r is not None
        return None if r.refused else r.word()

    def stop(self):
        """SIGTERM to the driver, which ends its table; returns its status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait(timeout=5)
        for r in self._readers:
            r.join(timeout=2)
        return rc

    def cleanup(self):
        """Whatever a failed test left: processes and queues."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        for qid in self.qids:
            queue_remove(qid)
        q = queue_of_pid(self.proc.pid)
        if q is not None:
            q.remove()


@pytest.fixture
def launch(scratch, driver):
    runs = []

    def start(records, **kw):
        run = Launch(scratch, driver, records, **kw)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.cleanup()


def assert_all_ended(run):
    """After the driver's end: no module of its table and no queue is left."""
    assert run.stop() == 0, run.stderr()
    # Launch_Module gave the driver its own SIGCHLD action back.
    assert "SIGCHLD ours" in run.stdout()
    assert wait_until(lambda: not any(alive(p) for p in run.pids), 10), run.pids
    for qid in run.qids:
        assert not queue_exists(qid)
    assert queue_of_pid(run.proc.pid) is None


def write_probe_configs(scratch, names, version=PROBE_VERSION):
    return [scratch.write_config(n, version, PROBE_REVISION) for n in names]


def program(scratch, name, body):
    """A shell script installed as a program of the unit."""
    path = os.path.join(scratch.bindir, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


@pytest.mark.parametrize("maxinst,nfiles,started", [(3, 3, 3), (1, 2, 1), (5, 2, 2)])
def test_one_module_per_file_up_to_maxinst(scratch, probe, launch, maxinst, nfiles, started):
    scratch.install("ProbeModule", probe)
    names = [f"Probe{i}.1.cfg" for i in range(1, nfiles + 1)]
    paths = write_probe_configs(scratch, names)
    run = launch([(maxinst, "Probe?.1.cfg", "ProbeModule", "PRB%d", 0, 4)])
    table = run.wait_table()

    stems = {n.split(".")[0] for n in names}
    assert len(table) == started and set(table) <= stems, table
    assert len(run.pids) == started
    for stem in table:
        # Log name from the template and the stem's number; configured.
        assert run.wait_log(f"PRB{stem[-1]}: Probe running"), run.stderr()
    assert run.count("Config child with file: ") == started
    assert sum(any(f"Config child with file: {p}" in l for l in run.stderr()) for p in paths) == started

    reached = re.findall(r"Reached Max Instances for <PRB\d> @(\d+)/(\d+)", run.stdout())
    assert reached == ([(str(maxinst), str(maxinst))] if maxinst == started and maxinst > 1 else [])
    assert_all_ended(run)


@pytest.mark.parametrize("maxinst", [-999, -1])
def test_one_module_for_all_files(scratch, probe, launch, maxinst):
    scratch.install("ProbePoller", probe)
    paths = write_probe_configs(scratch, ["ProbePoller00001.1.cfg", "ProbePoller00017.1.cfg"])
    # A log name as it stands, cut to the 19 characters of the argument.
    logname = "POLLERLOGNAME_ABCDEFGHIJ"
    log = logname[:19]
    run = launch([(maxinst, "ProbePoller?????.1.cfg", "ProbePoller", logname, 0, 4)])
    table = run.wait_table()

    assert len(run.pids) == 1  # one process for all files
    qid = table["ProbePoller"]
    rtus = {n: q for n, q in table.items() if n.startswith("Rtu")}
    assert set(rtus.values()) == {qid}
    configured = 2 if maxinst == -999 else 1
    assert run.wait_log(f"{log}: Configured ", configured), run.stderr()
    assert run.count("Config child with file: ") == configured
    if maxinst == -999:
        assert set(rtus) == {"Rtu00001", "Rtu00017"}
        for p in paths:
            assert run.count(f"{log}: Configured {p}") == 1
        assert "{?" not in run.stdout()
        q = Queue()
        try:
            assert run.ask("Rtu00017", q) == qid
            assert run.ask("Rtu00002", q) is None
        finally:
            q.remove()
    else:
        assert len(rtus) == 1
        assert "{?ProbePoller--1/-1?}" in run.stdout()
    assert_all_ended(run)


def test_long_service_names_start_and_are_found(scratch, probe, launch):
    # The compiler's root launch file starts names of 20 and 21 characters;
    # the table keeps 19 (head and tail), and registration and look-up agree.
    scratch.install("ProbeModule", probe)
    long_names = ["MeasurementPublisher", "MbProtocolConverter01"]
    write_probe_configs(scratch, [f"{n}.1.cfg" for n in long_names] + ["Finder.1.cfg"])
    records = [(1, f"{n}.1.cfg", "ProbeModule", f"L{i}", 0, 4) for i, n in enumerate(long_names)]
    records.append((1, "Finder.1.cfg", "ProbeModule", "FINDER", 0, 4))
    run = launch(records, env=scratch.env(LAUNCH_DRIVER_ROOT="1", PROBE_FIND="MbProtocolConverter01"))
    table = run.wait_table()

    assert set(table) == {"MeasurementPubisher", "MbProtocolConvter01", "Finder"}, table
    qid = table["MbProtocolConvter01"]
    assert len(run.pids) == 3
    for log in ("L0", "L1", "FINDER"):
        assert run.wait_log(f"{log}: Probe running"), run.stderr()
    # Another module finds it by its full name.
    assert run.wait_log(f"FINDER: Found MbProtocolConverter01 at {qid}"), run.stderr()
    assert run.count("Name MbProtocolConverter01 kept as MbProtocolConvter01 in the name table") == 1
    q = Queue()
    try:
        assert run.ask("MbProtocolConverter01", q) == qid
        assert run.ask("MeasurementPublisher", q) == table["MeasurementPubisher"]
    finally:
        q.remove()
    assert_all_ended(run)


@pytest.mark.parametrize("template,cfg,logname", [
    ("CHANNL%02d", "Channel07.1.cfg", "CHANNL07"),
    ("L%s", "Probe3.1.cfg", "L%s"),        # never a format
    ("N%n%d", "Probe3.1.cfg", "N%n%d"),
])
def test_log_name_of_a_module(scratch, probe, launch, template, cfg, logname):
    scratch.install("ProbeModule", probe)
    write_probe_configs(scratch, [cfg])
    run = launch([(1, cfg, "ProbeModule", template, 0, 4)])
    table = run.wait_table()
    stem = cfg.split(".")[0]
    assert list(table) == [stem]
    assert run.wait_log(f"{logname}: Probe running"), run.stderr()
    q = Queue()
    try:
        send_to(table[stem], Msg(MT_CONTROL, CMD_GET_DIAG_NAME, q.id))
        r = q.recv(MT_CONTROL, timeout=5.0)
    finally:
        q.remove()
    assert r is not None and r.cmd == CMD_GET_DIAG_NAME | MSG_REPLY
    assert r.text() == logname
    assert (f"Log name {template} is no template" in "\n".join(run.stderr())) == (logname == template)
    assert_all_ended(run)


def test_failed_starts_do_not_stop_the_launch(scratch, probe, launch):
    """A program that is not there, one that ends before registering and one
    that refuses its file: each is logged and the next one starts."""
    scratch.install("ProbeModule", probe)
    program(scratch, "Quitter", "exit 3")
    write_probe_configs(scratch, ["Ghost.1.cfg", "Quit.1.cfg", "Probe.1.cfg", "Ver2.1.cfg"])
    write_probe_configs(scratch, ["Ver1.1.cfg"], version=PROBE_VERSION + 1)
    # Records far apart in a long file: a child must not disturb the
    # launcher's place in it.
    padding = ("#" + "-" * 70 + "\n") * 150
    run = launch([
        (1, "Nothing?.1.cfg", "ProbeModule", "NONE", 0, 4),
        (1, "Ghost.1.cfg", "SaltruneNoSuchProgram", "GHOST", 0, 4),
        (1, "Quit.1.cfg", "Quitter", "QUIT", 0, 4),
        (2, "Ver?.1.cfg", "ProbeModule", "VER%d", 0, 4),
        (1, "Probe.1.cfg", "ProbeModule", "PROBE", 0, 4),
    ], head=padding, between=padding)
    table = run.wait_table()
    err = run.stderr()
    assert run.count("New process failed to exec: No such file or directory") == 1, err
    assert run.count("Child failed to send MSQID: Interrupted system call") == 2, err
    # The refused file ends its module, and the wait for its answer with it.
    assert run.count("wrong version/revision") == 1, err
    assert run.count("Child config response error: Interrupted system call") == 1, err
    assert run.wait_log("VER2: Probe running") and run.wait_log("PROBE: Probe running"), err
    assert run.count("PROBE: Probe running") == 1
    assert run.stdout().count("Could not find") == 1  # printed once, not again by a child
    assert "Ghost" not in table and "Quit" not in table
    assert {"Probe", "Ver1", "Ver2"} <= set(table)
    assert_all_ended(run)


def test_hung_module_is_given_up_and_ended(scratch, probe, launch):
    """A module that never registers: after the time limit it is ended (it
    ignores SIGTERM), a registration of another process that came meanwhile
    is kept, and the next record starts. The limit runs out on a faster
    clock (every look-up is answered, so no bounded wait needs it)."""
    scratch.install("ProbeModule", probe)
    pidfile = scratch.path("/tmp/saltrune/hang.pid")
    program(scratch, "Hanger", f"trap '' TERM\necho $$ > {pidfile}\nexec sleep 1000")
    write_probe_configs(scratch, ["Hang.1.cfg", "Probe.1.cfg"])
    speed = 4
    run = launch([
        (1, "Hang.1.cfg", "Hanger", "HANG", 0, 4),
        (1, "Probe.1.cfg", "ProbeModule", "PROBE", 0, 4),
    ], seconds=60 * speed, env=scratch.env(speed=speed, monotonic=True))
    assert wait_until(lambda: os.path.exists(pidfile) and open(pidfile).read().strip(), 10)
    hung = int(open(pidfile).read())
    run.pids.add(hung)  # ended by the cleanup should the launcher leave it
    intruder = Queue()
    try:
        send_to(run.own_qid(), Msg(MT_REGISTER, CMD_REGISTER, intruder.id, b"Intruder\0", 57))
        table = run.wait_table(timeout=60)
        assert table.get("Intruder") == intruder.id
        assert "Hang" not in table
        assert run.count("Child failed to send MSQID: Connection timed out") == 1, run.stderr()
        assert not alive(hung)
        assert run.wait_log("PROBE: Probe running")
        assert_all_ended(run)
    finally:
        intruder.remove()


@pytest.mark.parametrize("files,rec,out,log", [
    # pattern matches nothing
    (["Other.1.cfg"], (1, "Nothing?.1.cfg", "ProbeModule", "NONE", 0, 4),
     "\nCould not find <{dir}/Nothing?.1.cfg>\n", None),
    # Maxinst 0: reported and skipped
    (["Other.1.cfg"], (0, "Other.1.cfg", "ProbeModule", "ZERO", 0, 4), "\n?? ZERO ??\n", None),
    # no name.N.cfg file at all: the records are not even read
    ([], (1, "Other.1.cfg", "ProbeModule", "OTHER", 0, 4), None, "LAUNCH: No configuration files found"),
], ids=["no match", "maxinst 0", "no cfg files"])
def test_records_that_start_nothing(scratch, probe, launch, files, rec, out, log):
    scratch.install("ProbeModule", probe)
    write_probe_configs(scratch, files)
    run = launch([rec])
    assert run.wait_table() == {}
    text = "\n" + run.stdout() + "\n"
    if out:
        assert out.format(dir=scratch.path("/usr/saltrune/config")) in text
    else:
        assert "Could not find" not in text and "??" not in text
    if log:
        # stderr is read by its own thread: wait for the line, then count it.
        assert run.wait_log(log) and run.count(log) == 1, run.stderr()
    assert run.count("Probe running") == 0
    assert_all_ended(run)


def test_name_table_holds_twice_the_configured_names(scratch, probe, launch):
    scratch.install("ProbeModule", probe)
    write_probe_configs(scratch, ["Probe.1.cfg"])  # N = 1: room for 2 names
    run = launch([(1, "Probe.1.cfg", "ProbeModule", "PROBE", 0, 4)])
    assert list(run.wait_table()) == ["Probe"]
    q = Queue()
    try:
        for name in (b"Late1\0", b"Late2\0"):
            send_to(run.own_qid(), Msg(MT_REGISTER, CMD_REGISTER, q.id, name, 57))
        assert wait_until(lambda: run.ask("Late1", q) == q.id, 5)
        assert run.ask("Late2", q) is None
    finally:
        q.remove()
    assert_all_ended(run)


def test_missing_launch_file_ends_the_launcher(scratch, launch):
    run = launch([], launch_file=scratch.path("/usr/saltrune/config/NoSuch.conf"))
    assert run.proc.wait(timeout=10) == 1
    run.stop()
    assert any("LAUNCH: Launch file not found" in l for l in run.stderr())
    assert queue_of_pid(run.proc.pid) is None
