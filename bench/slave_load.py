#!/usr/bin/env python3
"""Requests per second of function 3 for 125 registers over parallel
Modbus/TCP connections: MbTcpSlaved answering from a real PointDatabase,
beside a libmodbus server holding the same registers, both loaded by the
same libmodbus client (one connection per thread).

Environment: MBTCP_SLAVED, POINT_DATABASE, SLAVE_LOAD_CLIENT, SLAVE_LOAD_SERVER.
Prints both rates and "ratio x.xx (slave over libmodbus)"."""

import argparse
import os
import re
import subprocess

from saltrune_test import dbm as dbm_rig
from saltrune_test import host as host_rig
from saltrune_test.harness import Scratch

RTU, UNIT, CHANNEL, REGS = 5, 7, 1, 125


def register_value(k):
    """As bench/slave_load.hpp has it."""
    return (7 * k + 1) & 0xFFFF


def client_cmd(port, threads, count=0, seconds=0):
    """slave_load_client on the port: count reads per connection, or for seconds."""
    limit = ["--count", str(count)] if count else ["--seconds", str(seconds)]
    return [os.environ["SLAVE_LOAD_CLIENT"], "--port", str(port), "--unit", str(UNIT),
            "--threads", str(threads)] + limit


def client_result(out):
    """(requests, errors, rate) from the client's result line, or None."""
    m = re.search(r"requests (\d+) errors (\d+) seconds ([0-9.]+) rate ([0-9.]+)", out)
    return (int(m.group(1)), int(m.group(2)), float(m.group(4))) if m else None


def run_client(port, args):
    cmd = client_cmd(port, args.threads, args.count, args.seconds)
    bound = (args.seconds if not args.count else 0) + 60
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=bound)
    got = client_result(r.stdout)
    if r.returncode != 0 or not got:
        raise SystemExit(f"client failed ({r.returncode}): {r.stdout}{r.stderr}")
    return got


def slave_rate(args):
    scratch = Scratch()
    slave = None
    try:
        values = [register_value(k) for k in range(REGS)]
        dbm = host_rig.point_database(scratch, RTU, [(dbm_rig.UINT16, 40001, REGS)], [(40001, values)],
                                      level="2")
        host_rig.serve_channel(scratch, CHANNEL, {"DBM": dbm.qid})
        slave = host_rig.TcpSlave(scratch, [(UNIT, CHANNEL, RTU)], flags=host_rig.FLAG_MBAP, suffix=5,
                                  level="4")
        run_client(slave.port, argparse.Namespace(count=5, seconds=0, threads=1))  # caches warm
        return run_client(slave.port, args)
    finally:
        if slave is not None:
            slave.close()
        scratch.close()


def reference_rate(args):
    server = subprocess.Popen([os.environ["SLAVE_LOAD_SERVER"], "--lifetime", str(args.seconds + 120)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        m = re.match(r"listening on port (\d+)", line)
        if not m:
            raise SystemExit(f"libmodbus server did not start: {line}{server.stderr.read()}")
        return run_client(int(m.group(1)), args)
    finally:
        server.terminate()
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait(timeout=5)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=5.0, help="load time per side")
    ap.add_argument("--count", type=int, default=0, help="reads per connection instead of a time")
    ap.add_argument("--threads", type=int, default=4, help="parallel connections (the daemon takes 4)")
    args = ap.parse_args()
    for var in ("MBTCP_SLAVED", "POINT_DATABASE", "SLAVE_LOAD_CLIENT", "SLAVE_LOAD_SERVER"):
        if not os.environ.get(var):
            raise SystemExit(f"{var} must be set")
    s_done, s_err, s_rate = slave_rate(args)
    r_done, r_err, r_rate = reference_rate(args)
    print(f"slave     {s_rate:10.1f} requests/s ({s_done} reads of {REGS} registers, {s_err} errors, "
          f"{args.threads} connections to MbTcpSlaved + PointDatabase)")
    print(f"libmodbus {r_rate:10.1f} requests/s ({r_done} reads of {REGS} registers, {r_err} errors, "
          f"{args.threads} connections to one select loop)")
    print(f"ratio {s_rate / r_rate:.2f} (slave over libmodbus)")


if __name__ == "__main__":
    main()
