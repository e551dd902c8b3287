#!/usr/bin/env python3
"""The segment codec on 300-byte segment frames beside Python's zlib (level 9)
and bz2 on the same inputs: bytes per second of compression and the ratio
of output to input for each kind of frame.

The frames are what a segment carries: booleans packed eight to a byte,
slowly moving UINT16 registers, REAL32 readings of one process, a text
point and an idle segment of zeros, plus bytes with no structure at all.
The codec's figures come from codec_rate (CODEC_RATE), which times its
compress and expand of every frame in a loop of --rounds; Python times its
coders over the same count of rounds. Nothing judges the figures.

  segment_compress_load.py [--rounds N] [--round-json]"""
import argparse
import bz2
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

_HERE = os.path.dirname(os.path.abspath(__file__))
FRAME = 300


def frames():
    rnd = random.Random(58)
    out = {}
    out["zeros"] = bytes(FRAME)
    bits = bytearray()
    for _ in range(FRAME):
        bits.append(sum((1 << b) for b in range(8) if rnd.random() < 0.1))
    out["booleans"] = bytes(bits)
    regs, v = bytearray(), 1200
    while len(regs) < FRAME:
        v = max(0, min(65535, v + rnd.randint(-3, 3)))
        regs += struct.pack(">H", v)
    out["registers"] = bytes(regs[:FRAME])
    reals, x = bytearray(), 71.5
    while len(reals) < FRAME:
        x += rnd.uniform(-0.05, 0.05)
        reals += struct.pack("<f", x)
    out["reals"] = bytes(reals[:FRAME])
    text = (b"TANK1 LEVEL HIGH;PUMP2 RUNNING;VALVE3 OPEN;" * 8)[:FRAME]
    out["text"] = text
    out["random"] = bytes(rnd.getrandbits(8) for _ in range(FRAME))
    return out


def _tool():
    path = os.environ.get("CODEC_RATE")
    if path:
        return path
    guess = os.path.join(_HERE, "..", "build", "bench", "codec_rate")
    if os.path.exists(guess):
        return guess
    sys.exit("CODEC_RATE is not set and no build holds it")


def codec(rounds, inputs, tmp):
    paths = []
    for name, data in inputs.items():
        p = os.path.join(tmp, name)
        with open(p, "wb") as f:
            f.write(data)
        paths.append(p)
    r = subprocess.run([_tool(), str(rounds), *paths], capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        sys.exit("codec_rate ended with %d: %s" % (r.returncode, r.stderr.strip()))
    got = {}
    for line in r.stdout.splitlines():
        name, n, method, size, comp_ns, exp_ns, ok = line.split()
        if ok != "1":
            sys.exit("the codec did not give %s back" % name)
        got[name] = {"method": int(method), "size": int(size), "ns": int(comp_ns), "expand_ns": int(exp_ns)}
    return got


def python_side(rounds, data, compress, decompress):
    t0 = time.perf_counter()
    for _ in range(rounds):
        c = compress(data)
    t1 = time.perf_counter()
    if decompress(c) != data:
        sys.exit("a Python coder did not give its input back")
    return {"size": len(c), "ns": (t1 - t0) * 1e9 / rounds}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=2000)
    ap.add_argument("--round-json", action="store_true", help="end with one JSON line of the figures")
    a = ap.parse_args()
    if a.rounds < 1:
        sys.exit("--rounds must be 1 or more")
    inputs = frames()
    with tempfile.TemporaryDirectory() as tmp:
        ours = codec(a.rounds, inputs, tmp)
    rows = []
    print("%-10s %8s %10s %10s %10s   %s" % ("frame", "codec", "zlib -9", "bz2", "codec MB/s", "zlib MB/s / bz2 MB/s"))
    for name, data in inputs.items():
        z = python_side(a.rounds, data, lambda d: zlib.compress(d, 9), zlib.decompress)
        b = python_side(max(1, a.rounds // 10), data, bz2.compress, bz2.decompress)
        c = ours[name]
        rate = lambda ns: FRAME / ns * 1e3  # MB/s from ns per frame
        rows.append({"frame": name, "codec_method": c["method"], "codec_ratio": c["size"] / FRAME,
                     "zlib_ratio": z["size"] / FRAME, "bz2_ratio": b["size"] / FRAME,
                     "codec_mb_s": rate(c["ns"]), "codec_expand_mb_s": rate(c["expand_ns"]),
                     "zlib_mb_s": rate(z["ns"]), "bz2_mb_s": rate(b["ns"])})
        r = rows[-1]
        print("%-10s %8.3f %10.3f %10.3f %10.2f   %.2f / %.2f  (method %d)" % (
            name, r["codec_ratio"], r["zlib_ratio"], r["bz2_ratio"], r["codec_mb_s"], r["zlib_mb_s"], r["bz2_mb_s"],
            r["codec_method"]))
    if a.round_json:
        print(json.dumps({"segment_codec": rows}))


if __name__ == "__main__":
    main()
