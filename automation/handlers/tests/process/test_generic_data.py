"""ReportProc serving generic data rows against a point database and an
RTU task played by the test: the reads each pass makes, the counter a
report steps and where it is written, and the block signature written back
(the start-up waits run four times faster)."""
import os
import struct
import subprocess
import time

from saltrune_test.harness import Msg, NameServer, Queue, send_to
from saltrune_test.commands import CMD_TERMINATE, MT_CONTROL, TERMINATE_MAGIC

SPEED = 4
CMD_READ_TYPED = 0x2018
CMD_READ_DATA = 0x8002
CMD_WRITE_DATA = 0x8001
REPLY = 0x4000
ERROR = 0x80000000
PT_SINT32 = 8


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def signature(values):
    b = b"".join(struct.pack("<i", v) for v in values)
    return (crc16(b[::-1]) << 16) | crc16(b)


def test_counter_and_signature_rows(scratch):
    s = scratch
    dbm, rtu = Queue(), Queue()
    s.queues += [dbm, rtu]
    chan = NameServer({"DBM": dbm.id, "Rtu00005": rtu.id}, launcher=True)
    root = NameServer({"Channel01": chan.id}, launcher=True)
    s.servers += [chan, root]
    s.write_core_msqid(root.id)
    cfg = s.path("/usr/saltrune/config/ReportProc.1.cfg")
    # Row 1: every pass, counter at 40001 stepped to 1 past its limit 10.
    # Row 2: the signature of 30001..30003 into 40011.
    subprocess.run([os.environ["HANDLER_ROWS"], cfg, "200",
                    "1,5,51,-1,1000,0,10,40001,0,0,10,0,1,0",
                    "1,5,51,-1,1000,30001,30,40011,0,0,0,0,0,3"], check=True)
    regs = {40001: 10, 40002: 0, 40011: 0, 40012: 0, 30001: 5, 30002: 6, 30003: 7}

    m = s.start(os.environ["REPORT_PROC"], service="ReportProc", level="6", logname="REPTPROC",
                env=s.env(speed=SPEED))
    assert s.register(m) is not None, m.log()
    assert s.configure(m, cfg) is not None, m.log()

    def serve(q, r):
        rtu_no, addr, count = struct.unpack_from("<iii", r.payload, 0)
        if r.cmd == CMD_READ_TYPED:
            if addr not in regs:
                return send_to(r.reply_id, Msg(r.mtype, r.cmd | REPLY | ERROR, q.id, struct.pack("<i", 2)))
            body = struct.pack("<iiiIi", rtu_no, addr, count, PT_SINT32, regs[addr])
            return send_to(r.reply_id, Msg(r.mtype, r.cmd | REPLY, q.id, body))
        vals = [regs.get(addr + k) for k in range(count)]
        if None in vals:
            return send_to(r.reply_id, Msg(r.mtype, r.cmd | REPLY | ERROR, q.id, struct.pack("<i", 2)))
        body = struct.pack("<iii", rtu_no, addr, count) + b"".join(struct.pack("<i", v) for v in vals)
        send_to(r.reply_id, Msg(r.mtype, r.cmd | REPLY, q.id, body))

    writes = []
    block_reads = []
    want = {(rtu.id, 40001, 1), (dbm.id, 40001, 1), (dbm.id, 40011, signature([5, 6, 7]))}
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not want <= {w[:3] for w in writes}:
        for q in (dbm, rtu):
            r = q.recv(0, timeout=0.05)
            if r is None:
                continue
            if r.cmd == CMD_WRITE_DATA and r.mtype == 2000:
                assert r.reply_id == -1 and r.length == 36, r
                rtu_no, addr, count, value, end_a, end_c = struct.unpack_from("<iiiiii", r.payload, 0)
                assert (rtu_no, count, end_a, end_c) == (5, 1, 0, 0)
                writes.append((q.id, addr, value & 0xFFFFFFFF if addr == 40011 else value, r.mtype))
            elif q is dbm and r.cmd in (CMD_READ_TYPED, CMD_READ_DATA):
                if r.mtype == 2000:
                    block_reads.append(r)
                    assert r.reply_id == m.qid and struct.unpack_from("<iii", r.payload, 0) == (5, 30001, 3)
                else:
                    assert r.mtype == 2212, r
                serve(q, r)
    assert want <= {w[:3] for w in writes}, (writes, m.log())
    assert block_reads, m.log()

    send_to(m.qid, Msg(MT_CONTROL, CMD_TERMINATE, s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    # Keep answering so the loop reaches its stop check.
    t0 = time.monotonic()
    while m.proc.poll() is None and time.monotonic() - t0 < 8:
        r = dbm.recv(0, timeout=0.05)
        if r is not None and r.cmd in (CMD_READ_TYPED, CMD_READ_DATA):
            serve(dbm, r)
    assert m.proc.wait(timeout=2) == 0, m.log()
