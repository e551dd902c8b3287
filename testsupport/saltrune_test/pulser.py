"""Helpers of the watchdog pulser's process tests: the test starts the
pulser as its parent and stands in for the root supervisor."""

import os
import struct
import time

from .commands import CMD_READ_DATA, CMD_RECONFIGURE, CMD_STATUS_OUTPUT, CMD_WRITE_DATA, MT_WATCHDOG  # noqa: F401
from .harness import MT_REQUEST, Msg, Queue, send_to, wait_until, word

BOARD_FLAG = 0x80000000
DEFAULT_BASE = 0x378


def shell_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def port_word(value, mask, index):
    return value | (mask << 8) | (index << 16)


def write_atomic(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)




def make_port_file(scratch, base=DEFAULT_BASE, data=None):
    path = scratch.path("/dev/port")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if data is not None else bytes(base + 3))
    return path


def port_byte(path, port):
    with open(path, "rb") as f:
        f.seek(port)
        return f.read(1)[0]


def make_device(scratch, name, content=b""):
    path = scratch.path(name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    return path


def file_size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return -1


def start_pulser(scratch, pulser, period=1, port=None, level="6", program=None, args=None, started=True, device=True,
                 speed=None):
    """Writes Watchdog.1.cfg, starts the pulser, takes its registration and
    configures it; waits for the end of its start-up when started is set;
    with speed, the pulser runs on a clock that many times faster.
    With device, /dev/watchdog is a plain file (without it there is no
    alarm, and ticks come only with requests)."""
    if device and not os.path.exists(scratch.path("/dev/watchdog")):
        make_device(scratch, "/dev/watchdog")
    body = struct.pack("<I", period) + (struct.pack("<I", port) if port is not None else b"")
    cfg = scratch.write_config("Watchdog.1.cfg", 1, 25, body)
    env = scratch.env(speed=speed)
    if program is None:
        m = scratch.start(pulser, service="Watchdog", level=level, logname="WATCHDOG", env=env)
    else:
        m = scratch.start(program, args=args, env=env)
    reg = scratch.register(m)
    assert reg is not None and reg.text() == "Watchdog", m.log()
    assert scratch.configure(m, cfg) is not None, m.log()
    if started:
        assert m.wait_log("Watchdog started"), m.log()
    return m


def root_queue(scratch):
    """A queue named in CoreMSQID: the test plays the supervisor."""
    q = Queue()
    scratch.queues.append(q)
    scratch.write_core_msqid(q.id)
    return q


def ask(scratch, m, cmd, w=0, mtype=MT_REQUEST, reply_id=None, timeout=5.0):
    """A request with one int32; the answer from the parent queue."""
    rid = scratch.parent.id if reply_id is None else reply_id
    send_to(m.qid, Msg(mtype, cmd, rid, word(w)))
    if rid == -1:
        return None
    return scratch.parent.recv(mtype, timeout)


def count_log(m, text):
    return sum(text in l for l in m.log())


def assert_running(m):
    assert m.proc.poll() is None, m.log()
