"""A multiplexer daemon on a scratch root: the modem line and the board's
virtual port pairs 84/85 .. 90/91 as socat pty pairs, the modem simulator on
the line's far end, the power-enable file as a FIFO whose writes are kept in
order, and the daemon's clock sped up (the bring-up waits for seconds). The
daemon's repeated log lines are limited per rate_ms (real milliseconds; the
default lets nearly every line through)."""

import os
import select
import subprocess
import threading
import time

from saltrune_test.devices import PtyPair
from saltrune_test.harness import Scratch, end_process, wait_until
from saltrune_test.modem_sim import ModemSim, frame

SPEED = 4
OK = "\r\nOK\r\n"


class Port:
    """The users' end of a device: bytes in, bytes out."""

    def __init__(self, path):
        import termios
        import tty
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            # At once, not after a flush: what the daemon wrote to the device
            # before the test opened it stays to be read.
            tty.setraw(self.fd, termios.TCSANOW)
            a = termios.tcgetattr(self.fd)
            a[3] &= ~termios.ECHO
            termios.tcsetattr(self.fd, termios.TCSANOW, a)
        except termios.error:
            pass

    def write(self, data):
        os.write(self.fd, data)

    def read_until(self, want, timeout=10.0):
        """What came until the bytes want were among it (or the time ran out)."""
        got = bytearray()
        deadline = time.monotonic() + timeout
        while want not in got and time.monotonic() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                try:
                    got += os.read(self.fd, 4096)
                except (BlockingIOError, OSError):
                    time.sleep(0.01)
        return bytes(got)

    def read_quiet(self, quiet=0.5):
        """What comes until the line is quiet for that long."""
        got = bytearray()
        while True:
            r, _, _ = select.select([self.fd], [], [], quiet)
            if not r:
                return bytes(got)
            try:
                got += os.read(self.fd, 4096)
            except (BlockingIOError, OSError):
                return bytes(got)

    def close(self):
        os.close(self.fd)


class MuxRig:
    def __init__(self, program, script_lines, rules=(), speed=SPEED, files=None, rate_ms=1):
        self.scratch = Scratch(prefix="saltrune-mux-")
        self.scratch.stub("usleep")
        self.pairs = []
        self.line = self._pair()
        for port in (84, 86, 88, 90):
            pair = self._pair()
            pair.link_as_com(self.scratch, port)
            os.symlink(os.path.realpath(pair.device_end), self.scratch.path(f"/dev/obncomm{port + 1}"))
        self.sim = ModemSim(self.line.device_end, cmux=True)
        self.sim.on("AT+CSQ", "\r\n+CSQ: 20,99\r\n" + OK)
        for prefix, reply in rules:
            self.sim.on(prefix, reply)
        self.sim.start()
        os.makedirs(self.scratch.path("/etc"), exist_ok=True)
        self.script = self.scratch.path("/etc/cmux.conf")
        with open(self.script, "w") as f:
            f.write("".join(l + "\n" for l in script_lines))
        for path, text in (files or {}).items():
            with open(self.scratch.path(path), "w") as f:
                f.write(text)
        self.power = self.scratch.path("/sys/class/leds/modem:en/brightness")
        os.makedirs(os.path.dirname(self.power), exist_ok=True)
        os.mkfifo(self.power)
        self.power_writes = []
        self._power_fd = os.open(self.power, os.O_RDWR | os.O_NONBLOCK)
        self._stop = threading.Event()
        self._power_thread = threading.Thread(target=self._read_power, daemon=True)
        self._power_thread.start()
        self.out_path = self.scratch.path("/mux.out")
        self._out = open(self.out_path, "w")
        self.proc = subprocess.Popen(
            [program, self.line.master_end, "115200", self.script, self.power, "60", "0"],
            stdout=self._out, stderr=subprocess.STDOUT,
            env=self.scratch.env(speed=speed, SALTRUNE_DIAG_RATE_MS=str(rate_ms)))
        self.ports = []

    def _pair(self):
        folder = self.scratch.path(f"/pty{len(self.pairs)}")
        os.makedirs(folder)
        pair = PtyPair(folder)
        self.pairs.append(pair)
        return pair

    def _read_power(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self._power_fd], [], [], 0.05)
            if not r:
                continue
            try:
                text = os.read(self._power_fd, 64).decode()
            except BlockingIOError:
                continue
            for value in text.split():
                self.power_writes.append(value)
                if value == "0":
                    # The modem loses its supply: out of multiplexer mode.
                    self.sim.mux_off()
                    self.sim.silent_dlcis.clear()

    def port(self, path):
        p = Port(self.scratch.path(path))
        self.ports.append(p)
        return p

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def log(self):
        try:
            with open(self.scratch.path("/tmp/MuxU.txt"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_pump(self, timeout=60.0):
        """True once the DLCIs are open and the pump runs."""
        return wait_until(lambda: "Found-" in self.output() or self.proc.poll() is not None, timeout) \
            and self.proc.poll() is None

    def sabms(self, dlci):
        return sum(1 for a, c, _ in list(self.sim.frames) if a >> 2 == dlci and c & 0xEF == 0x2F)

    def close(self):
        for p in self.ports:
            p.close()
        end_process(self.proc)
        self._out.close()
        self._stop.set()
        self._power_thread.join(timeout=2)
        os.close(self._power_fd)
        self.sim.stop()
        for pair in self.pairs:
            pair.close()
        self.scratch.close()

    def show(self):
        print("---- daemon output\n" + self.output()[-6000:])
        print("---- MuxU.txt\n" + self.log()[-3000:])
        try:
            with open(self.scratch.path("/tmp/saltrune/Muxu.dbg"), errors="replace") as f:
                print("---- Muxu.dbg\n" + f.read()[-4000:])
        except FileNotFoundError:
            pass


SCRIPT = ["AT~~OK", "ATE0V1&K3&D2~~OK", "AT+CMUX=0,0,,116,253,3,254,0,0~~OK", "----",
          "CM_CommPort=/dev/ttyS8", "CM_BaudRate=115200"]


def uih(dlci, data):
    return frame((dlci << 2) | 3, 0xEF, data)
