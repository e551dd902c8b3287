"""A Logix-like EtherNet/IP target for CipPoller's tests, written from the
published EtherNet/IP encapsulation and CIP services: RegisterSession,
Forward Open / Forward Close (SendRRData), connected SendUnitData with Read
Tag (0x4C), Write Tag (0x4D), Read Modify Write Tag (0x4E), Read Tag
Fragmented (0x52) and Multiple Service Packet (0x0A); unconnected requests
through the Connection Manager's Unconnected Send as well, and ListIdentity.

Tags are held by name (members as "A.B", array elements by index); each
tag is (CIP type, list of element values) or, for a structure, (0x2A0,
bytes, handle). Used in-process: Sim(...).start() serves on a thread."""
import select
import socket
import struct
import threading
import time

from .listener import DeviceServer

BOOL, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT, REAL, LREAL = range(0xC1, 0xCC)
STRING, DWORD, STRUCT = 0xD0, 0xD3, 0x2A0
FMT = {BOOL: "<B", SINT: "<b", INT: "<h", DINT: "<i", LINT: "<q", USINT: "<B", UINT: "<H", UDINT: "<I",
       ULINT: "<Q", REAL: "<f", LREAL: "<d", DWORD: "<I"}


def parse_path(p):
    """(name, [indices]) of a symbolic request path."""
    names, idx, i = [], [], 0
    while i < len(p):
        seg = p[i]
        if seg == 0x91:
            n = p[i + 1]
            names.append(p[i + 2:i + 2 + n].decode("latin-1"))
            i += 2 + n + (n & 1)
        elif seg == 0x28:
            idx.append(p[i + 1])
            i += 2
        elif seg == 0x29:
            idx.append(struct.unpack_from("<H", p, i + 2)[0])
            i += 4
        elif seg == 0x2A:
            idx.append(struct.unpack_from("<I", p, i + 2)[0])
            i += 6
        else:
            raise ValueError("segment %#x" % seg)
    return ".".join(names), idx


def parse_logical(p):
    """(class, instance) of a logical request path, or None."""
    cls = inst = None
    i = 0
    while i < len(p):
        seg = p[i]
        if seg in (0x20, 0x24):
            v, i = p[i + 1], i + 2
        elif seg in (0x21, 0x25):
            v, i = struct.unpack_from("<H", p, i + 2)[0], i + 4
        else:
            return None
        if seg in (0x20, 0x21):
            cls = v
        else:
            inst = v
    return (cls, inst) if cls is not None else None


# The Logix STRING structure: LEN (DINT) and DATA (82 SINTs), 88 bytes.
STRING_HANDLE = 0x0FCE
TEMPLATES = {STRING_HANDLE & 0xFFF: (STRING_HANDLE, 88, [("LEN", 0, DINT, 0), ("DATA", 82, 0x2000 | SINT, 4)],
                                     "STRING")}


def logix_string(text):
    b = text.encode()[:82]
    return struct.pack("<I", len(b)) + b.ljust(84, b"\0")


class Sim(DeviceServer):
    def __init__(self, tags=None, delays=None, max_reply=500, port=0):
        self.tags = dict(tags or {})
        self.delays = list(delays or [])   # seconds before each connected reply, cycled
        self.max_reply = max_reply          # bytes of a fragment
        self.lock = threading.Lock()
        self.frames_in = []                 # every encapsulation frame received (bytes)
        self.requests = []                  # (sequence, CIP request bytes) of connected data
        self.sessions = 0
        self.forward_opens = 0
        self.conn_id = 0x11223344
        self.reset_after = None             # drop the connection once this many requests are pending
        self.reply_count = 0
        self.gather = 0.005                 # seconds to wait for more pipelined requests before replying
        super().__init__(port, start=False)

    # ------------------------------------------------------------ serving
    def on_accept(self, c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)   # a reply goes in its own segment

    def serve_connection(self, c, peer):
        self._serve(c)

    def _recv_exact(self, c, n):
        b = b""
        while len(b) < n:
            k = c.recv(n - len(b))
            if not k:
                raise ConnectionError
            b += k
        return b

    def _serve(self, c):
        pending = []
        try:
            while not self.stopping.is_set():
                head = self._recv_exact(c, 24)
                cmd, length, session, status = struct.unpack_from("<HHII", head)
                body = self._recv_exact(c, length)
                with self.lock:
                    self.frames_in.append(head + body)
                if cmd == 0x65:
                    self.sessions += 1
                    self.session = 0x1000 + self.sessions
                    c.sendall(struct.pack("<HHII8sI", 0x65, 4, self.session, 0, head[12:20], 0) + body[:4])
                elif cmd == 0x63:
                    c.sendall(self._list_identity(head))
                elif cmd == 0x6F:
                    c.sendall(self._rr(head, body))
                elif cmd == 0x70:
                    seq = struct.unpack_from("<H", body, 20)[0]
                    req = body[22:]
                    with self.lock:
                        self.requests.append((seq, req))
                    pending.append((head, body, seq, req))
                    if self.reset_after is not None and len(pending) < self.reset_after:
                        continue  # held: they are in flight when the reset comes
                    if self.reset_after is not None:
                        self.reset_after = None
                        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        c.close()
                        return
                    # Replies go once nothing more is waiting, each after its delay.
                    r, _, _ = select.select([c], [], [], self.gather)
                    if r and len(pending) < 16:
                        continue
                    for h, b, s, q in pending:
                        if self.delays:
                            time.sleep(self.delays[self.reply_count % len(self.delays)])
                        self.reply_count += 1
                        c.sendall(self._unit_reply(h, b, s, self.service(q)))
                    pending = []
                else:
                    c.sendall(struct.pack("<HHII8sI", cmd, 0, session, 1, head[12:20], 0))
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def _list_identity(self, head):
        name = b"1756-L81E/B Sim"
        item = (struct.pack("<H", 1) + struct.pack(">HHI8s", 2, 44818, 0x7F000001, b"\0" * 8)
                + struct.pack("<HHHBBHI", 1, 14, 0x5B, 32, 11, 0x3060, 0x12345678)
                + bytes([len(name)]) + name + b"\x03")
        data = struct.pack("<HHH", 1, 0x0C, len(item)) + item
        return struct.pack("<HHII8sI", 0x63, len(data), 0, 0, head[12:20], 0) + data

    def _rr(self, head, body):
        # interface, timeout, count, null item, B2 item
        session = struct.unpack_from("<I", head, 4)[0]
        data = body[16:]
        svc = data[0]
        if svc == 0x54:
            self.forward_opens += 1
            self.fwd_open = data
            serial, vendor, orig = struct.unpack_from("<HHI", data, 18)
            t2o = struct.unpack_from("<I", data, 14)[0]
            reply = (bytes([0xD4, 0, 0, 0]) + struct.pack("<IIHHIII", self.conn_id, t2o, serial, vendor, orig,
                                                          2064960, 2064960) + b"\0\0")
        elif svc == 0x4E:
            # Forward Close: serial, vendor and originator serial echoed, no application reply.
            reply = bytes([0xCE, 0, 0, 0]) + data[8:16] + bytes(2)
        elif svc == 0x52 and data[2:6] == b"\x20\x06\x24\x01":
            # Unconnected Send: the embedded request follows priority, ticks and its length.
            n = struct.unpack_from("<H", data, 8)[0]
            reply = self.service(data[10:10 + n])
        else:
            reply = self.service(data)
        items = struct.pack("<IHHHHHH", 0, 0, 2, 0, 0, 0xB2, len(reply)) + reply
        return struct.pack("<HHII8sI", 0x6F, len(items), session, 0, head[12:20], 0) + items

    def _unit_reply(self, head, body, seq, reply):
        session = struct.unpack_from("<I", head, 4)[0]
        items = (struct.pack("<IHHHHIHHH", 0, 0, 2, 0xA1, 4, 0x55667788, 0xB1, len(reply) + 2, seq) + reply)
        return struct.pack("<HHII8sI", 0x70, len(items), session, 0, head[12:20], 0) + items

    # ------------------------------------------------------------ services
    def _tag(self, name, idx):
        with self.lock:
            if name not in self.tags:
                return None
            return self.tags[name]

    def service(self, q):
        svc, words = q[0], q[1]
        path = q[2:2 + 2 * words]
        data = q[2 + 2 * words:]
        if svc == 0x0A:
            n = struct.unpack_from("<H", data, 0)[0]
            offs = list(struct.unpack_from("<%dH" % n, data, 2)) + [len(data)]
            replies = [self.service(data[offs[i]:offs[i + 1]]) for i in range(n)]
            status = 0x1E if any(r[2] not in (0, 6) for r in replies) else 0
            if any(r[2] == 6 for r in replies):
                status = 0x1E
            out, at = b"", 2 + 2 * n
            offsets = []
            for r in replies:
                offsets.append(at)
                at += len(r)
            return bytes([0x8A, 0, status, 0]) + struct.pack("<H%dH" % n, n, *offsets) + b"".join(replies)
        if path[:1] in (b"\x20", b"\x21"):
            return self._object(svc, parse_logical(path), data)
        try:
            name, idx = parse_path(path)
        except (ValueError, IndexError, struct.error):
            return bytes([svc | 0x80, 0, 0x04, 0])
        tag = self._tag(name, idx)
        if tag is None:
            return bytes([svc | 0x80, 0, 0x04, 0])
        first = idx[0] if idx else 0
        if svc == 0x4C:
            count = struct.unpack_from("<H", data, 0)[0]
            t, vals = tag[0], tag[1]
            if t == STRUCT:
                return bytes([0xCC, 0, 0, 0]) + struct.pack("<HH", STRUCT, tag[2]) + vals
            if first + max(count, 1) > len(vals):
                return bytes([0xCC, 0, 0x05, 0])
            return bytes([0xCC, 0, 0, 0]) + struct.pack("<H", t) + self._pack(t, vals[first:first + max(count, 1)])
        if svc == 0x52:
            count, offset = struct.unpack_from("<HI", data, 0)
            t, raw = tag[0], tag[1] if tag[0] == STRUCT else self._pack(tag[0], tag[1])
            chunk = raw[offset:offset + self.max_reply]
            more = offset + len(chunk) < len(raw)
            head = struct.pack("<HH", STRUCT, tag[2]) if t == STRUCT else struct.pack("<H", t)
            return bytes([0xD2, 0, 0x06 if more else 0, 0]) + head + chunk
        if svc == 0x4D:
            t, count = struct.unpack_from("<HH", data, 0)
            raw = data[4:]
            if t == STRUCT:
                with self.lock:
                    self.tags[name] = (STRUCT, bytes(data[6:]), count)
                return bytes([0xCD, 0, 0, 0])
            with self.lock:
                tt, vals = self.tags[name][0], list(self.tags[name][1])
                if t == SINT and tt == SINT:
                    for i in range(count):
                        if first + i < len(vals):
                            vals[first + i] = struct.unpack_from("<b", raw, i)[0]
                else:
                    size = struct.calcsize(FMT[t])
                    for i in range(count):
                        if first + i < len(vals):
                            vals[first + i] = struct.unpack_from(FMT[t], raw, i * size)[0]
                self.tags[name] = (tt, vals) + tuple(self.tags[name][2:])
            return bytes([0xCD, 0, 0, 0])
        if svc == 0x4E:
            size = struct.unpack_from("<H", data, 0)[0]
            o = int.from_bytes(data[2:2 + size], "little")
            a = int.from_bytes(data[2 + size:2 + 2 * size], "little")
            with self.lock:
                tt, vals = self.tags[name][0], list(self.tags[name][1])
                bits = 8 * size
                u = vals[first] & ((1 << bits) - 1)
                u = (u | o) & a
                if u >= 1 << (bits - 1) and tt in (SINT, INT, DINT):
                    u -= 1 << bits
                vals[first] = u
                self.tags[name] = (tt, vals) + tuple(self.tags[name][2:])
            return bytes([0xCE, 0, 0, 0])
        return bytes([svc | 0x80, 0, 0x08, 0])

    def _object(self, svc, where, data):
        """The symbol and template objects a browsing client reads: the tag
        list (Get Instance Attribute List of names and types) and a
        structure's template (its attributes, then its member table)."""
        if where == (0x6B, 0) and svc == 0x55:
            out = b""
            with self.lock:
                for k, (name, tag) in enumerate(sorted(self.tags.items())):
                    if tag[0] == STRUCT:
                        t = 0x8000 | (tag[2] & 0xFFF)
                    else:
                        t = tag[0] | (0x2000 if len(tag[1]) > 1 else 0)
                    out += struct.pack("<IH", k + 1, len(name)) + name.encode() + struct.pack("<H", t)
            return bytes([0xD5, 0, 0, 0]) + out
        if where and where[0] == 0x6C and where[1] in TEMPLATES:
            handle, size, members, tname = TEMPLATES[where[1]]
            table = (b"".join(struct.pack("<HHI", info, t, off) for _, info, t, off in members)
                     + (tname + ";n").encode() + b"\0" + b"".join(m[0].encode() + b"\0" for m in members))
            words = (len(table) + 16 + 3) // 4
            if svc == 0x03:
                return bytes([0x83, 0, 0, 0]) + struct.pack("<HHHIHHIHHHHHH", 4, 4, 0, words, 5, 0, size, 2, 0,
                                                            len(members), 1, 0, handle)
            if svc == 0x4C:
                offset, n = struct.unpack_from("<IH", data, 0)
                return bytes([0xCC, 0, 0, 0]) + table.ljust(words * 4 - 16, b"\0")[offset:offset + n]
        return bytes([svc | 0x80, 0, 0x05, 0])

    @staticmethod
    def _pack(t, vals):
        if t == BOOL:
            return bytes([0xFF if v else 0 for v in vals])
        if t == STRING:
            return b"".join(struct.pack("<I", len(v)) + v.encode()[:80].ljust(80, b"\0") for v in vals)
        return b"".join(struct.pack(FMT[t], v) for v in vals)

    def value(self, name):
        with self.lock:
            return self.tags[name][1]

    def set(self, name, t, vals, handle=0):
        with self.lock:
            self.tags[name] = (t, bytes(vals), handle) if t == STRUCT else (t, list(vals))
