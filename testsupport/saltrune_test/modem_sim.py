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

With `cmux` set (ModemSim(..., cmux=True)) an "AT+CMUX" command that is
answered puts the modem into TS 27.010 multiplexer mode (basic option):
a SABM gets a UA (a DM for the DLCIs in `refuse`, nothing for those in
`mute`), an MSC command gets its response, DLCI 2 and 3 carry AT commands
answered by the rules, the others loop their UIH data back, and the DLCIs
in `silent_dlcis` answer nothing; an MSC from the daemon with FC set holds
back the DLCI's UIH frames until one with FC clear: as a modem queues
each DLCI's frames and puts them on the line one by one, a frame not yet
taken by the line is held too. Bytes outside frames
still reach the line parser. `frames` keeps every good frame received (address, control,
information); `mux_off()` leaves the mode (the modem lost power).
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
    def __init__(self, path, default=OK, echo=False, cmux=False):
        self.path = path
        self.cmux = cmux             # "AT+CMUX" switches to frames
        self.refuse = set()          # DLCIs whose SABM gets a DM
        self.mute = set()            # DLCIs whose SABM gets nothing
        self.silent_dlcis = set()    # DLCIs that answer no data
        self.at_dlcis = {2, 3}       # DLCIs that carry AT commands
        self.frames = []             # good frames received: (address, control, info)
        self.held = set()            # DLCIs held back while the daemon's FC is set
        self._frames = []            # (DLCI, frame) of UIH data not yet handed to the line
        self.flow_commands = []      # the daemon's FC per MSC: (DLCI, stop)
        self.bad_frames = 0
        self.in_mux = False
        self._fbuf = bytearray()
        self._dlci_lines = {}
        self.default = default       # reply of a command no rule matches
        self.echo = echo
        self.silent = False          # nothing is answered while set
        self.rules = []              # (prefix, reply), searched from the end
        self.received = []           # command lines, CR removed
        self.raw = bytearray()       # every byte that reached the modem
        self.sent = bytearray()      # every byte the modem wrote
        self.sink = None
        self.unsent = 0              # octets the line refused (its far end gone)
        self._out = bytearray()      # written, not yet taken by the line
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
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
            tty.setraw(self._fd, termios.TCSANOW)  # no flush: what came stays to be read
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
        with self._wlock:
            self.unsent += len(self._out) + sum(len(f) for _, f in self._frames)
            self._out.clear()
            self._frames.clear()
            if self._fd >= 0:
                os.close(self._fd)
                self._fd = -1
        for fd in (self._wake_r, self._wake_w):
            if fd >= 0:
                os.close(fd)
        self._wake_r = self._wake_w = -1

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- traffic -------------------------------------------------------------

    def write(self, data):
        """Writes bytes (or text) to the line. What the line does not take
        at once waits, in order, for the serve loop, which goes on reading
        meanwhile: a modem reads and writes at the same time, so a full line
        in one direction never stops the other. Octets the line refused
        with an error (its far end gone) are counted in unsent."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        with self._wlock:
            self._out += data
            self._flush_locked()
            waiting = bool(self._out)
        if waiting:
            self._wake()

    def _next_frame_locked(self):
        """Hands the line the next data frame of a DLCI not held; False when none."""
        with self.cond:
            for k, (dlci, f) in enumerate(self._frames):
                if dlci not in self.held:
                    del self._frames[k]
                    self._out += f
                    return True
        return False

    def _line_waiting_locked(self):
        with self.cond:
            return bool(self._out) or any(d not in self.held for d, _ in self._frames)

    def _flush_locked(self):
        while (self._out or self._next_frame_locked()) and self._fd >= 0:
            try:
                n = os.write(self._fd, self._out)
            except BlockingIOError:
                return
            except OSError:
                self.unsent += len(self._out)
                self._out.clear()
                return
            with self.cond:
                self.sent += self._out[:n]
                self.cond.notify_all()
            del self._out[:n]

    def pending(self):
        """Octets written and not yet taken by the line (held frames too)."""
        with self._wlock:
            return len(self._out) + sum(len(f) for _, f in self._frames)

    def _wake(self):
        try:
            os.write(self._wake_w, b"w")
        except (BlockingIOError, OSError):
            pass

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
            with self._wlock:
                waiting = self._line_waiting_locked()
            try:
                r, w, _ = select.select([self._fd, self._wake_r], [self._fd] if waiting else [], [], 0.05)
            except (OSError, ValueError):
                return
            if self._wake_r in r:
                try:
                    os.read(self._wake_r, 4096)
                except BlockingIOError:
                    pass
            if w:
                with self._wlock:
                    self._flush_locked()
            if self._fd not in r:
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

    def _command(self, line, dlci=None):
        with self.cond:
            self.received.append(line)
            self.cond.notify_all()
        if self.silent or (dlci is not None and dlci in self.silent_dlcis):
            return
        reply = self.reply_for(line)
        if reply is not None and reply != "" and reply != b"":
            if dlci is None:
                self.write(reply)
            else:
                self.send_uih(dlci, reply)
        if dlci is None and self.cmux and line.upper().startswith("AT+CMUX") \
                and not line.upper().startswith(("AT+CMUX?", "AT+CMUX=?")) and reply:
            self.mux_on()

    # -- TS 27.010 -----------------------------------------------------------

    def mux_on(self):
        with self.cond:
            self._fbuf.clear()
            self._dlci_lines = {}
            self.held = set()
            self.in_mux = True
            self.sink = self._mux_sink

    def mux_off(self):
        with self._wlock:
            # Powered off: what the modem had queued is gone.
            self.unsent += sum(len(f) for _, f in self._frames)
            self._frames.clear()
        with self.cond:
            self.in_mux = False
            self.sink = None
            self._fbuf.clear()
            self.held = set()

    def send_frame(self, address, control, info=b""):
        dlci = address >> 2
        if (control & 0xEF) != 0xEF or dlci == 0:
            return self.write(frame(address, control, info))
        # Data wait in the DLCI's queue, where the daemon's FC can hold them.
        with self._wlock:
            self._frames.append((dlci, frame(address, control, info)))
            self._flush_locked()
            waiting = self._line_waiting_locked()
        if waiting:
            self._wake()

    def send_uih(self, dlci, data):
        """Data on a DLCI as UIH frames of at most 127 octets."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        for k in range(0, len(data), 127):
            self.send_frame((dlci << 2) | 3, 0xEF, data[k:k + 127])

    def send_msc(self, dlci, v24, command=True):
        """An MSC about the DLCI on the control channel."""
        self.send_frame(0x03, 0xEF, bytes([0xE3 if command else 0xE1, 0x05, (dlci << 2) | 3, v24]))

    def wait_frame(self, pred, timeout=10.0):
        """True once a received frame (address, control, info) satisfies pred."""
        with self.cond:
            return self.cond.wait_for(lambda: any(pred(*f) for f in self.frames), timeout)

    def _mux_sink(self, data):
        rest = bytearray()
        self._fbuf += data
        buf = self._fbuf
        while buf:
            if buf[0] != 0xF9:
                i = buf.find(b"\xf9")
                if i < 0:
                    rest += buf
                    buf.clear()
                    break
                rest += buf[:i]
                del buf[:i]
                continue
            if len(buf) >= 2 and buf[1] == 0xF9:
                del buf[0]
                continue
            if len(buf) < 4:
                break
            n = buf[3] >> 1
            if len(buf) < n + 6:
                break
            f = bytes(buf[:n + 6])
            if f[-1] != 0xF9 or f[-2] != fcs(f[1:4] if (f[2] & 0xEF) == 0xEF else f[1:4 + n]):
                self.bad_frames += 1
                del buf[0]
                continue
            del buf[:n + 6]
            self._frame(f[1], f[2], f[4:4 + n])
        return bytes(rest)

    def _flow(self, dlci, stop):
        """FC of the daemon's MSC: frames of the DLCI wait while it is set."""
        with self.cond:
            self.flow_commands.append((dlci, stop))
            if stop:
                self.held.add(dlci)
            else:
                self.held.discard(dlci)
            self.cond.notify_all()
        if not stop:
            with self._wlock:
                self._flush_locked()

    def _frame(self, address, control, info):
        with self.cond:
            self.frames.append((address, control, bytes(info)))
            self.cond.notify_all()
        dlci = address >> 2
        ctl = control & 0xEF
        if ctl == 0x2F:  # SABM
            if dlci in self.mute:
                return
            self.send_frame(address, 0x0F if dlci in self.refuse else 0x63)
        elif ctl == 0x43:  # DISC
            self.send_frame(address, 0x63)
            if dlci == 0:
                self.mux_off()
        elif ctl == 0xEF and dlci == 0:
            if len(info) >= 2 and info[0] == 0xE3:  # MSC command: its response
                self.send_frame(0x03, 0xEF, bytes([0xE1]) + info[1:])
                if len(info) >= 4:
                    self._flow(info[2] >> 2, bool(info[3] & 0x02))
            elif len(info) >= 2 and info[0] == 0xC3:  # CLD
                self.send_frame(0x03, 0xEF, bytes([0xC1]) + info[1:])
                self.mux_off()
        elif ctl == 0xEF:
            if dlci in self.at_dlcis:  # kept even while silent, answered only when not
                line = self._dlci_lines.setdefault(dlci, bytearray())
                for b in info:
                    line.append(b)
                    if b in (0x0D, 0x0A):
                        text = bytes(line[:-1]).decode("latin-1").strip()
                        line.clear()
                        if text:
                            self._command(text, dlci)
            elif dlci not in self.silent_dlcis:
                self.send_frame(address, 0xEF, info)


def _fcs_table():
    t = []
    for k in range(256):
        r = k
        for _ in range(8):
            r = (r >> 1) ^ 0xE0 if r & 1 else r >> 1
        t.append(r)
    return t


FCS_TABLE = _fcs_table()


def fcs(octets):
    """The TS 27.010 FCS of the covered octets."""
    r = 0xFF
    for b in octets:
        r = FCS_TABLE[r ^ b]
    return r ^ 0xFF


def frame(address, control, info=b""):
    """A basic-option frame: the FCS covers address, control and length,
    and the information too for every frame but UIH."""
    head = bytes([address, control, (len(info) << 1) | 1])
    covered = head if (control & 0xEF) == 0xEF else head + bytes(info)
    return b"\xf9" + head + bytes(info) + bytes([fcs(covered), 0xF9])
