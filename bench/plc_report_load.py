#!/usr/bin/env python3
"""GENRPT under load, in PlcEngine as a module with a real PointDatabase
as channel 3's database and a root that runs the module's moves.

A begin program calls GENRPT once a cycle (target cycle time 0) on a
template of 100 register fields, for --seconds, in each style: Vornholt
(binary records, one database exchange per register, the move by the
root) and Pyke (XML, one exchange per field). The figure is the seconds
one report takes. Beside it, this script's own 100 one-point typed reads
of the same points from the same database, answered one by one: the
floor that one exchange per register sets.

Environment: PLC_ENGINE, POINT_DATABASE. Prints one line per measurement;
with --round-json one contract line each. Every loop is bounded by
--seconds."""

import argparse
import os
import shutil
import struct
import sys
import time

from saltrune_test import dbm
from saltrune_test import plc_link as pl
from saltrune_test.harness import NameServer, Scratch
from saltrune_test.load_counters import print_rows
from saltrune_test.plc_engine import SystemCommandRoot
from saltrune_test.plc_images.report_images import report_app

from plc_rig import module_plc, run_application

CHANNEL, RTU = 3, 4
FIELDS = 100
BASE = 1000
TEMPLATES, REPORTS = "/home/tunnel/config/", "/usr/saltrune/reports/"
PEER = "100 one-point typed reads by this script"


def templates():
    fields = "".join('  <field name="f%d" dst="uint16" addr="%d" src="uint16">\n  </field>\n' % (k, BASE + k)
                     for k in range(FIELDS))
    return {
        "vornholt": '<report style="Vornholt" name="Load" topic="${device}/load" version="1.0">\n' + fields + "</report>",
        "pyke": '<report style="Pyke" name="Load" schemalocation="urn:load load.xsd" topic="t" version="1.0">\n'
                + fields + "</report>",
    }


class Engine:
    def __init__(self, scratch):
        self.line, self.module, self.client = module_plc(scratch, CHANNEL)
        self.img = report_app(cycle_ms=0, repeat=True, TDIR=TEMPLATES, RDIR=REPORTS, DEV="dev", CHAN=CHANNEL, RTU=RTU)
        run_application(self.client, self.img.build())
        self.vars = pl.AppVars(self.client, self.img)

    def set(self, name, value):
        try:
            self.vars.set(**{name: value})
        except AssertionError as e:
            raise SystemExit(str(e))

    def analog(self, name):
        return self.vars.read(pl.ANALOG, name)

    def close(self):
        self.client.close()
        self.line.close()


def reports_spell(engine, scratch, style, seconds):
    """Seconds a report of the style takes, over one spell of reports."""
    engine.set("TNAME", style)
    engine.set("RES", -99)
    r0 = engine.analog("RUNS")
    t0 = time.monotonic()
    engine.set("G_RPT", True)
    time.sleep(seconds)
    engine.set("G_RPT", False)
    t1 = time.monotonic()
    time.sleep(0.2)  # the call of the last cycle ends
    runs = engine.analog("RUNS") - r0
    res = engine.analog("RES")
    made = os.listdir(scratch.path(REPORTS))
    if runs <= 0 or res != 0 or not made:
        raise SystemExit(f"GENRPT {style}: {runs} calls, result {res}, {len(made)} reports")
    shutil.rmtree(scratch.path(REPORTS))
    os.makedirs(scratch.path(REPORTS))
    return (t1 - t0) / runs


def peer_reads(db, seconds):
    """Seconds for 100 answered one-point typed reads, over the spell."""
    rounds, t0 = 0, time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        for k in range(FIELDS):
            db.client.typed(RTU, BASE + k, 1)
        rounds += 1
    return (time.monotonic() - t0) / max(rounds, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--round-json", action="store_true")
    args = ap.parse_args()
    say = sys.stderr if args.round_json else sys.stdout
    scratch = Scratch(prefix="plc-report-")
    engine = None
    rows = []
    try:
        node = dbm.Node(RTU).rec(dbm.UINT16, BASE, FIELDS)
        db = dbm.Dbm(scratch, os.environ["POINT_DATABASE"], dbm.config_body([node]), level="3")
        launcher = NameServer({"DBM": db.module.qid}, launcher=True)
        scratch.servers.append(launcher)
        SystemCommandRoot(scratch, {"Channel%02d" % CHANNEL: launcher.id})
        db.client.write(RTU, [(BASE, FIELDS, b"".join(struct.pack("<I", k) for k in range(FIELDS)))])
        for name, text in templates().items():
            path = scratch.path(TEMPLATES + name + ".xml")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        os.makedirs(scratch.path(REPORTS), exist_ok=True)
        engine = Engine(scratch)
        peer = peer_reads(db, args.seconds)
        for style in ("vornholt", "pyke"):
            took = reports_spell(engine, scratch, style, args.seconds)
            print(f"GENRPT {style} of {FIELDS} fields: {1000 * took:.1f} ms a report; "
                  f"{FIELDS} one-point reads by the script: {1000 * peer:.1f} ms", file=say, flush=True)
            rows.append((f"GENRPT {style} of {FIELDS} register fields, ms a report", PEER, round(1000 * took, 3),
                         round(1000 * peer, 3), 3, "lower", "ratio",
                         f"GENRPT once a cycle at target cycle 0 for {args.seconds} s, one database exchange per "
                         f"register{', the move by the root' if style == 'vornholt' else ''}; the peer is this "
                         f"script's {FIELDS} answered one-point CMD_READ_TYPED"))
    finally:
        if engine:
            engine.close()
        scratch.close()
    print_rows(rows, args.round_json, "PlcEngine")


if __name__ == "__main__":
    main()
