"""TCP-daemon mode seen from outside: the probe configured with a daemon's
file listens on a port, and every connection gets a child of its own that
registers with the test (the parent) and echoes lines under its name."""

import ctypes
import itertools
import os
import re
import resource
import signal
import socket
import struct
import time

import pytest

from saltrune_test.harness import (
    CMD_GET_DIAG_NAME, CMD_MOD_STAT, CMD_SET_DIAG, CMD_TERMINATE, MT_CONTROL, MT_REGISTER, Msg, TERMINATE_MAGIC,
    above_notice, free_port, queue_exists, queue_key, queue_of_pid, send_to, wait_until,
)

PROBE_VERSION, PROBE_REVISION = 2, 5

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans(on):
    """Children left behind by a listener that ended come to this process
    (to be reaped here) rather than to an init that may never reap them."""
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0)




def children_of(pid):
    """Every child of a process, zombies included, over all its threads."""
    found = set()
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found.update(int(x) for x in f.read().split())
    except (FileNotFoundError, ProcessLookupError):
        pass
    return found


def state_of(pid):
    """The process state letter ("Z" for a zombie), None when gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            data = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return data[data.rindex(")") + 2]


def is_probe(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip() == "probe_module"
    except (FileNotFoundError, ProcessLookupError):
        return False


def await_gone(pid, timeout=5.0):
    """Until the process is reaped: by the listener, or here once adopted."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return True
        except ChildProcessError:
            pass
        if state_of(pid) is None:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)




def read_line(sock):
    buf = b""
    while not buf.endswith(b"\n"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        buf += chunk
    return buf.decode()


def echo(sock, text):
    sock.sendall(text.encode() + b"\n")
    return read_line(sock)


def sees_eof(sock, timeout=5.0):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Client:
    def __init__(self, sock, name, qid, pid):
        self.sock, self.name, self.qid, self.pid = sock, name, qid, pid


class Daemon:
    """The probe as a TCP daemon's listener, and the children it forks."""

    def __init__(self, scratch, probe, port=None, env=None):
        self.scratch = scratch
        self.port = port or free_port()
        # At notice level: a child's end is a notice.
        self.m = scratch.start(probe, service="ProbeSrv01d", level="5", logname="PRBSV01d", env=env)
        assert scratch.register(self.m) is not None, self.m.log()
        self.pids = set()
        self.socks = []

    @property
    def pid(self):
        return self.m.proc.pid

    def configure(self, name, body=None):
        path = self.scratch.write_config(name, PROBE_VERSION, PROBE_REVISION,
                                         struct.pack("<I", self.port) if body is None else body)
        assert self.scratch.configure(self.m, path) is not None, self.m.log()
        return path

    def listening(self, cfg):
        self.configure(cfg)
        assert self.m.wait_log(f"TCP daemon listening on port {self.port}"), self.m.log()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.socks.append(s)
        return s

    def registration(self, timeout=5.0):
        msg = self.scratch.parent.recv(MT_REGISTER, timeout)
        if msg is None:
            return None
        pid = queue_key(msg.reply_id)  # None once the child has gone
        if pid is not None:
            self.pids.add(pid)
        return msg.text(), msg.reply_id, pid

    def client(self):
        s = self.connect()
        reg = self.registration()
        assert reg is not None and reg[2] is not None, self.m.log()
        return Client(s, *reg)

    def count(self, text):
        return sum(text in l for l in self.m.log())

    def cleanup(self):
        for s in self.socks:
            s.close()
        while self.registration(timeout=0) is not None:
            pass
        pids = self.pids | children_of(self.pid)
        for pid in pids:
            if is_probe(pid) and pid != self.pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass  # ended on its own meanwhile
        for pid in pids:
            if pid != self.pid:
                await_gone(pid)
            q = queue_of_pid(pid)
            if q is not None:
                q.remove()


@pytest.fixture
def daemon(scratch, probe):
    made = []
    adopt_orphans(True)

    def make(**kw):
        d = Daemon(scratch, probe, **kw)
        made.append(d)
        return d

    yield make
    for d in made:
        d.cleanup()
    adopt_orphans(False)


def control(scratch, qid, cmd):
    send_to(qid, Msg(MT_CONTROL, cmd, scratch.parent.id))
    return scratch.parent.recv(MT_CONTROL, 5.0)


def test_children_register_echo_and_fill_the_table(scratch, daemon):
    d = daemon()
    d.listening("ProbeSrv01d.3.cfg")
    assert d.m.request(CMD_MOD_STAT).word() == 0  # the listener's control thread

    a, b = d.client(), d.client()
    assert (a.name, b.name) == ("ProbeSrv011", "ProbeSrv012")
    assert {a.pid, b.pid} == children_of(d.pid)
    assert echo(a.sock, "hello") == "ProbeSrv011: hello\n"
    assert echo(b.sock, "world") == "ProbeSrv012: world\n"
    assert control(scratch, a.qid, CMD_GET_DIAG_NAME).text() == "PRBSV011"
    assert control(scratch, b.qid, CMD_GET_DIAG_NAME).text() == "PRBSV012"
    assert d.m.wait_log("PRBSV012: Serving connection as ProbeSrv012"), d.m.log()
    assert d.m.wait_log("PRBSV011: Config data at offset 8"), d.m.log()

    # Two slots for N = 3. Refused twice: the sweep after the first refusal
    # must not have freed the slots of children that still run. One line
    # for the run of refusals.
    for n in (1, 2):
        c = d.connect()
        assert sees_eof(c)
        assert wait_until(lambda: d.count("Max daemon processes exceeded") == 1), d.m.log()
    assert scratch.parent.recv(MT_REGISTER, timeout=0.3) is None
    assert children_of(d.pid) == {a.pid, b.pid}
    assert echo(b.sock, "still here") == "ProbeSrv012: still here\n"

    # A client leaves: its child ends, is reaped, and the slot serves again.
    a.sock.close()
    assert await_gone(a.pid), d.m.log()  # reaped by the listener, which frees the slot then
    # The daemon's first end, so logged whatever the limit of the line.
    assert d.m.wait_log(f"Server instance 1 shutdown ({a.pid})."), d.m.log()
    assert wait_until(lambda: children_of(d.pid) == {b.pid})
    assert not queue_exists(a.qid)
    e = d.client()
    assert e.name == "ProbeSrv011"
    assert echo(e.sock, "again") == "ProbeSrv011: again\n"
    assert d.m.wait_log("2 connections refused while every slot was busy"), d.m.log()
    # The next run of refusals has its line.
    assert sees_eof(d.connect())
    assert wait_until(lambda: d.count("Max daemon processes exceeded") == 2), d.m.log()


@pytest.mark.parametrize("level, lines", [("4", 1), ("3", 0)])
def test_a_connection_flood_is_logged_once_at_status_level(scratch, daemon, level, lines):
    d = daemon()
    d.listening("ProbeSrv01d.3.cfg")
    # errors and worse only: a status line does not pass
    assert d.m.request(CMD_SET_DIAG, struct.pack("<i", int(level))) is not None
    a, b = d.client(), d.client()
    for _ in range(40):
        assert sees_eof(d.connect())
    assert echo(b.sock, "busy") == "ProbeSrv012: busy\n"
    a.sock.close()
    assert wait_until(lambda: children_of(d.pid) == {b.pid})
    e = d.client()
    assert echo(e.sock, "served") == "ProbeSrv011: served\n"
    assert d.count("Max daemon processes exceeded") == lines, d.m.log()
    assert d.count("40 connections refused while every slot was busy") == lines, d.m.log()


def test_a_child_killed_outright_leaves_no_queue(scratch, daemon):
    d = daemon()
    d.listening("ProbeSrv01d.3.cfg")
    a, b = d.client(), d.client()
    assert queue_exists(a.qid) and queue_exists(b.qid)
    os.kill(a.pid, signal.SIGKILL)
    assert await_gone(a.pid), d.m.log()
    assert d.m.wait_log(f"Server instance 1 shutdown ({a.pid})."), d.m.log()  # the first end: logged
    assert wait_until(lambda: not queue_exists(a.qid)), d.m.log()
    assert queue_exists(b.qid)
    assert echo(b.sock, "alive") == "ProbeSrv012: alive\n"
    # The slot serves again.
    e = d.client()
    assert e.name == "ProbeSrv011"


def ends_told(d):
    """Children's ends the listener has told: each line, and the count of
    those held back that a line carries."""
    told = 0
    for l in d.m.log():
        if "Server instance " in l:
            m = re.search(r" \((\d+) more\)$", l)
            told += 1 + (int(m.group(1)) if m else 0)
    return told


def test_children_ending_together_leave_no_zombies(scratch, daemon):
    # The line of an ended child is limited per daemon: a short interval so
    # that the count of the held ones shows.
    interval = 0.3
    d = daemon(env=scratch.env(SALTRUNE_DIAG_RATE_MS=str(int(interval * 1000))))
    d.listening("ProbeSrv01d.5.cfg")
    ended = []
    for _ in range(2):
        clients = [d.client() for _ in range(4)]
        assert [c.name for c in clients] == ["ProbeSrv011", "ProbeSrv012", "ProbeSrv013", "ProbeSrv014"]
        for c in clients:
            c.sock.close()
        for c in clients:
            assert await_gone(c.pid), d.m.log()  # reaped by the listener
        ended += clients
        assert wait_until(lambda: not children_of(d.pid)), {p: state_of(p) for p in children_of(d.pid)}
    # The first drain's first reaped end is logged: which of the four the
    # listener reaps first is the kernel's choice.
    firsts = [f"Server instance {k + 1} shutdown ({c.pid})." for k, c in enumerate(ended[:4])]
    assert wait_until(lambda: any(t in l for l in d.m.log() for t in firsts)), d.m.log()
    # The next end after the interval carries the count of those held back.
    time.sleep(interval + 0.5)  # past the interval of a line the last drain may have logged
    last = d.client()
    last.sock.close()
    assert await_gone(last.pid), d.m.log()
    assert d.m.wait_log(f"Server instance 1 shutdown ({last.pid})."), d.m.log()
    assert wait_until(lambda: ends_told(d) == len(ended) + 1), d.m.log()
    assert "Unknown server shutdown indicated." not in "\n".join(d.m.log())


@pytest.mark.parametrize("cfg,stubborn", [
    ("ProbeSrv01d.2.cfg", False),
    ("ProbeSrv01d.2.cfg", True),   # a child that ignores SIGTERM is killed
    ("ProbeSrv01d.1.cfg", False),
    ("ProbeSrv01d.cfg", False),    # no slot digit: N = 0
])
def test_one_connection_at_a_time(scratch, daemon, cfg, stubborn):
    d = daemon(env=scratch.env(PROBE_IGNORE_TERM="1") if stubborn else None)
    d.listening(cfg)
    a = d.client()
    assert a.name == "ProbeSrv011"
    assert echo(a.sock, "first") == "ProbeSrv011: first\n"

    b = d.connect()
    assert sees_eof(a.sock, timeout=8)
    reg = d.registration(timeout=8)
    assert reg is not None, d.m.log()
    name, qid, pid = reg
    assert name == "ProbeSrv011" and pid != a.pid
    assert wait_until(lambda: state_of(a.pid) is None)  # ended and reaped
    assert not queue_exists(a.qid)
    assert d.m.wait_log(f"Server instance 1 shutdown ({a.pid})."), d.m.log()
    assert children_of(d.pid) == {pid}
    assert echo(b, "second") == "ProbeSrv011: second\n"


def test_busy_port_is_retried_each_second(scratch, daemon):
    port = free_port()
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", port))
    blocker.listen(1)
    try:
        d = daemon(port=port)
        d.configure("ProbeSrv01d.3.cfg")
        t0 = time.monotonic()
        assert wait_until(lambda: d.count("Bind failed") >= 3, timeout=10), d.m.log()
        assert time.monotonic() - t0 >= 1.5  # a pause between the tries
        assert any("Bind failed: Address already in use" in l for l in d.m.log())
        assert d.m.request(CMD_MOD_STAT).word() == 0  # controllable while it waits
    finally:
        blocker.close()
    assert d.m.wait_log(f"TCP daemon listening on port {port}", timeout=5), d.m.log()
    a = d.client()
    assert echo(a.sock, "bound") == "ProbeSrv011: bound\n"


def test_failed_accept_is_logged_and_the_loop_goes_on(scratch, daemon):
    d = daemon()
    d.listening("ProbeSrv01d.3.cfg")
    # No descriptor left for the next connection. The listener may hold a
    # file open for a moment while it looks: the lowest free descriptor seen
    # over a few looks is the one its accept takes.
    lowest = None
    for _ in range(10):
        fds = {int(x) for x in os.listdir(f"/proc/{d.pid}/fd")}
        free = next(n for n in itertools.count() if n not in fds)
        lowest = free if lowest is None else min(lowest, free)
        time.sleep(0.02)
    old = resource.prlimit(d.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (lowest, old[1]))
    try:
        s = d.connect()
        assert d.m.wait_log("Accept failed: Too many open files"), d.m.log()
        assert d.m.request(CMD_MOD_STAT).word() == 0
    finally:
        resource.prlimit(d.pid, resource.RLIMIT_NOFILE, old)
    reg = d.registration()
    assert reg is not None and reg[0] == "ProbeSrv011", d.m.log()
    assert echo(s, "late") == "ProbeSrv011: late\n"


def test_terminate_ends_the_listener_only(scratch, daemon):
    d = daemon()
    d.listening("ProbeSrv01d.3.cfg")
    a = d.client()
    assert d.m.request(CMD_SET_DIAG, struct.pack("<i", 5)) is not None  # the stop's line is a notice
    before = len(d.m.log())
    send_to(d.m.qid, Msg(MT_CONTROL, CMD_TERMINATE, scratch.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert d.m.wait_log("Stopping for Reconfigure")
    assert not above_notice(d.m.log()[before:]), d.m.log()
    # A connection while it stops gets no child.
    try:
        late = d.connect()
        assert sees_eof(late)
    except ConnectionRefusedError:
        pass
    assert d.m.wait_exit(timeout=10) == 0
    assert not queue_exists(d.m.qid)
    assert scratch.parent.recv(MT_REGISTER, timeout=0.3) is None
    assert state_of(a.pid) not in (None, "Z")  # the child lives on
    assert echo(a.sock, "alive") == "ProbeSrv011: alive\n"


def test_file_without_port_ends_the_listener(scratch, daemon):
    d = daemon()
    path = d.configure("ProbeSrv01d.3.cfg", body=b"\x01\x00")
    # A failure, not a stop: the root restarts it.
    assert d.m.wait_exit() == 1
    assert any(f"Config file {path} has no TCP port" in l for l in d.m.log()), d.m.log()
    assert not queue_exists(d.m.qid)
