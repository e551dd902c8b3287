"""A scratch unit for the root supervisor and the channel launcher: the
configuration tree, the running supervisor, requests to it, and clean-up."""

import os
import signal
import struct
import subprocess
import time

import sysv_ipc

from .commands import CMD_LIST_CHILD  # noqa: F401 - the tests take it from here
from .harness import (
    Scratch, own_ipc_namespace,
    CMD_FIND_NAME, CMD_REGISTER, MSG_REPLY, MT_FIND_NAME, MT_REGISTER, MT_REQUEST, Msg, Queue,
    alive, ipc_table, kill_processes_of, queue_key, queue_of_pid, reap_orphans, remove_all_ipc, send_to,
    wait_until, word,
)

PROBE_VERSION, PROBE_REVISION = 2, 5
CORE_VERSION, CORE_REVISION = 1, 9


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode() for a in f.read().split(b"\0") if a]
    except FileNotFoundError:
        return []


def semaphore_sets():
    return {row["key"]: row for row in ipc_table("sem")}


def isolated_scratch():
    """A scratch root for a unit under the root supervisor, whose port
    semaphores have the fixed keys 1..N+1: only in an IPC namespace of the
    test's own (the test is skipped elsewhere). A generator for a fixture:
    afterwards every process of the root is ended and reaped and every
    queue and semaphore set of the namespace removed."""
    import pytest

    if not own_ipc_namespace():
        pytest.skip("run under unshare --ipc (the CTest entry does)")
    s = Scratch()
    yield s
    kill_processes_of(s.root)
    s.close()
    reap_orphans()
    remove_all_ipc()


def launch_record(maxinst, pattern, program, logname, priority=0, level=4):
    return f"{maxinst}\n{pattern}\n{program}\n{logname}\n{priority}\n{level}\n"


def launch_records(path):
    """The records of a launch file as launch_record writes them: dicts of
    maxinst, pattern, program, logname, priority and level."""
    with open(path, errors="replace") as f:
        words = [l.strip() for l in f if l.strip() and not l.lstrip().startswith("#")]
    keys = ("maxinst", "pattern", "program", "logname", "priority", "level")
    return [dict(zip(keys, words[k:k + 6])) for k in range(0, len(words) - 5, 6)]


def log_name_pattern(logname, daemon=False):
    """A regular expression for the log names a launch record's log name
    gives its instances ("CHANNL%02d", "JSONLEG%d", "UDPGTWY%x"); for a TCP
    daemon also its children's, the last "d" turned into the slot number
    ("TTYSV01d", "TTYSV011")."""
    import re
    if daemon and "%" not in logname and "d" in logname:
        k = logname.rindex("d")
        return re.escape(logname[:k]) + "[d1-8]" + re.escape(logname[k + 1:])
    out = re.escape(logname)
    for conv, rx in ((r"%02d", r"\d{2}"), (r"%d", r"\d+"), (r"%x", r"[0-9a-f]+")):
        out = out.replace(re.escape(conv), rx)
    return out


class Rig:
    """A unit under a scratch root: /usr/saltrune/config holds CoreConfig
    and the root Launch.conf; programs are installed in the scratch bin."""

    def __init__(self, scratch, programs):
        self.s = scratch
        self.programs = programs
        self.config_dir = scratch.path("/usr/saltrune/config")
        self.core_config = os.path.join(self.config_dir, "CoreConfig")
        self.launch = os.path.join(self.config_dir, "Launch.conf")
        self.core = None
        self._qid = None
        self.write_core_config()
        self.write_launch([])

    # ---- configuration tree ----

    def write_core_config(self, version=CORE_VERSION, revision=CORE_REVISION, name="Test Unit",
                          number=0x80001234, ports=2):
        self.ports = ports
        body = struct.pack("<HH", version, revision) + name.encode().ljust(32, b"\0")
        body += struct.pack("<II", number, ports)
        with open(self.core_config, "wb") as f:
            f.write(body)

    def write_launch(self, records, path=None):
        path = path or self.launch
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("# written by the test\n\n" + "".join(records))
        return path

    def probe_program(self, name):
        """The probe installed under a program name of its own."""
        self.s.install(name, self.programs["probe"])
        return name

    def probe_config(self, name, folder=""):
        return self.s.write_config(os.path.join(folder, name), PROBE_VERSION, PROBE_REVISION)

    def two_probes(self):
        """A root launch file starting ProbeA and ProbeB."""
        for p in ("ProbeA", "ProbeB"):
            self.probe_program(p)
            self.probe_config(p + ".1.cfg")
        self.write_launch([launch_record(1, "ProbeA.1.cfg", "ProbeA", "PROBEA"),
                           launch_record(1, "ProbeB.1.cfg", "ProbeB", "PROBEB")])

    def channel_tree(self, rtus, level=4):
        """Channel03 (SaltruneChan, log CHANNL03): a point database, one
        master for the given RTU numbers and a scan scheduler, all probes,
        each at the diagnostic level given."""
        self.s.install("SaltruneChan", self.programs["chan"])
        for p in ("ProbeDbm", "ProbePoller", "ProbeScan"):
            self.probe_program(p)
        self.s.write_config("Channel03.1.cfg", 1, 1, b"North Field".ljust(16, b"\0"))
        sub = "Channel03"
        for name in ["DBM.1.cfg", "SCAN.1.cfg"] + [f"ProbePoller{r:05d}.1.cfg" for r in rtus]:
            self.probe_config(name, sub)
        self.write_launch([launch_record(1, "DBM.1.cfg", "ProbeDbm", "DBM", level=level),
                           launch_record(-999, "ProbePoller?????.1.cfg", "ProbePoller", "POLLER", level=level),
                           launch_record(1, "SCAN.1.cfg", "ProbeScan", "SCAN", level=level)],
                          path=os.path.join(self.config_dir, sub, "Launch.conf"))
        return launch_record(32, "Channel??.1.cfg", "SaltruneChan", "CHANNL%02d", level=level)

    def await_channel(self):
        """The channel's queue, once its scan scheduler is registered there."""
        self.chan = self.find("Channel03")
        assert wait_until(lambda: self.find("SCAN", at=self.chan) is not None, timeout=15), self.core.log()
        return self.chan

    # ---- the supervisor ----

    def start(self, level="4", logname="CORE", args=None, env=None):
        argv = args if args is not None else [self.core_config, level, logname, self.launch]
        self.core = self.s.start(self.programs["core"], args=argv, env=env)
        self._qid = None
        return self.core

    @property
    def pid(self):
        return self.core.proc.pid

    def qid(self, timeout=10.0):
        if self._qid is None:
            path = self.s.path("/CoreMSQID")
            assert wait_until(lambda: os.path.exists(path), timeout), self.core.log()
            with open(path) as f:
                self._qid = int(f.read(), 16)
        return self._qid

    def running(self, names, timeout=15.0):
        """Waits until every name is found at the root."""
        for n in names:
            assert wait_until(lambda: self.find(n) is not None, timeout), (n, self.core.log())

    def ask(self, cmd, payload=b"", mtype=MT_REQUEST, to=None, reply_q=None, length=None, timeout=5.0):
        q = reply_q or self.s.parent
        send_to(self.qid() if to is None else to, Msg(mtype, cmd, q.id, payload, length))
        return q.recv(mtype, timeout)

    def find(self, name, at=None):
        r = self.ask(CMD_FIND_NAME, name.encode() + b"\0", MT_FIND_NAME, to=at)
        assert r is not None, f"no answer to the look-up of {name}"
        assert r.length == 16
        return None if r.refused else r.word()

    def list_child(self, index, at=None):
        return self.ask(CMD_LIST_CHILD, word(index), to=at)

    def walk(self, at=None):
        """Names and queues by LIST_CHILD, and the final error reply."""
        out = []
        for i in range(64):
            r = self.list_child(i, at)
            assert r is not None
            if r.refused:
                return out, r
            out.append((r.text(4), r.word()))
        raise AssertionError("list does not end")

    def register(self, name, qid):
        send_to(self.qid(), Msg(MT_REGISTER, CMD_REGISTER, qid, name.encode() + b"\0", 57))

    def logged(self, text, timeout=5.0):
        return self.core.wait_log(text, timeout)

    def log_text(self):
        return "\n".join(self.core.log())

    def owner(self, qid):
        """The process whose pid keys a queue."""
        return queue_key(qid)


class FullModule:
    """A real process whose pid keys a queue the test has filled: a module
    that no longer reads its queue."""

    def __init__(self):
        self.proc = subprocess.Popen(["sleep", "60"])
        self.queue = sysv_ipc.MessageQueue(self.proc.pid, sysv_ipc.IPC_CREX, 0o660)
        self.qid = self.queue.id
        for size in (1000, 1):
            while True:
                try:
                    self.queue.send(b"x" * size, block=False, type=2000)
                except sysv_ipc.BusyError:
                    break

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)
        try:
            self.queue.remove()
        except sysv_ipc.ExistentialError:
            pass
