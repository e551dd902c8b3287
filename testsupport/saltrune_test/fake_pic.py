"""A scripted stand-in for the board's modem co-processor, on the device end
of a pty pair.

It speaks the co-processor's packet link as the host side expects it:
command packets 0x60|length, command, data, check (0x55 XOR every byte
before it); reply packets 0xE0|length, code, data, check (0x55 XOR every
byte, check included, gives 0). Commands are echoed (code and the first two
data bytes), the version query answers with the 12-byte version reply,
synchronous chunks are echoed and followed by transmit-buffer reports
(code 0x14, data 1, level), and a restart (control 3, 1) after a firmware
request (set 9, 1) drops into a bootloader that greets with "Load Me",
takes one word per CR and comes back with the new version.

Use it in-process (FakePic(path, ...).start()) or as a program:
    fake_pic.py DEVICE_END [--version V] [--log FILE] ...
"""

import argparse
import os
import select
import sys
import termios
import threading
import time
import tty


def check(body):
    c = 0x55
    for b in body:
        c ^= b
    return c


def reply(code, *data):
    """A reply packet; its first byte carries the whole length."""
    body = bytes([0xE0 | (len(data) + 3), code, *data])
    return body + bytes([check(body)])


def command(cmd, *data):
    """A command packet as the host builds it (for the tests' tables)."""
    body = bytes([0x60 | (len(data) + 3), cmd, *data])
    return body + bytes([check(body)])


class FakePic:
    def __init__(self, path, version="1.01.307", mode=0, new_version=None,
                 levels=(8, 0), greet_at_start=None, greeting=b"Load Me",
                 stall_after_chunks=None, corrupt_first=None,
                 mode_after_restart=None, status=1, mute=False, behind=None):
        self.path = path
        self.version = version
        self.mode = mode
        self.new_version = new_version or version
        self.levels = list(levels)   # level reported after chunk k (last one repeats)
        self.greet_at_start = greet_at_start
        self.greeting = greeting
        self.stall_after_chunks = stall_after_chunks
        self.corrupt_first = corrupt_first  # command code whose first echo gets a bad check
        self.mode_after_restart = mode_after_restart
        self.status = status
        self.mute = mute             # records commands, answers nothing
        self.behind = behind         # a remote device on the modem line (TanoBehindPic)
        self.params = {}
        self.packets = []            # every command packet received, in order
        self.chunks = []             # (bit count, data bytes) of each sync chunk
        self.boot_words = []         # words the bootloader took
        self.restarts = 0
        self.loads = 0
        self.junk = bytearray()      # bytes that were no valid command packet
        self.armed = False
        self.drain = None            # the pending empty-buffer report
        self.timers = []
        self.delivered = []          # remote messages put on the line
        self.booting = False
        self.greeted = threading.Event()  # set once the bootloader greeting is on the line
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.thread = threading.Thread(target=self._serve, daemon=True)

    # ------------------------------------------------------------ control

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        with self.lock:
            self.stopping.set()
        for t in self.timers:
            t.cancel()
            t.join(timeout=5)
        if self.thread.ident:
            self.thread.join(timeout=5)
        os.close(self.fd)

    def send(self, data):
        with self.lock:
            os.write(self.fd, data)

    def deliver(self, data, carrier=True, drop=True):
        """A remote modem's message: carrier on, one packet per byte, carrier
        off (unless drop is False: the remote keeps its carrier on)."""
        self.delivered.append(bytes(data))
        out = reply(0x10) if carrier else b""
        for b in data:
            out += reply(0x1A, b)
        if carrier and drop:
            out += reply(0x04)
        self.send(out)

    def _drained(self):
        self.send(reply(0x14, 1, 0))

    def _later(self, delay, fn, *args):
        """fn after delay, unless the fake has stopped by then."""
        def run():
            with self.lock:
                if self.stopping.is_set():
                    return
            fn(*args)
        t = threading.Timer(delay, run)
        t.daemon = True
        self.timers.append(t)
        t.start()
        return t

    def packet_hex(self):
        with self.lock:
            return [p.hex() for p in self.packets]

    # ------------------------------------------------------------ link

    def _read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return b""
        try:
            return os.read(self.fd, 4096)
        except OSError:
            return b""

    def _serve(self):
        buf = bytearray()
        if self.greet_at_start:
            time.sleep(self.greet_at_start)
            self._boot()
        while not self.stopping.is_set():
            buf += self._read(0.05)
            while buf:
                if (buf[0] & 0xE0) != 0x60:
                    self.junk.append(buf.pop(0))
                    continue
                n = buf[0] & 0x1F
                if n < 3:
                    self.junk.append(buf.pop(0))
                    continue
                if len(buf) < n:
                    break
                pkt = bytes(buf[:n])
                del buf[:n]
                if check(pkt[:-1]) != pkt[-1]:
                    self.junk.extend(pkt)
                    continue
                with self.lock:
                    self.packets.append(pkt)
                if not self.mute:
                    self._act(pkt[1], pkt[2:-1])

    def _echo(self, cmd, data):
        d = list(data[:2]) + [0] * (2 - len(data[:2]))
        pkt = reply(cmd, *d)
        if self.corrupt_first == cmd:
            self.corrupt_first = None
            pkt = pkt[:-1] + bytes([pkt[-1] ^ 0x01])
        self.send(pkt)

    def _act(self, cmd, data):
        if cmd == 0x11 and len(data) >= 2:
            self.params[data[0]] = data[1]
            self._echo(cmd, data)
            if data[0] == 9 and data[1] == 1:
                self.armed = True
        elif cmd == 0x12 and len(data) >= 2:
            if data[0] == 3 and data[1] == 1:
                self.restarts += 1
                if self.armed:
                    self.armed = False
                    time.sleep(0.3)
                    self._boot()
                    return
                if 8 in self.params:
                    self.mode = self.params[8]
                if self.mode_after_restart is not None:
                    self.mode = self.mode_after_restart
                time.sleep(0.1)
                return
            self._echo(cmd, data)
        elif cmd == 0x13 and data:
            if data[0] == 5:
                v = self.version.encode()[:8].ljust(8, b"\0")
                pkt = bytes([0xEC, 0x13, 5]) + v
                pkt += bytes([check(pkt)])
                if self.corrupt_first == cmd:
                    self.corrupt_first = None
                    pkt = pkt[:-1] + bytes([pkt[-1] ^ 0x01])
                self.send(pkt)
            else:
                self.send(reply(0x13, data[0], self.mode))
        elif cmd == 0x14 and data:
            self.send(reply(0x14, data[0], self.status))
        elif cmd == 0x16 and data:
            bits, payload = data[0], bytes(data[1:])
            if self.drain is not None:
                self.drain.cancel()   # topped up before it ran empty
                self.drain = None
            self.chunks.append((bits, payload))
            self.send(reply(0x16, bits))
            k = len(self.chunks)
            if self.stall_after_chunks is not None and k >= self.stall_after_chunks:
                return
            level = self.levels[min(k - 1, len(self.levels) - 1)]
            time.sleep(0.01)
            self.send(reply(0x14, 1, level))
            # A buffer left holding bits reports 0 once they are on the line.
            on_air = max(bits / 1200, 0.02) if level else 0
            if level:
                self.drain = self._later(on_air, self._drained)
            if self.behind is not None:
                answer = self.behind.feed(bits, payload)
                if answer is not None:
                    # The remote answers once the host has turned to receiving.
                    data, drop = answer
                    self._later(on_air + self.behind.delay, self.deliver, data, True, drop)
        else:
            self._echo(cmd, data)

    # ------------------------------------------------------------ bootloader

    def _boot(self):
        """Greets, takes words up to the end record, comes back new."""
        self.booting = True
        self.loads += 1
        self.send(b"\r\n" + self.greeting + b"\r\n")
        self.greeted.set()
        line = bytearray()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not self.stopping.is_set():
            chunk = self._read(0.1)
            for b in chunk:
                if b == 0x0D:
                    word = line.decode(errors="replace")
                    line.clear()
                    self.boot_words.append(word)
                    self.send(b".")
                    if word.upper() == ":00000001FF":
                        self.send(b"\r\nOK\r\n")
                        self.version = self.new_version
                        self.booting = False
                        return
                else:
                    line.append(b)
        self.booting = False


class TanoBehindPic:
    """A TANO RTU behind the modem: the host's synchronous chunks are its
    line bits (each chunk byte least significant bit first); a whole request
    frame (0x01, RTU, frame byte 2, function, ..., CRC-16 with the reflected
    polynomial 0xA001 from 0, low byte first) in the record's bit order is
    answered after a moment with the poll data the test set, behind an
    optional stray prefix, the carrier dropped after it unless hold_carrier."""

    def __init__(self, address=5, msb_first=True, delay=0.15):
        self.address = address
        self.msb_first = msb_first
        self.delay = delay
        self.bits = []
        self.frames = []          # requests as the line carried them (bytes in the record's order)
        self.raw = []             # the chunk bytes of each request
        self.data = {}            # frame byte 2 -> poll reply data
        self.prefix = b""
        self.hold_carrier = False
        self.silent = False
        self._raw = bytearray()

    @staticmethod
    def crc(b):
        c = 0
        for x in b:
            c ^= x
            for _ in range(8):
                c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        return c

    def frame(self, b2, fn, data):
        f = bytes([1, self.address, b2, fn, len(data)]) + bytes(data)
        c = self.crc(f)
        return f + bytes([c & 0xFF, c >> 8])

    def _bytes(self):
        out = bytearray()
        for i in range(0, len(self.bits) - 7, 8):
            group = self.bits[i:i + 8]
            if self.msb_first:
                group = group[::-1]
            out.append(sum(b << k for k, b in enumerate(group)))
        return bytes(out)

    def feed(self, nbits, payload):
        for k in range(nbits):
            self.bits.append((payload[k // 8] >> (k % 8)) & 1 if k // 8 < len(payload) else 0)
        self._raw += payload
        got = self._bytes()
        n = 10 if len(got) > 4 and got[3] == 0x11 and got[4] == 3 else 8 if len(got) > 3 and got[3] == 0x11 else 7
        if len(got) < n:
            return None
        req = got[:n]
        self.bits = []
        self.frames.append(req)
        self.raw.append(bytes(self._raw))
        self._raw = bytearray()
        if self.silent or req[0] != 1 or req[1] != self.address or self.crc(req) != 0:
            return None
        if req[3] == 9:
            answer = self.frame(req[2], 0x89, self.data.get(req[2], b""))
        else:
            answer = self.frame(req[2], 0x84, b"\x00")
        return self.prefix + answer, not self.hold_carrier


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("device")
    ap.add_argument("--version", default="1.01.307")
    ap.add_argument("--new-version")
    ap.add_argument("--mode", type=lambda s: int(s, 0), default=0)
    ap.add_argument("--log")
    a = ap.parse_args()
    pic = FakePic(a.device, version=a.version, mode=a.mode, new_version=a.new_version).start()
    try:
        while True:
            time.sleep(0.5)
            if a.log:
                with open(a.log, "w") as f:
                    f.write("\n".join(pic.packet_hex()) + "\n")
    except KeyboardInterrupt:
        pass
    finally:
        pic.stop()


if __name__ == "__main__":
    sys.exit(main())
