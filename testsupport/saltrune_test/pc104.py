"""A PC/104 bus with boards on it, served on the port bus's Unix socket
(SALTRUNE_PORT_BUS=sim) under a scratch root: plain 8- and 16-bit ports,
the multi-function I/O board, TS-ADC16, DMM-16-AT, and the PLC's boolean,
ADC and DAC boards. Each test scripts the boards' inputs; the bus records
every write as (port, value) in order.

The exchange, fixed size: request op ('R' or 'W'), u32 physical address,
u8 value; reply op in lower case, u8 value. Port p is physical address
0x30000000 + p. A port no board claims reads 0xFF, as an empty bus does.
"""
import os
import socket
import struct
import threading

IO_BASE = 0x30000000
SOCKET = "/tmp/saltrune/pc104bus.sock"
ENV = "SALTRUNE_PORT_BUS"


class Board:
    """A board at base port `base` claiming `size` ports."""
    size = 1

    def __init__(self, base):
        self.base = base

    def claims(self, port):
        return self.base <= port < self.base + self.size

    def read(self, off):
        return 0xFF

    def write(self, off, value):
        pass


class Ports(Board):
    """Plain digital ports: inputs as scripted (default 0xFF, nothing
    active), outputs latched and read back."""

    def __init__(self, base, size=2, inputs=None):
        super().__init__(base)
        self.size = size
        self.inputs = dict(inputs or {})
        self.latched = {}

    def read(self, off):
        return self.inputs.get(off, self.latched.get(off, 0xFF))

    def write(self, off, value):
        self.latched[off] = value


class MultiIo(Board):
    """The multi-function I/O board at b: b digital inputs active low (bits
    0-3 the pulse inputs), b+1 ready bit / select code, b+2 and b+3 the
    12-bit result or the analog output value."""
    size = 4
    SELECT = [0x08, 0x80, 0x09, 0x90, 0x0A, 0xA0, 0x0B, 0xB0, 0x0C, 0xC0, 0x0D, 0xD0, 0x0E, 0xE0, 0x0F, 0xF0]

    def __init__(self, base):
        super().__init__(base)
        self.analog = [0] * 16   # 0..4095
        self.active = 0          # digital inputs that are on (the port reads them inverted)
        self.ready = True
        self.selected = 0
        self.selects = []
        self.outputs = []        # (low byte, high byte) of analog output writes
        self._low = None

    def read(self, off):
        if off == 0:
            return ~self.active & 0xFF
        if off == 1:
            return 0x01 if self.ready else 0x00
        v = self.analog[self.selected]
        return v & 0xFF if off == 2 else (v >> 8) & 0x0F

    def write(self, off, value):
        if off == 1 and value in self.SELECT:
            self.selected = self.SELECT.index(value)
            self.selects.append(self.selected)
        elif off == 2:
            self._low = value
        elif off == 3:
            self.outputs.append((self._low, value))


class TsAdc16(Board):
    """TS-ADC16 at a: ID word, configuration and conversion state, the
    sample queue with channel tags, D2A command read-back."""
    size = 0x1C

    def __init__(self, base, ident=0x3E):
        super().__init__(base)
        self.ident = ident
        self.converting = True
        self.config = []          # configuration words written to a+2
        self.queue = []           # (tag, value) waiting
        self.words = [0x1111, 0x2222, 0x3333, 0x4444]  # a+0x10..a+0x16
        self.digital = 0x15
        self.d2a = []             # output commands written to a+0x0E
        self.dout = []            # words written to a+0x18
        self._w = {}

    def _word(self, off):
        if off == 0x00:
            return 0x0100 | self.ident
        if off == 0x02:
            return 0x0001 if self.converting else 0
        if off == 0x08:
            tag = self.queue[0][0] if self.queue else 0
            return (len(self.queue) << 6) | (tag << 1)
        if off == 0x0E:
            return self.d2a[-1] if self.d2a else 0
        if 0x10 <= off <= 0x16:
            return self.words[(off - 0x10) // 2]
        if off == 0x18:
            return self.digital
        return 0xFFFF

    def read(self, off):
        if off == 0x1A:
            return self.queue[0][1] & 0xFF if self.queue else 0xFF
        if off == 0x1B:
            if not self.queue:
                return 0xFF
            return (self.queue.pop(0)[1] >> 8) & 0xFF
        w = self._word(off & ~1)
        return (w >> 8) & 0xFF if off & 1 else w & 0xFF

    def write(self, off, value):
        if not off & 1:
            self._w[off] = value
            return
        word = self._w.pop(off - 1, 0) | (value << 8)
        if off - 1 == 0x02:
            self.config.append(word)
        elif off - 1 == 0x0E:
            self.d2a.append(word)
        elif off - 1 == 0x18:
            self.dout.append(word)


class Dmm16At(Board):
    """DMM-16-AT at a: inputs converted in one scan, busy bits, status bit
    5 (single-ended), revision, counter 0 latched by 0xCE."""
    size = 16

    def __init__(self, base, revision=0x27, differential=False):
        super().__init__(base)
        self.revision = revision
        self.differential = differential
        self.samples = [0] * 16
        self.count = 0xFFFF
        self.digital = 0
        self.busy = False          # a board stuck busy
        self.control = 0
        self._index = 0
        self._latch = []

    def read(self, off):
        if off == 0:
            return self.samples[self._index % 16] & 0xFF
        if off == 1:
            v = (self.samples[self._index % 16] >> 8) & 0xFF
            self._index += 1
            return v
        if off == 3:
            return self.digital
        if off == 8:
            return (0x80 if self.busy else 0) | (0 if self.differential else 0x20)
        if off == 10:
            return (0x80 if self.busy else 0) | (self.control & 0x7F)
        if off == 12:
            return self._latch.pop(0) if self._latch else 0
        if off == 15:
            return self.revision
        return 0

    def write(self, off, value):
        if off == 0:
            self._index = 0
        elif off == 10:
            self.control = value
        elif off == 15 and value == 0xCE:
            self._latch = [0x30, self.count & 0xFF, self.count >> 8]


class PlcInputs(Board):
    """The PLC's boolean input boards: bit i of `active` is input i on; the
    ports read inverted, byte 0 at b, 1 at b+1, 2 at b+4, 3 at b+5 (the
    8- and 16-input boards use the first one or two)."""
    size = 8
    BYTES = {0: 0, 1: 1, 4: 2, 5: 3}

    def __init__(self, base, active=0):
        super().__init__(base)
        self.active = active
        self.latched = {}

    def read(self, off):
        if off in self.BYTES:
            return ~(self.active >> (8 * self.BYTES[off])) & 0xFF
        return self.latched.get(off, 0xFF)

    def write(self, off, value):
        self.latched[off] = value


class PlcOutputs(Board):
    """The PLC's boolean output boards: every write latched; `image` puts
    the bytes of b, b+1, b+4, b+5 together as the 32-output board has them."""
    size = 8

    def __init__(self, base):
        super().__init__(base)
        self.latched = {}

    def write(self, off, value):
        self.latched[off] = value

    def read(self, off):
        return self.latched.get(off, 0xFF)

    @property
    def image(self):
        return sum(self.latched.get(off, 0) << (8 * i) for off, i in PlcInputs.BYTES.items())


class Adc8414(Board):
    """The PLC's ADC board: a write of b resets the channel counter, a read
    of b+2 converts the next channel; b+4 and b+5 hold the high and low
    byte of the 14-bit sample shifted left by 2."""
    size = 8

    def __init__(self, base, samples=()):
        super().__init__(base)
        self.samples = list(samples) or [0] * 16
        self.channel = 0
        self.word = 0
        self.conversions = 0

    def read(self, off):
        if off == 2:
            self.word = (self.samples[self.channel % len(self.samples)] & 0x3FFF) << 2
            self.channel += 1
            self.conversions += 1
        if off == 4:
            return self.word >> 8
        if off == 5:
            return self.word & 0xFF
        return 0

    def write(self, off, value):
        if off == 0:
            self.channel = 0


class Dac16(Board):
    """The PLC's 16-bit DAC: the low byte written to b+12, then the high
    byte to b+8+channel sets that channel's word."""
    size = 16

    def __init__(self, base):
        super().__init__(base)
        self.values = [None] * 4
        self._low = 0

    def write(self, off, value):
        if off == 12:
            self._low = value
        elif 8 <= off < 12:
            self.values[off - 8] = value << 8 | self._low


class SerialDac(Board):
    """The PLC's serial DAC pair on b+4: bit 0 clock, bit 1 data, bit 2
    load. Data shifts in on a rising clock, MSB first; a rising load
    latches the 24 bits into `image` (channel 0 bits 12..23, channel 1 bits
    0..11)."""
    size = 8

    def __init__(self, base):
        super().__init__(base)
        self.shift = 0
        self.image = None
        self.loads = 0
        self._last = 0

    def write(self, off, value):
        if off != 4:
            return
        if value & 1 and not self._last & 1:
            self.shift = (self.shift << 1 | (value >> 1) & 1) & 0xFFFFFF
        if value & 4 and not self._last & 4:
            self.image = self.shift
            self.loads += 1
        self._last = value

    @property
    def values(self):
        return None if self.image is None else (self.image >> 12, self.image & 0xFFF)


class Bus:
    """The bus served on <root>/tmp/saltrune/pc104bus.sock until close()."""

    def __init__(self, root, boards=()):
        self.boards = list(boards)
        self.writes = []
        self.reads = []           # ports read, in order
        self.lock = threading.Lock()
        self.path = root.rstrip("/") + SOCKET
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def add(self, board):
        with self.lock:
            self.boards.append(board)
        return board

    def writes_to(self, first, last=None):
        last = first if last is None else last
        with self.lock:
            return [(p, v) for p, v in self.writes if first <= p <= last]

    def _board(self, port):
        for b in self.boards:
            if b.claims(port):
                return b
        return None

    def access(self, op, port, value):
        with self.lock:
            b = self._board(port)
            if op == b"W":
                self.writes.append((port, value))
                if b:
                    b.write(port - b.base, value)
                return value
            self.reads.append(port)
            return b.read(port - b.base) & 0xFF if b else 0xFF

    def _accept(self):
        while not self._stop.is_set():
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(c,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, c):
        c.settimeout(0.2)
        buf = b""
        with c:
            while not self._stop.is_set():
                try:
                    got = c.recv(600)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not got:
                    return
                buf += got
                out = b""
                while len(buf) >= 6:
                    op, addr, value = struct.unpack("<cIB", buf[:6])
                    buf = buf[6:]
                    if op not in (b"R", b"W"):
                        return
                    out += op.lower() + bytes([self.access(op, addr - IO_BASE, value)])
                try:
                    c.sendall(out)
                except OSError:
                    return

    def close(self):
        self._stop.set()
        self.sock.close()
        for t in self._threads:
            t.join(2)
        if os.path.exists(self.path):
            os.unlink(self.path)
