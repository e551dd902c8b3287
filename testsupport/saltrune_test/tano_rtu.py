"""A scripted TANO Model 100 RTU on the device end of a pty pair, and the
TANO frame helpers the tests share: 0x01, RTU, frame byte 2, function,
length, data, CRC-16 (reflected 0xA001, initial 0) low byte first. A poll
(function 9) is answered with the bytes the test set for its RTU and frame
byte 2; a write (function 17 or 3) with the 0x84 acknowledgement."""

import os
import select
import struct
import threading


def crc(b, init=0):
    c = init
    for x in b:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c


def frame(rtu, b2, fn, data):
    f = bytes([1, rtu, b2, fn, len(data)]) + bytes(data)
    c = crc(f)
    return f + struct.pack("<H", c)


def request(rtu, b2, fn, body=b""):
    f = bytes([1, rtu, b2, fn]) + body
    return f + struct.pack("<H", crc(f))


class Rtu:
    """The RTU at address (or the RTUs at each of a list of addresses, all
    sharing data)."""

    def __init__(self, fd, address=5):
        self.fd = fd
        self.address = address
        self.addresses = set(address) if isinstance(address, (list, tuple, set)) else {address}
        self.lock = threading.Lock()
        self.data = {}        # frame byte 2 -> reply data of a poll
        self.prefix = b""     # bytes sent before the next reply (then cleared)
        self.silent = False
        self.requests = []
        self.stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        buf = b""
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            try:
                buf += os.read(self.fd, 4096)
            except OSError:
                continue
            while True:
                at = buf.find(b"\x01")
                if at < 0:
                    buf = b""
                    break
                buf = buf[at:]
                n = self._length(buf)
                if n is None or len(buf) < n:
                    break
                req, buf = buf[:n], buf[n:]
                if crc(req) != 0:
                    buf = req[1:] + buf
                    continue
                self._answer(req)

    @staticmethod
    def _length(b):
        if len(b) < 5:
            return None
        if b[3] == 0x11:
            return 10 if b[4] == 3 else 8
        return 7

    def _answer(self, req):
        with self.lock:
            self.requests.append(req)
            if self.silent or req[1] not in self.addresses:
                return
            out, self.prefix = self.prefix, b""
            if req[3] == 9:
                out += frame(req[1], req[2], 0x89, self.data.get(req[2], b""))
            elif req[3] == 0x11:
                out += frame(req[1], req[2], 0x84, b"\x00")
            else:
                out += frame(req[1], req[2], req[3] | 0x80, b"")
        os.write(self.fd, out)

    def close(self):
        self.stop = True
        self.thread.join(2)
