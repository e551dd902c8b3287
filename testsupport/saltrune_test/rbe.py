"""A decoder of the RBE publishers' MQTT payloads, written from the format
itself (not from the publishers' code), for the process tests to judge what
arrived at a subscriber.

RBE data: u32 sequence (big-endian), then blocks: a big-endian header
(bits 29-12 address, 11-7 point type, 6-0 count 1..127) and the values of
the block's points: BOOLEAN one bit each from bit 0, (n + 7) // 8 bytes;
SINT8/UINT8 one byte; SINT16/UINT16 two; SINT32/UINT32/REAL32 four;
STRING-32 32 bytes; STRING-256 256; REAL-64/LONG-64/ULONG-64 eight; SINT24,
UINT24, UTF-STRING and EVENTS no bytes. All numbers big-endian.

RTU status: u32 sequence, u32 status (0 BIRTH). Gateway BIRTH/ECHO: u32
sequence, then unless short 4 address bytes and a 16-byte path text."""
import struct

BOOLEAN, SINT8, UINT8, SINT16, UINT16, SINT24, UINT24 = 1, 2, 3, 4, 5, 6, 7
SINT32, UINT32, REAL32, STRING32, STRING256, UTF, EVENTS = 8, 9, 10, 11, 12, 13, 14
REAL64, LONG64, ULONG64 = 15, 16, 17

_WIDTH = {SINT8: 1, UINT8: 1, SINT16: 2, UINT16: 2, SINT32: 4, UINT32: 4, REAL32: 4, STRING32: 32,
          STRING256: 256, REAL64: 8, LONG64: 8, ULONG64: 8}
_NUMBER = {SINT8: ">b", UINT8: ">B", SINT16: ">h", UINT16: ">H", SINT32: ">i", UINT32: ">I", REAL32: ">f",
           REAL64: ">d", LONG64: ">q", ULONG64: ">Q"}


class FormatError(ValueError):
    pass


def header(address, ptype, count):
    return struct.pack(">I", ((address & 0x3FFFF) << 12) | ((ptype & 0x1F) << 7) | (count & 0x7F))


def decode_blocks(data):
    """[(address, type, [values])] of an RBE payload after its sequence
    number. Numbers come as ints or floats, booleans as 0/1, texts as bytes
    with their padding cut off; types without value bytes give None."""
    out, pos = [], 0
    while pos < len(data):
        if len(data) - pos < 4:
            raise FormatError("a block header cut at byte %d" % pos)
        (h,) = struct.unpack_from(">I", data, pos)
        pos += 4
        if h >> 30:
            raise FormatError("header bits 31-30 set: 0x%08x" % h)
        address, ptype, count = (h >> 12) & 0x3FFFF, (h >> 7) & 0x1F, h & 0x7F
        if count == 0:
            raise FormatError("a block of no points at %d" % address)
        if ptype == BOOLEAN:
            n = (count + 7) // 8
            raw = data[pos:pos + n]
            values = [(raw[k // 8] >> (k % 8)) & 1 for k in range(count)] if len(raw) == n else None
        elif ptype in _WIDTH:
            n = _WIDTH[ptype] * count
            raw = data[pos:pos + n]
            w = _WIDTH[ptype]
            if len(raw) != n:
                values = None
            elif ptype in (STRING32, STRING256):
                values = [raw[k * w:(k + 1) * w].rstrip(b"\0") for k in range(count)]
            else:
                values = [struct.unpack_from(_NUMBER[ptype], raw, k * w)[0] for k in range(count)]
        else:
            n, values = 0, [None] * count
        if values is None:
            raise FormatError("block at %d of type %d runs past the payload" % (address, ptype))
        pos += n
        out.append((address, ptype, values))
    return out


def points(data):
    """{address: value} of an RBE payload after its sequence number."""
    got = {}
    for address, _ptype, values in decode_blocks(data):
        for k, v in enumerate(values):
            got[address + k] = v
    return got


def sequence(payload):
    if len(payload) < 4:
        raise FormatError("no sequence number")
    return struct.unpack_from(">I", payload, 0)[0]


def status(payload):
    """(sequence, status) of an RTU BIRTH or DEATH."""
    if len(payload) != 8:
        raise FormatError("an RTU status is 8 bytes, not %d" % len(payload))
    return struct.unpack(">II", payload)


def gateway(payload):
    """(sequence, address text or None, path text or None) of a gateway BIRTH or ECHO."""
    if len(payload) == 4:
        return sequence(payload), None, None
    if len(payload) != 24:
        raise FormatError("a gateway message is 4 or 24 bytes, not %d" % len(payload))
    seq = sequence(payload)
    addr = ".".join(str(b) for b in payload[4:8])
    return seq, addr, payload[8:24].split(b"\0", 1)[0].decode(errors="replace")


def write_payload(blocks):
    """A host write ("cmd/" topic) of [(address, type, [values])] in the same
    block form; texts are bytes, padded here."""
    out = b""
    for address, ptype, values in blocks:
        out += header(address, ptype, len(values))
        if ptype == BOOLEAN:
            raw = bytearray((len(values) + 7) // 8)
            for k, v in enumerate(values):
                if v:
                    raw[k // 8] |= 1 << (k % 8)
            out += bytes(raw)
        elif ptype in (STRING32, STRING256):
            out += b"".join(v.ljust(_WIDTH[ptype], b"\0")[:_WIDTH[ptype]] for v in values)
        elif ptype in _NUMBER:
            out += b"".join(struct.pack(_NUMBER[ptype], v) for v in values)
    return out
