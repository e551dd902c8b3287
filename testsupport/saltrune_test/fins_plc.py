"""A scripted Omron PLC answering FINS commands (MEMORY AREA READ 01 01,
MEMORY AREA WRITE 01 02, CONTROLLER STATUS READ 06 01, CLOCK READ 07 01),
from the public FINS command description: over UDP, and in Host Link "FA"
frames on a serial line (one end of a pty pair)."""

import os
import select
import threading

from .listener import DeviceServer

# Word areas: CV-mode CIO (0x80), DM (0x82, also CS/CJ), EM banks 0-7
# (0x90-0x97, CV), CS/CJ CIO words (0xB0). Bit areas: CIO bits (0x00), and
# the timer/counter completion flags (0x01).
WORD_AREAS = (0x80, 0x82, 0xB0) + tuple(range(0x90, 0x98))
BIT_AREAS = {0x00: 0x80, 0x01: None}


class Request:
    def __init__(self, raw, source=None):
        self.raw = raw
        self.source = source
        self.header = raw[:10]
        self.sid = raw[9] if len(raw) > 9 else None
        self.command = raw[10:12] if len(raw) >= 12 else b""
        self.params = raw[12:]


class Plc:
    def __init__(self):
        self.reset()

    def reset(self):
        self.words = {a: [0] * 65536 for a in WORD_AREAS}
        self.bits = {0x00: {}, 0x01: {}}
        self.requests = []
        self.status = bytes(range(1, 27))           # 26 bytes of controller status
        self.clock = bytes([0x26, 0x12, 0x18, 0x01, 0x23, 0x45, 0x05])
        self.mres = 0
        self.sres = 0
        self.sid_delta = 0        # answer with another SID
        self.truncate = None      # cut the answer to this many bytes
        self.silent = False
        self.other_port = False   # answer from another socket
        self.hl_end = 0           # Host Link end code
        self.hl_bad_fcs = False
        self.hl_noise = b""
        self.hl_no_cr = False
        self.hl_extra_at = False

    # ---------------------------------------------------------- FINS core
    def _bit(self, area, word, bit):
        if area == 0x00:
            return (self.words[0x80][word] >> bit) & 1
        return self.bits[area].get((word, bit), 0)

    def _set_bit(self, area, word, bit, v):
        if area == 0x00:
            w = self.words[0x80][word]
            self.words[0x80][word] = (w | (1 << bit)) if v else (w & ~(1 << bit))
        else:
            self.bits[area][(word, bit)] = 1 if v else 0

    def execute(self, command, params):
        """The FINS response text after MRC SRC: end code and data."""
        if command == b"\x06\x01":
            return self.status
        if command == b"\x07\x01":
            return self.clock
        if command not in (b"\x01\x01", b"\x01\x02") or len(params) < 6:
            return None
        area, addr, bit, count = params[0], int.from_bytes(params[1:3], "big"), params[3], \
            int.from_bytes(params[4:6], "big")
        addr &= 0x7FFF
        data = params[6:]
        if area in WORD_AREAS:
            ws = self.words[area]
            if command == b"\x01\x01":
                return b"".join(ws[(addr + i) & 0xFFFF].to_bytes(2, "big") for i in range(count))
            for i in range(count):
                ws[(addr + i) & 0xFFFF] = int.from_bytes(data[2 * i:2 * i + 2], "big")
            return b""
        if area in BIT_AREAS:
            pos = addr * 16 + bit
            if command == b"\x01\x01":
                return bytes(self._bit(area, (pos + i) // 16, (pos + i) % 16) for i in range(count))
            for i in range(count):
                self._set_bit(area, (pos + i) // 16, (pos + i) % 16, data[i] if i < len(data) else 0)
            return b""
        return None

    def answer(self, raw, source=None):
        """The response datagram to one request, or None."""
        req = Request(raw, source)
        self.requests.append(req)
        if self.silent or len(raw) < 12:
            return None
        body = self.execute(req.command, req.params)
        if body is None:
            end, body = (0x04, 0x01), b""
        else:
            end = (self.mres, self.sres)
        h = raw
        resp = bytes([0xC0, 0, 2, h[6], h[7], h[8], h[3], h[4], h[5], (h[9] + self.sid_delta) & 0xFF]) + \
            req.command + bytes(end) + body
        if self.truncate is not None:
            resp = resp[:self.truncate]
        return resp


class UdpServer(DeviceServer):
    """FINS over UDP on 127.0.0.1 (any free port unless one is given)."""

    def __init__(self, plc, port=0):
        self.plc = plc
        super().__init__(port, udp=True, spare=True)

    def serve_datagram(self, raw, src):
        return self.plc.answer(raw, src)

    def answer_from_spare(self):
        return bool(self.plc.other_port)


def fcs(text):
    x = 0
    for c in text:
        x ^= c
    return b"%02X" % x


class HostLinkServer:
    """FINS in Host Link FA frames on the slave end of a pty pair."""

    def __init__(self, plc, fd):
        self.plc = plc
        self.fd = fd
        self.frames = []
        self._stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        buf = b""
        while not self._stop:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if not r:
                continue
            try:
                buf += os.read(self.fd, 4096)
            except OSError:
                continue
            while b"\r" in buf:
                line, buf = buf.split(b"\r", 1)
                at = line.find(b"@")
                if at >= 0:
                    self._frame(line[at:] + b"\r")

    def _frame(self, f):
        self.frames.append(f)
        p = self.plc
        # "@" unit(2) "FA" wait(1) ICF DA2 SA2 SID command... FCS(2) "*" CR
        if len(f) < 20 or f[3:5] != b"FA" or f[-2:] != b"*\r" or fcs(f[:-4]) != f[-4:-2]:
            return
        unit = f[1:3]
        b = bytes.fromhex(f[6:-4].decode())
        icf, da2, sa2, sid, cmd = b[0], b[1], b[2], b[3], b[4:]
        p.requests.append(Request(b"\x80\x00\x02\x00\x00" + bytes([da2, 0, 0, sa2, sid]) + cmd))
        if p.silent:
            return
        body = p.execute(cmd[:2], cmd[2:])
        end = (0x04, 0x01) if body is None else (p.mres, p.sres)
        resp = bytes([0x40, sa2, da2, (sid + p.sid_delta) & 0xFF]) + cmd[:2] + bytes(end) + (body or b"")
        text = b"@" + unit + b"FA" + b"%02X" % p.hl_end + resp.hex().upper().encode()
        if p.hl_extra_at:
            text = b"@" + unit[:1] + text
        check = fcs(text if not p.hl_extra_at else text[2:])
        if p.hl_bad_fcs:
            check = b"%02X" % (int(check, 16) ^ 0x55)
        out = p.hl_noise + text + check + b"*" + (b"" if p.hl_no_cr else b"\r")
        os.write(self.fd, out)

    def close(self):
        self._stop = True
        self.thread.join(2)
