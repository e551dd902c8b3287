"""A scripted OMNI flow computer for SosPoller's tests and the demo: a Modbus
slave on a serial line (RTU frames) or on TCP (MBAP or RTU frames) that
keeps holding registers and coils, answers reports in 128-byte segments to
function 65 and takes templates in 128-byte segments with function 66.

Every request it takes is kept (rtu.requests) so the tests can check what
the master sent; faults are scripted per function code."""

import os
import select
import struct
import threading
import time

from .harness import modbus_crc
from .listener import DeviceServer

SEGMENT = 128


def crc_frame(body):
    return body + struct.pack("<H", modbus_crc(body))


class Device:
    """The device's memory and behaviour, whatever the line."""

    def __init__(self, unit):
        self.unit = unit
        self.registers = {}       # protocol address -> 16-bit value
        self.coils = {}
        self.report = b""         # the text function 65 reads
        self.report_segments = None  # or a list of 128-byte segments as they are sent
        self.template = {}        # segment -> 128 data bytes written with function 66
        self.requests = []        # every frame taken (unit address to last data byte)
        self.lock = threading.Lock()
        self.faults = {}          # function -> list of scripted faults, taken one per request
        self.silent = False

    def fault(self, function, *kinds):
        """Scripts faults for the next requests of a function: "crc" (a
        corrupted check), "silent" (no answer), ("count", n) (a read reply
        with byte count n), ("exception", code)."""
        with self.lock:
            self.faults.setdefault(function, []).extend(kinds)

    def _take_fault(self, function):
        with self.lock:
            q = self.faults.get(function)
            return q.pop(0) if q else None

    def segments(self):
        if self.report_segments is not None:
            return self.report_segments
        text = self.report
        segs = [text[i:i + SEGMENT] for i in range(0, len(text), SEGMENT)] or [b""]
        return [s.ljust(SEGMENT, b"\0") for s in segs]

    def answer(self, req):
        """The reply body (without check bytes) to one request body, and the
        fault to apply to it (None: none)."""
        with self.lock:
            self.requests.append(bytes(req))
        if self.silent:
            return None, "silent"
        fn = req[1]
        fault = self._take_fault(fn)
        if fault == "silent":
            return None, fault
        if isinstance(fault, tuple) and fault[0] == "exception":
            return bytes([self.unit, fn | 0x80, fault[1]]), None
        if fn == 65:
            addr, seg = struct.unpack_from(">HH", req, 2)
            segs = self.segments()
            text = segs[seg] if seg < len(segs) else b"\0" * SEGMENT
            return bytes(req[:6]) + text, fault
        if fn == 66:
            seg = struct.unpack_from(">H", req, 4)[0]
            with self.lock:
                self.template[seg] = bytes(req[6:6 + SEGMENT])
            return bytes(req[:6]), fault
        if fn in (3, 4):
            start, qty = struct.unpack_from(">HH", req, 2)
            data = b"".join(struct.pack(">H", self.registers.get(start + i, 0) & 0xFFFF) for i in range(qty))
            count = len(data)
            if isinstance(fault, tuple) and fault[0] == "count":
                # A reply of another length than asked, whole in itself.
                count = fault[1]
                data = data[:count].ljust(count, b"\0")
                fault = None
            return bytes([self.unit, fn, count & 0xFF]) + data, fault
        if fn in (1, 2):
            start, qty = struct.unpack_from(">HH", req, 2)
            bits = bytearray((qty + 7) // 8)
            for i in range(qty):
                if self.coils.get(start + i):
                    bits[i // 8] |= 1 << (i % 8)
            return bytes([self.unit, fn, len(bits)]) + bytes(bits), fault
        if fn == 5:
            addr, val = struct.unpack_from(">HH", req, 2)
            self.coils[addr] = 1 if val == 0xFF00 else 0
            return bytes(req[:6]), fault
        if fn == 6:
            addr, val = struct.unpack_from(">HH", req, 2)
            self.registers[addr] = val
            return bytes(req[:6]), fault
        if fn == 16:
            addr, qty = struct.unpack_from(">HH", req, 2)
            for i in range(qty):
                if 7 + 2 * i + 2 <= len(req):
                    self.registers[addr + i] = struct.unpack_from(">H", req, 7 + 2 * i)[0]
            return bytes(req[:6]), fault
        if fn == 15:
            addr, qty = struct.unpack_from(">HH", req, 2)
            for i in range(qty):
                self.coils[addr + i] = (req[7 + i // 8] >> (i % 8)) & 1
            return bytes(req[:6]), fault
        return bytes([self.unit, fn | 0x80, 1]), fault

    def taken(self, function=None):
        with self.lock:
            return [r for r in self.requests if function is None or r[1] == function]

    def clear(self):
        with self.lock:
            self.requests.clear()
            self.template.clear()
            self.faults.clear()
        self.silent = False


def request_length(buf):
    """Length of the RTU request at the start of buf (without CRC), or None
    while it cannot be told."""
    if len(buf) < 2:
        return None
    fn = buf[1]
    if fn in (1, 2, 3, 4, 5, 6, 65):
        return 6
    if fn == 66:
        return 6 + SEGMENT
    if fn in (15, 16):
        return 7 + buf[6] if len(buf) >= 7 else None
    return len(buf) - 2 if len(buf) > 2 else None


class SerialSim(threading.Thread):
    """The device on the device end of a pty pair, RTU framing."""

    def __init__(self, path, device):
        super().__init__(daemon=True)
        self.device = device
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.stopping = threading.Event()
        self.start()

    def run(self):
        buf = b""
        while not self.stopping.is_set():
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                if buf and time.monotonic() - last > 0.2:
                    buf = b""  # a partial frame that never completed
                continue
            try:
                chunk = os.read(self.fd, 1024)
            except BlockingIOError:
                continue
            except OSError:
                return
            last = time.monotonic()
            buf += chunk
            while True:
                n = request_length(buf)
                if n is None or len(buf) < n + 2:
                    break
                frame, buf = buf[:n + 2], buf[n + 2:]
                if modbus_crc(frame) != 0 or frame[0] != self.device.unit:
                    continue
                body, fault = self.device.answer(frame[:n])
                if body is None:
                    continue
                out = crc_frame(body)
                if fault == "crc":
                    out = out[:-1] + bytes([out[-1] ^ 0xFF])
                os.write(self.fd, out)

    def close(self):
        self.stopping.set()
        self.join(2)
        os.close(self.fd)


class TcpSim(DeviceServer):
    """The device on a loopback TCP port, MBAP or RTU frames."""

    def __init__(self, device, mbap=True, port=0):
        self.device = device
        self.mbap = mbap
        self.answering = threading.Lock()   # one device: its connections answer in turn
        super().__init__(port, backlog=4)

    def serve_connection(self, c, peer):
        buf = b""
        while not self.stopping.is_set():
            chunk = c.recv(4096)
            if not chunk:
                return
            with self.answering:
                buf = self._serve(c, buf + chunk)

    def _serve(self, s, buf):
        while True:
            if self.mbap:
                if len(buf) < 6:
                    return buf
                tid, proto, length = struct.unpack_from(">HHH", buf, 0)
                if len(buf) < 6 + length:
                    return buf
                body, buf = buf[6:6 + length], buf[6 + length:]
                reply, fault = self.device.answer(body)
                if reply is None:
                    continue
                if fault == "crc":
                    tid ^= 0xFFFF  # the MBAP form of a corrupt reply: another transaction
                s.sendall(struct.pack(">HHH", tid, 0, len(reply)) + reply)
            else:
                n = request_length(buf)
                if n is None or len(buf) < n + 2:
                    return buf
                frame, buf = buf[:n + 2], buf[n + 2:]
                if modbus_crc(frame) != 0:
                    continue
                reply, fault = self.device.answer(frame[:n])
                if reply is None:
                    continue
                out = crc_frame(reply)
                if fault == "crc":
                    out = out[:-1] + bytes([out[-1] ^ 0xFF])
                s.sendall(out)
