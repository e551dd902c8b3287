"""A scripted Hayes modem between DialFallback's board port and a caller:
it answers AT lines with numeric result codes until a call comes in, then
raises carrier (the board driver's line file of the port) and passes bytes
both ways between the two lines; DTR dropped by the box hangs the call up."""

import os
import select
import threading
import time
import tty

from saltrune_test.devices import PtyPair


class FakeModem:
    def __init__(self, scratch, com):
        base = scratch.path("/lines/modem")
        os.makedirs(base + "/box", exist_ok=True)
        os.makedirs(base + "/caller", exist_ok=True)
        self.box = PtyPair(base + "/box")      # DialFallback <-> modem
        self.box.link_as_com(scratch, com)
        self.lines_file = scratch.path("/dev/obncomm%d.lines" % com)
        self.call = PtyPair(base + "/caller")  # modem <-> the calling host
        self.caller_tty = os.path.realpath(self.call.device_end)
        self.fd = os.open(os.path.realpath(self.box.device_end), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.far = os.open(os.path.realpath(self.call.master_end), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.far)
        self.commands = []
        self.online = False
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _set_dcd(self, on):
        # The driver keeps the other lines in the same file: change DCD only.
        try:
            text = open(self.lines_file).read()
        except FileNotFoundError:
            text = ""
        kept = [l for l in text.splitlines() if not l.startswith("DCD")]
        tmp = self.lines_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("\n".join(kept + ["DCD=%d" % (1 if on else 0)]) + "\n")
        os.replace(tmp, self.lines_file)

    def answer_call(self):
        self._set_dcd(True)
        self.online = True

    def _dtr_dropped(self):
        try:
            return "DTR=0" in open(self.lines_file).read().split()
        except FileNotFoundError:
            return False

    def _run(self):
        line = b""
        while not self.stopping:
            if self.online and self._dtr_dropped():
                self.online = False
                self._set_dcd(False)
            r, _, _ = select.select([self.fd, self.far], [], [], 0.05)
            try:
                if self.fd in r:
                    data = os.read(self.fd, 4096)
                    if self.online:
                        os.write(self.far, data)
                    else:
                        line += data
                        while b"\r" in line:
                            cmd, line = line.split(b"\r", 1)
                            self.commands.append(cmd.strip())
                            os.write(self.fd, b"0\r")  # OK, numeric form
                if self.far in r:
                    data = os.read(self.far, 4096)
                    if self.online:
                        os.write(self.fd, data)
            except OSError:
                # The caller hung up: its line reads fail until it is opened again.
                time.sleep(0.05)

    def close(self):
        self.stopping = True
        self.thread.join(2)
        os.close(self.fd)
        os.close(self.far)
        self.box.close()
        self.call.close()
