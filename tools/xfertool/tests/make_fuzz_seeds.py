# Writes the seeds of fuzz_xfer_receive (chunked peer streams) into the folder given:
#   python3 make_fuzz_seeds.py corpus/fuzz_xfer_receive
import os, struct, sys
import crcmod.predefined
crc = crcmod.predefined.mkCrcFun('xmodem')
SOH, STX, EOT, CAN = 1, 2, 4, 0x18
def frame(start, num, data):
    c = crc(bytes(data))
    return bytes([start, num & 0xFF, 0xFF - (num & 0xFF)]) + bytes(data) + bytes([c >> 8, c & 0xFF])
def header(name, length, size=128, extra=b""):
    body = name + b"\0" + (str(length).encode() + extra if name else b"")
    return frame(SOH if size == 128 else STX, 0, body.ljust(size, b"\0"))
def blocks(data, k1):
    out, n, off = [], 1, 0
    while off < len(data):
        ln = 1024 if k1 and len(data) - off > 896 else 128
        out.append(frame(STX if ln == 1024 else SOH, n, data[off:off+ln].ljust(ln, b"\x1a")))
        off += ln; n += 1
    return out
def chunks(parts):
    return b"".join(struct.pack(">H", len(p)) + p for p in parts)
def batch(name, data, k1=False):
    return [header(name, len(data), extra=b" 14350537112 100644 0 1")] + blocks(data, k1) + [bytes([EOT]), header(b"", 0)]
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
data = bytes((i * 37 + 11) & 0xFF for i in range(1500))
seeds = {
    "good_128": batch(b"a.bin", data[:300]),
    "good_1k": batch(b"b.bin", data, True),
    "empty_file": batch(b"e", b""),
    "path_name": batch(b"../evil", data[:10]),
    "refused_name": [header(b"..", 5)],
    "end_only": [header(b"", 0)],
    "eot_only": [bytes([EOT])],
    "cancel": [header(b"c", 400)] + blocks(data[:400], False)[:1] + [bytes([CAN, CAN])],
    "bad_crc_then_good": (lambda b: [header(b"r", 256), b[0][:-1] + b"\0", b[0], b[1], bytes([EOT]), bytes([EOT]), header(b"", 0)])(blocks(data[:256], False)),
    "duplicate": (lambda b: [header(b"d", 384), b[0], b[0], b[1], b[2], bytes([EOT]), header(b"", 0)])(blocks(data[:384], False)),
    "long_header": [header(b"n" * 300, 20, 1024)] + blocks(data[:20], False) + [bytes([EOT]), header(b"", 0)],
    "short_eot": [header(b"s", 1000)] + blocks(data[:1000], False)[:2] + [bytes([EOT]), bytes([EOT])],
    "noise": [b"+++ATH\r", bytes([0x15, 0x06]), header(b"z", 3)] + blocks(b"xyz", False) + [bytes([EOT]), header(b"", 0)],
}
for name, parts in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(chunks(parts))
