"""ReportProc's protobuf and XML reports in a whole unit over a pymodbus
pump: the protobuf report the MQTT client publishes to mosquitto decodes
(protoc --decode_raw and a wire reader of the test's own) into the fields
its definition numbers, and the XML reports of both modes parse with
xmllint whatever their names, units and texts hold."""
import os
import re
import struct
import subprocess

import pytest

from saltrune_test.harness import wait_until
from saltrune_test.mqtt import TopicSub
from saltrune_test.report_unit import RTU, ReportSite, running
from saltrune_test.unit import build_tree

import pump

TOPIC = "plant/PUMP1/pb"
ODD = 'a<&"b'


def f(name, offset, fmt, units="", count=1, **more):
    return pump.field(name, offset, fmt, count, units=units, **more)


PB_FIELDS = [
    f("u", 2, "UINT", "1"),
    f("n", 25, "SINT-16", "2"),
    f("fmul", 2, "REAL32", "3", math1="F*0.1"),
    f("nest", 2, "NestStrt", "4"), f("inner", 2, "UINT", "1"), f("end", 2, "NestEnd"),
    f("arr", 2, "ArrayON", "5", count=3), f("el", 2, "UINT", "0"), f("off", 2, "ArrayOFF"),
]

XML_FIELDS = [
    f("u", 2, "UINT", "m3"), f(ODD, 6, "TEXT", 'm&"<', count=3),
    f("+", 2, "NestStrt"), f("w", 24, "UINT-16"), f("x", 2, "NestEnd"),
    f(ODD, 2, "ArrayON"), f("s", 25, "SINT-16"), f("o", 2, "ArrayOFF"),
    f(">=1", 2, "IF THEN"), f("shown", 2, "UINT"), f("e", 2, "END IF"),
]

REPORTS = [  # (number, template, mode, publisher, fields)
    (41, "pb_${TIME}~~plant~${RTU}~pb", "protobuf", "MqttLegacyClient", PB_FIELDS),
    (42, "x1.xml", "xml-attributes", "NONE", XML_FIELDS),
    (43, "x2.xml", "xml-values", "NONE", XML_FIELDS),
]


def automation():
    rows, reports = [], []
    for n, name, mode, publisher, fields in REPORTS:
        rows.append({"Ch": 1, "Rtu": RTU, "Typ": 51, "Rpt": n, "Data": pump.FIRST, "Mod": 10, "Adj": 150})
        reports.append({"number": n, "name": name, "mode": mode, "publisher": publisher,
                        "header": 'xml version="1.0"', "archives": 1000, "fields": fields})
    return {"pace_ms": 1000, "rows": rows, "reports": reports}


@pytest.fixture(scope="module")
def site():
    s = ReportSite(build_tree(), automation(), {RTU: pump.REGS}, mqtt=True)
    yield from running(s)


def varint(b, i):
    u, k = 0, 0
    while True:
        c = b[i]
        i += 1
        u |= (c & 0x7F) << (7 * k)
        k += 1
        if not c & 0x80:
            return u, i


def fields_of(b):
    """(number, wire type, value) of each field; the value of a length-
    delimited field is its bytes."""
    out, i = [], 0
    while i < len(b):
        tag, i = varint(b, i)
        num, wire = tag >> 3, tag & 7
        if wire == 0:
            v, i = varint(b, i)
        elif wire == 5:
            v, i = b[i:i + 4], i + 4
        elif wire == 1:
            v, i = b[i:i + 8], i + 8
        elif wire == 2:
            n, i = varint(b, i)
            v, i = b[i:i + n], i + n
        else:
            raise AssertionError("wire type %d in %r" % (wire, b))
        out.append((num, wire, v))
    assert i == len(b), b
    return out


def packed(b):
    out, i = [], 0
    while i < len(b):
        v, i = varint(b, i)
        out.append(v)
    return out


def test_protobuf_report_published_decodes_into_its_numbered_fields(site):
    sub = TopicSub(site.broker, TOPIC)
    try:
        got = sub.until(TOPIC, timeout=40)
    finally:
        sub.close()
    assert got, site.log()
    payload = got[1]
    raw = subprocess.run(["protoc", "--decode_raw"], input=payload, capture_output=True, timeout=20)
    assert raw.returncode == 0, raw.stderr
    text = raw.stdout.decode()
    assert re.search(r"^1: %d$" % pump.REGS[2], text, re.M), text
    assert re.search(r"^4 \{$", text, re.M), text

    regs = pump.REGS
    got_fields = fields_of(payload)
    assert [(n, w) for n, w, _ in got_fields] == [(1, 0), (2, 0), (3, 5), (4, 2), (5, 2)], got_fields
    assert got_fields[0][2] == regs[2]
    signed = regs[25] - 0x10000 if regs[25] & 0x8000 else regs[25]
    assert got_fields[1][2] == signed & 0xFFFFFFFFFFFFFFFF
    assert struct.unpack("<f", got_fields[2][2])[0] == pytest.approx(regs[2] * 0.1, rel=1e-6)
    assert fields_of(got_fields[3][2]) == [(1, 0, regs[2])]
    assert packed(got_fields[4][2]) == regs[2:5]


@pytest.mark.parametrize("name", ["x1.xml", "x2.xml"])
def test_xml_reports_of_both_modes_parse(site, name):
    path = site.report(name)

    def whole():
        try:
            with open(path) as fh:
                return fh.read().endswith("</REPORT>\n")
        except FileNotFoundError:
            return False

    assert wait_until(whole, 40, step=0.2), site.log()
    # The next pass may be writing it: a copy is checked.
    with open(path, "rb") as fh:
        body = fh.read()
    copy = path + ".check"
    with open(copy, "wb") as fh:
        fh.write(body)
    lint = subprocess.run(["xmllint", "--noout", copy], capture_output=True, timeout=20)
    os.remove(copy)
    assert lint.returncode == 0, (lint.stderr, body)
    text = body.decode()
    assert "&lt;&amp;&quot;" in text and "shown" in text, text
