"""The pump's registers, the report field table the form tests share, and
what each field shows, computed here from the registers (the oracle the
unit's reports are held against); and the raw protobuf fields the
subscription tests publish."""
import struct

FIRST = 40001


def text_words(s):
    """Registers holding s two characters each, low byte first."""
    b = s.encode()
    if len(b) % 2:
        b += b"\0"
    return [b[k] | b[k + 1] << 8 for k in range(0, len(b), 2)]


def _pairs(value, words):
    return [(value >> (16 * k)) & 0xFFFF for k in range(words)]


# Holding registers of PUMP1 from 40001 (index = point address - 40001).
REGS = [0] * 64
REGS[0] = 1                                                 # b    BOOL
REGS[1] = 0x41                                              # c    Char-8
REGS[2] = 57                                                # u    UINT, and the math fields
REGS[3] = 0xFFFB                                            # s    SINT
REGS[4:6] = _pairs(struct.unpack("<I", struct.pack("<f", 1.5))[0], 2)    # r REAL32
REGS[6:9] = text_words("Pump 1")                            # t    TEXT
REGS[9] = 0x1F                                              # h    HexINT
REGS[10:14] = _pairs(0x100000005, 4)                        # q    UINT64
REGS[14:18] = _pairs(-7 & 0xFFFFFFFFFFFFFFFF, 4)            # g    SINT64
REGS[19] = 3                                                # point 40020: the operand of *@40020
REGS[20:24] = _pairs(struct.unpack("<Q", struct.pack("<d", 2.5))[0], 4)  # d REAL64
REGS[24] = 0xFFFF                                           # w    UINT-16
REGS[25] = 0xFFFE                                           # n    SINT-16
REGS[26:28] = text_words("Tank")                            # t8   TEXT-8
REGS[28:30] = text_words("x\\y")                            # t16  TEXT-16
REGS[30:32] = text_words("abc ")                            # a    ALLCHARS


def field(name, offset, fmt, count=1, **more):
    return dict({"name": name, "offset": offset, "format": fmt, "count": count}, **more)


NO_POINT = 299  # 40300: no point of the RTU

FIELDS = [
    field("b", 0, "BOOL_t/f"), field("c", 1, "Char-8"), field("nopoint", NO_POINT, "UINT"),
    field("u", 2, "UINT"), field("s", 3, "SINT"), field("r", 4, "REAL32", 2), field("t", 6, "TEXT", 3),
    field("h", 9, "HexINT"), field("q", 10, "UINT64", 4), field("g", 14, "SINT64", 4),
    field("d", 20, "REAL64", 4), field("w", 24, "UINT-16"), field("n", 25, "SINT-16"),
    field("t8", 26, "TEXT-8", 2), field("t16", 28, "TEXT-16", 2), field("a", 30, "ALLCHARS", 2),
    field("div", 2, "UINT", math1="/10"), field("fmul", 2, "UINT", math1="F*0.1"),
    field("mul", 2, "UINT", math1="*@40020"), field("z", 2, "EpochSec"),
]


def packed(regs, offset, count):
    """The bytes of count UINT16 points from offset: two each, back to back."""
    return b"".join(struct.pack("<H", regs[offset + k]) for k in range(count))


def text_of(regs, offset, count):
    """A text field: each point's characters up to its first NUL."""
    out = b""
    for k in range(count):
        out += struct.pack("<H", regs[offset + k]).split(b"\0", 1)[0]
    return out.decode()


def trimmed(s):
    """Trailing blanks and controls go; the text ends at two blanks in a row."""
    s = s.rstrip("".join(chr(c) for c in range(33)))
    i = 0
    while i < len(s) and s[i] == " ":
        i += 1
    cut = s.find("  ", i)
    return s if cut < 0 else s[:cut]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def json_oracle(regs):
    """What each field of FIELDS is as a parsed JSON member (None: null);
    the field on no point is no member."""
    u = regs[2]
    return {
        "b": regs[0] & 0xFF != 0,
        "c": chr(regs[1] & 0xFF),
        "u": u,
        "s": struct.unpack("<h", packed(regs, 3, 1))[0],
        "r": float("%#.7g" % struct.unpack("<f", packed(regs, 4, 2))[0]),
        "t": trimmed(text_of(regs, 6, 3)),
        "h": "0x%x" % regs[9],
        "q": struct.unpack("<q", packed(regs, 10, 4))[0],
        "g": struct.unpack("<q", packed(regs, 14, 4))[0],
        "d": float("%#.9G" % struct.unpack("<d", packed(regs, 20, 4))[0]),
        "w": regs[24],
        "n": struct.unpack("<h", packed(regs, 25, 1))[0],
        "t8": trimmed(text_of(regs, 26, 2)),
        "t16": trimmed(text_of(regs, 28, 2)),
        "a": text_of(regs, 30, 2),                      # ALLCHARS: untrimmed
        "div": u // 10,
        "fmul": int(f32(float(u) * f32(0.1))),          # single precision, truncated
        "mul": u * regs[19],
        "z": None,                                      # no conversion of its own
    }


def varint(v):
    """A protobuf varint of a non-negative v."""
    out = b""
    while True:
        c, v = v & 0x7F, v >> 7
        out += bytes([c | (0x80 if v else 0)])
        if not v:
            return out


def pb_int(n, v):
    return varint(n << 3) + varint(v)


def pb_float(n, x):
    return varint(n << 3 | 5) + struct.pack("<f", x)


def pb_bytes(n, b):
    return varint(n << 3 | 2) + varint(len(b)) + b
