#!/usr/bin/env python3
"""ReadProperty polls per second through BacnetPoller (CMD_POLL round trips
from a test queue, each a confirmed ReadProperty of a node-bacnet device,
the value stored in PointDatabase), beside node-bacnet's own client reading
the same property of the same device. Runs in a network namespace of its
own (unshare --net --ipc), on the process tests' veth network.

Environment: BACNET_POLLER, POINT_DATABASE, NODE_PATH.
Prints both rates and their ratio; nothing judges them."""

import argparse
import os
import signal
import struct
import sys
import time

from saltrune_test import bacnet_rig as rig
from saltrune_test import dbm, modbus
from saltrune_test.harness import MT_REQUEST, Msg, Scratch, close_showing_logs, msg_recv_blocking, send_to

RTU, DEVICE, OWN, PORT = 1, 1234, 4001, 47850


def master_rate(unit, count):
    request = struct.pack("<HHi", RTU, 1, unit.dbm.qid)
    start = time.perf_counter()
    for k in range(count):
        send_to(unit.master.qid, Msg(MT_REQUEST, modbus.CMD_POLL, unit.client.id, request))
        signal.alarm(10)  # bounds the blocking receive
        try:
            raw, t = msg_recv_blocking(unit.client.id, MT_REQUEST)
        finally:
            signal.alarm(0)
        r = Msg.decode(raw, t)
        if r.refused:
            raise SystemExit(f"poll {k} failed: {r!r}\n{unit.log_tail()}")
    return count / (time.perf_counter() - start)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=2000, help="polls through the master")
    ap.add_argument("--seconds", type=float, default=5, help="length of the node-bacnet client's run")
    a = ap.parse_args()
    signal.signal(signal.SIGALRM, lambda *_: None)
    os.environ.update({"BACNET_IFACE": "v0", "BACNET_IP_PORT": str(PORT), "BACNET_APDU_TIMEOUT": "1000"})
    net = rig.Network()
    scratch = Scratch()
    reader = None
    try:
        dev = rig.device(net, PORT, DEVICE, [rig.obj(rig.AI, 1, **{str(rig.PV): [{"type": rig.T_REAL, "value": 23.75}]})])
        node = dbm.Node(RTU)
        node.rec(dbm.REAL32, 42001, 1)
        files = {RTU: rig.rtu_file(RTU, "LOAD", DEVICE, OWN, [(rig.AI, rig.PV, 1, 42001, 0)])}
        unit = modbus.Unit(scratch, rig.channel_dir([node], files), level="4", program_var="BACNET_POLLER",
                           service="BacnetPoller", logname="BACntIP1")
        unit.configure_all((RTU,))
        master_rate(unit, 5)  # the binding
        rate = master_rate(unit, a.count)
        reader = rig.Peer(net, "reader", {"port": PORT + 1, "bind": rig.STRANGER_IP,
                                          "device": f"{rig.DEVICE_IP}:{PORT}", "seconds": a.seconds}, ready=False)
        done = reader.wait("done", a.seconds + 10)
        if done is None or done["reads"] == 0:
            raise SystemExit(f"node-bacnet's client did not finish: {done} {reader.stderr()}")
        plain = done["reads"] / done["seconds"]
        print(f"BacnetPoller {rate:.0f} polls/s ({a.count} polls), node-bacnet client {plain:.0f} reads/s "
              f"({done['reads']} reads, {done['failed']} failed), ratio {rate / plain:.2f}")
    finally:
        rig.Peer.close_all()
        close_showing_logs(scratch, lines=0)
        net.close()


if __name__ == "__main__":
    main()
