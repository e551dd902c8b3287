"""Bounded load run: class 0 polls through DnpPoller and the real point
database against the scripted outstation on the loopback, for a fixed time
or count, whichever ends first. Prints the rate; judges nothing."""

import argparse
import struct
import time

from saltrune_test import dnp3_outstation
from saltrune_test.commands import CMD_POLL
from saltrune_test.harness import MSG_REPLY, Scratch

import dnp_files as df
from conftest import RTU, Unit


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--count", type=int, default=100000)
    a = ap.parse_args()
    scratch = Scratch()
    o = dnp3_outstation.Outstation()
    try:
        port = o.listen_tcp()
        values = bytes([30, 1, 0x00, 0, 2]) + b"".join(b"\x01" + struct.pack("<i", v) for v in (1, 2, 3))
        o.handler = lambda fc, objs, req: [(0, 0, values)] if fc == 1 else None
        u = Unit(scratch, level="4")
        u.configure(RTU, df.rtu_file(RTU, df.tcp_circuit(port), [df.poll(60, 1, 0, 0)]))
        r = u.poll(1)
        assert r is not None and r.cmd == CMD_POLL | MSG_REPLY, u.log_tail()
        done, t0 = 0, time.monotonic()
        while done < a.count and time.monotonic() - t0 < a.seconds:
            r = u.poll(1)
            if r is None or r.cmd != CMD_POLL | MSG_REPLY:
                print("poll failed:", r)
                break
            done += 1
        dt = time.monotonic() - t0
        print(f"{done} polls in {dt:.2f} s: class polls/s {done / dt:.1f}")
    finally:
        o.close()
        scratch.close()


if __name__ == "__main__":
    main()
