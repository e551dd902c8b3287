"""A scripted Totalflow flow computer speaking DB2 X-Frames, written from the
public X-Frame description: it reads requests from a TCP connection or a
serial line, checks every CRC of each (the supervisory CRC seeded with the
read or write secure code, the X_SINGLE CRC, every block CRC) and answers
register sets, DSID records, NAKs and write confirms as the test scripts.

Every CRC is CRC-16 with the reflected polynomial 0xA001 and no final XOR,
from 0 (CRC-16/ARC, check value 0xBB3D) unless seeded."""
import os
import select
import socket
import struct
import threading
import time

from .listener import DeviceServer

SYNC = bytes([0xD3, 0xD9, 0xCE, 0xC3])


def crc16(data, crc=0):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def block(data):
    n = len(data)
    head = struct.pack("<HH", n, ~n & 0xFFFF)
    return head + data + struct.pack("<H", crc16(head + data))


def reply_header(station, record, b19, b20, b21, seed=0):
    f = b"\x01" + station + b"X" + (b"\x00" if record else b"\xff")
    f += struct.pack(">H", crc16(f, seed))
    if record:
        x = bytes([0x15, 0x00, 0xEA, 0xFF, b19, b20, b21]) + bytes(18)
    else:
        x = bytes([0x03, 0x00, 0xFC, 0xFF, b19, b20, b21])
    return f + x + struct.pack("<H", crc16(x))


class Request:
    """One request as it came off the line."""

    def __init__(self, kind, raw, station, mode, copies=1):
        self.kind = kind          # "poll", "records", "write", "payload"
        self.raw = raw            # from the leading 0xFF, preamble copies left out
        self.station = station
        self.mode = mode
        self.copies = copies      # supervisory headers seen (wake-up preamble included)
        self.blocks = []          # data of each block
        self.count_byte = None    # X_SINGLE byte 26
        self.header = b""         # X_SINGLE header bytes


class Device:
    """Register arrays, DSID records and the script of faults.

    registers[(app, array)] = (fmt, [values]) with fmt a struct code per register.
    records[dsid] = bytes of the records a record block returns.
    """

    def __init__(self, read_code=b"RDCD", write_code=b"WRCD"):
        self.read_code = read_code.ljust(4, b"\0")[:4]
        self.write_code = write_code.ljust(4, b"\0")[:4]
        self.registers = {}
        self.records = {}
        self.requests = []
        self.errors = []           # CRC or framing faults found in requests
        self.nak = None            # device error code for the next polls
        self.confirm = True        # confirm write requests
        self.answer_payload = True
        self.silent = False
        self.reset_next = False    # close the connection with a reset on the next request
        self.record_status = 0
        self.record_reason = 0
        self.damage = None         # a function of a register-set reply: the reply as sent
        self.lock = threading.Lock()

    # ------------------------------------------------------------ parsing
    def seed(self, code):
        return crc16(code)

    def check_super(self, hdr, kind_hint):
        got = (hdr[14] << 8) | hdr[15]
        for code, name in ((self.read_code, "read"), (self.write_code, "write")):
            if crc16(hdr[1:14], self.seed(code)) == got:
                return name
        self.errors.append("supervisory CRC %04x fits neither secure code" % got)
        return None

    def parse(self, buf):
        """One request from the start of buf (bytes from a 0xFF 0x01 on): (Request, used) or (None, 0) for more."""
        i = buf.find(b"\xff\x01")
        if i < 0:
            return None, len(buf) if len(buf) > 1 else 0
        if i > 0:
            return None, i
        copies = 0
        pos = 0
        while len(buf) >= pos + 16 and buf[pos:pos + 2] == b"\xff\x01":
            copies += 1
            hdr = buf[pos:pos + 16]
            nxt = pos + 16
            if len(buf) < nxt + 2:
                return None, 0
            if buf[nxt:nxt + 2] == b"\xff\x01":
                if buf[nxt:nxt + 16] != hdr and len(buf) >= nxt + 16:
                    self.errors.append("preamble copies differ")
                pos = nxt
                continue
            break
        if len(buf) < pos + 20:
            return None, 0
        hdr = buf[pos:pos + 16]
        code = self.check_super(hdr, None)
        station, mode = hdr[2:12], hdr[13]
        body = buf[pos + 16:]
        if body[:4] == SYNC:
            if len(body) < 4 + 9:
                return None, 0
            htype = struct.unpack_from("<H", body, 4)[0]
            hlen = 9 if htype == 3 else 27
            if len(body) < 4 + hlen:
                return None, 0
            single = body[4:4 + hlen]
            if crc16(single) != 0:
                self.errors.append("X_SINGLE CRC")
            if htype == 3 and single[5] == 1:
                req = Request("write", buf[pos:pos + 16 + 4 + hlen], station, mode, copies)
                req.header = single
                if code != "write":
                    self.errors.append("write request not seeded with the write code")
                return req, pos + 16 + 4 + hlen
            nblocks = single[6]
            at = 4 + hlen
            req = Request("poll" if htype == 3 else "records", None, station, mode, copies)
            req.header = single
            req.count_byte = nblocks
            if code != "read":
                self.errors.append("poll not seeded with the read code")
            for _ in range(nblocks):
                if len(body) < at + 4:
                    return None, 0
                n, nn = struct.unpack_from("<HH", body, at)
                if n != (~nn & 0xFFFF):
                    self.errors.append("block length complement")
                    return None, len(buf)
                if len(body) < at + 4 + n + 2:
                    return None, 0
                if crc16(body[at:at + 4 + n + 2]) != 0:
                    self.errors.append("block CRC")
                req.blocks.append(body[at + 4:at + 4 + n])
                at += 4 + n + 2
            req.raw = buf[pos:pos + 16] + body[:at]
            return req, pos + 16 + at
        # A write payload: one block behind the header.
        if len(body) < 4:
            return None, 0
        n, nn = struct.unpack_from("<HH", body, 0)
        if n != (~nn & 0xFFFF):
            self.errors.append("payload length complement")
            return None, len(buf)
        if len(body) < 4 + n + 2:
            return None, 0
        if crc16(body[:4 + n + 2]) != 0:
            self.errors.append("payload block CRC")
        if code != "write":
            self.errors.append("payload not seeded with the write code")
        req = Request("payload", buf[pos:pos + 16 + 4 + n + 2], station, mode, copies)
        req.blocks.append(body[4:4 + n])
        return req, pos + 16 + 4 + n + 2

    # ------------------------------------------------------------ answers
    def answer(self, req):
        with self.lock:
            self.requests.append(req)
        if self.silent:
            return b""
        st = req.station
        if req.kind == "write":
            return reply_header(st, False, 1, 0, 0) if self.confirm else b""
        if req.kind == "payload":
            d = req.blocks[0]
            app, arr, reg, cnt = d[2], d[3], struct.unpack_from("<H", d, 4)[0], struct.unpack_from("<H", d, 6)[0]
            fmt, vals = self.registers.get((app, arr), ("<f", []))
            size = struct.calcsize(fmt)
            for k in range(cnt):
                raw = d[10 + k * size:10 + (k + 1) * size]
                if len(raw) == size:
                    while len(vals) <= reg + k:
                        vals.append(0)
                    vals[reg + k] = struct.unpack(fmt, raw)[0]
            self.registers[(app, arr)] = (fmt, vals)
            return reply_header(st, False, 1, 0, 0) if self.answer_payload else b""
        if self.nak is not None:
            return reply_header(st, req.kind == "records", 1 if req.kind == "poll" else 3, 2, self.nak)
        if req.kind == "poll":
            out = b""
            for d in req.blocks:
                app, arr, reg, cnt = d[2], d[3], struct.unpack_from("<H", d, 4)[0], struct.unpack_from("<H", d, 6)[0]
                fmt, vals = self.registers.get((app, arr), ("<f", []))
                data = bytes([0, 2, app, arr]) + struct.pack("<HHH", reg, cnt, 0)
                for k in range(cnt):
                    v = vals[reg + k] if reg + k < len(vals) else 0
                    data += struct.pack(fmt, v)
                out += block(data)
            reply = reply_header(st, False, 0, 0, len(req.blocks)) + out
            return self.damage(reply) if self.damage else reply
        # Records: the fixed first block is answered by none; one block per record block.
        out = b""
        for d in req.blocks[1:]:
            kind, dsid = d[1], d[2]
            if self.record_status:
                data = bytes([0, kind, self.record_status, self.record_reason])
            else:
                data = bytes([0, kind, 0]) + self.records.get(dsid, b"")
            out += block(data)
        return reply_header(st, True, 2, 2, len(req.blocks) - 1, crc16(self.read_code)) + out


class TcpDevice(DeviceServer):
    """The device on loopback ports (free ones, or those given); each port
    counts its connections."""

    def __init__(self, device, nports=1, ports=None):
        self.device = device
        self.answering = threading.Lock()   # one device: its connections answer in turn
        super().__init__(ports=[0] * nports if ports is None else list(ports))

    @property
    def conns(self):
        return list(self.clients)

    def serve_connection(self, c, peer):
        buf = b""
        while not self.stopping.is_set():
            data = c.recv(4096)
            if not data:
                return
            buf += data
            with self.answering:
                while True:
                    req, used = self.device.parse(buf)
                    if used:
                        buf = buf[used:]
                    if req is None:
                        if not used:
                            break
                        continue
                    if self.device.reset_next:
                        self.device.reset_next = False
                        self.device.requests.append(req)
                        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        return
                    ans = self.device.answer(req)
                    if ans:
                        c.sendall(ans)

    def drop_connections(self):
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class SerialDevice:
    """The device on the far end of a pty pair; keeps the arrival time of every byte."""

    def __init__(self, device, fd):
        self.device, self.fd = device, fd
        self.stop = False
        self.arrivals = []  # (monotonic time, byte count) per read
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        buf = b""
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                time.sleep(0.05)
                continue
            self.arrivals.append((time.monotonic(), len(data)))
            buf += data
            while True:
                req, used = self.device.parse(buf)
                if used:
                    buf = buf[used:]
                if req is None:
                    if not used:
                        break
                    continue
                ans = self.device.answer(req)
                if ans:
                    os.write(self.fd, ans)

    def close(self):
        self.stop = True
        self.thread.join(2)
