"""A Modbus/TCP field device that takes its time over writes: holding
registers 0-299 of one unit, function 3 answered at once, functions 6 and
16 carried out and answered only after `delay` seconds. Every write is
recorded with the time it was carried out."""

import socket
import struct
import threading
import time


class SlowDevice:
    def __init__(self, delay):
        self.delay = delay
        self.hr = [0] * 300
        self.writes = []  # (monotonic time, register, [values])
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self._stop = threading.Event()
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _recv(c, n):
        data = b""
        while len(data) < n:
            chunk = c.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _serve(self, c):
        c.settimeout(None)
        try:
            while not self._stop.is_set():
                head = self._recv(c, 7)
                if head is None:
                    return
                tid, proto, length, unit = struct.unpack(">HHHB", head)
                pdu = self._recv(c, length - 1)
                if pdu is None:
                    return
                c.sendall(self._answer(tid, unit, pdu))
        except OSError:
            return

    def _answer(self, tid, unit, pdu):
        fc = pdu[0]
        if fc == 3:
            addr, n = struct.unpack_from(">HH", pdu, 1)
            with self.lock:
                regs = self.hr[addr:addr + n]
            body = bytes([3, 2 * n]) + struct.pack(">%dH" % n, *regs)
        elif fc in (6, 16):
            time.sleep(self.delay)
            if fc == 6:
                addr, v = struct.unpack_from(">HH", pdu, 1)
                values = [v]
            else:
                addr, n = struct.unpack_from(">HH", pdu, 1)
                values = list(struct.unpack_from(">%dH" % n, pdu, 6))
            with self.lock:
                self.hr[addr:addr + len(values)] = values
                self.writes.append((time.monotonic(), addr, values))
            body = pdu[:5]
        else:
            body = bytes([fc | 0x80, 1])
        return struct.pack(">HHHB", tid, 0, len(body) + 1, unit) + body

    def registers(self, addr, n):
        with self.lock:
            return self.hr[addr:addr + n]

    def close(self):
        self._stop.set()
        self.sock.close()
        for c in self._conns:
            try:
                c.close()
            except OSError:
                pass
