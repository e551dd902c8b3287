#!/usr/bin/python3
"""A scripted DF1 slave (PLC) on a serial line, for the DF1 masters' tests.

Written from the public DF1/PCCC description: full or half duplex, BCC or
CRC-16 (reflected 0xA001, initial 0), DLE doubling, DLE ACK/NAK link
replies, half-duplex polling (DLE ENQ STN BCC answered by a frame or DLE EOT).

The PCCC side answers Diagnostic Status (06/03) per model, PLC-5/SLC typed
reads and writes (0F/68, 0F/67), read/modify/write (0F/26), the SLC masked
write (0F/AB), and the PLC-2 unprotected read, write and bit write
(01, 08, 05) against an in-memory data table.

Modes change the link behaviour: "normal", "nak" (every message refused
with DLE NAK), "silent" (nothing is ever answered), "eot" (half duplex: every
poll answered DLE EOT), "badcheck-once" (the first reply goes out with a
wrong check byte).

Every chunk of bytes from the master is logged as one JSON line
{"t": seconds, "rx": "hex"} (and every reply {"t":..., "tx": "hex"}) to the
log file, so a test can check the exact frames on the line.

Use: python3 df1_slave.py --port /path/to/pty [--duplex full|half]
     [--check bcc|crc] [--station 5] [--model slc503] [--mode normal]
     [--log file] [--words FILE:VALUE,VALUE,...]...
or import Df1Slave and run it in a thread (start()/stop()).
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

DLE, SOH, STX, ETX, EOT, ENQ, ACK, NAK = 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x15


def crc16(data, crc=0):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def bcc(data, start=0):
    return (-(start + sum(data))) & 0xFF


def dle_double(data):
    out = bytearray()
    for b in data:
        out.append(b)
        if b == DLE:
            out.append(DLE)
    return bytes(out)


# Diagnostic Status answers: the data bytes from the reply's byte 6 on.
# Byte 1 is the type byte, byte 3 the processor code (for 0xEE answers).
MODELS = {
    "slc503": bytes([0x00, 0xEE, 0x32, 0x49, 0x23]) + bytes(range(5, 24)),
    "slc505": bytes([0x00, 0xEE, 0x32, 0x78, 0x01]) + bytes(range(5, 24)),
    "plc5": bytes([0x00, 0xEB, 0x4B, 0x01, 0x02]) + bytes(range(5, 24)),
    "plc2": bytes([0x00, 0x03, 0x00, 0x00, 0x00]) + bytes(range(5, 24)),
    "plc5_40e": bytes([0x00, 0xEB, 0x4B, 0x01, 0x02]) + bytes(range(5, 24)),
    "plc5_unknown": bytes([0x00, 0x0B, 0x00, 0x00, 0x00]) + bytes(range(5, 24)),
    "plc2_ke": bytes([0x00, 0x03, 0x00, 0x00, 0x00]) + bytes(range(5, 24)),
    "generic": bytes([0x00, 0x07, 0x00, 0x00, 0x00]) + bytes(range(5, 24)),
    # More than 144 data bytes: nine words are stored.
    "slc503_long": bytes([0x00, 0xEE, 0x32, 0x49, 0x23]) + bytes(x & 0xFF for x in range(5, 160)),
}


def frame(data, crc_mode, half=False, stn=0, corrupt=False):
    """A DF1 frame: DLE STX data DLE ETX check (check over undoubled data)."""
    if crc_mode:
        c = crc16(bytes(data) + bytes([ETX]))
        check = struct.pack("<H", c ^ (0x0001 if corrupt else 0))
    else:
        check = bytes([bcc(data) ^ (0x01 if corrupt else 0)])
    return bytes([DLE, STX]) + dle_double(data) + bytes([DLE, ETX]) + check


class DataTable:
    """Files of 16-bit words (PLC-5/SLC) and a PLC-2 byte memory."""

    def __init__(self):
        self.files = {}
        self.floats = {}  # file -> list of floats (F files)
        self.plc2 = bytearray(4096)

    def load_json(self, path):
        """{"words": {"7": {"0": [1, 2]}}, "floats": {"8": {"0": [1.5]}}, "plc2": {"32": [1, 2]}}"""
        with open(path) as f:
            j = json.load(f)
        for fno, starts in j.get("words", {}).items():
            for e, vals in starts.items():
                self.set_words(int(fno), int(e), vals)
        for fno, starts in j.get("floats", {}).items():
            for e, vals in starts.items():
                fl = self.floats.setdefault(int(fno), [0.0] * 1000)
                for i, v in enumerate(vals):
                    fl[int(e) + i] = float(v)
        for addr, vals in j.get("plc2", {}).items():
            a = int(addr, 0)
            self.plc2[a:a + len(vals)] = bytes(vals)

    def words(self, file_no):
        return self.files.setdefault(file_no, [0] * 1000)

    def set_words(self, file_no, start, values):
        w = self.words(file_no)
        for i, v in enumerate(values):
            w[start + i] = v & 0xFFFF


def parse_level(buf, i):
    if buf[i] == 0xFF:
        return struct.unpack_from("<H", buf, i + 1)[0], i + 3
    return buf[i], i + 1


def parse_logical(buf, i):
    """A logical address: binary (level mask 0x07 or three-field 0x02) or ASCII (0x00 "$N7:10" NUL)."""
    if buf[i] == 0x07:
        i += 1
        _lvl1, i = parse_level(buf, i)
        f, i = parse_level(buf, i)
        e, i = parse_level(buf, i)
        return f, e, i
    if buf[i] == 0x02:  # three-field: size, file, type, element, sub-element
        i += 1
        f, i = parse_level(buf, i)
        i += 1  # file type
        e, i = parse_level(buf, i)
        i += 1  # sub-element
        return f, e, i
    if buf[i] == 0x00:
        end = buf.index(0, i + 1)
        text = bytes(buf[i + 1:end]).decode("ascii", "replace")
        f, e = 0, 0
        try:
            body = text.lstrip("$")[1:]
            f_s, e_s = body.split(":", 1)
            f, e = int(f_s), int("".join(ch for ch in e_s if ch.isdigit()) or "0")
        except ValueError:
            pass
        return f, e, end + 1
    raise ValueError("unknown address form 0x%02x" % buf[i])


class Df1Slave:
    def __init__(self, port, duplex="full", check="bcc", station=5, model="slc503", mode="normal", log=None,
                 requests_log=None):
        self.port = port
        self.full = duplex == "full"
        self.crc = check == "crc"
        self.station = station
        self.model = model
        self.mode = mode
        self.log_path = log
        self.requests_log = requests_log
        self.table = DataTable()
        self.requests = []  # PCCC requests received (bytes)
        self.events = []  # (time, "rx"/"tx", bytes)
        self._stop = threading.Event()
        self._thread = None
        self._fd = None
        self._pending = []  # half duplex: replies waiting for a poll
        self._last_reply = None
        self._corrupt_next = mode == "badcheck-once"
        self._lock = threading.Lock()

    # ------------------------------------------------------------ plumbing
    def open(self):
        self._fd = os.open(self.port, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self._fd)
        attrs = termios.tcgetattr(self._fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self._fd, termios.TCSANOW, attrs)

    def start(self):
        self.open()
        self._thread = threading.Thread(target=self.run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(2)
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def _log(self, kind, data):
        with self._lock:
            self.events.append((time.monotonic(), kind, bytes(data)))
        if self.log_path:
            with open(self.log_path, "a") as f:
                f.write(json.dumps({"t": time.monotonic(), kind: bytes(data).hex()}) + "\n")

    def _send(self, data):
        self._log("tx", data)
        os.write(self._fd, data)

    def rx_bytes(self):
        with self._lock:
            return b"".join(d for _, k, d in self.events if k == "rx")

    def rx_events(self):
        with self._lock:
            return [(t, d) for t, k, d in self.events if k == "rx"]

    # ------------------------------------------------------------- link
    def run(self):
        buf = bytearray()
        while not self._stop.is_set():
            r, _, _ = select.select([self._fd], [], [], 0.05)
            if not r:
                continue
            try:
                chunk = os.read(self._fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            self._log("rx", chunk)
            buf.extend(chunk)
            self._consume(buf)

    def _consume(self, buf):
        while True:
            if len(buf) < 2:
                return
            if buf[0] != DLE:
                del buf[0]
                continue
            c = buf[1]
            if c in (ACK, NAK):
                del buf[:2]
                self._on_link(c)
                continue
            if c == ENQ:
                if self.full:
                    del buf[:2]
                    self._on_enq()
                    continue
                if len(buf) < 4:
                    return
                stn = buf[2]
                del buf[:4]
                self._on_poll(stn)
                continue
            if c in (STX, SOH):
                res = self._take_frame(buf)
                if res is None:
                    return
                continue
            del buf[:2]

    def _take_frame(self, buf):
        """Parses one master frame at buf[0]; None when incomplete."""
        i = 2
        stn = None
        if buf[1] == SOH:
            if len(buf) < 3:
                return None
            stn = buf[2]
            i = 3
            if stn == DLE:
                if len(buf) < 4:
                    return None
                i = 4
            if len(buf) < i + 2:
                return None
            if buf[i] != DLE or buf[i + 1] != STX:
                del buf[:i]
                return True
            i += 2
        data = bytearray()
        while True:
            if i + 1 >= len(buf):
                return None
            b = buf[i]
            if b == DLE:
                n = buf[i + 1]
                if n == DLE:
                    data.append(DLE)
                    i += 2
                    continue
                if n == ETX:
                    i += 2
                    break
                # Anything else restarts.
                del buf[:i]
                return True
            data.append(b)
            i += 1
        need = 2 if self.crc else 1
        if len(buf) < i + need:
            return None
        check = bytes(buf[i:i + need])
        del buf[:i + need]
        if self.crc:
            pre = bytes([stn, STX]) if stn is not None else b""
            ok = crc16(pre + bytes(data) + bytes([ETX]) + check) == 0
        else:
            ok = (sum(data) + (stn or 0) + check[0]) & 0xFF == 0
        self._on_message(bytes(data), ok, stn)
        return True

    def _on_message(self, data, ok, stn):
        if self.mode == "silent":
            return
        if stn is not None and stn != self.station:
            return
        if not ok or self.mode == "nak":
            self._send(bytes([DLE, NAK]))
            return
        self._send(bytes([DLE, ACK]))
        self.requests.append(data)
        if self.requests_log:
            with open(self.requests_log, "a") as f:
                f.write(data.hex() + "\n")
        reply = self.answer(data)
        if reply is None:
            return
        if self.full:
            self._send_reply(reply)
        else:
            self._pending.append(reply)

    def _send_reply(self, reply):
        corrupt = self._corrupt_next
        self._corrupt_next = False
        self._last_reply = reply
        self._send(frame(reply, self.crc, corrupt=corrupt))

    def _on_link(self, c):
        # Full duplex: a DLE NAK after our reply asks for it again.
        if self.full and c == NAK and self._last_reply is not None:
            self._send(frame(self._last_reply, self.crc))
        elif c == ACK:
            if not self.full and self._pending and self._last_reply is self._pending[0]:
                self._pending.pop(0)
            self._last_reply = None

    def _on_enq(self):
        self._send(bytes([DLE, ACK]))

    def _on_poll(self, stn):
        if stn != self.station or self.mode == "silent":
            return
        if self.mode == "eot" or not self._pending:
            self._send(bytes([DLE, EOT]))
            return
        self._send_reply(self._pending[0])
        self._last_reply = self._pending[0]

    # ------------------------------------------------------------- PCCC
    def answer(self, req):
        """The PCCC reply to one request (DST SRC CMD STS TNS ...)."""
        if len(req) < 6:
            return None
        dst, src, cmd, _sts = req[0], req[1], req[2], req[3]
        tns = req[4:6]
        head = bytes([src, dst, cmd | 0x40, 0x00]) + tns
        body = req[6:]
        try:
            data = self._execute(cmd, body)
        except (IndexError, ValueError, struct.error):
            return bytes([src, dst, cmd | 0x40, 0x10]) + tns  # illegal command
        return head + data

    def _execute(self, cmd, body):
        t = self.table
        if cmd == 0x06 and body[:1] == b"\x03":
            return MODELS[self.model]
        if cmd == 0x01:  # PLC-2 unprotected read: u16 byte address, u8 count
            addr, n = struct.unpack_from("<HB", body, 0)
            return bytes(t.plc2[addr:addr + n])
        if cmd == 0x08:  # PLC-2 unprotected write
            addr = struct.unpack_from("<H", body, 0)[0]
            data = body[2:]
            t.plc2[addr:addr + len(data)] = data
            return b""
        if cmd == 0x05:  # PLC-2 bit write: groups of u16 address, set mask, reset mask
            for i in range(0, len(body) - 3, 4):
                addr, setm, resm = struct.unpack_from("<HBB", body, i)
                t.plc2[addr] = (t.plc2[addr] | setm) & ~resm & 0xFF
            return b""
        if cmd != 0x0F:
            raise ValueError("command")
        fnc = body[0]
        b = body[1:]
        if fnc == 0x68:  # typed read: offset, total, address, size
            _off, total = struct.unpack_from("<HH", b, 0)
            f, e, i = parse_logical(b, 4)
            if f in t.floats:
                vals = t.floats[f][e:e + total]
                return bytes([0x99, 0x09, 4 * total + 2, 0x94, 0x08]) + struct.pack("<%df" % total, *vals)
            words = t.words(f)[e:e + total]
            return bytes([0x99, 0x09, 2 * total + 1, 0x42]) + struct.pack("<%dH" % total, *words)
        if fnc == 0x67:  # typed write: offset, total, address, type/data, values
            _off, total = struct.unpack_from("<HH", b, 0)
            f, e, i = parse_logical(b, 4)
            if b[i] == 0x99 and b[i + 1] == 0x09:
                i += 3
                if b[i] == 0x42:
                    i += 1
                elif b[i] == 0x94 and b[i + 1] == 0x08:
                    i += 2
            payload = b[i:]
            if f in t.floats:
                fl = t.floats[f]
                for k, v in enumerate(struct.unpack("<%df" % (len(payload) // 4), payload[:len(payload) // 4 * 4])):
                    fl[e + k] = v
                return b""
            vals = struct.unpack("<%dH" % (len(payload) // 2), payload[:len(payload) // 2 * 2])
            t.set_words(f, e, vals)
            return b""
        if fnc == 0x26:  # read/modify/write: address, AND mask, OR mask
            i = 0
            while i < len(b):
                f, e, i = parse_logical(b, i)
                andm, orm = struct.unpack_from("<HH", b, i)
                i += 4
                w = t.words(f)
                w[e] = (w[e] & andm) | orm
            return b""
        if fnc == 0xAB:  # SLC masked write: three-field address, mask, value
            i = 0
            while i < len(b):
                f, e, i = parse_logical(b, i)
                mask, val = struct.unpack_from("<HH", b, i)
                i += 4
                w = t.words(f)
                w[e] = (w[e] & ~mask & 0xFFFF) | (val & mask)
            return b""
        raise ValueError("function")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", "--pty", dest="port", required=True)
    ap.add_argument("--duplex", choices=["full", "half"], default="full")
    ap.add_argument("--check", choices=["bcc", "crc"], default="bcc")
    ap.add_argument("--station", type=int, default=5)
    ap.add_argument("--model", choices=sorted(MODELS), default="slc503")
    ap.add_argument("--mode", choices=["normal", "nak", "silent", "eot", "badcheck-once"], default="normal")
    ap.add_argument("--log", help="JSON lines of every chunk received and sent")
    ap.add_argument("--requests-log", help="hex of every PCCC request taken, one per line")
    ap.add_argument("--table", help="JSON data table (see DataTable.load_json)")
    ap.add_argument("--ready", help="file created once the line is open")
    ap.add_argument("--words", action="append", default=[], help="FILE:ELEMENT:v1,v2,... preset words")
    a = ap.parse_args(argv)
    s = Df1Slave(a.port, a.duplex, a.check, a.station, a.model, a.mode, a.log, a.requests_log)
    if a.table:
        s.table.load_json(a.table)
    for spec in a.words:
        f, e, vals = spec.split(":", 2)
        s.table.set_words(int(f), int(e), [int(v, 0) for v in vals.split(",") if v])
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
