"""The modem monitor in a scratch root: port 91 a socat pty pair whose far
end is the modem simulator, the LED a FIFO whose writes are read in order,
the interface statistics and the modem log test files, a real point
database for RTU 3 of channel 1 behind stand-in name servers, gwtool a
recording stand-in."""
import os
import signal
import subprocess
import stat
import threading

from saltrune_test import dbm
from saltrune_test.cell_modem import CellModem
from saltrune_test.devices import PtyPair
from saltrune_test.harness import Module, NameServer, Scratch, queue_of_pid, wait_until

RTU = 3
TABLE_POINTS = (30001, 2)
NEXT_POINT = 30010
REQ_POINTS = (30031, 2)
OTHER_POINTS = (30041, 2)

STATS = "Inter-|   Receive\n face |bytes packets\n    lo: 100 1 0 0\n"
PPP_LINE = "  ppp0: 2048 16 0 0\n"


class LedFifo:
    """Reads the LED's writes ("255" and "0", one open each) in order."""

    def __init__(self, path):
        self.path = path
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path)
        # Held open for reading and writing: the monitor's opens never find
        # the FIFO without a reader, and no close is seen as the end.
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.text = ""
        self.cond = threading.Condition()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        import select
        while not self.stopping.is_set():
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.fd, 4096)
            except BlockingIOError:
                continue
            with self.cond:
                self.text += data.decode()
                self.cond.notify_all()

    def writes(self):
        """The values written so far ("255" and "0" need no separator)."""
        with self.cond:
            t = self.text
        out, k = [], 0
        while k < len(t):
            if t.startswith("255", k):
                out.append(255)
                k += 3
            elif t[k] == "0":
                out.append(0)
                k += 1
            else:
                raise AssertionError("LED got %r" % t)
        return out

    def wait_count(self, n, timeout=30.0):
        return wait_until(lambda: len(self.writes()) >= n, timeout, step=0.05)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=2)
        os.close(self.fd)


class MonitorRig:
    def __init__(self, program, dbm_program=None, cm_type="HE910", table=None, cmux=True, ppp=True,
                 rssi=17, led=True):
        self.program = program
        self.s = Scratch(prefix="cellmon-")
        self.servers = []
        self.mon = None
        self.pair = PtyPair(self.s.root)
        self.pair.link_as_com(self.s, 91)
        self.modem = CellModem(self.pair.device_end, rssi=rssi).start()
        self.write("/etc/cellmodem.conf", "# cellular modem\nCM_Type=%s\n" % cm_type)
        if cmux:
            self.write("/etc/cmux.conf", "AT~~OK\n----\n")
        if table is not None:
            self.write("/etc/CellMonitor.conf", table)
        self.stats = self.write("/proc/net/dev", STATS + (PPP_LINE if ppp else ""))
        self.modem_log = self.write("/tmp/modemlog.txt", "")
        self.led_path = self.s.path("/sys/class/leds/led3/brightness")
        self.led = LedFifo(self.led_path) if led else None
        self.s.stub("gwtool")
        self.db = None
        if dbm_program:
            node = dbm.Node(RTU)
            node.rec(dbm.SINT16, TABLE_POINTS[0], TABLE_POINTS[1])
            node.rec(dbm.SINT16, NEXT_POINT, 1)
            node.rec(dbm.SINT32, REQ_POINTS[0], REQ_POINTS[1])
            node.rec(dbm.SINT32, OTHER_POINTS[0], OTHER_POINTS[1])
            self.db = dbm.Dbm(self.s, dbm_program, dbm.config_body([node]))
            chan = self.server({"DBM": self.db.module.qid})
            root = self.server({"Channel01": chan.id})
        else:
            root = self.server({})
        # Where the unit keeps it: the monitor and gwtool run in the bin folder.
        with open(os.path.join(self.s.bindir, "CoreMSQID"), "w") as f:
            f.write("%x\n" % root.id)

    def server(self, names):
        # Launchers answer look-ups on any message type, as the monitor's
        # bounded look-ups use types of their own.
        srv = NameServer(names, launcher=True)
        self.servers.append(srv)
        return srv

    def write(self, p, text, mode=0o644):
        path = self.s.path(p)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def start(self, args=None):
        argv = [self.program] + (args if args is not None else
                                 [self.stats, "ppp0:", self.led_path, self.modem_log])
        # Started in the bin folder, as the unit's scripts do (exec keeps the pid).
        self.mon = Module(self.s, ["/bin/sh", "-c", 'cd "$0" && exec "$@"', self.s.bindir] + argv, self.s.env())
        return self.mon

    def queue(self):
        return queue_of_pid(self.mon.proc.pid)

    def points(self, addr, count):
        return [v for _, v in self.db.client.typed(RTU, addr, count)]

    def gwtool(self, *args):
        """gwtool's output for a command, run as the technician would."""
        prog = os.environ.get("GWTOOL")
        if not prog:
            return None
        r = subprocess.run([prog] + [str(a) for a in args], cwd=self.s.root, env=self.s.env(),
                           capture_output=True, text=True, timeout=30)
        return r.stdout

    def request(self, text, mode=0o644):
        # Written under another name and renamed, so the monitor never reads half a file.
        tmp = self.write("/tmp/saltrune/ATREQ.tmp", text, mode)
        os.rename(tmp, self.s.path("/tmp/saltrune/ATREQ.txt"))

    def request_served(self, timeout=30.0):
        return wait_until(lambda: not os.path.lexists(self.s.path("/tmp/saltrune/ATREQ.txt")), timeout, 0.05)

    def reply_file(self):
        try:
            with open(self.s.path("/tmp/saltrune/ATREP.txt"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def stop(self):
        """SIGINT, as the stop script sends first: the status."""
        if self.mon is None or self.mon.proc.poll() is not None:
            return None if self.mon is None else self.mon.proc.returncode
        self.mon.proc.send_signal(signal.SIGINT)
        return self.mon.wait_exit(timeout=15)

    def close(self):
        if self.mon is not None:
            if self.mon.proc.poll() is None:
                self.stop()
            self.mon.stop()
        self.modem.stop()
        self.pair.close()
        if self.led:
            self.led.close()
        for srv in self.servers:
            srv.close()
        self.s.close()
