"""A scripted GE PLC speaking SRTP on loopback TCP, written from the public
descriptions of the protocol: every message a 56-byte header, the session
opened by a 56-byte all-zero message, service requests with the segment
selector at 43, the 0-based address at 44 and the count at 46; up to six
reply data bytes inside the header (44..49), more behind it. Registers (%R,
selector 8) are words, the discrete tables (selectors 70..86) bits."""

import socket
import struct
import threading

from .listener import DeviceServer

HEADER = 56
WORD_SELECTORS = (0, 4, 8, 10, 12)


class Plc:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.regs = {}            # %R word index (0-based) -> value
            self.bits = {}            # selector -> bytearray of packed bits
            self.script = []          # actions for the next requests: "busy", "badseq", "silent", "close"
            self.requests = []        # (peer port, raw bytes)
            self.connect_byte0 = 1

    def bit_table(self, sel):
        return self.bits.setdefault(sel, bytearray(256))

    def set_bits(self, sel, first, values):
        t = self.bit_table(sel)
        for i, v in enumerate(values):
            k = first + i
            t[k // 8] = (t[k // 8] | (1 << (k % 8))) if v else (t[k // 8] & ~(1 << (k % 8)))

    def get_bits(self, sel, first, n):
        t = self.bit_table(sel)
        return [(t[(first + i) // 8] >> ((first + i) % 8)) & 1 for i in range(n)]

    def read_data(self, sel, addr, count):
        if sel in WORD_SELECTORS:
            return b"".join(struct.pack("<H", self.regs.get(addr + i, 0) & 0xFFFF) for i in range(count))
        if 70 <= sel <= 86:
            t = self.bit_table(sel)
            first = addr // 8
            n = (count + addr % 8 + 7) // 8
            return bytes(t[first:first + n])
        if 16 <= sel <= 56:
            t = self.bit_table(sel + 54 if sel <= 32 else sel)
            return bytes(t[addr:addr + count])
        return b""

    def write_data(self, sel, addr, count, data):
        if sel in WORD_SELECTORS:
            for i in range(count):
                self.regs[addr + i] = struct.unpack_from("<H", data, 2 * i)[0]
        elif sel >= 70:
            t = self.bit_table(sel)
            for i in range(count):
                k = addr + i
                bit = (data[(k - (addr - addr % 8)) // 8] >> (k % 8)) & 1
                t[k // 8] = (t[k // 8] | (1 << (k % 8))) if bit else (t[k // 8] & ~(1 << (k % 8)))

    def answer(self, req):
        """The reply to one request, or None (silence), or "close"."""
        with self.lock:
            action = self.script.pop(0) if self.script else None
        if action == "silent":
            return None
        if action == "close":
            return "close"
        if req[:HEADER] == bytes(HEADER):
            out = bytearray(HEADER)
            out[0] = self.connect_byte0
            return bytes(out)
        seq = struct.unpack_from("<H", req, 2)[0]
        out = bytearray(HEADER)
        out[0] = 3
        struct.pack_into("<H", out, 2, seq if action != "badseq" else (seq + 7) & 0xFFFF)
        out[9] = 1
        out[17] = 1
        out[30] = 0x94
        out[31] = 0xD4
        if action == "busy":
            out[31] = 0xD1
            out[42] = 7
            return bytes(out)
        data = b""
        with self.lock:
            if req[30] == 0x06 and req[42] == 4:   # read
                sel, addr, count = req[43], *struct.unpack_from("<HH", req, 44)
                data = self.read_data(sel, addr, count)
            elif req[30] == 0x08:                   # short write
                sel, addr, count = req[43], *struct.unpack_from("<HH", req, 44)
                self.write_data(sel, addr, count, req[48:56])
            elif req[30] == 0x09:                   # long write
                sel, addr, count = req[51], *struct.unpack_from("<HH", req, 52)
                self.write_data(sel, addr, count, req[HEADER:])
        if len(data) <= 6:
            out[44:44 + len(data)] = data
            return bytes(out)
        struct.pack_into("<H", out, 4, len(data))
        return bytes(out) + data


class Server(DeviceServer):
    def __init__(self, plc, port=0):
        self.plc = plc
        self.peers = []
        super().__init__(port)

    def serve_connection(self, c, addr):
        self.peers.append(addr[1])
        self._serve(c, addr[1])

    @staticmethod
    def _read(c, n):
        b = b""
        while len(b) < n:
            k = c.recv(n - len(b))
            if not k:
                return None
            b += k
        return b

    def _serve(self, c, port):
        c.settimeout(0.5)
        try:
            while not self.stopping.is_set():
                try:
                    head = self._read(c, HEADER)
                except socket.timeout:
                    continue
                if head is None:
                    break
                extra = struct.unpack_from("<H", head, 4)[0] if head[30] == 0x09 else 0
                req = head + (self._read(c, extra) or b"") if extra else head
                with self.plc.lock:
                    self.plc.requests.append((port, req))
                out = self.plc.answer(req)
                if out == "close":
                    break
                if out is not None:
                    c.sendall(out)
        except OSError:
            pass
