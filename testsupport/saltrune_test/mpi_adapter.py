#!/usr/bin/python3
"""A scripted MPI PC adapter with S7 PLCs behind it, on a serial line, for
S7Poller's serial tests and the demo's serial S7 RTUs.

Written from the public description of the adapter's serial protocol:

  handshake   the sender's STX (02), the receiver's DLE (10) when ready, the
              message with every DLE doubled, DLE ETX (10 03), then the block
              check character: the XOR of every byte after STX up to ETX (so a
              doubled DLE adds nothing). The receiver's DLE accepts it, NAK (15)
              refuses it.
  init        01 0D 02 <local> 00 <highest station> <bus speed> 00,
              answered 01 0D 20 00
  bus         04 <80|dst> <80|src> <dst ref> <src ref> <function> ...
              E0 01 <rack*32+slot> connect (dst ref 0), answered D0
              F1 <nr> <S7 PDU>     data, acknowledged B0 01 <nr>
              80                   disconnect, answered C0

The PLC answers a data message with its acknowledgement, then its own data
message (Setup Communication, Read Var, Write Var, SZL and clock reads), and
waits for the master's acknowledgement of it. The adapter answers nothing
before its initialisation.

Modes: "normal"; "mute" (the adapter takes every message but no PLC ever
answers); "badcheck" (every message the adapter sends has a wrong check
byte); "silent-mid" (data answers stop half way through, the line silent).

Every chunk of bytes from the master is logged as {"t": s, "rx": "hex"} and
every chunk sent as {"t": s, "tx": "hex"} (JSON lines) when a log is given,
so a test can check the exact bytes on the line.

Use: python3 mpi_adapter.py --port /path/to/pty [--plc 2] [--mode normal]
     [--log file] [--ready file]
or import MpiAdapter and run it in a thread (start()/stop()).
"""
import argparse
import json
import os
import select
import struct
import sys
import termios
import threading
import time
import tty

STX, ETX, DLE, NAK = 0x02, 0x03, 0x10, 0x15
FN_CONNECT, FN_CONFIRM, FN_DATA, FN_ACK, FN_DISC, FN_DISCONFIRM = 0xE0, 0xD0, 0xF1, 0xB0, 0x80, 0xC0

# Area codes of the S7 item address, and the S7-200 forms of them.
AREAS = {0x81: "pe", 0x06: "pe", 0x82: "pa", 0x83: "mk", 0x05: "mk", 0x1D: "tm", 0x1F: "tm", 0x1C: "ct", 0x1E: "ct",
         0x84: "db", 0x85: "di"}


def encode(body, corrupt=False):
    """A message's line form after the handshake: DLEs doubled, DLE ETX, check."""
    out = bytearray()
    bcc = 0
    for b in body:
        out.append(b)
        if b == DLE:
            out.append(DLE)
        else:
            bcc ^= b
    out += bytes([DLE, ETX])
    bcc ^= DLE ^ ETX
    out.append(bcc ^ 0xFF if corrupt else bcc)
    return bytes(out)


def decode(line):
    """(body, good check) of a message's line form (after STX/DLE), or None
    when it is not whole."""
    body = bytearray()
    bcc = 0
    i = 0
    while i < len(line):
        b = line[i]
        bcc ^= b
        if b == DLE:
            if i + 1 >= len(line):
                return None
            n = line[i + 1]
            bcc ^= n
            if n == ETX:
                if i + 2 >= len(line):
                    return None
                return bytes(body), line[i + 2] == bcc, i + 3
            if n != DLE:
                return bytes(body), False, i + 2
            i += 2
            body.append(DLE)
            continue
        body.append(b)
        i += 1
    return None


class S7Store:
    """One PLC's areas: data blocks by number, the flags, inputs, outputs,
    timers and counters as byte arrays."""

    def __init__(self):
        self.areas = {"db": {1: bytearray(range(40)), 2: bytearray([0, 0, 0, 0, 0xA5, 0x5A, 0, 0]),
                             3: bytearray(16), 4: bytearray(16), 5: bytearray([38, 5]) + b"hello" + bytearray(33)},
                      "di": {1: bytearray(range(100, 120))},
                      "mk": bytearray([0x05, 0x02, 0xFF, 0xFE, 0, 0, 0, 0]), "pe": bytearray([0x81, 0x01, 0, 0]),
                      "pa": bytearray([0x3C, 0, 0, 0]), "tm": bytearray([0x12, 0x34, 0x20, 0x05]),
                      "ct": bytearray([0x00, 0x42, 0x01, 0x00])}
        self.lock = threading.Lock()

    def area(self, code, db):
        name = AREAS.get(code)
        if name in ("db", "di"):
            return self.areas[name].get(db)
        return self.areas.get(name) if name else None

    def set(self, name, db, data, at=0):
        with self.lock:
            a = self.areas[name] if name not in ("db", "di") else self.areas[name].setdefault(db, bytearray())
            if len(a) < at + len(data):
                a.extend(bytes(at + len(data) - len(a)))
            a[at:at + len(data)] = data

    def get(self, name, db=0):
        with self.lock:
            a = self.areas[name] if name not in ("db", "di") else self.areas[name].get(db, bytearray())
            return bytes(a)


class MpiAdapter:
    """The adapter on the device end of a pty, PLCs by MPI address."""

    def __init__(self, port, plcs=(2,), mode="normal", log=None):
        self.port = port
        self.mode = mode
        self.plcs = {a: S7Store() for a in plcs}
        self.log_path = log
        self.log_file = None
        self.fd = -1
        self.buf = bytearray()
        self.initialised = False
        self.init_speed = None
        self.conns = {}          # our ref -> (plc address, master's ref)
        self.next_ref = 0x20
        self.nr = {}             # our ref -> our last data message number
        self.jobs = []           # (plc, S7 PDU) of every data message taken
        self.writes = []         # (plc, area, db, byte, bytes) of every Write Var
        self.connects = []       # (plc, rack, slot)
        self.refused = 0         # messages from the master refused with NAK
        self.stopping = threading.Event()
        self.thread = None

    # -------------------------------------------------------------- line
    def open(self):
        self.fd = os.open(self.port, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(self.fd)
            attrs = termios.tcgetattr(self.fd)
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        except termios.error:
            pass
        if self.log_path:
            self.log_file = open(self.log_path, "a", buffering=1)

    def start(self):
        self.open()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        if self.thread:
            self.thread.join(5)
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self.log_file:
            self.log_file.close()
            self.log_file = None

    close = stop

    def _log(self, key, data):
        if self.log_file and data:
            self.log_file.write(json.dumps({"t": round(time.monotonic(), 4), key: data.hex()}) + "\n")

    def _send(self, data):
        self._log("tx", data)
        os.write(self.fd, data)

    def _byte(self, timeout):
        """The next byte from the master, or None after timeout seconds."""
        end = time.monotonic() + timeout
        while not self.buf:
            left = end - time.monotonic()
            if left <= 0 or self.stopping.is_set():
                return None
            r, _, _ = select.select([self.fd], [], [], min(left, 0.1))
            if r:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    return None
                self._log("rx", data)
                self.buf += data
        b = self.buf[0]
        del self.buf[0]
        return b

    def _take(self):
        """One message from the master after its STX: the body, or None
        (refused with NAK when its check is wrong)."""
        self._send(bytes([DLE]))
        line = bytearray()
        while True:
            b = self._byte(2.0)
            if b is None:
                return None
            line.append(b)
            got = decode(bytes(line))
            if got is not None:
                break
        body, good, _ = got
        if not good:
            self.refused += 1
            self._send(bytes([NAK]))
            return None
        self._send(bytes([DLE]))
        return body

    def _give(self, body, corrupt=False, cut=False):
        """One message to the master with the handshake; True when it took it."""
        self._send(bytes([STX]))
        while True:
            b = self._byte(2.0)
            if b is None:
                return False
            if b == DLE:
                break
        line = encode(body, corrupt)
        if cut:
            self._send(line[:len(line) // 2])
            return False
        self._send(line)
        b = self._byte(2.0)
        return b == DLE

    def run(self):
        while not self.stopping.is_set():
            b = self._byte(0.2)
            if b is None:
                continue
            if b != STX:
                continue
            body = self._take()
            if body is not None:
                self._on_message(body)

    # ---------------------------------------------------------- messages
    def _on_message(self, body):
        if body[:3] == b"\x01\x0d\x02" and len(body) >= 8:
            self.initialised = True
            self.init_speed = body[6]
            self._give(b"\x01\x0d\x20\x00", corrupt=self.mode == "badcheck")
            return
        if not self.initialised or len(body) < 6 or body[0] != 0x04:
            return
        dst, src, dref, sref, fn = body[1] & 0x7F, body[2] & 0x7F, body[3], body[4], body[5]
        if self.mode == "mute" or dst not in self.plcs:
            return
        head = lambda ours, fn_: bytes([0x04, 0x80 | src, 0x80 | dst, sref, ours, fn_])
        if fn == FN_CONNECT:
            rs = body[7] if len(body) > 7 else 0
            self.connects.append((dst, rs >> 5, rs & 0x1F))
            ref = self.next_ref
            self.next_ref = self.next_ref + 1 if self.next_ref < 0xFE else 0x20
            self.conns[ref] = (dst, sref)
            self.nr[ref] = 0
            self._give(head(ref, FN_CONFIRM), corrupt=self.mode == "badcheck")
        elif fn == FN_DISC:
            self.conns.pop(dref, None)
            self._give(head(dref, FN_DISCONFIRM))
        elif fn == FN_DATA and dref in self.conns and len(body) > 7:
            pdu = body[7:]
            self.jobs.append((dst, bytes(pdu)))
            if not self._give(head(dref, FN_ACK) + bytes([0x01, body[6]])):
                return
            answer = self.answer(self.plcs[dst], pdu)
            if answer is None:
                return
            nr = self.nr[dref] % 255 + 1
            self.nr[dref] = nr
            if not self._give(head(dref, FN_DATA) + bytes([nr]) + answer, corrupt=self.mode == "badcheck",
                              cut=self.mode == "silent-mid"):
                return
            # the master's acknowledgement of our answer
            b = self._byte(2.0)
            if b == STX:
                self._take()
        # acknowledgements of ours are taken by the exchange above

    # -------------------------------------------------------------- S7
    def answer(self, store, pdu):
        """The S7 answer (header, parameter, data) to one job, or None."""
        if len(pdu) < 10 or pdu[0] != 0x32:
            return None
        rosctr = pdu[1]
        ref = pdu[4:6]
        plen, dlen = struct.unpack_from(">HH", pdu, 6)
        param = pdu[10:10 + plen]
        data = pdu[10 + plen:10 + plen + dlen]
        if rosctr == 7:
            p, d = self._userdata(param, data)
            return b"\x32\x07\x00\x00" + ref + struct.pack(">HH", len(p), len(d)) + p + d
        if rosctr != 1 or not param:
            return None
        fn = param[0]
        if fn == 0xF0:
            pdu_size = min(struct.unpack_from(">H", param, 6)[0], 240)
            p = b"\xf0\x00\x00\x01\x00\x01" + struct.pack(">H", pdu_size)
            d = b""
        elif fn == 0x04:
            p, d = b"\x04\x01", self._read(store, param[2:14])
        elif fn == 0x05:
            p, d = b"\x05\x01", self._write(store, param[2:14], data)
        else:
            return None
        return b"\x32\x03\x00\x00" + ref + struct.pack(">HH", len(p), len(d)) + b"\x00\x00" + p + d

    @staticmethod
    def _item(item):
        ts, count, db, code = item[3], struct.unpack_from(">H", item, 4)[0], struct.unpack_from(">H", item, 6)[0], item[8]
        addr = (item[9] << 16) | (item[10] << 8) | item[11]
        return ts, count, db, code, addr

    def _read(self, store, item):
        ts, count, db, code, addr = self._item(item)
        area = store.area(code, db)
        tc = code in (0x1C, 0x1D, 0x1E, 0x1F)
        start, n = (2 * addr, 2 * count) if tc else (addr >> 3, count)
        with store.lock:
            if area is None or start + n > len(area):
                return b"\x0a\x00\x00\x00"  # object does not exist
            data = bytes(area[start:start + n])
        if tc:
            return b"\xff\x09" + struct.pack(">H", n) + data
        return b"\xff\x04" + struct.pack(">H", 8 * n) + data

    def _write(self, store, item, data):
        ts, count, db, code, addr = self._item(item)
        area = store.area(code, db)
        tc = code in (0x1C, 0x1D, 0x1E, 0x1F)
        dts, bits = data[1], struct.unpack_from(">H", data, 2)[0]
        payload = data[4:]
        with store.lock:
            if area is None:
                return b"\x0a"
            if ts == 0x01:  # one bit
                byte, bit = addr >> 3, addr & 7
                if byte >= len(area):
                    return b"\x05"
                area[byte] = (area[byte] | (1 << bit)) if payload[0] & 1 else (area[byte] & ~(1 << bit) & 0xFF)
                self.writes.append((AREAS[code], db, byte, bytes([payload[0] & 1]), bit))
                return b"\xff"
            start = 2 * addr if tc else addr >> 3
            n = bits if dts == 0x09 else bits // 8
            if start + n > len(area):
                return b"\x05"
            area[start:start + n] = payload[:n]
            self.writes.append((AREAS[code], db, start, bytes(payload[:n]), None))
        return b"\xff"

    def _userdata(self, param, data):
        group = param[5] & 0x0F if len(param) > 5 else 0
        seq = param[7] if len(param) > 7 else 0
        head = bytes([0x00, 0x01, 0x12, 0x08, 0x12, 0x80 | group, param[6] if len(param) > 6 else 1, seq,
                      0x00, 0x00, 0x00, 0x00])
        if group == 7:  # the clock: BCD, year from the last two digits
            t = time.gmtime()
            bcd = lambda v: ((v // 10) << 4) | (v % 10)
            clock = bytes([0x00, 0x20, bcd(t.tm_year % 100), bcd(t.tm_mon), bcd(t.tm_mday), bcd(t.tm_hour),
                           bcd(t.tm_min), bcd(t.tm_sec), 0x00, (t.tm_wday + 2) % 7 or 7])
            return head, b"\xff\x09" + struct.pack(">H", len(clock)) + clock
        if group == 4:  # SZL: the id and index asked for, one record of 2 words
            szl = data[4:8] if len(data) >= 8 else b"\x00\x00\x00\x00"
            body = szl + struct.pack(">HH", 4, 1) + b"\x00\x01\x02\x03"
            return head, b"\xff\x09" + struct.pack(">H", len(body)) + body
        return head, b"\x0a\x00\x00\x00"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", "--pty", dest="port", required=True)
    ap.add_argument("--plc", type=int, action="append", help="MPI address of a PLC behind the adapter (2)")
    ap.add_argument("--mode", choices=["normal", "mute", "badcheck", "silent-mid"], default="normal")
    ap.add_argument("--log", help="JSON lines of every chunk received and sent")
    ap.add_argument("--ready", help="file created once the line is open")
    a = ap.parse_args(argv)
    s = MpiAdapter(a.port, tuple(a.plc or [2]), a.mode, a.log)
    s.open()
    if a.ready:
        open(a.ready, "w").close()
    try:
        s.run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
