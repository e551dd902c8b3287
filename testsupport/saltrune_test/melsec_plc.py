"""A scripted MELSEC PLC for the master's tests and the demo: the MC protocol's
binary 3E and 4E frames as the public description gives them.

Request: subheader 50 00 (3E) or 54 00, serial (2), 00 00 (4E); network,
PC, request destination module I/O (2), station; request data length (2,
from the monitoring timer on); monitoring timer (2); command (2);
subcommand (2); the command's data. Answer: subheader D0 00 or D4 00 with
the serial; the same routing bytes; response data length (2, from the end
code on); end code (2); the data. An error answer carries network, PC, I/O,
station, command and subcommand behind its end code.

Devices keep words (word devices) or bits (bit devices) by MC device code.
Commands: 0401 batch read, 1401 batch write (word or bit units), 0101 CPU
model name. Every request is recorded; the script can force an end code,
put stray bytes or foreign answers in front, split the answer, or stay
silent."""

import struct
import threading

from .listener import DeviceServer

WORD_CODES = {0xA8, 0xB4, 0xAF, 0xB0, 0xC2, 0xC5, 0xC8, 0xA9, 0xB5, 0xCC}
BIT_CODES = {0x9C, 0x9D, 0xA2, 0xA3, 0xA0, 0x90, 0x92, 0x98, 0x93, 0x94, 0xC1, 0xC0, 0xC7, 0xC6, 0xC4, 0xC3,
             0xA1}
HEX_NUMBERED = {0x9C, 0x9D, 0xA2, 0xA3, 0xA0, 0xB4, 0xB5}
MODEL_NAME = b"Q03UDVCPU".ljust(16, b" ")
MODEL_CODE = 0x0268

END_LENGTH = 0xC061    # request data length does not match
END_COMMAND = 0xC059   # command or subcommand not supported
END_DEVICE = 0xC056    # device range


class Request:
    def __init__(self, raw, frame4e, serial, route, command, sub, data):
        self.raw, self.frame4e, self.serial, self.route = raw, frame4e, serial, route
        self.command, self.sub, self.data = command, sub, data


def parse_request(buf):
    """(Request, bytes used) for a whole request at the front of buf, None
    while incomplete; raises ValueError for bytes that are no request."""
    if len(buf) < 2:
        return None
    if buf[:2] == b"\x50\x00":
        head = 2
        frame4e, serial = False, None
    elif buf[:2] == b"\x54\x00":
        head = 6
        frame4e = True
        if len(buf) < 6:
            return None
        serial = struct.unpack_from("<H", buf, 2)[0]
    else:
        raise ValueError("no subheader")
    if len(buf) < head + 7:
        return None
    route = buf[head:head + 5]
    length = struct.unpack_from("<H", buf, head + 5)[0]
    total = head + 7 + length
    if len(buf) < total:
        return None
    body = buf[head + 7:total]
    if len(body) < 6:
        return Request(buf[:total], frame4e, serial, route, None, None, b""), total
    _timer, command, sub = struct.unpack_from("<HHH", body, 0)
    return Request(buf[:total], frame4e, serial, route, command, sub, body[6:]), total


def answer_bytes(req, end_code, data=b"", serial=None):
    sub = b"\xd4\x00" + struct.pack("<H", req.serial if serial is None else serial) + b"\x00\x00" \
        if req.frame4e else b"\xd0\x00"
    if end_code:
        data = req.route + struct.pack("<HH", req.command or 0, req.sub or 0)
    return sub + req.route + struct.pack("<HH", 2 + len(data), end_code) + data


class Plc:
    """The PLC's memory and its answers."""

    def __init__(self):
        self.words = {c: [0] * 65536 for c in WORD_CODES}
        self.bits = {c: [0] * 65536 for c in BIT_CODES}
        self.requests = []
        self.lock = threading.Lock()
        self.end_code = 0          # forced end code of every answer
        self.silent = False
        self.prefix = b""          # bytes sent before each answer
        self.wrong_serial = False  # 4E: the answer carries another serial
        self.stale_first = False   # 4E: an answer with another serial comes first
        self.pieces = 0            # answer split into this many sends

    def reset(self):
        with self.lock:
            for v in self.words.values():
                v[:] = [0] * 65536
            for v in self.bits.values():
                v[:] = [0] * 65536
            self.requests.clear()
            self.end_code, self.silent, self.prefix = 0, False, b""
            self.wrong_serial = self.stale_first = False
            self.pieces = 0

    @staticmethod
    def _number(raw, code):
        n = raw[0] | raw[1] << 8 | raw[2] << 16
        return n

    def serve(self, req):
        """The answer bytes for one request (b"" for none)."""
        with self.lock:
            self.requests.append(req)
            if self.silent:
                return b""
            if req.command is None:
                return answer_bytes(req, END_LENGTH)
            code, data = self._execute(req)
            if self.end_code:
                code, data = self.end_code, b""
            serial = None
            if req.frame4e and self.wrong_serial:
                serial = (req.serial + 1) & 0xFFFF
            out = self.prefix
            if req.frame4e and self.stale_first:
                out += answer_bytes(req, 0, data, (req.serial - 1) & 0xFFFF)
            return out + answer_bytes(req, code, data, serial)

    def _execute(self, req):
        c, s, d = req.command, req.sub, req.data
        if c == 0x0101:
            if s != 0 or d:
                return END_LENGTH, b""
            return 0, MODEL_NAME + struct.pack("<H", MODEL_CODE)
        if c not in (0x0401, 0x1401) or s not in (0, 1) or len(d) < 6:
            return END_COMMAND, b""
        start = self._number(d[0:3], d[3])
        code = d[3]
        count = struct.unpack_from("<H", d, 4)[0]
        payload = d[6:]
        if s == 0:
            if code in WORD_CODES:
                mem = self.words[code]
            elif code in BIT_CODES:
                return END_COMMAND, b""
            else:
                return END_DEVICE, b""
            if start + count > len(mem) or count == 0:
                return END_DEVICE, b""
            if c == 0x0401:
                if payload:
                    return END_LENGTH, b""
                return 0, b"".join(struct.pack("<H", w & 0xFFFF) for w in mem[start:start + count])
            if len(payload) != 2 * count:
                return END_LENGTH, b""
            mem[start:start + count] = list(struct.unpack("<%dH" % count, payload))
            return 0, b""
        if code not in BIT_CODES:
            return END_DEVICE, b""
        mem = self.bits[code]
        if start + count > len(mem) or count == 0:
            return END_DEVICE, b""
        nbytes = (count + 1) // 2
        if c == 0x0401:
            if payload:
                return END_LENGTH, b""
            out = bytearray(nbytes)
            for i in range(count):
                if mem[start + i]:
                    out[i // 2] |= 0x10 if i % 2 == 0 else 0x01
            return 0, bytes(out)
        if len(payload) != nbytes:
            return END_LENGTH, b""
        for i in range(count):
            nib = payload[i // 2] >> 4 if i % 2 == 0 else payload[i // 2] & 0x0F
            mem[start + i] = 1 if nib else 0
        return 0, b""


class TcpServer(DeviceServer):
    """The PLC on a loopback TCP port, one connection at a time."""

    def __init__(self, plc, port=0):
        self.plc = plc
        super().__init__(port, backlog=4)

    def _send(self, conn, out):
        n = self.plc.pieces
        if n > 1 and len(out) > n:
            step = (len(out) + n - 1) // n
            for k in range(0, len(out), step):
                conn.sendall(out[k:k + step])
                threading.Event().wait(0.05)
        else:
            conn.sendall(out)

    def serve_connection(self, conn, peer):
        buf = b""
        while not self.stopping.is_set():
            try:
                chunk = conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while True:
                try:
                    got = parse_request(buf)
                except ValueError:
                    buf = b""
                    break
                if got is None:
                    break
                req, used = got
                buf = buf[used:]
                out = self.plc.serve(req)
                if out:
                    self._send(conn, out)


class UdpServer(DeviceServer):
    """The PLC on a loopback UDP port: one datagram a request and an answer."""

    def __init__(self, plc, port=0):
        self.plc = plc
        super().__init__(port, udp=True)

    def serve_datagram(self, data, peer):
        try:
            got = parse_request(data)
        except ValueError:
            return None
        return self.plc.serve(got[0]) if got is not None else None


class SerialServer:
    """The PLC on the device end of a pty pair: requests and answers as
    bytes on the line, each request found by its length field."""

    def __init__(self, plc, path):
        import os
        import termios
        import tty
        self.plc = plc
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.closing = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        import os
        import select
        buf = b""
        while not self.closing:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if not r:
                continue
            try:
                buf += os.read(self.fd, 4096)
            except OSError:
                return
            while True:
                try:
                    got = parse_request(buf)
                except ValueError:
                    buf = buf[1:]
                    continue
                if got is None:
                    break
                req, used = got
                buf = buf[used:]
                out = self.plc.serve(req)
                if out:
                    os.write(self.fd, out)

    def close(self):
        import os
        self.closing = True
        self.thread.join(timeout=2)
        os.close(self.fd)
