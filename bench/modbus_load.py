#!/usr/bin/env python3
"""Polls per second of 125-register reads through ModbusPoller (CMD_POLL
round trips from a test queue, the values stored in PointDatabase) against a
pymodbus server on the loopback, beside a plain MBAP client issuing the same
function 3 reads to the same server.

Environment: MODBUS_POLLER, POINT_DATABASE, UFF_COMPILER.
Prints both rates and "gap x.xx (limit 2.0)": plain rate over master rate."""

import argparse
import os
import shutil
import socket
import struct
import time

from saltrune_test import modbus as rig
from saltrune_test.devices import Farm
from saltrune_test.harness import msg_recv_timed, MSG_REPLY, MT_REQUEST, Msg, Scratch, msg_recv, send_to


ub = rig.ub
RTU, REGS = 1, 125
LIMIT = 2.0


def compile_channel(workdir, port):
    image = ub.build([
        ("system", ub.system_obj()),
        ("cir0101", ub.tcp_circuit_obj(port=port, ttl=3600)),
        ("mastchan01", ub.mastchan_obj(timeout=1000, entries=[(RTU, 1)])),
        ("os0101000001", ub.rtu_obj(name="LOAD", address=RTU, protocol=14, retries=0,
                                    polls=ub.modbus_poll(40001, 4, REGS, 1))),
        ("rt0101000001", ub.rtdb_obj([(REGS, 4, 1)])),
    ])
    return rig.compile_uff(workdir, image, ("DBM.1.cfg", "ModbusPoller%05d.1.cfg" % RTU))


def master_rate(unit, count):
    request = struct.pack("<HHi", RTU, 1, unit.dbm.qid)
    start = time.perf_counter()
    for k in range(count):
        send_to(unit.master.qid, Msg(MT_REQUEST, rig.CMD_POLL, unit.client.id, request))
        r = msg_recv_timed(unit.client, MT_REQUEST)
        while msg_recv(unit.scan.id) is not None:  # the copy to SCAN, not let pile up
            pass
        if r is None or r.cmd != CMD_POLL_REPLY:
            raise SystemExit(f"poll {k} failed: {r!r}\n{unit.log_tail()}")
    return count / (time.perf_counter() - start)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise SystemExit("the server closed the plain client's connection")
        data += chunk
    return data


def plain_rate(port, count):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start = time.perf_counter()
        for k in range(count):
            tid = k & 0xFFFF
            s.sendall(struct.pack(">HHHBBHH", tid, 0, 6, RTU, 3, 0, REGS))
            head = recv_exact(s, 7)
            t, _, length, _ = struct.unpack(">HHHB", head)
            body = recv_exact(s, length - 1)
            if t != tid or body[0] != 3 or body[1] != 2 * REGS:
                raise SystemExit(f"plain read {k}: bad reply {(head + body).hex()}")
        return count / (time.perf_counter() - start)


CMD_POLL_REPLY = rig.CMD_POLL | MSG_REPLY


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=2000, help="reads per side")
    args = ap.parse_args()
    for var in ("MODBUS_POLLER", "POINT_DATABASE", "UFF_COMPILER"):
        if not os.environ.get(var):
            raise SystemExit(f"{var} must be set")

    port = rig.free_port()
    farm = Farm({"tcp": ("tcp", port)}, units=[RTU])
    folder = rig.scratch_dir()
    scratch = Scratch()
    try:
        values = [(7 * k + 1) & 0xFFFF for k in range(REGS)]
        farm.set_hr(RTU, 0, values)
        unit = rig.Unit(scratch, compile_channel(os.path.join(folder, "uff"), port), level="3")
        r = unit.configure(unit.rtu_file(RTU))
        if r is None or r.refused:
            raise SystemExit(f"CMD_CONFIGURE refused: {r!r}\n{unit.log_tail()}")
        master_rate(unit, min(20, args.count))  # connection made, caches warm
        stored = [v for v, good in unit.points(RTU, 1, REGS) if good]
        if stored != values:
            raise SystemExit(f"the database holds {stored[:8]}... not the device's registers")
        plain_rate(port, min(20, args.count))

        m = master_rate(unit, args.count)
        p = plain_rate(port, args.count)
        print(f"master  {m:10.1f} polls/s ({args.count} reads of {REGS} registers via ModbusPoller + PointDatabase)")
        print(f"plain   {p:10.1f} reads/s ({args.count} reads of {REGS} registers, raw MBAP socket)")
        print(f"gap {p / m:.2f} (limit {LIMIT})")
    finally:
        scratch.close()
        farm.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
