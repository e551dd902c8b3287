#!/usr/bin/env python3
"""Parse time of a device description file of 100 devices (three reports
each, written in the automation processor's export form) by the PLC
library's XML reader, beside Python's xml.parsers.expat on the same file.
Each parse opens and reads the file and counts the device elements, as
NUMBDEVS does; the median of --runs rounds per side, the sides in turn.

The reader's time comes from bench_plc_xml (BM_XmlReaderMaster100 on this
file); expat's from this process, its handlers in Python as a PLC-side
script would have them. Nothing judges the figures.

Environment: PLC_XML_BENCH (the bench_plc_xml program).
Prints one line; with --round-json the contract line."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import xml.parsers.expat

from saltrune_test.load_counters import pair_line

PEER = "xml.parsers.expat"
DEVICES = 100


def master_xml(devices=DEVICES):
    s = ["<master>\n"]
    for d in range(devices):
        name = "Meter Run %d" % d
        s.append(' <!-- device "%s" master configuration -->\n' % name)
        s.append('  <device chan="%d" rtu="%d" name="%s" comstatus="%d">\n' % (d % 8 + 1, 100 + d, name, d % 3))
        for r in range(3):
            s.append('    <report name="Report %d.%d" file="tpl_%d.xml" archive="%d">\n' % (d, r, r, r + 1))
            s.append("     <trigger>\n")
            s.append('      <interval unit="%s" val="%d" inhibit="false" inhibit_value=""/>\n'
                     % ("mins" if r == 0 else "hours", 15 * (r + 1)))
            s.append("     </trigger>\n")
            s.append("    </report>\n")
        s.append(" </device>\n")
    s.append("</master>\n")
    return "".join(s)


def expat_ms(path, parses):
    """Milliseconds per parse over `parses` parses."""
    t0 = time.perf_counter()
    for _ in range(parses):
        count = [0]
        p = xml.parsers.expat.ParserCreate()

        def start(name, _attrs):
            if name == "device":
                count[0] += 1

        p.StartElementHandler = start
        with open(path, "rb") as f:
            p.ParseFile(f)
        if count[0] != DEVICES:
            raise SystemExit("expat counted %d devices" % count[0])
    return (time.perf_counter() - t0) * 1000 / parses


def reader_ms(bench, path, min_time):
    """Milliseconds per parse of the reader, from one bench run."""
    env = dict(os.environ, PLC_XML_BENCH_FILE=path)
    r = subprocess.run([bench, "--benchmark_filter=BM_XmlReaderMaster100$", "--benchmark_format=json",
                        "--benchmark_min_time=%g" % min_time], env=env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise SystemExit("bench_plc_xml failed: " + (r.stderr or r.stdout)[-300:])
    rows = [b for b in json.loads(r.stdout)["benchmarks"] if b["name"] == "BM_XmlReaderMaster100"]
    if not rows or rows[0].get("error_occurred"):
        raise SystemExit("bench_plc_xml gave no figure")
    if int(rows[0].get("devices", DEVICES)) != DEVICES:
        raise SystemExit("the reader counted %s devices" % rows[0].get("devices"))
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[rows[0]["time_unit"]]
    return rows[0]["real_time"] * unit


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=9, help="rounds per side (1 .. 50)")
    ap.add_argument("--round-json", action="store_true")
    args = ap.parse_args()
    runs = max(1, min(args.runs, 50))
    bench = os.environ.get("PLC_XML_BENCH")
    if not bench:
        raise SystemExit("PLC_XML_BENCH names no bench_plc_xml program")
    with tempfile.TemporaryDirectory(prefix="plc-xml-") as tmp:
        path = os.path.join(tmp, "master.xml")
        with open(path, "w") as f:
            f.write(master_xml())
        ours, peer = [], []
        for k in range(runs):
            sides = [lambda: ours.append(reader_ms(bench, path, 0.05)), lambda: peer.append(expat_ms(path, 20))]
            for side in sides if k % 2 == 0 else reversed(sides):
                side()
        size = os.path.getsize(path)
    p, q = statistics.median(ours), statistics.median(peer)
    detail = ("master.xml of %d devices x 3 reports (%d bytes), opened, read and its devices counted per parse; "
              "median of %d rounds per side, the sides in turn" % (DEVICES, size, runs))
    if args.round_json:
        print(pair_line("parse of a 100-device master.xml, ms", PEER, round(p, 3), round(q, 3), 1.0,
                        better="lower", goal_on="ratio", detail=detail))
    else:
        print("XmlParser %.3f ms, %s %.3f ms per parse (%.2fx)" % (p, PEER, q, p / q), file=sys.stdout)


if __name__ == "__main__":
    main()
