"""A scripted DNP3 outstation for the process tests, written from the
public protocol: link frames with a CRC per 16 bytes, transport segments,
application responses (multi-frame and multi-fragment), events with time,
unsolicited responses, IIN bits, control echoes, link-status requests, and
silence. It serves one connection on a TCP port of the loopback or one pty
end. Every frame of both sides is kept, for tshark to judge.

For a unit that polls it, start one with its points' values:

    o = tcp_outstation(20000, address=4, values={"analog_inputs": [5, 6, 7]})
    ...
    o.close()

and reads of those groups (and class 0) are answered from them."""

import os
import select
import socket
import struct
import threading
import time

from .listener import DeviceServer


def crc(data):
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA6BC if c & 1 else c >> 1
    c = ~c & 0xFFFF
    return bytes([c & 0xFF, c >> 8])


def frame(ctrl, dest, src, user=b""):
    head = bytes([0x05, 0x64, 5 + len(user), ctrl]) + struct.pack("<HH", dest, src)
    out = head + crc(head)
    for i in range(0, len(user), 16):
        blk = user[i:i + 16]
        out += blk + crc(blk)
    return out


def frame_user(f):
    """User bytes of a whole frame (CRCs checked), or None."""
    if len(f) < 10 or f[0:2] != b"\x05\x64" or crc(f[:8]) != f[8:10]:
        return None
    left, pos, user = f[2] - 5, 10, b""
    while left > 0:
        n = min(16, left)
        blk = f[pos:pos + n]
        if crc(blk) != f[pos + n:pos + n + 2]:
            return None
        user += blk
        pos += n + 2
        left -= n
    return user


def frame_size(length):
    user = length - 5
    return 10 + user + 2 * ((user + 15) // 16)


def time48(ms):
    return struct.pack("<Q", ms)[:6]


# values keys: the static data the outstation holds, by the objects it
# answers with (group, variation, bytes per point after the flags).
STATIC = {
    "binary_inputs": (1, 2, None),
    "binary_outputs": (10, 2, None),
    "counters": (20, 1, "<I"),
    "frozen_counters": (21, 1, "<I"),
    "analog_inputs": (30, 1, "<i"),
    "analog_outputs": (40, 1, "<i"),
}
GROUPS = {g: key for key, (g, _, _) in STATIC.items()}


def tcp_outstation(port, address=4, values=None, master=3, host="127.0.0.1"):
    """An outstation listening on host:port, serving values (see Outstation)."""
    o = Outstation(address, master, values)
    try:
        o.listen_tcp(port, host)
    except BaseException:
        o.close()
        raise
    return o


def read_headers(objects):
    """(group, variation, first, last or None for all) of each object header
    of a read request."""
    out, pos = [], 0
    while pos + 3 <= len(objects):
        g, v, q = objects[pos:pos + 3]
        pos += 3
        if q == 0x06:
            out.append((g, v, 0, None))
        elif q in (0x00, 0x01):
            n = 1 if q == 0x00 else 2
            fmt = "<BB" if n == 1 else "<HH"
            first, last = struct.unpack_from(fmt, objects, pos)
            pos += 2 * n
            out.append((g, v, first, last))
        elif q in (0x07, 0x08):
            n = 1 if q == 0x07 else 2
            count = objects[pos] if n == 1 else struct.unpack_from("<H", objects, pos)[0]
            pos += n
            out.append((g, v, 0, count - 1))
        else:
            break
    return out


def _end(conn):
    """Ends a connection another thread reads (a close alone does not wake it)."""
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class _TcpLink(DeviceServer):
    def __init__(self, outstation, port, host):
        self.outstation = outstation
        super().__init__(port, backlog=4, host=host)

    def serve_connection(self, conn, peer):
        self.outstation._serve_conn(conn)


class Outstation:
    """address: own DNP3 address; master: the master's. values: the static
    points, a dict with any of the keys of STATIC, each a list (booleans for
    binary points, integers otherwise); reads of those groups, whatever the
    variation asked, and of class 0 are answered from it. Without values
    only g30v1 is answered, from .ai. handler(fc, objects, request) may
    return a list of (ac_flags, iin, objects) fragments, or None for the
    default answer; silent drops every request."""

    def __init__(self, address=4, master=3, values=None):
        self.address, self.master = address, master
        self.values = dict(values or {})
        unknown = set(self.values) - set(STATIC)
        if unknown:
            raise ValueError("unknown value kinds %s" % sorted(unknown))
        self.frames = []          # (direction 'in'/'out', bytes)
        self.requests = []        # application fragments received (bytes)
        self.iin = 0
        self.silent = False
        self.handler = None
        self.ai = [5, 6, 7]
        self.confirm_all = False  # CON on every response fragment
        self.lock = threading.Lock()
        self.sock = None
        self.server = None
        self.fd = None
        self.conn = None
        self.connections = 0
        self.stopping = threading.Event()
        self.tp_seq = 0
        self.unsol_seq = 0
        self.buf = b""
        self.frag = b""
        self.thread = None

    # ------------------------------------------------------------ transport
    def listen_tcp(self, port=0, host="127.0.0.1"):
        self.server = _TcpLink(self, port, host)
        self.sock = self.server.sock
        self.port = self.server.port
        return self.port

    def open_pty(self, path):
        import termios
        import tty
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.thread = threading.Thread(target=self._serve_fd, daemon=True)
        self.thread.start()

    def close(self):
        self.stopping.set()
        if self.server:
            self.server.close()
        if self.thread:
            self.thread.join(timeout=3)
        if self.fd is not None:
            os.close(self.fd)

    def drop(self):
        """Closes the current connection from this side."""
        with self.lock:
            if self.conn:
                _end(self.conn)
                self.conn = None

    def write_raw(self, data):
        with self.lock:
            if self.fd is not None:
                os.write(self.fd, data)
            elif self.conn:
                self.conn.sendall(data)

    def _serve_conn(self, c):
        # One master at a time: a new connection replaces the current one.
        with self.lock:
            if self.conn:
                _end(self.conn)
            self.conn = c
            self.connections += 1
            self.buf = b""
        while not self.stopping.is_set():
            data = c.recv(4096)
            if not data:
                break
            with self.lock:
                current = self.conn is c
            if not current:
                break
            self._feed(data)
        with self.lock:
            if self.conn is c:
                self.conn = None

    def _serve_fd(self):
        while not self.stopping.is_set():
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if r:
                try:
                    data = os.read(self.fd, 4096)
                except BlockingIOError:
                    continue
                self._feed(data)

    # ----------------------------------------------------------------- link
    def _feed(self, data):
        self.buf += data
        while True:
            i = self.buf.find(b"\x05\x64")
            if i < 0:
                self.buf = self.buf[-1:] if self.buf.endswith(b"\x05") else b""
                return
            self.buf = self.buf[i:]
            if len(self.buf) < 10:
                return
            size = frame_size(self.buf[2]) if self.buf[2] >= 5 else 10
            if len(self.buf) < size:
                return
            f, self.buf = self.buf[:size], self.buf[size:]
            with self.lock:
                self.frames.append(("in", f))
            self._on_frame(f)

    def send_frame(self, f):
        with self.lock:
            self.frames.append(("out", f))
        self.write_raw(f)

    def _on_frame(self, f):
        user = frame_user(f)
        if user is None:
            return
        ctrl = f[3]
        dest = f[4] | f[5] << 8
        if dest != self.address:  # another outstation's frame on a shared line
            return
        if not ctrl & 0x40:  # secondary: answers to our link requests
            return
        fn = ctrl & 0x0F
        if fn == 9:  # request link status
            self.send_frame(frame(0x0B, self.master, self.address))
            return
        if fn != 4 or not user:
            return
        th, seg = user[0], user[1:]
        if th & 0x40:
            self.frag = b""
        self.frag += seg
        if th & 0x80:
            frag, self.frag = self.frag, b""
            self._on_fragment(frag)

    def segments(self, fragment):
        """The frames of one application fragment (249 bytes a segment)."""
        out = []
        for pos in range(0, max(len(fragment), 1), 249):
            chunk = fragment[pos:pos + 249]
            th = (0x40 if pos == 0 else 0) | (0x80 if pos + 249 >= len(fragment) else 0) | (self.tp_seq & 0x3F)
            self.tp_seq += 1
            out.append(frame(0x44, self.master, self.address, bytes([th]) + chunk))
        return out

    def send_fragment(self, fragment, glue_before=b"", glue_after=b""):
        frames = self.segments(fragment)
        with self.lock:
            for f in frames:
                self.frames.append(("out", f))
        self.write_raw(glue_before + b"".join(frames) + glue_after)

    # ---------------------------------------------------------- application
    def link_status_request(self):
        return frame(0x49, self.master, self.address)

    def unsolicited(self, objects, iin=None, confirm=True):
        ac = 0xD0 | (0x20 if confirm else 0) | (self.unsol_seq & 0x0F)
        self.unsol_seq += 1
        i = self.iin if iin is None else iin
        self.send_fragment(bytes([ac, 0x82]) + struct.pack("<H", i) + objects)

    def _on_fragment(self, frag):
        if len(frag) < 2:
            return
        ac, fc = frag[0], frag[1]
        with self.lock:
            self.requests.append(frag)
        if fc == 0:  # confirm
            return
        if self.silent:
            return
        seq = ac & 0x0F
        objects = frag[2:]
        answer = self.handler(fc, objects, frag) if self.handler else None
        if answer is None:
            answer = [(0, self.iin, self.default(fc, objects))]
        for k, (flags, iin, objs) in enumerate(answer):
            first, last = k == 0, k == len(answer) - 1
            a = (0x80 if first else 0) | (0x40 if last else 0) | ((seq + k) & 0x0F)
            if not last or self.confirm_all:
                a |= 0x20
            a |= flags
            self.send_fragment(bytes([a, 0x81]) + struct.pack("<H", iin) + objs)
            if not last:
                time.sleep(0.02)

    def default(self, fc, objects):
        if fc == 1 and self.values:
            return b"".join(self._static(g, v, first, last) for g, v, first, last in read_headers(objects))
        if fc == 1 and objects[:2] == b"\x1e\x01":  # g30v1: the analog inputs, flags on-line
            body = b"".join(b"\x01" + struct.pack("<i", v) for v in self.ai)
            return bytes([30, 1, 0x00, 0, len(self.ai) - 1]) + body
        if fc == 5:  # direct operate: echo the request as it came
            return objects
        return b""

    def _static(self, group, variation, first, last):
        """The objects answering one read header from self.values."""
        if group == 60:
            if variation != 1:  # classes 1 to 3: no events kept
                return b""
            return b"".join(self._static(g, 0, 0, None) for g, _, _ in STATIC.values())
        key = GROUPS.get(group)
        points = self.values.get(key) if key else None
        if not points:
            return b""
        last = len(points) - 1 if last is None else min(last, len(points) - 1)
        if first > last:
            return b""
        g, v, fmt = STATIC[key]
        if fmt is None:
            body = bytes(0x81 if p else 0x01 for p in points[first:last + 1])
        else:
            body = b"".join(b"\x01" + struct.pack(fmt, p) for p in points[first:last + 1])
        return bytes([g, v, 0x01]) + struct.pack("<HH", first, last) + body

    def received_app(self):
        """Application fragments received so far, as hex text."""
        with self.lock:
            return [f.hex(" ").upper() for f in self.requests]

    def clear(self):
        with self.lock:
            self.requests.clear()

    # ---------------------------------------------------------------- pcap
    def write_pcap(self, path):
        """Every frame as one UDP datagram on port 20000 (raw IPv4 link)."""
        with self.lock:
            frames = list(self.frames)
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
            t = 1_700_000_000
            for k, (d, data) in enumerate(frames):
                src, dst = (b"\x7f\x00\x00\x01", b"\x7f\x00\x00\x02") if d == "in" else (b"\x7f\x00\x00\x02", b"\x7f\x00\x00\x01")
                sport, dport = (40000, 20000) if d == "in" else (20000, 40000)
                udp = struct.pack(">HHHH", sport, dport, 8 + len(data), 0) + data
                ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), k & 0xFFFF, 0, 64, 17, 0, src, dst)
                s = sum(struct.unpack(">10H", ip))
                while s >> 16:
                    s = (s & 0xFFFF) + (s >> 16)
                ip = ip[:10] + struct.pack(">H", ~s & 0xFFFF) + ip[12:]
                pkt = ip + udp
                f.write(struct.pack("<IIII", t, k, len(pkt), len(pkt)))
                f.write(pkt)
        return len(frames)
