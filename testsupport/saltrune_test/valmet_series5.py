"""A scripted Valmet Series 5 RTU for the master's tests and the demo, written
from the public description of the protocol: four-byte requests (address
with bit 7, function in the low six bits, two data bytes) with an LRC-8
or a CRC-16 (reflected 0xA001, initial 0, low byte first), and replies of
address, status byte, count byte, data and the same check.

It serves the serial line (through saltrune_test.devices.RawResponder on
the pty's device end) and TCP (RawTcpResponder), with or without the
six-byte header in front of every frame."""

import struct
import threading

SCAN_AI, SCAN_PI, SCAN_DI = 1, 2, 3
DO_SELECT, DO_EXECUTE = 4, 5
ACCM_FRZ, ACCM_RST, ACCM_BOTH = 7, 8, 9
COS_DUMP, STATUS_CLR, CFG_RQST, AI_DBAND, ABE_CNT, ABE_READ = 10, 11, 12, 13, 14, 15
AO_SCAN, TIME_SYNC, TSCOS_DUMP, PULSE_ACK = 28, 29, 30, 35


def crc16(data, crc=0):
    """CRC-16 with the reflected polynomial 0xA001 from 0 ("123456789" -> 0xBB3D)."""
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def lrc8(data):
    x = 0
    for b in data:
        x ^= b
    return x


def with_check(body, lrc):
    return bytes(body) + (bytes([lrc8(body)]) if lrc else struct.pack("<H", crc16(body)))


def check_good(frame, lrc):
    if len(frame) < (2 if lrc else 3):
        return False
    return lrc8(frame) == 0 if lrc else crc16(frame) == 0


class Request:
    """One request as the RTU heard it."""

    def __init__(self, frame, header=None):
        self.frame = frame
        self.header = header
        self.address = frame[0]
        self.function = frame[1] & 0x3F
        self.cos_ack = bool(frame[1] & 0x80)
        self.abe_ack = bool(frame[1] & 0x40)
        self.b2, self.b3 = frame[2], frame[3]

    def __repr__(self):
        return f"Request({self.frame.hex()})"


class Series5Rtu:
    """The RTU's points and what it heard. Set `exception` to answer the
    next requests with that exception code, `mute` for silence, `noise` for
    bytes sent in front of every reply."""

    def __init__(self, address, lrc=False, header=False):
        self.address = address
        self.lrc = lrc
        self.header = header
        self.lock = threading.Lock()
        self.ai = [0] * 256
        self.pi = [0] * 256
        self.ao = [0] * 256
        self.di = [0] * 256
        self.status = 0
        self.events = []        # event words waiting for a dump
        self.cfg = (0, 0, 0)
        self.abe = []           # (index, value)
        self.selected = None    # (code, point) of the last select
        self.operations = []    # ("DO", select code, execute code, point), ("AO", ...)
        self.requests = []
        self.bad_frames = []
        self.exception = None
        self.mute = False
        self.noise = b""
        self.corrupt = False

    # ------------------------------------------------------------ wiring
    def serve(self, responder):
        responder.script = self.answer
        return responder

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.bad_frames.clear()
            self.operations.clear()
            self.selected = None
            self.events = []
            self.status = 0
            self.exception = None
            self.mute = False
            self.noise = b""
            self.corrupt = False

    def functions(self):
        with self.lock:
            return [r.function for r in self.requests]

    # ----------------------------------------------------------- replies
    def _reply(self, data=b"", count=None, status=None):
        body = bytes([self.address, self.status if status is None else status,
                      len(self.events) & 0xFF if count is None else count]) + bytes(data)
        frame = with_check(body, self.lrc)
        if self.corrupt:
            frame = frame[:3] + bytes([frame[3] ^ 0xFF]) + frame[4:]
        return frame

    def _words(self, table, start, count):
        return b"".join(struct.pack(">H", table[(start + i) % len(table)] & 0xFFFF) for i in range(count))

    def answer(self, raw):
        head = None
        if self.header:
            if len(raw) < 6:
                return None
            head, raw = raw[:6], raw[6:]
        size = 5 if self.lrc else 6
        frame = raw[:size]
        with self.lock:
            if len(frame) < size or not check_good(frame, self.lrc):
                self.bad_frames.append(raw)
                return None
            req = Request(frame, head)
            broadcast = frame[0] == 0x80
            if not broadcast and (frame[0] & 0x7F) != self.address:
                return None
            self.requests.append(req)
            if broadcast or self.mute:
                return None
            out = self._serve(req)
            if out is None:
                return None
            out = self.noise + out
            if self.header:
                out = struct.pack(">HHH", struct.unpack(">H", head[:2])[0], 0, len(out)) + out
            return out

    def _serve(self, r):
        if self.exception is not None:
            return with_check(bytes([self.address, 0x80 | self.status, self.exception]), self.lrc)
        f, b2, b3 = r.function, r.b2, r.b3
        if f in (SCAN_AI, SCAN_PI, AO_SCAN):
            table = {SCAN_AI: self.ai, SCAN_PI: self.pi, AO_SCAN: self.ao}[f]
            return self._reply(self._words(table, b2, b3))
        if f == SCAN_DI:
            data = bytearray(b3 // 8)
            for i in range(b3):
                if self.di[(b2 + i) % 256]:
                    data[i // 8] |= 1 << (i % 8)
            return self._reply(data)
        if f == DO_SELECT:
            self.selected = (b2, b3)
            return self._reply(bytes([b2, b3]))
        if f == DO_EXECUTE:
            if self.selected is None or self.selected[1] != b3:
                return with_check(bytes([self.address, 0x80 | self.status, 2]), self.lrc)
            self.operations.append(("DO", self.selected[0], b2, b3))
            self.selected = None
            return self._reply(bytes([b2, b3]))
        if 16 <= f <= 19:
            self.selected = (f - 16, b2, b3)
            return self._reply(bytes([b2, b3]))
        if 20 <= f <= 23:
            if self.selected != (f - 20, b2, b3):
                return with_check(bytes([self.address, 0x80 | self.status, 2]), self.lrc)
            self.operations.append(("AO", f - 20, b2 >> 4, ((b2 & 0x0F) << 8) | b3))
            self.selected = None
            return self._reply(bytes([b2, b3]))
        if f in (ACCM_FRZ, ACCM_RST, ACCM_BOTH, AI_DBAND, PULSE_ACK) or 24 <= f <= 27:
            self.operations.append(("CMD", f, b2, b3))
            return self._reply(bytes([b2, b3]))
        if f == COS_DUMP:
            n = min(b2, len(self.events))
            dumped, self.events = self.events[:n], self.events[n:]
            data = b"".join(struct.pack(">H", e) for e in dumped)
            data += b"\0\0" * (b2 - n)
            return self._reply(data, count=b2)
        if f == TSCOS_DUMP:
            n = min(b2, len(self.events))
            dumped, self.events = self.events[:n], self.events[n:]
            data = b"".join(struct.pack(">HH", 160 * k, e) for k, e in enumerate(dumped))
            data += b"\0\0\0\0" * (b2 - n)
            return self._reply(data, count=b2)
        if f == STATUS_CLR:
            bits = self.status & ~b2
            self.status = bits & 0xFF
            return self._reply(bytes([b2]) + struct.pack("<I", bits))
        if f == CFG_RQST:
            return self._reply(bytes(self.cfg))
        if f == ABE_CNT:
            return self._reply(bytes([len(self.abe)]))
        if f == ABE_READ:
            data = b"".join(struct.pack(">BH", i, v) for i, v in self.abe[:b3])
            return self._reply(data)
        if f == TIME_SYNC:
            self.operations.append(("SYNC", (b2 << 8) | b3))
            return self._reply(bytes([b2, b3]))
        return with_check(bytes([self.address, 0x80 | self.status, 1]), self.lrc)
