#!/usr/bin/env python3
"""Subscribed messages of about 4 KB through ReportProc into the point
database, in a whole unit (SALTRUNE_BUILD_DIR): a paho peer publishes
--messages protobuf messages (row type 204, mode 12: a sequence number and
a packed array of 1300 values) and as many JSON messages (row type 205,
mode 21: a sequence number and an array of 560 values) through mosquitto
to the unit's MQTT client, which hands them to ReportProc. The rate is the
messages a second, published in windows of three (what ReportProc's
queue holds at once: the unit's MQTT client drops what does not fit),
each window's last sequence number waited for in the point database; the
figure stands only when the last message's values are there. Beside each, python3-protobuf and json.loads parse the same
payload in this process: a sanity reference, not a race.

Runs in an IPC and network namespace of its own (${SALTRUNE_ISOLATED}).
Prints one line per figure; with --round-json one contract line each.
Every wait is bounded."""

import argparse
import json
import os
import sys
import re
import time

from saltrune_test.harness import own_ipc_namespace, wait_until
from saltrune_test.load_counters import print_rows
from saltrune_test.mqtt import Peer
from saltrune_test.report_unit import RTU, ReportSite

AT = 41001
PB_VALUES, JS_VALUES = 1300, 560
SEQ_PB, SEQ_JS = AT, AT + 1
PB_ARRAY, JS_ARRAY = AT + 10, AT + 10 + PB_VALUES
TOPICS = {"pb": "load/PUMP1/pb", "js": "load/PUMP1/js"}
WINDOW = 3


def varint(v):
    out = b""
    while True:
        c, v = v & 0x7F, v >> 7
        out += bytes([c | (0x80 if v else 0)])
        if not v:
            return out


def pb_payload(seq):
    body = b"".join(varint(20000 + (seq * 7 + k) % 40000) for k in range(PB_VALUES))
    return varint(1 << 3) + varint(seq) + varint(2 << 3 | 2) + varint(len(body)) + body


def js_payload(seq):
    return json.dumps({"seq": seq, "v": [20000 + (seq * 7 + k) % 40000 for k in range(JS_VALUES)]}).encode()


def field(name, offset, fmt, count=1, units=""):
    return {"name": name, "offset": offset, "format": fmt, "count": count, "units": units}


def automation():
    reports = [
        {"number": 91, "name": "load~${RTU}~pb", "mode": 12, "publisher": "MqttLegacyClient", "header": "",
         "archives": 10, "fields": [field("", SEQ_PB, "UINT", units="1"),
                                    field("", PB_ARRAY, "ArrayON", PB_VALUES, units="2"), field("", 0, "UINT"),
                                    field("", 0, "ArrayOFF")]},
        {"number": 92, "name": "load~${RTU}~js", "mode": 21, "publisher": "MqttLegacyClient", "header": "",
         "archives": 10, "fields": [field("seq", SEQ_JS, "UINT"), field("v", JS_ARRAY, "ArrayON", JS_VALUES),
                                    field("", 0, "UINT"), field("", 0, "ArrayOFF")]},
    ]
    rows = [{"Ch": 1, "Rtu": RTU, "Typ": 204 if r["number"] == 91 else 205, "Rpt": r["number"], "Data": 0, "Mod": 0}
            for r in reports]
    # A short pace: each pass takes a handful of messages.
    return {"pace_ms": 8, "rows": rows, "reports": reports}


def value(site, addr):
    got = site.unit.points(RTU, addr, 1)
    return None if not got else got[0][0]


def dropped(site):
    """Messages the client could not hand on: a line each, and the count of
    those the log's limiter held back (" (N more)" on the next line)."""
    total = 0
    for l in site.log_lines():
        if "error sending mail to" in l:
            m = re.search(r" \((\d+) more\)$", l)
            total += 1 + (int(m.group(1)) if m else 0)
    return total


def run_side(site, peer, kind, count, base):
    """Messages a second through to the point database, in windows of
    WINDOW messages (what the module's queue holds at once: the client
    drops what does not fit), each window's last sequence number waited
    for before the next is published."""
    make = pb_payload if kind == "pb" else js_payload
    seq_at = SEQ_PB if kind == "pb" else SEQ_JS
    array_at = PB_ARRAY if kind == "pb" else JS_ARRAY
    payloads = [make(base + k) for k in range(count)]
    drops = dropped(site)
    t0 = time.monotonic()
    for w in range(0, count, WINDOW):
        last = base + min(count, w + WINDOW) - 1
        for k in range(w, min(count, w + WINDOW)):
            peer.publish(TOPICS[kind], payloads[k], qos=1)
        if not wait_until(lambda: value(site, seq_at) == last, 10, step=0.0005):
            raise SystemExit(f"{kind}: message {last} never reached the point database: {value(site, seq_at)}\n"
                             f"{site.log(3000)}")
    seconds = time.monotonic() - t0
    # The last message's array is there too.
    ks = (0, 1, (PB_VALUES if kind == "pb" else JS_VALUES) - 1)
    want = [20000 + (last * 7 + k) % 40000 for k in ks]
    got = [value(site, array_at + k) for k in ks]
    if got != want:
        raise SystemExit(f"{kind}: the last message's values are not in the point database: {got} for {want}\n{site.log(3000)}")
    return count / seconds, dropped(site) - drops, len(payloads[-1]), seconds


def parse_rate(kind, count):
    make = pb_payload if kind == "pb" else js_payload
    payloads = [make(k) for k in range(count)]
    if kind == "pb":
        from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
        fd = descriptor_pb2.FileDescriptorProto(name="load.proto", package="load")
        m = fd.message_type.add(name="Load")
        m.field.add(name="seq", number=1, type=13, label=1)
        m.field.add(name="v", number=2, type=13, label=3).options.packed = True
        pool = descriptor_pool.DescriptorPool()
        pool.Add(fd)
        cls = message_factory.GetMessageClass(pool.FindMessageTypeByName("load.Load")) \
            if hasattr(message_factory, "GetMessageClass") else \
            message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName("load.Load"))
        t0 = time.perf_counter()
        for p in payloads:
            x = cls()
            x.ParseFromString(p)
            assert len(x.v) == PB_VALUES
    else:
        t0 = time.perf_counter()
        for p in payloads:
            assert len(json.loads(p)["v"]) == JS_VALUES
    return count / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--messages", type=int, default=1000, help="messages of each kind")
    ap.add_argument("--round-json", action="store_true")
    args = ap.parse_args()
    build = os.environ.get("SALTRUNE_BUILD_DIR")
    if not build:
        raise SystemExit("SALTRUNE_BUILD_DIR must be set")
    if not own_ipc_namespace():
        raise SystemExit("run in an IPC namespace of its own (unshare --ipc)")
    say = sys.stderr if args.round_json else sys.stdout
    site = ReportSite(os.path.abspath(build), automation(), {RTU: [0] * 64}, mqtt=True,
                      extra_points={RTU: [{"type": "UINT16", "count": 10 + PB_VALUES + JS_VALUES, "at": AT}]})
    figs = {}
    try:
        site.start()
        peer = Peer(site.broker.port)
        try:
            # The subscriptions are in place once a first message of each lands.
            for kind, make, at in (("pb", pb_payload, SEQ_PB), ("js", js_payload, SEQ_JS)):
                def landed():
                    peer.publish(TOPICS[kind], make(1))
                    return wait_until(lambda: value(site, at) == 1, 2.0, step=0.1)
                if not wait_until(landed, 60, step=0.5):
                    raise SystemExit(f"{kind}: the subscription never delivered: {site.log()}")
            for kind in ("pb", "js"):
                figs[kind] = run_side(site, peer, kind, args.messages, 2)
                print(f"{kind} {args.messages} messages of {figs[kind][2]} bytes in {figs[kind][3]:.2f} s "
                      f"({figs[kind][1]} dropped by the client) rate {figs[kind][0]:.1f}", file=say, flush=True)
        finally:
            peer.close()
    finally:
        site.close()
    rows = []
    for kind, name, parser in (("pb", "protobuf (row type 204)", "python3-protobuf ParseFromString"),
                               ("js", "JSON (row type 205)", "python3 json.loads")):
        rate, drops, size, seconds = figs[kind]
        peer = parse_rate(kind, max(200, args.messages))
        rows.append((f"ReportProc {name} messages of {size} bytes into the point database, msgs/s",
                     f"{parser} of the same payload", round(rate, 1), round(peer, 1), None, "higher", "ratio",
                     f"{args.messages} messages published by paho (QoS 1) through mosquitto and the unit's MQTT "
                     f"client in windows of {WINDOW}, each window's last sequence number waited for in the point "
                     f"database ({seconds:.2f} s, {drops} sends the client dropped), the last message's array "
                     f"values read back; pace 8 ms on ReportProc's 8 times faster clock; the peer parses in this "
                     f"process (a sanity reference)"))
    print_rows(rows, args.round_json, "ReportProc")


if __name__ == "__main__":
    main()
