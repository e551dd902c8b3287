"""A scripted cellular modem on the device end of a pty pair.

The core speaks AT text as 3GPP TS 27.007 has it: a command line ends with
a carriage return, the reply is "\\r\\n<text>\\r\\n" lines ending in a result
code. Replies come from a table of rules, the last added matching rule
first; a rule's reply is text, bytes, None (no answer) or a callable
(sim, command) giving one of those. "+++" (the escape) is taken without a
carriage return. Everything received is kept (raw and as command lines), so
tests read the order of what reached the modem.

While `sink` is set, received bytes go to it instead of the line parser (a
binary upload, the multiplexer's frames); it returns the bytes it did not
take, which go back to the line parser.

Use it in-process: ModemSim(device_end).start(), .on(prefix, reply),
.wait_for(prefix), .stop().
"""

import os
import select
import termios
import threading
import time
import tty

OK = "\r\nOK\r\n"
ERROR = "\r\nERROR\r\n"


class ModemSim:
    def __init__(self, path, default=OK, echo=False):
        self.path = path
        self.default = default       # reply of a command no rule matches
        self.echo = echo
        self.silent = False          # nothing is answered while set
        self.rules = []              # (prefix, reply), searched from the end
        self.received = []           # command lines, CR removed
        self.raw = bytearray()       # every byte that reached the modem
        self.sent = bytearray()      # every byte the modem wrote
        self.sink = None
        self.cond = threading.Condition()
        self._line = bytearray()
        self._fd = -1
        self._stop = threading.Event()
        self._thread = None
        self._wlock = threading.Lock()

    # -- set-up --------------------------------------------------------------

    def on(self, prefix, reply):
        """Answers commands beginning with prefix (case-insensitive)."""
        with self.cond:
            self.rules.append((prefix.upper(), reply))
        return self

    def start(self):
        self._fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            tty.setraw(self._fd)
            attrs = termios.tcgetattr(self._fd)
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(self._fd, termios.TCSANOW, attrs)
        except termios.error:
            pass  # a FIFO or plain file in a unit test
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=2)
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- traffic -------------------------------------------------------------

    def write(self, data):
        """Writes bytes (or text) to the line, whole."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        with self._wlock:
            view = memoryview(data)
            deadline = time.monotonic() + 5
            while view and time.monotonic() < deadline:
                try:
                    n = os.write(self._fd, view)
                    view = view[n:]
                except BlockingIOError:
                    select.select([], [self._fd], [], 0.05)
                except OSError:
                    return
            with self.cond:
                self.sent += data
                self.cond.notify_all()

    def wait_for(self, prefix, timeout=10.0, count=1):
        """True once count command lines beginning with prefix have come."""
        p = prefix.upper()
        with self.cond:
            return self.cond.wait_for(
                lambda: sum(1 for c in self.received if c.upper().startswith(p)) >= count, timeout)

    def wait_raw(self, data, timeout=10.0):
        """True once the bytes have come (anywhere in what was received)."""
        with self.cond:
            return self.cond.wait_for(lambda: bytes(data) in self.raw, timeout)

    def commands(self):
        with self.cond:
            return list(self.received)

    # -- inside --------------------------------------------------------------

    def reply_for(self, command):
        """The reply to a command line, from the rules (None: no answer)."""
        up = command.upper()
        with self.cond:
            rules = list(self.rules)
        for prefix, reply in reversed(rules):
            if up.startswith(prefix):
                return reply(self, command) if callable(reply) else reply
        return self.default

    def _serve(self):
        while not self._stop.is_set():
            try:
                r, _, _ = select.select([self._fd], [], [], 0.05)
            except (OSError, ValueError):
                return
            if not r:
                continue
            try:
                data = os.read(self._fd, 4096)
            except BlockingIOError:
                continue
            except OSError:
                time.sleep(0.05)  # the far end closed; it may open again
                continue
            if not data:
                time.sleep(0.02)
                continue
            with self.cond:
                self.raw += data
                self.cond.notify_all()
            self.feed(data)

    def feed(self, data):
        if self.sink is not None:
            data = self.sink(data) or b""
        if self.echo and data and not self.silent:
            self.write(data)
        for b in data:
            self._line.append(b)
            if self._line.endswith(b"+++"):
                self._line.clear()
                self._command("+++")
            elif b in (0x0D, 0x0A):
                line = bytes(self._line[:-1]).decode("latin-1").strip()
                self._line.clear()
                if line:
                    self._command(line)
            elif len(self._line) > 4096:
                self._line.clear()

    def _command(self, line):
        with self.cond:
            self.received.append(line)
            self.cond.notify_all()
        if self.silent:
            return
        reply = self.reply_for(line)
        if reply is not None and reply != "" and reply != b"":
            self.write(reply)
