"""The WebPoster double as a module of a scratch root: registers, takes its
configuration, answers CMD_FILE_READY on the request's message type with
each path recorded, the error flag and code while the fail file exists,
module control on type 4000 from the same queue, and stops on the guard."""
import os
import struct
import subprocess
import time

from saltrune_test.harness import Msg, Queue, alive, send_to
from saltrune_test.commands import (CMD_FILE_READY, CMD_GET_DIAG, CMD_TERMINATE, MSG_ERROR, MSG_REPLY, MT_CONTROL,
                                    TERMINATE_MAGIC)


def file_ready(qid, q, path, mtype=2000):
    raw = path.encode() + b"\0"
    # The automation processor's size: 16 + path + 1 + 12.
    send_to(qid, Msg(mtype, CMD_FILE_READY, q.id, raw, 16 + len(raw) + 12))
    return q.recv(mtype, 5)


def test_file_ready_fail_file_and_control(scratch):
    s = scratch
    s.root_server({})
    cfg = s.write_config("WebPoster.1.cfg", 1, 0)
    m = s.start(os.environ["WEB_POSTER_DOUBLE"], service="WebPoster", level="5", logname="WEBPOST")
    assert s.register(m) is not None, m.log()
    assert s.configure(m, cfg) is not None, m.log()
    qid = m.qid
    q = Queue()
    s.queues.append(q)
    paths = s.path("/tmp/saltrune/webposter.paths")
    fail = s.path("/tmp/saltrune/webposter.fail")

    r = file_ready(qid, q, "/rep/a b;$(x).xml")
    assert r is not None, m.log()
    assert r.cmd == CMD_FILE_READY | MSG_REPLY and r.word() == 0
    # Another message type is answered on that type.
    r = file_ready(qid, q, "/rep/two", mtype=2212)
    assert r is not None and r.cmd == CMD_FILE_READY | MSG_REPLY
    with open(paths) as f:
        assert f.read() == "/rep/a b;$(x).xml\n/rep/two\n"

    # The fail file: its number, or 1 when it holds none; the path is still recorded.
    for text, code in (("9\n", 9), ("", 1)):
        with open(fail, "w") as f:
            f.write(text)
        r = file_ready(qid, q, "/rep/refused")
        assert r is not None and r.cmd == CMD_FILE_READY | MSG_REPLY | MSG_ERROR and r.word() == code
    os.remove(fail)
    r = file_ready(qid, q, "/rep/again")
    assert r is not None and not r.refused
    with open(paths) as f:
        assert f.read().splitlines()[-3:] == ["/rep/refused", "/rep/refused", "/rep/again"]

    # A request without a path's NUL: refused, the module lives on.
    send_to(qid, Msg(2000, CMD_FILE_READY, q.id, b"abc", 15))
    r = q.recv(2000, 5)
    assert r is not None and r.refused and r.word() == 7
    assert alive(m.proc.pid)

    # Module control on the same queue.
    send_to(qid, Msg(MT_CONTROL, CMD_GET_DIAG, s.parent.id))
    r = s.parent.recv(MT_CONTROL, 5)
    assert r is not None and r.cmd == CMD_GET_DIAG | MSG_REPLY and r.word() & 0xF == 5, m.log()
    send_to(qid, Msg(MT_CONTROL, CMD_TERMINATE, s.parent.id, struct.pack("<I", 0x1234)))
    r = s.parent.recv(MT_CONTROL, 5)
    assert r is not None and r.refused
    assert alive(m.proc.pid)
    send_to(qid, Msg(MT_CONTROL, CMD_TERMINATE, s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    m.proc.wait(timeout=6)
    assert m.proc.returncode == 0, m.log()
    out = subprocess.run(["ipcs", "-q"], capture_output=True, text=True).stdout
    assert not any(line.split()[1:2] == [str(qid)] for line in out.splitlines() if line.strip()), out
