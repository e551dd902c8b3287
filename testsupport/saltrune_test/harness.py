"""Whole-process test harness: starts real modules in a scratch root and
talks to them on their System V queues, as a parent or as the root would."""

import atexit
import ctypes
import errno
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

import sysv_ipc

from .commands import *  # noqa: F401,F403 - every CMD_*, MT_*, MSG_*, ERR_* and guard
from .procs import alive, children, holding, reap_orphans  # noqa: F401 - callers take them from here too


class Msg:
    """A ModuleMessage as the queue carries it after the type word."""

    def __init__(self, mtype, cmd, reply_id, payload=b"", length=None):
        self.mtype = mtype
        self.cmd = cmd & 0xFFFFFFFF
        self.reply_id = reply_id
        self.payload = payload
        self.length = length

    @classmethod
    def decode(cls, data, mtype):
        cmd, reply_id = struct.unpack_from("<Ii", data, 0)
        m = cls(mtype, cmd, reply_id, data[8:])
        m.length = len(data)
        return m

    def encode(self):
        body = struct.pack("<Ii", self.cmd, self.reply_id) + self.payload
        n = self.length if self.length is not None else 12 + len(self.payload)
        return body.ljust(n, b"\0")

    def word(self, index=0):
        return struct.unpack_from("<i", self.payload, 4 * index)[0]

    @property
    def refused(self):
        """Whether this is an error answer (its code is the first word): the one
        test of an answer, as the runtime's judge makes it."""
        return bool(self.cmd & MSG_ERROR)

    def text(self, offset=0):
        return self.payload[offset:].split(b"\0", 1)[0].decode()

    def __repr__(self):
        return f"Msg(type={self.mtype}, cmd=0x{self.cmd:x}, reply={self.reply_id}, len={self.length})"


def word(v):
    return struct.pack("<i", v)


_libc = ctypes.CDLL(None, use_errno=True)
_libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
_libc.msgrcv.restype = ctypes.c_ssize_t
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]

IPC_PRIVATE, IPC_CREAT, IPC_NOWAIT, IPC_RMID, IPC_STAT = 0, 0o1000, 0o4000, 0, 2
LONG = ctypes.sizeof(ctypes.c_long)


class IpcError(OSError):
    pass


def _raise(what):
    e = ctypes.get_errno()
    raise IpcError(e, f"{what}: {os.strerror(e)}")


def msg_send(qid, mtype, data, block=False):
    """Sends data (the bytes after the type word) to a queue given by id."""
    buf = ctypes.create_string_buffer(struct.pack("l", mtype) + data, LONG + len(data))
    if _libc.msgsnd(qid, buf, len(data), 0 if block else IPC_NOWAIT) != 0:
        _raise("msgsnd")


def msg_recv(qid, mtype=0, limit=8192):
    """One message without waiting, or None when none of that type waits."""
    buf = ctypes.create_string_buffer(LONG + limit)
    n = _libc.msgrcv(qid, buf, limit, mtype, IPC_NOWAIT)
    if n < 0:
        if ctypes.get_errno() == errno.ENOMSG:
            return None
        _raise("msgrcv")
    t = struct.unpack_from("l", buf.raw, 0)[0]
    return buf.raw[LONG:LONG + n], t


def msg_recv_blocking(qid, mtype=0, limit=8192):
    """The next message of that type, waiting for it without polling: for
    the servers' threads (removing the queue ends the wait) and load runs
    (the caller bounds the run, e.g. with signal.alarm)."""
    buf = ctypes.create_string_buffer(LONG + limit)
    while True:
        n = _libc.msgrcv(qid, buf, limit, mtype, 0)
        if n >= 0 or ctypes.get_errno() != errno.EINTR:
            break
    if n < 0:
        _raise("msgrcv")
    t = struct.unpack_from("l", buf.raw, 0)[0]
    return buf.raw[LONG:LONG + n], t


def msg_recv_timed(q, mtype, timeout=10.0):
    """The next message of that type on q with one blocking receive (no naps
    between looks, which would be most of what a load run measures), cut off
    by a timer after timeout seconds: the Msg, or None."""
    signal.signal(signal.SIGALRM, lambda *_: None)  # only to interrupt the receive
    buf = ctypes.create_string_buffer(LONG + 8192)
    signal.setitimer(signal.ITIMER_REAL, timeout)
    try:
        n = _libc.msgrcv(q.id, buf, 8192, mtype, 0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return None if n < 0 else Msg.decode(buf.raw[LONG:LONG + n], mtype)


def queue_exists(qid):
    stat = ctypes.create_string_buffer(512)
    return _libc.msgctl(qid, IPC_STAT, stat) == 0


def free_port():
    """A TCP port of the loopback that nobody listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def modbus_crc(data):
    """The Modbus CRC-16 of data (reflected 0xA001, initial 0xFFFF)."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def queue_remove(qid):
    _libc.msgctl(qid, IPC_RMID, None)


class Queue:
    """A queue owned by the test (private key)."""

    def __init__(self):
        self.id = _libc.msgget(IPC_PRIVATE, IPC_CREAT | 0o600)
        if self.id < 0:
            _raise("msgget")

    def recv(self, mtype=0, timeout=5.0):
        deadline = time.monotonic() + timeout
        nap = 0.0002  # quick answers are taken quickly, slow ones cost little CPU
        while True:
            got = msg_recv(self.id, mtype)
            if got is not None:
                return Msg.decode(*got)
            if time.monotonic() > deadline:
                return None
            time.sleep(nap)
            nap = min(nap * 2, 0.005)

    def recv_blocking(self, mtype=0):
        return Msg.decode(*msg_recv_blocking(self.id, mtype))

    def remove(self):
        queue_remove(self.id)


def send_to(qid, msg, block=False):
    msg_send(qid, msg.mtype, msg.encode(), block)


def queue_of_pid(pid):
    """The System V queue keyed by a process id (every module's own)."""
    try:
        return sysv_ipc.MessageQueue(pid)
    except sysv_ipc.ExistentialError:
        return None


class Module:
    """A module process started with a parent queue the test owns."""

    def __init__(self, scratch, argv, env):
        self.scratch = scratch
        self.proc = subprocess.Popen(
            argv, cwd=scratch.root, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self.lines = []
        self.out_lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        # Standard output is read as well, so that a chatty program never
        # blocks on a full pipe.
        self._out_reader = threading.Thread(target=self._read_out, daemon=True)
        self._out_reader.start()
        self.qid = None

    def _read(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def _read_out(self):
        for raw in self.proc.stdout:
            with self._lock:
                self.out_lines.append(raw.decode(errors="replace").rstrip("\n"))

    def output(self):
        """The program's standard output so far, one entry per line."""
        with self._lock:
            return list(self.out_lines)

    def log(self):
        with self._lock:
            return list(self.lines)

    def wait_log(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in l for l in self.log()):
                return True
            time.sleep(0.01)
        return False

    def wait_exit(self, timeout=10.0):
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        # The last lines may still be in the pipes; a child that inherited
        # them can hold them open, hence the bound.
        self._reader.join(timeout=1)
        self._out_reader.join(timeout=1)
        return rc

    def request(self, cmd, payload=b"", mtype=MT_CONTROL, reply_q=None, length=None, timeout=5.0):
        """Sends a request with the test's parent queue as reply queue and
        waits for the answer of that type."""
        q = reply_q or self.scratch.parent
        send_to(self.qid, Msg(mtype, cmd, q.id, payload, length))
        return q.recv(mtype, timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=5)
        q = queue_of_pid(self.proc.pid)
        if q is not None:
            q.remove()
        self._reader.join(timeout=2)


def end_process(proc, timeout=5.0):
    """Asks a started program to end (SIGTERM), kills it when it does not
    within the timeout, and reaps it."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)


# Priorities of a log line (its third word) above notice: what a unit's
# default level shows and an orderly stop or steady polling must not log.
ABOVE_NOTICE = ("emerg", "alert", "crit", "err", "warning")


def above_notice(lines):
    """The lines of a module log whose priority is above notice."""
    return [l for l in lines if len(l.split(None, 3)) > 2 and l.split(None, 3)[2] in ABOVE_NOTICE]


def wait_until(cond, timeout=5.0, step=0.02):
    """Polls cond until it gives a true value or the time is up; returns
    its last value."""
    deadline = time.monotonic() + timeout
    while True:
        got = cond()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(step)


def ipc_table(kind):
    """Rows of /proc/sysvipc/<kind> ("msg", "sem", "shm") as dicts, for this
    IPC namespace."""
    with open(f"/proc/sysvipc/{kind}") as f:
        head = f.readline().split()
        return [dict(zip(head, (int(v) for v in line.split()))) for line in f if line.strip()]


def queue_key(qid):
    """The key of a queue by id (a module's own queue: its pid), or None."""
    for row in ipc_table("msg"):
        if row["msqid"] == qid:
            return row["key"]
    return None


def processes_of(root):
    """Process ids of every process started with this scratch root in its
    environment (the caller excepted)."""
    return holding(f"SALTRUNE_ROOT={root}", skip={os.getpid()})


def kill_processes_of(root):
    """Ends every process started with this scratch root in its environment."""
    pids = processes_of(root)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(lambda: not any(alive(p) for p in pids), timeout=5)


PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes this process the subreaper of its descendants: modules a unit
    started come back to it when their parents end, to be reaped."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def own_ipc_namespace():
    """True when this process runs in another IPC namespace than its parent,
    as under unshare --ipc."""
    try:
        return os.readlink("/proc/self/ns/ipc") != os.readlink(f"/proc/{os.getppid()}/ns/ipc")
    except OSError:
        return False


def remove_all_ipc():
    """Removes every queue, semaphore set and shared-memory segment of this
    IPC namespace; only for a namespace of the test's own (unshare --ipc)."""
    for row in ipc_table("msg"):
        try:
            sysv_ipc.remove_message_queue(row["msqid"])
        except sysv_ipc.Error:
            pass
    for row in ipc_table("sem"):
        try:
            sysv_ipc.remove_semaphore(row["semid"])
        except sysv_ipc.Error:
            pass
    for row in ipc_table("shm"):
        try:
            sysv_ipc.remove_shared_memory(row["shmid"])
        except sysv_ipc.Error:
            pass


# libfaketime's thread-safe build; Debian's libfaketime package.
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def accelerated(env, speed, monotonic=False):
    """env for a program whose wall clock, sleeps, alarms (whole seconds
    divided by speed: keep them a multiple of it) and poll/select/epoll
    time-outs run speed times faster than the test's, its children's with
    it on the same clock: a wait of t seconds in the program takes t / speed
    here. The monotonic clock keeps real time, as the runtime's bounded queue
    waits sleep on it in the kernel, where the faster clock cannot reach:
    those waits, and timers read from that clock, take their real time.
    With monotonic, that clock runs faster too, for a program whose limits
    are read from it; a bounded queue wait of such a program then ends only
    with its answer, so only where every one is answered."""
    import pytest

    if not os.path.exists(FAKETIME_LIB):
        pytest.fail(FAKETIME_LIB + " is missing (Debian package libfaketime)")
    e = dict(env)
    e["LD_PRELOAD"] = " ".join(p for p in (FAKETIME_LIB, e.get("LD_PRELOAD")) if p)
    e["FAKETIME"] = "+0 x%d" % speed
    e["FAKETIME_DONT_RESET"] = "1"
    e["FAKETIME_DONT_FAKE_MONOTONIC"] = "0" if monotonic else "1"
    return e


def program_path(var):
    """A built program named by an environment variable of the test run."""
    import pytest

    path = os.environ.get(var)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{var} must name a built program")
    return path


def temp_folder(prefix):
    """A temporary folder that goes when the test process ends."""
    d = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, d, True)
    return d


class NameServer:
    """Answers CMD_FIND_NAME on its own queue from a table, as the root or a
    channel launcher does; records the names it was asked for.

    As a launcher it answers look-ups of any message type (with that type),
    keeps the registrations it takes and every other message that reaches
    it (the answers to the launcher's own requests), for wait()."""

    def __init__(self, names, launcher=False):
        self.queue = Queue()
        self.id = self.queue.id
        self.names = dict(names or {})
        self.asked = []
        self.launcher = launcher
        self.registered = {}
        self.inbox = []
        self._cv = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                m = self.queue.recv_blocking(0 if self.launcher else MT_FIND_NAME)
            except IpcError:
                return
            if m.cmd == CMD_FIND_NAME and m.reply_id != -1:
                self._answer(m)
            elif self.launcher:
                with self._cv:
                    if m.cmd == CMD_REGISTER:
                        self.registered[m.text()] = m.reply_id
                    else:
                        self.inbox.append(m)
                    self._cv.notify_all()

    def _answer(self, m):
        name = m.text()
        self.asked.append(name)
        mtype = m.mtype if self.launcher else MT_FIND_NAME
        if name in self.names:
            reply = Msg(mtype, CMD_FIND_NAME | MSG_REPLY, self.id, word(self.names[name]))
        else:
            reply = Msg(mtype, CMD_FIND_NAME | MSG_REPLY | MSG_ERROR, self.id, word(2))
        try:
            send_to(m.reply_id, reply)
        except IpcError:
            pass

    def wait(self, pred, timeout=5.0):
        """The first kept message pred accepts (taken out), or None."""
        with self._cv:
            deadline = time.monotonic() + timeout
            while True:
                for k, m in enumerate(self.inbox):
                    if pred(m):
                        return self.inbox.pop(k)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cv.wait(left)

    def registration(self, service, timeout=5.0):
        with self._cv:
            self._cv.wait_for(lambda: service in self.registered, timeout)
            return self.registered.get(service)

    def close(self):
        # Removing the queue ends the thread's wait.
        self._stop.set()
        self.queue.remove()
        self._thread.join(timeout=2)


# Commands that would touch the machine itself. Every scratch root puts
# recording stand-ins for them first on PATH; tests read what they were asked.
STUB_COMMANDS = (
    "reboot", "halt", "poweroff", "shutdown", "hwclock", "date", "sync", "killall",
    "umount", "mount", "i2c-regs", "start", "ifconfig", "ping", "pppd", "chgrp",
)

_STUB = """#!/bin/sh
printf '%s\\n' "$(basename "$0") $*" >> "{log}"
case "$(basename "$0")" in
  date) [ $# -eq 0 ] || [ "${{1#+}}" != "$1" ] && exec /bin/date "$@" ;;
esac
exit 0
"""


# The give-up trailer a requester puts behind a write or pass-through.
GIVE_UP_MAGIC = 0x45564947


class Responder:
    """A queue served by a thread, standing in for a server (an RTU task, a
    point database): answer(msg) gives the reply (cmd, payload) or None for
    silence; every request is recorded, its payload cut to what was sent."""

    def __init__(self, answer):
        self.queue = Queue()
        self.id = self.queue.id
        self.answer = answer
        self.got = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                m = self.queue.recv_blocking(0)
            except IpcError:
                return
            m.payload = m.payload[:m.length - 12]
            self.got.append(m)
            reply = self.answer(m)
            if reply is None or m.reply_id < 0:
                continue
            cmd, payload = reply
            try:
                send_to(m.reply_id, Msg(m.mtype, cmd, self.id, payload))
            except IpcError:
                pass

    def words(self, k=-1):
        """The request's own words, without its give-up trailer."""
        p = self.got[k].payload
        if self.deadline(k) is not None:
            p = p[:-8]
        return list(struct.unpack("<%di" % (len(p) // 4), p))

    def deadline(self, k=-1):
        """The give-up time (monotonic ms, low 32 bits) the request carries, or None."""
        p = self.got[k].payload
        if len(p) < 8:
            return None
        magic, when = struct.unpack_from("<II", p, len(p) - 8)
        return when if magic == GIVE_UP_MAGIC else None

    def close(self):
        self._stop.set()
        self.queue.remove()
        self._thread.join(timeout=2)


class Scratch:
    """A scratch SALTRUNE_ROOT with a parent queue, cleaned up at the end.

    Programs are found on PATH in <root>/usr/saltrune/bin (see install) and
    the commands in STUB_COMMANDS in <root>/stubbin, ahead of the system's.
    root names a folder to use and keep instead (made when missing); prefix
    starts the name of a made one."""

    def __init__(self, root=None, prefix="saltrune-test-"):
        self.keep = root is not None
        if root is None:
            self.root = tempfile.mkdtemp(prefix=prefix)
        else:
            self.root = root
            os.makedirs(root, exist_ok=True)
        self.bindir = self.path("/usr/saltrune/bin")
        self.stubdir = self.path("/stubbin")
        self.stub_log = self.path("/stub.log")
        for d in (self.bindir, self.stubdir, self.path("/tmp/saltrune"), self.path("/home/saltrune"),
                  self.path("/usr/saltrune/config")):
            os.makedirs(d, exist_ok=True)
        for name in STUB_COMMANDS:
            self.stub(name)
        self.parent = Queue()
        self.modules = []
        self.queues = [self.parent]
        self.servers = []

    def path(self, p):
        return os.path.join(self.root, p.lstrip("/"))

    def env(self, speed=None, monotonic=False, **extra):
        """The environment of a module of this root; with speed, on a clock
        that many times faster (see accelerated)."""
        e = dict(os.environ)
        e["SALTRUNE_ROOT"] = self.root
        e["SALTRUNE_DIAG_STDERR"] = "1"
        e["PATH"] = os.pathsep.join([self.stubdir, self.bindir, e.get("PATH", "/usr/bin:/bin")])
        e.update(extra)
        return accelerated(e, speed, monotonic) if speed else e

    def stub(self, name, body=None):
        """A recording stand-in for a command; body, when given, is shell
        code run after the call is recorded."""
        path = os.path.join(self.stubdir, name)
        text = _STUB.format(log=self.stub_log)
        if body:
            text = text.replace("exit 0\n", body + "\nexit 0\n")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def stub_calls(self):
        """The stand-ins' calls so far, one "name args" text each."""
        try:
            with open(self.stub_log) as f:
                return [l.rstrip("\n").rstrip() for l in f]
        except FileNotFoundError:
            return []

    def install(self, name, program):
        """Makes a built program callable by name in the unit's bin folder."""
        dst = os.path.join(self.bindir, name)
        if os.path.lexists(dst):
            os.remove(dst)
        os.symlink(os.path.abspath(program), dst)
        return dst

    def start(self, program, service="Probe", level="4", logname="PROBE", args=None, env=None):
        argv = [program] + (args if args is not None else [str(self.parent.id), service, level, logname])
        m = Module(self, argv, env or self.env())
        self.modules.append(m)
        return m

    def register(self, module, timeout=5.0):
        """Takes the module's CMD_REGISTER from the parent queue."""
        msg = self.parent.recv(MT_REGISTER, timeout)
        if msg is not None:
            module.qid = msg.reply_id
        return msg

    def write_config(self, name, version, revision, body=b""):
        path = self.path("/usr/saltrune/config/" + name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(struct.pack("<HH", version, revision) + body)
        return path

    def configure(self, module, path, timeout=5.0):
        raw = path.encode() + b"\0"
        send_to(module.qid, Msg(MT_CONFIGURE, CMD_CONFIGURE, self.parent.id, raw, len(path) + 22))
        return self.parent.recv(MT_CONFIGURE, timeout)

    def write_core_msqid(self, qid):
        with open(os.path.join(self.root, "CoreMSQID"), "w") as f:
            f.write("%x\n" % qid)

    def root_server(self, names):
        """Acts as the root: serves look-ups and is named in CoreMSQID."""
        srv = NameServer(names)
        self.servers.append(srv)
        self.write_core_msqid(srv.id)
        return srv

    def close(self):
        for m in self.modules:
            m.stop()
        for srv in self.servers:
            srv.close()
        for q in self.queues:
            q.remove()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


def close_showing_logs(scratch, lines=150):
    """Closes a scratch root after printing its modules' last log lines,
    which pytest shows only when the test failed."""
    for m in scratch.modules:
        print("---- module log (pid %d)" % m.proc.pid)
        print("\n".join(m.log()[-lines:]))
    scratch.close()
