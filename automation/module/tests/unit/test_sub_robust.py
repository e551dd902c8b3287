"""ReportProc built with the address and undefined-behaviour sanitizers
(SALTRUNE_ASAN_REPORT_PROC) in a whole unit: rows of the three
subscription types take thousands of random and cut payloads (texts
longer than a point, lengths past the payload's end, deep nesting) from a
peer through mosquitto; afterwards the module still decodes, answers its
control queue and writes its regular report, and no sanitizer spoke."""
import glob
import json
import os
import random
import struct
import time

import pytest

from saltrune_test.commands import CMD_MOD_STAT
from saltrune_test.harness import MT_CONTROL, wait_until
from saltrune_test.mqtt import Peer
from saltrune_test.report_unit import RTU, ReportSite, running
from saltrune_test.unit import build_tree

import pump
from pump import pb_bytes, pb_int, varint

ASAN = os.environ.get("SALTRUNE_ASAN_REPORT_PROC", "")
PAYLOADS = 5000
AT = 41001  # points nothing polls
EXTRA = [{"type": "UINT16", "count": 40, "at": AT}]
SANITIZER_MARKS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:", "LeakSanitizer")

pytestmark = pytest.mark.skipif(not (ASAN and os.access(ASAN, os.X_OK)),
                                reason="no ASan build of ReportProc (SALTRUNE_ASAN_REPORT_PROC)")


def f(name, offset, fmt, count=1, **more):
    return pump.field(name, offset, fmt, count, **more)


ROWS = [  # (report, row type, topic, mode, fields)
    (81, 203, "fz~${RTU}~p3", 11, [f("", 40041, "UINT", units="1"), f("", 40042, "REAL32", units="2"),
                                    f("", AT + 30, "TEXT", units="3"), f("", 40045, "ArrayON", 3, units="4"),
                                    f("", 40045, "UINT"), f("", 0, "ArrayOFF")]),
    (82, 204, "fz~${RTU}~p4", 12, [f("", AT, "UINT", units="1"), f("", 0, "NestStrt", units="2"),
                                    f("", AT + 1, "UINT", units="1"), f("", 0, "NestStrt", units="2"),
                                    f("", AT + 2, "UINT", units="1z"), f("", 0, "NestEnd"), f("", 0, "NestEnd"),
                                    f("", AT + 5, "ArrayON", 3, units="3"), f("", 0, "UINT"), f("", 0, "ArrayOFF"),
                                    f("", AT + 30, "TEXT", units="4")]),
    (83, 205, "fz~${RTU}~j1", 21, [f("a", AT + 10, "UINT", swap=0x100), f("b", AT + 11, "ArrayON", 3),
                                    f("", 0, "UINT"), f("", 0, "ArrayOFF"), f("n", 0, "NestStrt"),
                                    f("x", AT + 15, "REAL32", swap=0x100), f("", 0, "NestEnd"),
                                    f("t", AT + 30, "TEXT"), f("c", AT + 16, "UINT", swap=0x100)]),
    (84, 205, "fz~${RTU}~j0", 20, [f("a", 40051, "UINT", swap=0x100), f("t", AT + 30, "TEXT")]),
]
TOPICS = {n: name.replace("~${RTU}~", "/PUMP1/") for n, _, name, _, _ in ROWS}


def automation():
    rows = [{"Ch": 1, "Rtu": RTU, "Typ": typ, "Rpt": n, "Data": 0, "Mod": 0} for n, typ, _, _, _ in ROWS]
    reports = [{"number": n, "name": name, "mode": mode, "publisher": "MqttLegacyClient", "header": "",
                "archives": 10, "fields": fields} for n, _, name, mode, fields in ROWS]
    # The regular report the module must keep writing.
    rows.append({"Ch": 1, "Rtu": RTU, "Typ": 51, "Rpt": 85, "Data": pump.FIRST, "Mod": 10, "Adj": 150})
    reports.append({"number": 85, "name": "alive.xml", "mode": "xml-values", "publisher": "NONE",
                    "header": 'xml version="1.0"', "archives": 1000, "fields": [f("u", 2, "UINT")]})
    return {"pace_ms": 500, "rows": rows, "reports": reports}


class AsanSite(ReportSite):
    """The unit with the sanitizer build of ReportProc, its reports in files
    of the scratch root."""

    def install_standins(self):
        super().install_standins()
        self.unit.s.install("ReportProc", ASAN)
        self.sanitizer_log = self.unit.s.path("/tmp/sanitizer")
        accelerate = self.unit.accelerate

        def with_options(name, speed):
            accelerate(name, speed)
            if name != "ReportProc":
                return
            path = os.path.join(self.unit.s.bindir, name)
            with open(path) as fh:
                body = fh.read()
            # faketime is preloaded ahead of the sanitizer runtime; the
            # module is killed at the stop, so leaks are not its faults.
            opts = ("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=0:log_path=%s "
                    "UBSAN_OPTIONS=print_stacktrace=1:log_path=%s " % (self.sanitizer_log, self.sanitizer_log))
            with open(path, "w") as fh:
                fh.write(body.replace("exec env ", "exec env " + opts, 1))

        self.unit.accelerate = with_options


@pytest.fixture(scope="module")
def site():
    s = AsanSite(build_tree(), automation(), {RTU: pump.REGS}, mqtt=True, extra_points={RTU: EXTRA})
    yield from running(s)


def nested(depth, leaf):
    out = leaf
    for _ in range(depth):
        out = pb_bytes(2, out)
    return out


def bad_protobuf(rnd):
    kind = rnd.randrange(8)
    if kind == 0:
        return bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 600)))
    if kind == 1:  # a text longer than a point
        return pb_int(1, rnd.randrange(1 << 32)) + pb_bytes(3, b"T" * rnd.randrange(265, 3000))
    if kind == 2:  # a length past the payload's end
        return pb_int(1, 5) + varint(3 << 3 | 2) + varint(rnd.choice([10, 300, 1 << 31, (1 << 64) - 1])) + b"xy"
    if kind == 3:  # deep nesting
        return pb_int(1, 1) + nested(15, pb_int(1, 7))
    if kind == 4:  # a packed array longer than its count, with cut varints
        return pb_bytes(4, b"\xff" * rnd.randrange(1, 40)) + pb_bytes(5, b"\x01\x02\x80")
    if kind == 5:  # cut anywhere
        whole = pb_int(1, 150) + varint(2 << 3 | 5) + struct.pack("<f", 1.5) + pb_bytes(3, b"AB") + nested(3, b"")
        return whole[:rnd.randrange(1, len(whole))]
    if kind == 6:  # unknown wire types and huge field numbers
        return varint((rnd.randrange(1 << 29) << 3) | rnd.choice([3, 4, 6, 7])) + b"\x00" * rnd.randrange(10)
    return varint(rnd.randrange(1 << 64)) * rnd.randrange(1, 30)


def bad_json(rnd):
    kind = rnd.randrange(8)
    if kind == 0:
        return bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 600)))
    if kind == 1:
        return json.dumps({"a": 1, "t": "S" * rnd.randrange(265, 3000), "c": 2}).encode()
    if kind == 2:
        return b'{"n": ' + b'{"x": ' * 15 + b"1" + b"}" * 15 + b', "a": 3}'
    if kind == 3:
        return b'{"b": ' + b"[" * 15 + b"1" + b"]" * 15 + b"}"
    if kind == 4:
        whole = json.dumps({"a": 1, "b": [1, 2, 3, 4, 5], "n": {"x": 2.5}, "t": "hi", "c": 9}).encode()
        return whole[:rnd.randrange(1, len(whole))]
    if kind == 5:
        return b'{"' + b"k" * rnd.randrange(200, 2000) + b'": 1}'
    if kind == 6:
        return b'{"a": ' + b"9" * rnd.randrange(20, 400) + b', "x": -1e999, "b": [' + b"1," * 200 + b"]}"
    return b"{" * rnd.randrange(1, 200)


def sanitizer_lines(site):
    out = [l for l in site.log_lines() if any(m in l for m in SANITIZER_MARKS)]
    for path in glob.glob(site.sanitizer_log + "*"):
        with open(path, errors="replace") as fh:
            out += fh.read().splitlines()[:40]
    return out


def value(site, addr):
    got = site.unit.points(RTU, addr, 1)
    return None if not got else got[0][0]


def report_time(site):
    try:
        return os.stat(site.report("alive.xml")).st_mtime
    except FileNotFoundError:
        return 0


def test_random_and_cut_payloads_leave_the_module_sound(site):
    assert wait_until(lambda: report_time(site) > 0, 40, step=0.2), site.log()
    pid = site.pid("ReportProc")
    with open("/proc/%d/maps" % pid) as fh:
        assert "asan" in fh.read(), "ReportProc runs without the sanitizer runtime"
    peer = Peer(site.broker.port)
    try:
        # The subscriptions are in place once a good message lands.
        def landed():
            peer.publish(TOPICS[83], b'{"a": 11}')
            return wait_until(lambda: value(site, AT + 10) == 11, 2.0, step=0.2)
        assert wait_until(landed, 40, step=0.5), site.log()

        rnd = random.Random(20261220)
        t0 = time.monotonic()
        for k in range(PAYLOADS):
            n = (81, 82, 83, 84)[k % 4]
            payload = bad_protobuf(rnd) if n in (81, 82) else bad_json(rnd)
            peer.publish(TOPICS[n], payload, qos=0 if k % 10 else 1)
        print("%d payloads in %.1f s" % (PAYLOADS, time.monotonic() - t0))
        flood_end = time.time()

        # Still decoding: a good message after the flood lands.
        def landed_again():
            peer.publish(TOPICS[83], b'{"a": 12}')
            return wait_until(lambda: value(site, AT + 10) == 12, 2.0, step=0.2)
        assert wait_until(landed_again, 60, step=0.5), site.log()
    finally:
        peer.close()

    q = site.queue()
    assert q is not None, site.log()
    r = site.unit.ask(q, CMD_MOD_STAT, b"", MT_CONTROL)
    assert r is not None and not r.refused, (r, site.log())
    assert wait_until(lambda: report_time(site) > flood_end, 30, step=0.2), site.log()
    assert site.pids("ReportProc") == [pid], site.log()  # the same process: no restart
    assert not sanitizer_lines(site), sanitizer_lines(site)
