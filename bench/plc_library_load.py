#!/usr/bin/env python3
"""The PLC library's data moves under load, in PlcEngine as a module on a
unit of real point databases (saltrune_test.plc_library_unit).

DMOV: a begin program calls DMOV of n points (n = 10, 100, 1000) from node
9 of channel 2's database to other points of the same node once a cycle,
at a target cycle time of 0, for --seconds; the figures are the points
moved per second and the mean cycle's stretch over the same program with
the call switched off. Beside it, on the same database and points, this
script's own CMD_WRITE_DATA of all n points in one message, answered: the
cost of DMOV's one message per point (and its read) against one message.

MESSARK: the same program appends a 40-character record to a message
archive of 4096 bytes once a cycle; the figure is the mean cycle's stretch,
beside the script's own two system commands ("rw" and "ro") to the same
root, answered: what the archive costs beyond the root's two round trips.

Environment: PLC_ENGINE, POINT_DATABASE, SCAN_SCHEDULER, MODBUS_POLLER,
UFF_COMPILER. Prints one line per measurement; with --round-json one
contract line each. Every loop is bounded by --seconds."""

import argparse
import struct
import sys
import time

from saltrune_test import plc_link as pl
from saltrune_test.harness import Msg, Queue, Scratch, send_to
from saltrune_test.load_counters import print_rows
from saltrune_test.plc_engine import CMD_SYS_CMD, MT_PLC_ROOT
from saltrune_test.plc_image import PlcImage
from saltrune_test.plc_library_unit import INT_BASE, RTU_STAND, LibraryUnit

from plc_rig import module_plc, run_application

SIZES = (10, 100, 1000)
CHANNEL = 2
SOURCE, TARGET = INT_BASE, INT_BASE + 1000  # node 9: 2000 SINT32 points from 100
PEER = "one CMD_WRITE_DATA of the same points"


ARK_PATH = "/tmp/saltrune/load.ark"
ARK_BYTES = 4096
ARK_TEXT = "TANK1 LEVEL HIGH 87.5 % AT PUMP STATION"


def application():
    """CYC counts every cycle; while GO is on, each cycle calls DMOV(a1..a7)
    into RES and counts the call in CALLS; while ARK is on, MESSARK(PATH,
    CAP, TXT) into RES, counted the same way."""
    img = PlcImage("LIBLOAD", cycle_ms=0)
    for name in ("a1", "a2", "a3", "a4", "a5", "a6", "a7", "RES", "CYC", "CALLS"):
        img.analog(name)
    img.analog("ONE", init=1)
    img.analog("CAP", init=ARK_BYTES)
    img.message("PATH", init=ARK_PATH)
    img.message("TXT", init=ARK_TEXT)
    img.boolean("GO")
    img.boolean("ARK")
    img.user_function("DMOV", number=1)
    img.user_function("MESSARK", number=2)
    p = img.program("MAIN", kind="begin")
    p.emit("ADDI", "CYC", "CYC", "ONE")
    p.emit("JF", "GO", "nodmov")
    for i in range(1, 8):
        p.emit("PUSHI", "a%d" % i)
    p.emit("UCALLI", "RES", "DMOV")
    p.emit("ADDI", "CALLS", "CALLS", "ONE")
    p.label("nodmov")
    p.emit("JF", "ARK", "idle")
    p.emit("PUSHM", "PATH").emit("PUSHI", "CAP").emit("PUSHM", "TXT").emit("UCALLI", "RES", "MESSARK")
    p.emit("ADDI", "CALLS", "CALLS", "ONE")
    p.label("idle")
    p.emit("END")
    return img


class Engine:
    """PlcEngine as the module of channel 3, its link client, the app."""

    def __init__(self, scratch, unit):
        self.line, self.module, self.client = module_plc(scratch, 3)
        self.img = application()
        run_application(self.client, self.img.build())

    def write(self, **values):
        items = []
        for name, v in values.items():
            kind = pl.BOOLEAN if name in ("GO", "ARK") else pl.ANALOG
            items.append((kind, self.img.number(name), 0, v))
        if self.client.service(pl.write_objects(items)).status != 0:
            raise SystemExit(f"write of {sorted(values)} refused")

    def read(self, *names):
        a = self.client.service(pl.read_objects([(pl.ANALOG, self.img.number(n)) for n in names]))
        return [o.value for o in pl.parse_objects(a.data)]

    def close(self):
        self.client.close()
        self.line.close()


def counted(engine, seconds, go, switch="GO"):
    """(seconds, cycles, calls) over one spell with the call on or off."""
    engine.write(**{switch: go})
    t0 = time.monotonic()
    c0, k0 = engine.read("CYC", "CALLS")
    time.sleep(seconds)
    c1, k1 = engine.read("CYC", "CALLS")
    t1 = time.monotonic()
    engine.write(**{switch: False})
    return t1 - t0, c1 - c0, k1 - k0


def multi_write(unit, n, seconds):
    """Points per second and seconds per message of answered n-point writes."""
    values = b"".join(struct.pack("<i", v) for v in range(n))
    db = unit.db[CHANNEL]
    count, t0 = 0, time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        db.write(RTU_STAND, [(TARGET, n, values)])  # asserts a good answer
        count += 1
    dt = time.monotonic() - t0
    return count * n / dt, dt / max(count, 1)


def measure_dmov(engine, unit, seconds, say):
    """The DMOV figures for every size: (pair, peer name, project, peer,
    goal, better, goal_on, detail) rows."""
    rows = []
    unit.put(CHANNEL, RTU_STAND, SOURCE, list(range(1000)))
    for n in SIZES:
        engine.write(a1=CHANNEL, a2=RTU_STAND, a3=SOURCE, a4=n, a5=CHANNEL, a6=RTU_STAND, a7=TARGET, RES=-99)
        idle_s, idle_cycles, _ = counted(engine, seconds, False)
        busy_s, busy_cycles, calls = counted(engine, seconds, True)
        res = engine.read("RES")[0]
        if calls == 0 or res != 0:
            raise SystemExit(f"DMOV of {n} points: {calls} calls, result {res}")
        moved = [v for v, _ in unit.ints(CHANNEL, RTU_STAND, TARGET + n - 2, 2)]
        if moved != [n - 2, n - 1]:
            raise SystemExit(f"DMOV of {n} points left {moved} at its last two points")
        rate = calls * n / busy_s
        idle_ms = 1000 * idle_s / max(idle_cycles, 1)
        busy_ms = 1000 * busy_s / max(busy_cycles, 1)
        peer_rate, peer_s = multi_write(unit, n, seconds)
        print(f"DMOV {n} points: {rate:.0f} points/s, cycle {busy_ms:.2f} ms against {idle_ms:.2f} ms idle "
              f"(+{busy_ms - idle_ms:.2f} ms); one {n}-point write: {peer_rate:.0f} points/s, "
              f"{1000 * peer_s:.2f} ms a message", file=say, flush=True)
        detail = (f"DMOV once a cycle at target cycle 0 for {seconds} s, one message per point to the same "
                  f"database; the peer is this script's answered {n}-point CMD_WRITE_DATA")
        rows.append((f"DMOV of {n} points, points per second", PEER, round(rate), round(peer_rate), 0.02,
                     "higher", "ratio", detail))
        rows.append((f"PLC cycle stretch by DMOV of {n} points, ms", PEER + " (ms a message)",
                     round(busy_ms - idle_ms, 3), round(1000 * peer_s, 3), 50, "lower", "ratio",
                     f"mean cycle with the call less the mean without it ({idle_ms:.2f} ms)"))
    return rows


def root_round_trips(unit, seconds):
    """Seconds per pair of answered "rw" and "ro" system commands to the
    unit's root, sent by this script the way the module sends them."""
    q = Queue()
    try:
        count, t0 = 0, time.monotonic()
        end = t0 + seconds
        while time.monotonic() < end:
            for cmd in (b"rw", b"ro"):
                send_to(unit.root.id, Msg(MT_PLC_ROOT, CMD_SYS_CMD, q.id, cmd + b"\0", 256))
                if q.recv(MT_PLC_ROOT, timeout=5.0) is None:
                    raise SystemExit("the root did not answer a system command")
            count += 1
        return (time.monotonic() - t0) / max(count, 1)
    finally:
        q.remove()


def measure_messark(engine, unit, seconds, say):
    """MESSARK's cycle stretch against the root's two round trips."""
    idle_s, idle_cycles, _ = counted(engine, seconds, False, "ARK")
    busy_s, busy_cycles, calls = counted(engine, seconds, True, "ARK")
    res = engine.read("RES")[0]
    if calls == 0 or res != 0:
        raise SystemExit(f"MESSARK: {calls} calls, result {res}")
    idle_ms = 1000 * idle_s / max(idle_cycles, 1)
    busy_ms = 1000 * busy_s / max(busy_cycles, 1)
    peer_ms = 1000 * root_round_trips(unit, seconds)
    print(f"MESSARK: cycle {busy_ms:.2f} ms against {idle_ms:.2f} ms idle (+{busy_ms - idle_ms:.2f} ms); "
          f"the root's rw and ro: {peer_ms:.2f} ms", file=say, flush=True)
    detail = (f"MESSARK of a {len(ARK_TEXT)}-character record into a {ARK_BYTES}-byte archive once a cycle; "
              "the peer is this script's answered rw and ro to the same root")
    return [("PLC cycle stretch by MESSARK, ms", "the root's rw and ro, answered (ms)",
             round(busy_ms - idle_ms, 3), round(peer_ms, 3), 2.0, "lower", "ratio", detail)]


# Each measurement: (engine, unit, seconds, say) -> rows.
MEASUREMENTS = [measure_dmov, measure_messark]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--round-json", action="store_true")
    args = ap.parse_args()
    say = sys.stderr if args.round_json else sys.stdout
    scratch = Scratch(prefix="plc-library-")
    unit = engine = None
    rows = []
    try:
        unit = LibraryUnit(scratch, int_points=2000)
        engine = Engine(scratch, unit)
        for measure in MEASUREMENTS:
            rows += measure(engine, unit, args.seconds, say)
    finally:
        if engine:
            engine.close()
        if unit:
            unit.close()
        scratch.close()
    print_rows(rows, args.round_json, "PlcEngine")


if __name__ == "__main__":
    main()
