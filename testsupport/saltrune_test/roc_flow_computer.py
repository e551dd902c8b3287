"""A scripted ROC Plus flow computer, from the public ROC Plus protocol
description: frames of destination unit and group, source unit and group,
opcode, data length, data and CRC-16 (polynomial 0xA001, initial 0, low
byte first). It answers opcodes 6, 7, 8, 10, 11, 17, 50, 166, 167 and 180
for the units it holds, relays opcode-24 store-and-forward requests through
the hop units it knows, and answers error replies (opcode 255) on request.
Served on the device end of a pty pair and on a loopback UDP socket."""

import os
import select
import struct
import threading
import time

from .listener import DeviceServer


def crc16(data):
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c


def frame(dest, src, opcode, data):
    body = bytes([dest[0], dest[1], src[0], src[1], opcode, len(data)]) + bytes(data)
    return body + struct.pack("<H", crc16(body))


# Parameter types of the point types the tests read: (kind, size) by
# parameter number, as the ROC Plus point-type tables give them.
def _types_103():
    t = {0: ("text", 10), 1: ("text", 10), 2: ("u8", 1), 3: ("f32", 4), 4: ("f32", 4), 5: ("u8", 1), 6: ("u8", 1)}
    for p in range(7, 13):
        t[p] = ("u16", 2)
    for p in range(13, 22):
        t[p] = ("f32", 4)
    return t


def _types_124():
    t = {0: ("text", 10), 7: ("u8", 1), 8: ("u8", 1), 9: ("u8", 1), 10: ("u32", 4), 11: ("u8", 1), 12: ("u16", 2)}
    for p in range(1, 7):
        t[p] = ("u16", 2)
    return t


POINT_TYPES = {103: _types_103(), 124: _types_124(), 99: {0: ("f32", 4), **{p: ("u24", 3) for p in range(1, 45)}}}


def encode(kind, size, value):
    if kind == "text":
        return bytes(value)[:size].ljust(size, b"\0")
    if kind == "u8":
        return struct.pack("<B", value & 0xFF)
    if kind == "u16":
        return struct.pack("<H", value & 0xFFFF)
    if kind == "u24":
        return struct.pack("<I", value & 0xFFFFFF)[:3]
    if kind == "u32":
        return struct.pack("<I", value & 0xFFFFFFFF)
    return struct.pack("<f", value)


class Device:
    def __init__(self, unit, group):
        self.addr = (unit, group)
        self.params = {}          # (type, logical, param) -> value
        self.clock = [30, 15, 10, 24, 12, 2026, 4]  # s, min, h, day, month, year, weekday
        self.io = bytes(range(1, 161))
        self.tables = {}          # configurable opcode table -> 44 TLPs (type, logical, param)
        self.table_values = {}    # (table, location) -> value bytes

    def value(self, t, l, p):
        kind, size = POINT_TYPES.get(t, {}).get(p, ("f32", 4))
        return encode(kind, size, self.params.get((t, l, p), b"" if kind == "text" else 0))


class Rtu:
    """The flow computers of one line or socket, their hops, and the knobs."""

    def __init__(self):
        self.devices = {}
        self.hops = set()
        self.reset()

    def reset(self):
        self.devices.clear()
        self.hops = set()
        self.frames = []          # every request received
        self.silent = False
        self.noise = b""          # bytes before the reply
        self.other_source = None  # (unit, group) the reply names instead
        self.bad_crc = False
        self.error = None         # (code, position): an error reply
        self.cut = None           # the reply cut to this many bytes
        self.foreign_port = False

    def device(self, unit, group=0):
        d = self.devices.setdefault((unit, group), Device(unit, group))
        return d

    # ------------------------------------------------------------ answers
    def _answer(self, d, op, data):
        """The reply data for one request, or (255, error data)."""
        if self.error:
            return 255, bytes(self.error)
        if op == 6:
            return 6, bytes([1]) + struct.pack("<H", 800) + bytes(4) + b"FLOWCOMP\0\0\0" + bytes(197)
        if op == 7:
            s, mi, h, day, mon, yr, wd = d.clock
            return 7, bytes([s, mi, h, day, mon]) + struct.pack("<H", yr) + bytes([wd])
        if op == 8:
            if len(data) >= 7:
                d.clock = [data[0], data[1], data[2], data[3], data[4], data[5] | data[6] << 8, d.clock[6]]
            return 8, b""
        if op == 17:
            return 17, b""
        if op == 50:
            return 50, bytes([data[0] if data else 0]) + d.io
        if op == 167:
            if len(data) < 4:
                return 255, bytes([6, 5])
            t, l, n, first = data[0], data[1], data[2], data[3]
            if t not in POINT_TYPES:
                return 255, bytes([4, 6])
            return 167, bytes(data[:4]) + b"".join(d.value(t, l, p) for p in range(first, first + n))
        if op == 166:
            t, l, n, first = data[0], data[1], data[2], data[3]
            pos = 4
            for p in range(first, first + n):
                kind, size = POINT_TYPES.get(t, {}).get(p, ("f32", 4))
                raw = bytes(data[pos:pos + size])
                pos += size
                if kind == "text":
                    d.params[(t, l, p)] = raw
                elif kind == "f32":
                    d.params[(t, l, p)] = struct.unpack("<f", raw)[0]
                else:
                    d.params[(t, l, p)] = int.from_bytes(raw, "little")
            return 166, b""
        if op == 180:
            n = data[0]
            out = bytes([n])
            for k in range(n):
                t, l, p = data[1 + 3 * k:4 + 3 * k]
                out += bytes([t, l, p]) + d.value(t, l, p)
            return 180, out
        if op == 10:
            tab, start, count = data[0], data[1], data[2]
            out = bytes([tab, start, count]) + struct.pack("<f", 1.0)
            for loc in range(start, start + count):
                out += d.table_values.get((tab, loc), struct.pack("<f", 0.0))
            return 10, out
        if op == 11:
            tab, start, count = data[0], data[1], data[2]
            d.table_values.setdefault("writes", []).append(bytes(data))
            return 11, bytes([tab, start, count])
        return 255, bytes([1, 4])

    def handle(self, req):
        """The reply bytes to one request frame, or None."""
        self.frames.append(bytes(req))
        if self.silent or len(req) < 8 or crc16(req) != 0:
            return None
        dest, src, op, n = (req[0], req[1]), (req[2], req[3]), req[4], req[5]
        data = req[6:6 + n]
        if op == 24:
            if dest not in self.hops or n < 12:
                return None
            route = [(data[i], data[i + 1]) for i in range(0, 10, 2)]
            # The last pair that is not (0, 0) is the device; the host is the first.
            target = [p for p in route[1:] if p != (0, 0)][-1]
            d = self.devices.get(target)
            if d is None:
                return None
            rop, rdata = self._answer(d, data[10], data[12:12 + data[11]])
            back = [target] + [p for p in reversed(route[1:]) if p != (0, 0) and p != target] + [route[0]]
            back += [(0, 0)] * (5 - len(back))
            inner = b"".join(bytes(p) for p in back) + bytes([rop, len(rdata)]) + rdata
            reply = frame(src, dest, 24, inner)
        else:
            d = self.devices.get(dest)
            if d is None:
                return None
            rop, rdata = self._answer(d, op, data)
            reply = frame(src, self.other_source or dest, rop, rdata)
        if self.bad_crc:
            reply = reply[:-1] + bytes([reply[-1] ^ 0x5A])
        if self.cut is not None:
            reply = reply[:self.cut]
        return self.noise + reply


class LineServer:
    """ROC Plus frames on the device end of a pty pair."""

    def __init__(self, rtu, fd):
        self.rtu = rtu
        self.fd = fd
        self._stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        buf = b""
        while not self._stop:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                if buf:
                    buf = b""  # a pause ends any partial frame
                continue
            try:
                buf += os.read(self.fd, 4096)
            except OSError:
                continue
            while len(buf) >= 6 and len(buf) >= buf[5] + 8:
                n = buf[5] + 8
                req, buf = buf[:n], buf[n:]
                out = self.rtu.handle(req)
                if out:
                    os.write(self.fd, out)

    def close(self):
        self._stop = True
        self.thread.join(2)


class UdpServer(DeviceServer):
    """ROC Plus frames in datagrams on the loopback; optionally answered from another port."""

    def __init__(self, rtu, port=0):
        self.rtu = rtu
        self.requests = 0
        super().__init__(port, udp=True, spare=True)

    def serve_datagram(self, data, peer):
        self.requests += 1
        return self.rtu.handle(data)

    def answer_from_spare(self):
        return bool(self.rtu.foreign_port)


def wait_frames(rtu, n, timeout=3.0):
    deadline = time.monotonic() + timeout
    while len(rtu.frames) < n and time.monotonic() < deadline:
        time.sleep(0.01)
    return len(rtu.frames) >= n
