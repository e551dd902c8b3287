#!/usr/bin/env python3
"""ReportProc's report writer and row phase under load, on a real
PointDatabase: automation_report_rate (bench/automation_report_rate.cpp)
writes a JSON (mode 3) and a binary (mode 0) report of 100 fields, one
typed read of type 2141 per field, --reports times each, and runs the row
phase --passes times over four generic rows of mode 10 (a report every
pass, two JSON and two binary, publisher NONE). Beside them, on the same
database and points, --reports rounds of the driver's own 100 bare
one-point CMD_READ_TYPED round trips on the same message type: the gap is
the writer's own cost.
A protobuf (mode 10) report of 500 fields, --reports times, stands beside
--reports rounds of 500 bare reads of its points.
All of it interleaved in --slices slices.

Environment: REPORT_RATE, POINT_DATABASE. Prints one line per figure;
with --round-json one contract line each. Every loop is bounded by a count."""

import argparse
import json
import os
import re
import struct
import subprocess
import sys

from saltrune_test import dbm
from saltrune_test.harness import Scratch
from saltrune_test.load_counters import print_rows

RTU = 3
FIELDS = 100
BASE = 40001
ROWS = 4
PEER = "100 bare one-point typed reads"
PROTO_FIELDS = 500
PROTO_PEER = "500 bare one-point typed reads"


def parse(out):
    figs = {}
    for m in re.finditer(r"^(proto reads rounds|reads rounds|reports json|reports binary|reports protobuf|loop passes) (\d+).*? seconds ([0-9.]+) "
                         r"rate ([0-9.]+)$", out, re.M):
        figs[m.group(1)] = {"count": int(m.group(2)), "rate": float(m.group(4))}
    last = dict(re.findall(r"^last (json|binary|protobuf) (\S+)$", out, re.M))
    return figs, last


def check_reports(last):
    """The last reports hold the database's values: a bench of empty
    reports would measure nothing."""
    with open(last["json"]) as f:
        doc = json.load(f)
    want = {f"f{k:03d}": k * 7 - 50 for k in range(FIELDS)}
    got = {k: doc.get(k) for k in want}
    if got != want:
        raise SystemExit(f"JSON report {last['json']} holds other values: {got}")
    with open(last["binary"], "rb") as f:
        raw = f.read()
    if raw != b"".join(struct.pack("<i", v) for v in want.values()):
        raise SystemExit(f"binary report {last['binary']}: {len(raw)} bytes, not the {4 * FIELDS} of the values")
    with open(last["protobuf"], "rb") as f:
        raw = f.read()
    want = b""
    for k in range(PROTO_FIELDS):
        want += varint((k + 1) << 3) + varint((k * 7 - 50) & 0xFFFFFFFFFFFFFFFF)
    if raw != want:
        raise SystemExit(f"protobuf report {last['protobuf']}: {len(raw)} bytes, not the {len(want)} of the values")


def varint(u):
    out = b""
    while True:
        b = u & 0x7F
        u >>= 7
        if u:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reports", type=int, default=200, help="reports of each form")
    ap.add_argument("--passes", type=int, default=50, help="row-phase passes")
    ap.add_argument("--slices", type=int, default=5)
    ap.add_argument("--round-json", action="store_true")
    args = ap.parse_args()
    for var in ("REPORT_RATE", "POINT_DATABASE"):
        if not os.environ.get(var):
            raise SystemExit(f"{var} must be set")
    say = sys.stderr if args.round_json else sys.stdout
    scratch = Scratch(prefix="automation-report-")
    try:
        points = max(FIELDS, PROTO_FIELDS)
        node = dbm.Node(RTU).rec(dbm.SINT32, BASE, points)
        db = dbm.Dbm(scratch, os.environ["POINT_DATABASE"], dbm.config_body([node]), level="3")
        for at in range(0, points, FIELDS):  # one message holds a hundred values
            n = min(FIELDS, points - at)
            db.client.write(RTU, [(BASE + at, n, b"".join(struct.pack("<i", k * 7 - 50) for k in range(at, at + n)))])
        folder = scratch.path("/tmp/report-load")
        os.makedirs(folder, exist_ok=True)
        cmd = [os.environ["REPORT_RATE"], "--dbm", str(db.module.qid), "--folder", folder, "--rtu", str(RTU),
               "--base", str(BASE), "--points", str(FIELDS), "--reports", str(args.reports),
               "--passes", str(args.passes), "--slices", str(args.slices), "--proto-points", str(PROTO_FIELDS)]
        # Every wait in the driver is bounded (6 s); this bound catches a run gone wrong.
        r = subprocess.run(cmd, capture_output=True, text=True, env=scratch.env(),
                           timeout=60 + 0.05 * (3 * args.reports + ROWS * args.passes) + 0.25 * args.reports)
        print(r.stdout, end="", file=say, flush=True)
        if r.returncode != 0:
            raise SystemExit(f"automation_report_rate exit {r.returncode}: {r.stderr.strip()[-400:]}")
        figs, last = parse(r.stdout)
        if len(figs) != 6 or set(last) != {"json", "binary", "protobuf"}:
            raise SystemExit(f"automation_report_rate printed no figures: {r.stdout!r}")
        check_reports(last)
    finally:
        scratch.close()

    bare = figs["reads rounds"]["rate"]  # rounds of 100 one-point reads a second
    rows = []
    for form, key in (("JSON", "reports json"), ("binary", "reports binary")):
        f = figs[key]
        rows.append((f"ReportProc {form} report of {FIELDS} fields, reports/s", PEER, round(f["rate"], 2),
                     round(bare, 2), None, "higher", "ratio",
                     f"{f['count']} reports through ReportWriter::vGenerateReport, one CMD_READ_TYPED (type 2141) "
                     f"per field, file named with ${{TIME}} and 4 kept; the peer is rounds a second of "
                     f"{FIELDS} answered one-point typed reads of the same points from the same queue "
                     f"({figs['reads rounds']['count']} rounds, interleaved in {args.slices} slices)"))
    f, peer = figs["reports protobuf"], figs["proto reads rounds"]
    rows.append((f"ReportProc protobuf report of {PROTO_FIELDS} fields, reports/s", PROTO_PEER, round(f["rate"], 2),
                 round(peer["rate"], 2), None, "higher", "ratio",
                 f"{f['count']} mode-10 reports through ReportWriter::vGenerateReport and the form hooks, one "
                 f"CMD_READ_TYPED (type 2141) per SINT field, each a numbered varint; the peer is rounds a second "
                 f"of {PROTO_FIELDS} answered one-point typed reads of the same points ({peer['count']} rounds, "
                 f"interleaved in {args.slices} slices)"))
    loop = figs["loop passes"]
    rows.append(("ReportProc row phase of four generic rows of mode 10, passes/s", f"{ROWS} x {PEER}",
                 round(loop["rate"], 2), round(bare / ROWS, 2), None, "higher", "ratio",
                 f"{loop['count']} passes of vRowPhase over vGeneric_Data (Mod 10, TrgR 0, Adj 100), two JSON "
                 f"and two binary reports of {FIELDS} fields a pass, publisher NONE; the peer is "
                 f"{ROWS * FIELDS} answered one-point typed reads a pass"))
    print_rows(rows, args.round_json, "ReportProc")


if __name__ == "__main__":
    main()
