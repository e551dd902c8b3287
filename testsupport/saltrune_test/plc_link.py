"""The workbench side of the PLC's link port, for the PLC module's tests:
link frames, sequence numbers and repeats, segmented requests, answers and
downloads, the control and load requests and the debugger services.

Frame on the line (both ways), multi-byte numbers big-endian inside the data:

    0 slave | 1 type "A".."H" | 2 sequence | 3 flag | 4 length n | 5 data (n)
    | 5+n CRC-16/MODBUS of bytes 0..4+n, low byte first

Flag 0 or 255 ends a transfer; the PLC sends 253 for "more". No segment
carries more than 240 bytes. A non-zero sequence number equal to the last
one is a repeat: the PLC sends its last answer again and does nothing.

The client opens a pty or terminal path (the PLC's /dev/obncomm78 under
SALTRUNE_ROOT in module mode, /dev/ttyS0 stand-alone), drops the
"STARTING" a stand-alone PLC writes, bounds every read by its time-out and
refuses a frame whose CRC does not match. Failures raise LinkError."""

import os
import select
import struct
import termios
import time
import tty
from dataclasses import dataclass

from .harness import modbus_crc

SEGMENT = 240       # data bytes of one segment at most
MORE = 253          # continuation flag: more segments follow
LAST_FLAGS = (0, 255)
HEADER = 5          # slave, type, sequence, flag, length
OVERHEAD = HEADER + 2
STARTING = b"STARTING"
ACK = b"\x00\x00"   # the data of a segment's acknowledgement
MAX_ANSWER = 1024   # the PLC's answer buffer

MODULE_PORT = 78
STANDALONE_DEVICE = "/dev/ttyS0"

# Object kinds of an object identifier (kind in bits 15-12).
BOOLEAN, ANALOG, TIMER, MESSAGE, PROGRAM, STEP, TRANSITION, ERRORS = 1, 2, 3, 4, 5, 7, 8, 15


class LinkError(Exception):
    """A frame or an exchange that does not hold."""


class BadCrc(LinkError):
    """A frame whose check sum does not match its bytes (kept in .raw)."""

    def __init__(self, raw):
        super().__init__(f"bad CRC in frame {raw.hex(' ')}")
        self.raw = raw


class LinkTimeout(LinkError):
    """No complete frame within the time-out (what had come is in .held)."""

    def __init__(self, what, held):
        super().__init__(f"no {what} within the time-out; held {bytes(held).hex(' ') or 'nothing'}")
        self.held = bytes(held)


# The link's check is the Modbus CRC-16 (low byte first on the line).
crc16_modbus = modbus_crc


def link_port_path(module=True, port=MODULE_PORT, root=None):
    """The PLC's link port: <root>/dev/obncomm<port> in module mode, else
    /dev/ttyS0 under the root. The root defaults to SALTRUNE_ROOT."""
    root = os.environ.get("SALTRUNE_ROOT", "") if root is None else root
    name = f"/dev/obncomm{port}" if module else STANDALONE_DEVICE
    return os.path.join(root, name.lstrip("/")) if root else name


def _type_byte(kind):
    return ord(kind) if isinstance(kind, str) else kind


@dataclass
class LinkFrame:
    slave: int
    type: int           # the letter's code, 65 ("A") .. 72 ("H")
    seq: int
    flag: int = 0
    data: bytes = b""

    def encode(self):
        if len(self.data) > 255:
            raise LinkError(f"{len(self.data)} data bytes do not fit one frame")
        head = bytes([self.slave, _type_byte(self.type), self.seq, self.flag, len(self.data)]) + bytes(self.data)
        return head + crc16_modbus(head).to_bytes(2, "little")

    @classmethod
    def parse(cls, raw):
        """One whole frame; BadCrc when its check sum does not match."""
        raw = bytes(raw)
        if len(raw) < OVERHEAD or raw[4] != len(raw) - OVERHEAD:
            raise LinkError(f"not one frame: {raw.hex(' ')}")
        if crc16_modbus(raw[:-2]) != int.from_bytes(raw[-2:], "little"):
            raise BadCrc(raw)
        return cls(raw[0], raw[1], raw[2], raw[3], raw[5:-2])

    @property
    def last(self):
        return self.flag in LAST_FLAGS

    @property
    def letter(self):
        return chr(self.type)


class FrameReader:
    """Takes bytes as they come and gives whole frames: "STARTING" before a
    frame is dropped (no frame type begins with "T"), a frame is whole at
    its length byte + 7."""

    def __init__(self):
        self.held = bytearray()
        self.skipped = 0    # STARTING bytes dropped

    def feed(self, data):
        self.held += data

    def next_raw(self):
        """The bytes of the next whole frame, or None while it is not whole."""
        while self.held[:1] == STARTING[:1]:
            n = 0
            while n < min(len(self.held), len(STARTING)) and self.held[n] == STARTING[n]:
                n += 1
            if n == len(self.held) and n < len(STARTING):
                return None     # the rest may still come
            if n < 2:
                break           # slave 83 ("S") and a frame type
            del self.held[:n]
            self.skipped += n
        if len(self.held) < HEADER:
            return None
        size = self.held[4] + OVERHEAD
        if len(self.held) < size:
            return None
        raw = bytes(self.held[:size])
        del self.held[:size]
        return raw


@dataclass
class SessionAnswer:
    """Answer to an "A" control request: code, idle, status, the rest."""
    code: int
    idle: int
    status: int
    rest: bytes = b""

    @classmethod
    def parse(cls, data):
        if len(data) < 3:
            raise LinkError(f"control answer of {len(data)} bytes: {bytes(data).hex(' ')}")
        return cls(data[0], data[1], data[2], bytes(data[3:]))


@dataclass
class Identity:
    """Answer to control code 10: the run byte, the target and (sub-code 0)
    the application's name."""
    code: int
    idle: int
    status: int
    running: bool
    target: str
    name: str = None

    @classmethod
    def parse(cls, data):
        a = SessionAnswer.parse(data)
        if a.code != 10 or len(data) < 9:
            raise LinkError(f"not a connect answer: {bytes(data).hex(' ')}")
        target = bytes(data[5:9]).decode("latin-1")
        name = None
        if len(data) > 9:
            n = data[9]
            if len(data) != 11 + n or data[10 + n] != 0:
                raise LinkError(f"identify answer of {len(data)} bytes names {n}: {bytes(data).hex(' ')}")
            name = bytes(data[10:10 + n]).decode("latin-1")
        return cls(a.code, a.idle, a.status, data[4] == 3, target, name)


@dataclass
class ServiceAnswer:
    """Answer to a "C" service request: code echoed, 0, status, data."""
    code: int
    status: int
    data: bytes = b""

    @classmethod
    def parse(cls, raw, code=None):
        if len(raw) < 3 or raw[1] != 0 or (code is not None and raw[0] != code):
            raise LinkError(f"not a service answer{'' if code is None else f' to {code}'}: {bytes(raw).hex(' ')}")
        return cls(raw[0], raw[2], bytes(raw[3:]))


class _Reader:
    """Bounded big-endian reads over answer data."""

    def __init__(self, data):
        self.data, self.pos = bytes(data), 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise LinkError(f"answer ends at {len(self.data)}, {n} more bytes wanted at {self.pos}")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return int.from_bytes(self.take(2), "big")

    def u32(self):
        return int.from_bytes(self.take(4), "big")

    def end(self):
        if self.pos != len(self.data):
            raise LinkError(f"{len(self.data) - self.pos} bytes left over in {self.data.hex(' ')}")


# ---------------------------------------------------------------- services

def obj_id(kind, number):
    return (kind << 12) | (number & 0xFFF)


def _u16(v):
    return (v & 0xFFFF).to_bytes(2, "big")


def _u32(v):
    if isinstance(v, float):
        return struct.pack(">f", v)
    return (v & 0xFFFFFFFF).to_bytes(4, "big")


def _text(t):
    return t.encode("latin-1") if isinstance(t, str) else bytes(t)


def write_boolean(number, value, mode=0):
    return bytes([25]) + _u16(obj_id(BOOLEAN, number)) + bytes([mode, 0, 1 if value else 0])


def write_analog(number, value, mode=0):
    """value an int (32 bits) or a float (IEEE single)."""
    return bytes([26]) + _u16(obj_id(ANALOG, number)) + bytes([mode, 0]) + _u32(value)


def write_timer(number, ms):
    return bytes([27]) + _u16(obj_id(TIMER, number)) + bytes([0, 0]) + _u32(ms)


def write_message(number, text, mode=0):
    t = _text(text)
    return bytes([28]) + _u16(obj_id(MESSAGE, number)) + bytes([mode, 0, len(t)]) + t


def start_timer(number):
    return bytes([30, 0]) + _u16(obj_id(TIMER, number))


def stop_timer(number):
    return bytes([31, 0]) + _u16(obj_id(TIMER, number))


HOLD, RESUME, ONE_CYCLE = bytes([32]), bytes([33]), bytes([34])
CYCLE_FIGURES, READ_ERROR, APP_CRC, APP_VERSION, LIST_LOCKS = (bytes([c]) for c in (44, 53, 69, 72, 70))


def set_breakpoint(ident, kind):
    return bytes([23]) + _u16(ident) + bytes([kind])


def cross_transition(ident, valid_only=False):
    return bytes([36 if valid_only else 35, 0]) + _u16(ident)


def delete_breakpoint(ident, all_of_them=False):
    return bytes([40, 0 if all_of_them else 1]) + _u16(ident)


def set_cycle_time(ms):
    return bytes([43]) + _u32(ms)


def lock_io(ident):
    return bytes([57, 0]) + _u16(ident)


def unlock_io(ident=None):
    """One variable, or every I/O variable when ident is None."""
    return bytes([55, 0 if ident is None else 1]) + _u16(ident or 0)


def link_application(sub=1):
    return bytes([63, sub])


def read_resource(name, count=0, offset=0):
    return bytes([64, count]) + _u32(offset) + b"R:" + _text(name) + b"\0"


def space_present(slave, space):
    return bytes([90, slave, space])


def read_objects(items, long_form=False):
    """Short form: items of (kind, number); long form: (kind, number) or
    (kind, number, report_lock)."""
    out = bytearray([85 if long_form else 80, len(items)])
    for item in items:
        kind, number = item[0], item[1]
        if long_form:
            out += _u16(number) + bytes([1 if len(item) > 2 and item[2] else 0, kind])
        else:
            out += _u16(obj_id(kind, number)) + b"\0"
    return bytes(out)


def _value(kind, value):
    if kind == BOOLEAN:
        return bytes([1 if value else 0])
    if kind in (ANALOG, TIMER):
        return _u32(value)
    if kind == MESSAGE:
        t = _text(value)
        return bytes([len(t)]) + t + b"\0"
    return b""


def write_objects(items, long_form=False):
    """items of (kind, number, mode, value)."""
    out = bytearray([86 if long_form else 83, len(items)])
    for kind, number, mode, value in items:
        if long_form:
            out += _u16(number) + bytes([mode, kind])
        else:
            out += _u16(obj_id(kind, number)) + bytes([mode])
        out += _value(kind, value)
    return bytes(out)


@dataclass
class ObjectValue:
    kind: int           # without the lock bit; 0 for an object of an unlisted kind
    value: object = None
    locked: bool = False
    raw: bytes = b""    # value bytes as sent

    @property
    def real(self):
        return struct.unpack(">f", self.raw)[0]


def parse_objects(data):
    """The data of an answer to 80 or 85: 0xAB 0xCD, count, entries."""
    r = _Reader(data)
    if r.take(2) != b"\xab\xcd":
        raise LinkError(f"object answer without its AB CD head: {bytes(data).hex(' ')}")
    out = []
    for _ in range(r.u8()):
        k = r.u8()
        kind, locked = k, False
        if k & 0x7F in (BOOLEAN, ANALOG, MESSAGE):
            kind, locked = k & 0x7F, bool(k & 0x80)
        if kind in (BOOLEAN, PROGRAM, STEP, TRANSITION):
            raw = r.take(1)
            value = raw[0]
        elif kind in (ANALOG, TIMER):
            raw = r.take(4)
            value = int.from_bytes(raw, "big", signed=kind == ANALOG)
        elif kind == MESSAGE:
            raw = r.take(r.u8())
            if r.u8() != 0:
                raise LinkError("message entry without its zero byte")
            value = raw.decode("latin-1")
        elif kind == ERRORS:
            raw = r.take(4)
            value = (int.from_bytes(raw[:2], "big"), int.from_bytes(raw[2:], "big"))
        elif kind == 0:
            raw, value = b"", None
        else:
            raise LinkError(f"object entry of kind {k}")
        out.append(ObjectValue(kind, value, locked, raw))
    r.end()
    return out


@dataclass
class CycleFigures:
    target: int
    last: int
    longest: int
    overruns: int

    @classmethod
    def parse(cls, data):
        r = _Reader(data)
        f = cls(r.u32(), r.u32(), r.u32(), r.u32())
        r.end()
        return f


def parse_error(data):
    """Answer data of 53: (error number, argument)."""
    r = _Reader(data)
    out = (r.u16(), r.u16())
    r.take(2)
    r.end()
    return out


def parse_version(data):
    """Answer data of 72: (version, identification, CRC)."""
    r = _Reader(data)
    out = (r.u16(), r.u32(), r.u32())
    r.end()
    return out


def parse_crc(data):
    r = _Reader(data)
    out = r.u32()
    r.end()
    return out


def parse_locks(data):
    """Answer data of 70: the locked ids."""
    r = _Reader(data)
    out = [r.u16() for _ in range(r.u16())]
    r.end()
    return out


@dataclass
class Resource:
    count: int
    offset: int
    name: bytes         # the text as echoed ("R:" included)
    data: bytes = b""   # count bytes from offset
    size: int = None    # when count is 0


def parse_resource(data):
    r = _Reader(data)
    count, offset = r.u8(), r.u32()
    name = bytearray()
    while len(name) < 32:
        b = r.u8()
        if b == 0:
            break
        name.append(b)
    if count == 0:
        res = Resource(0, offset, bytes(name), size=r.u32())
    else:
        res = Resource(count, offset, bytes(name), r.take(count))
    r.end()
    return res


# ---------------------------------------------------------------- client

@dataclass
class Exchange:
    """One frame sent and the frame that answered it."""
    sent: LinkFrame
    answer: LinkFrame


class LinkClient:
    """The workbench on one line. Sequence numbers run 1..255 and round to
    1 (0 is never a repeat, so it is only sent when asked for)."""

    def __init__(self, path, slave=1, timeout=2.0, fetch="D"):
        self.path = path
        self.slave = slave
        self.timeout = timeout
        self.fetch = fetch          # "D" or "H" fetches the next answer segment
        self.seq = 0                # last number sent
        self.reader = FrameReader()
        self.last_raw = None        # bytes of the last frame sent
        self.log = []               # every Exchange, in order
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            if os.isatty(self.fd):
                tty.setraw(self.fd, termios.TCSANOW)
        except termios.error:
            pass

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ frames

    def next_seq(self):
        self.seq = self.seq % 255 + 1
        return self.seq

    def write(self, raw):
        view = memoryview(bytes(raw))
        deadline = time.monotonic() + self.timeout
        while view:
            if not select.select([], [self.fd], [], max(0.0, deadline - time.monotonic()))[1]:
                raise LinkTimeout("room to write", b"")
            try:
                view = view[os.write(self.fd, view):]
            except BlockingIOError:
                continue

    def read_frame(self, timeout=None):
        """The next whole frame within the time-out; BadCrc when its check
        sum does not match (the frame is not taken as an answer)."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            raw = self.reader.next_raw()
            if raw is not None:
                return LinkFrame.parse(raw)
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise LinkTimeout("frame", self.reader.held)
            try:
                chunk = os.read(self.fd, 4096)
            except BlockingIOError:
                continue
            self.reader.feed(chunk)

    def expect_silence(self, quiet=0.3):
        """Nothing comes within quiet seconds (a frame for another slave)."""
        try:
            f = self.read_frame(timeout=quiet)
        except LinkTimeout as e:
            if e.held:
                raise LinkError(f"part of a frame came: {e.held.hex(' ')}") from None
            return
        raise LinkError(f"an answer came: {f.encode().hex(' ')}")

    def send(self, kind, data=b"", flag=0, seq=None):
        """Sends one frame (a new sequence number unless seq is given)."""
        frame = LinkFrame(self.slave, _type_byte(kind), self.next_seq() if seq is None else seq, flag, bytes(data))
        self.last_raw = frame.encode()
        self.write(self.last_raw)
        return frame

    def exchange(self, kind, data=b"", flag=0, seq=None, timeout=None):
        """One frame out and its answer: same type and sequence number."""
        sent = self.send(kind, data, flag, seq)
        return self._answer(sent, timeout)

    def repeat(self, timeout=None):
        """The last frame again, byte for byte (same sequence number)."""
        if self.last_raw is None:
            raise LinkError("nothing sent yet to repeat")
        self.write(self.last_raw)
        return self._answer(LinkFrame.parse(self.last_raw), timeout)

    def _answer(self, sent, timeout):
        answer = self.read_frame(timeout)
        self.log.append(Exchange(sent, answer))
        if answer.type != sent.type or answer.seq != sent.seq:
            raise LinkError(f"answer {answer.encode().hex(' ')} to frame {sent.encode().hex(' ')}")
        return answer

    # ------------------------------------------------------------ layer 4

    def _expect_ack(self, answer):
        if answer.flag != 0 or answer.data != ACK:
            raise LinkError(f"segment not acknowledged: {answer.encode().hex(' ')}")

    def request(self, kind, data):
        """A whole request: segments of 240 bytes above that, each but the
        last acknowledged; then the whole answer, its further segments
        fetched until one ends it. The answer's data."""
        data = bytes(data)
        chunks = [data[k:k + SEGMENT] for k in range(0, len(data), SEGMENT)] or [b""]
        for chunk in chunks[:-1]:
            self._expect_ack(self.exchange(kind, chunk, MORE))
        answer = self.exchange(kind, chunks[-1], 0)
        out = bytearray(answer.data)
        while not answer.last:
            if len(out) > MAX_ANSWER:
                raise LinkError(f"answer runs past {MAX_ANSWER} bytes")
            answer = self.exchange(self.fetch)
            out += answer.data
        return bytes(out)

    # ------------------------------------------------------------ layer 5

    def session(self, code, sub=0):
        """An "A" control request: code, 0, sub-code."""
        return self.request("A", bytes([code, 0, sub]) if code == 10 else bytes([code]))

    def identify(self):
        return Identity.parse(self.session(10, 0))

    def identify_until_up(self, deadline=10.0):
        """The first identify the kernel answers: frames sent before its
        link runs are flushed with the start's other leftovers."""
        end = time.monotonic() + deadline
        while True:
            try:
                return self.identify()
            except LinkTimeout:
                if time.monotonic() > end:
                    raise
                self.reader = FrameReader()

    def stop_application(self):
        return SessionAnswer.parse(self.session(10, 1))

    def load_stored(self):
        return SessionAnswer.parse(self.session(10, 2))

    def status(self):
        """Code 20: its rest is the run byte (0 cycling, 1 held, 2 at a
        breakpoint)."""
        a = SessionAnswer.parse(self.session(20))
        if len(a.rest) != 1:
            raise LinkError(f"status answer of {3 + len(a.rest)} bytes")
        return a

    def test(self):
        return SessionAnswer.parse(self.session(0))

    def load(self, size, kind="1", name=""):
        """An "E" load request; the answer's status (0 accepted)."""
        data = str(kind).encode() + _text(name) + b"\0" + size.to_bytes(4, "big")
        answer = self.request("E", data)
        if len(answer) != 2 or answer[0] != 0:
            raise LinkError(f"load answer {answer.hex(' ')}")
        return answer[1]

    def send_segments(self, image):
        """The image in "F" segments of 240 bytes, each acknowledged."""
        image = bytes(image)
        chunks = [image[k:k + SEGMENT] for k in range(0, len(image), SEGMENT)] or [b""]
        for n, chunk in enumerate(chunks):
            self._expect_ack(self.exchange("F", chunk, 0 if n == len(chunks) - 1 else MORE))
        return len(chunks)

    def download(self, image, kind="1", name=""):
        """Load request, then the segments; the load status (nothing is
        sent when it is refused)."""
        status = self.load(len(image), kind, name)
        if status == 0:
            self.send_segments(image)
        return status

    # ------------------------------------------------------------ services

    def service(self, req):
        """One debugger service request; its parsed answer."""
        return ServiceAnswer.parse(self.request("C", req), req[0])


class AppVars:
    """A running application's variables by name (image: the PlcImage it
    was built from) through a link client."""

    def __init__(self, client, image):
        self.client, self.image = client, image

    def read(self, kind, name):
        a = self.client.service(read_objects([(kind, self.image.number(name))]))
        if a.status != 0:
            raise AssertionError("read of %s refused (%d)" % (name, a.status))
        return parse_objects(a.data)[0].value

    def set(self, **values):
        """Texts into messages, bools into booleans, numbers into analogs."""
        for name, v in values.items():
            n = self.image.number(name)
            req = write_message(n, v) if isinstance(v, str) else (
                write_boolean(n, v) if isinstance(v, bool) else write_analog(n, v))
            if self.client.service(req).status != 0:
                raise AssertionError("write of %s refused" % name)

    def run_gate(self, gate, timeout=20.0):
        """Sets the boolean gate and waits until the program clears it
        (one step run); False when it did not within timeout."""
        self.set(**{gate: True})
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.read(BOOLEAN, gate) == 0:
                return True
            time.sleep(0.05)
        return False
