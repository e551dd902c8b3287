"""ReportProc with rows of the test's choosing, and a point database and
RTU task played by the test: integer and STRING-32 points by address,
every write kept, the module's start-up waits run SPEED times faster."""
import os
import struct
import subprocess
import time

from saltrune_test.commands import CMD_TERMINATE, MT_CONTROL, TERMINATE_MAGIC
from saltrune_test.harness import Msg, NameServer, Queue, send_to

SPEED = 4
CMD_READ_TYPED = 0x2018
CMD_READ_DATA = 0x8002
CMD_WRITE_DATA = 0x8001
REPLY = 0x4000
ERROR = 0x80000000
PT_SINT32, PT_STRING32 = 8, 11
CHANNEL, RTU = 1, 5


def row(typ, coms=-1, rpt=0, data=0, mode=0, trgr=0, trval=0, adj=0, twrp=0, run=0, parm1=0, parm2=0,
        ch=CHANNEL, rtu=RTU):
    return ",".join(str(v) for v in (ch, rtu, typ, coms, rpt, data, mode, trgr, trval, adj, twrp, run, parm1, parm2))


class Rig:
    def __init__(self, s, rows, pace=200, start_at=None):
        self.s = s
        self.dbm, self.rtu = Queue(), Queue()
        s.queues += [self.dbm, self.rtu]
        chan = NameServer({"DBM": self.dbm.id, "Rtu%05d" % RTU: self.rtu.id}, launcher=True)
        root = NameServer({"Channel%02d" % CHANNEL: chan.id}, launcher=True)
        s.servers += [chan, root]
        s.write_core_msqid(root.id)
        self.ints, self.texts = {}, {}
        self.writes = []      # (queue name, message type, address, [values])
        cfg = s.path("/usr/saltrune/config/ReportProc.1.cfg")
        subprocess.run([os.environ["HANDLER_ROWS"], cfg, str(pace)] + list(rows), check=True)
        env = s.env(speed=SPEED)
        if start_at:
            # The module's clock starts there (UTC), SPEED times faster.
            env["FAKETIME"] = "@%s x%d" % (start_at, SPEED)
            env["TZ"] = "UTC0"
        self.m = s.start(os.environ["REPORT_PROC"], service="ReportProc", level="6", logname="REPTPROC", env=env)
        assert s.register(self.m) is not None, self.m.log()
        assert s.configure(self.m, cfg) is not None, self.m.log()

    def _answer(self, q, r, cmd, body):
        send_to(r.reply_id, Msg(r.mtype, cmd, q.id, body))

    def _serve(self, q, r):
        name = "dbm" if q is self.dbm else "rtu"
        if r.cmd == CMD_WRITE_DATA:
            rtu_no, addr, count = struct.unpack_from("<iii", r.payload, 0)
            vals = list(struct.unpack_from("<%di" % count, r.payload, 12)) if 0 < count < 200 else []
            self.writes.append((name, r.mtype, addr, vals))
            if q is self.dbm and count == 1:
                self.ints[addr] = vals[0]
            if r.mtype == 2 and r.reply_id > 0:
                self._answer(q, r, r.cmd | REPLY, struct.pack("<i", 1))
            return
        if q is not self.dbm or r.cmd not in (CMD_READ_TYPED, CMD_READ_DATA):
            return
        rtu_no, addr, count = struct.unpack_from("<iii", r.payload, 0)
        refuse = lambda: self._answer(q, r, r.cmd | REPLY | ERROR, struct.pack("<i", 2))
        if r.cmd == CMD_READ_TYPED:
            if addr in self.texts:
                t = self.texts[addr].encode()[:32].ljust(32, b"\0")
                return self._answer(q, r, r.cmd | REPLY, struct.pack("<iiiI", rtu_no, addr, count, PT_STRING32) + t[:4])
            if addr not in self.ints:
                return refuse()
            return self._answer(q, r, r.cmd | REPLY, struct.pack("<iiiIi", rtu_no, addr, count, PT_SINT32,
                                                                 self.ints[addr]))
        body = b""
        for a in range(addr, addr + count):
            if a in self.texts:
                body += self.texts[a].encode()[:32].ljust(32, b"\0")
            elif a in self.ints:
                body += struct.pack("<i", self.ints[a])
            else:
                return refuse()
        self._answer(q, r, r.cmd | REPLY, struct.pack("<iii", rtu_no, addr, count) + body)

    def pump(self, done, timeout=30.0):
        """Serves both queues until done() holds; False when it never did."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if done():
                return True
            for q in (self.dbm, self.rtu):
                r = q.recv(0, timeout=0.02)
                if r is not None:
                    self._serve(q, r)
        return done()

    def stop(self):
        send_to(self.m.qid, Msg(MT_CONTROL, CMD_TERMINATE, self.s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
        self.pump(lambda: self.m.proc.poll() is not None, timeout=10)
        assert self.m.proc.wait(timeout=2) == 0, self.m.log()

    def logged(self, text):
        return sum(1 for l in self.m.log() if text in l)
