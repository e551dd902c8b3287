"""Subscription rows of types 203 and 205 in a whole unit against their
real peers: a peer publishes through mosquitto, and the values reach the
pump's holding registers through the Modbus task (the pymodbus farm's
write log) or the point database (read back with gwtool), with the
row's trigger after each message."""
import json
import os
import struct
import subprocess

import pytest

from saltrune_test.harness import wait_until
from saltrune_test.mqtt import Peer
from saltrune_test.report_unit import RTU, ReportSite
from saltrune_test.unit import build_tree

import pump
from pump import pb_bytes, pb_float, pb_int

HR = 40001
PB_AT = 40101          # polled on their own: the protobuf row writes through the Modbus task
JS_TASK_AT = 40051     # polled: the JSON row of mode 20
DB_AT = 41001          # points nothing polls: the point database keeps what is written
TRIGGER = DB_AT + 20
EXTRA = [{"type": "UINT16", "count": 32, "at": DB_AT}]
ZERO = 0x100           # a JSON field the message lacks is written as zero


def f(name, offset, fmt, count=1, **more):
    return pump.field(name, offset, fmt, count, **more)


def js_fields(at):
    return [f("a", at, "UINT", swap=ZERO), f("b", at + 1, "UINT", swap=ZERO), f("c", at + 2, "UINT", swap=ZERO)]


# (report, row type, topic template, mode, row extras, fields)
ROWS = [
    (71, 203, "sub~${RTU}~pbv", 11, {"Mod": 1, "TrgR": TRIGGER, "TrVal": 77},
     [f("", PB_AT, "UINT", units="1"), f("", PB_AT + 1, "REAL32", units="2"), f("", PB_AT + 3, "TEXT", units="3")]),
    (72, 205, "sub~${RTU}~jtask", 20, {}, js_fields(JS_TASK_AT)),
    (73, 205, "sub~${RTU}~jdb", 21, {}, js_fields(DB_AT + 10)),
]


def automation():
    rows, reports = [], []
    for n, typ, name, mode, more, fields in ROWS:
        rows.append(dict({"Ch": 1, "Rtu": RTU, "Typ": typ, "Rpt": n, "Data": 0, "Mod": 0}, **more))
        reports.append({"number": n, "name": name, "mode": mode, "publisher": "MqttLegacyClient", "header": "",
                        "archives": 10, "fields": fields})
    return {"pace_ms": 500, "rows": rows, "reports": reports}


class PbSite(ReportSite):
    """The pump with a UINT16, a REAL32 and a UINT16 point from 40101 on,
    each polled on its own so that a write goes back in its own format."""

    def description(self, device_port):
        d = super().description(device_port)
        r = d["channels"][0]["rtus"][0]
        for at, typ, fmt in ((PB_AT, "UINT16", "16 Bit HL"), (PB_AT + 1, "REAL32", "16 Bit HLhl"),
                             (PB_AT + 3, "UINT16", "16 Bit HL")):
            r["polls"].append({"source": at, "count": 1, "format": fmt, "to": at})
            r["points"].append({"type": typ, "count": 1, "at": at})
        return d


@pytest.fixture(scope="module")
def site():
    s = PbSite(build_tree(), automation(), {RTU: pump.REGS}, mqtt=True, extra_points={RTU: EXTRA})
    try:
        s.start()
    except BaseException:
        print(s.log())
        s.close()
        raise
    s.peer = Peer(s.broker.port)
    yield s
    s.peer.close()
    stopped, _ = s.close()
    assert stopped, "processes of the unit outlived the stop"


def gwtool(site, *args):
    exe = os.path.join(site.build_dir, "tools", "gwtool", "gwtool")
    p = subprocess.run([exe, "1", str(RTU), *[str(a) for a in args]], env=site.unit.env(), capture_output=True,
                       timeout=30)
    assert p.returncode == 0, (p.returncode, p.stdout, p.stderr)
    return p.stdout.decode()


def block(site, addr, count):
    """Values of count points from addr as gwtool's JSON block shows them."""
    d = json.loads(gwtool(site, "RJ_BLOCK", addr, count))["d"]
    return [int(d["r%d" % (addr + k)]) for k in range(count)]


def farm(site):
    return site.devices._farm(RTU)


def task_writes(site, register):
    """Values written to holding register (index from 40001) by the Modbus task."""
    out = []
    for _, fn, addr, values in list(farm(site).writes):
        if fn in (6, 16) and addr <= register < addr + len(values):
            out.append(values[register - addr])
    return out


def publish_until(site, topic, payload, done, timeout=40.0):
    """Publishes until done() (the subscription may not be in place yet)."""
    def landed():
        site.peer.publish(topic, payload)
        return wait_until(done, 2.0, step=0.2)
    assert wait_until(landed, timeout, step=0.5), site.log()


def f32_words(x):
    u = struct.unpack("<I", struct.pack("<f", x))[0]
    return [u >> 16, u & 0xFFFF]  # the poll's word order: high word first


def test_protobuf_row_writes_through_the_modbus_task_then_triggers(site):
    reg = PB_AT - HR
    payload = pb_int(1, 150) + pb_float(2, 1.5) + pb_bytes(3, b"AB")
    publish_until(site, "sub/PUMP1/pbv", payload, lambda: block(site, TRIGGER, 1) == [77])
    want = [150] + f32_words(1.5) + pump.text_words("AB")
    assert wait_until(lambda: farm(site).hr(RTU, reg, 4) == want, 10, step=0.2), (farm(site).writes, site.log())
    # The poll reads the float back in its own format.
    assert wait_until(lambda: gwtool(site, "RC_LIST", PB_AT + 1).startswith("%d, REAL32, 1.5" % (PB_AT + 1)), 10,
                      step=0.3), gwtool(site, "RC_LIST", PB_AT + 1)

    # Field 2 first: the search never goes back, so 1 and 3 are not taken.
    gwtool(site, "WV_DBM", TRIGGER, "UINT16", 0)
    payload = pb_float(2, 2.5) + pb_int(1, 151) + pb_bytes(3, b"CD")
    publish_until(site, "sub/PUMP1/pbv", payload, lambda: block(site, TRIGGER, 1) == [77])
    want = [150] + f32_words(2.5) + pump.text_words("AB")
    assert wait_until(lambda: farm(site).hr(RTU, reg, 4) == want, 10, step=0.2), (farm(site).writes, site.log())
    assert site.wait_log("Ran out of Matching TagsID"), site.log()
    assert all(v != [151] for _, _, a, v in farm(site).writes if a == reg), farm(site).writes


def test_json_rows_zero_the_fields_a_message_lacks(site):
    reg = JS_TASK_AT - HR
    farm(site).set_hr(RTU, reg, [9, 9, 9])
    publish_until(site, "sub/PUMP1/jdb", b'{"a": 5, "b": 6, "c": 7}', lambda: block(site, DB_AT + 10, 3) == [5, 6, 7])
    # "a" after "b" is not taken: a and c, flagged, are written as zero.
    publish_until(site, "sub/PUMP1/jdb", b'{"b": 1, "a": 2}', lambda: block(site, DB_AT + 10, 3) == [0, 1, 0])
    publish_until(site, "sub/PUMP1/jtask", b'{"b": 1, "a": 2}', lambda: farm(site).hr(RTU, reg, 3) == [0, 1, 0])
    assert task_writes(site, reg) and task_writes(site, reg + 2), farm(site).writes
