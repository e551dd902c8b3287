"""An XML report's hidden fields and IF blocks in a whole unit over the
pymodbus pump: a hidden field puts only its scaled value into a point of
the RTU (read back with gwtool) or, with a negative address, into the
pump's holding register through the Modbus task (the farm's write log),
and an IF block is in the report only when its test holds."""
import os
import subprocess

import pytest

from saltrune_test.harness import wait_until
from saltrune_test.report_unit import RTU, ReportSite, running
from saltrune_test.unit import build_tree

import pump

LIMIT = 40               # register 40041: the IF blocks' operand
COPY_POINT = 300         # a point of the RTU nothing polls
TASK_POINT = 40050       # polled: a write to it goes to the pump
REGS = list(pump.REGS)
REGS[LIMIT] = 100
U = REGS[2]


def f(name, offset, fmt, count=1, **more):
    return pump.field(name, offset, fmt, count, **more)


FIELDS = [
    f("u", 2, "UINT"),
    f("?", 2, "UINT", rtdb=COPY_POINT, math1="*2"),
    f("?", 2, "UINT", rtdb=-TASK_POINT, math1="*3"),
    f(">=100", LIMIT, "IF THEN"), f("in_ge", 2, "UINT"), f("e", LIMIT, "END IF"),
    f(">100", LIMIT, "IF THEN"), f("in_gt", 2, "UINT"), f("e", LIMIT, "END IF"),
    f("after", 2, "UINT"),
]


def automation():
    return {"pace_ms": 1000,
            "rows": [{"Ch": 1, "Rtu": RTU, "Typ": 51, "Rpt": 44, "Data": pump.FIRST, "Mod": 10, "Adj": 150}],
            "reports": [{"number": 44, "name": "copy.xml", "mode": "xml-values", "publisher": "NONE",
                         "header": 'xml version="1.0"', "archives": 1000, "fields": FIELDS}]}


@pytest.fixture(scope="module")
def site():
    s = ReportSite(build_tree(), automation(), {RTU: REGS},
                   extra_points={RTU: [{"type": "UINT16", "count": 1, "at": COPY_POINT}]})
    yield from running(s)


def gwtool(site, *args):
    exe = os.path.join(site.build_dir, "tools", "gwtool", "gwtool")
    p = subprocess.run([exe, "1", str(RTU), *[str(a) for a in args]], env=site.unit.env(), capture_output=True,
                       timeout=30)
    assert p.returncode == 0, (p.returncode, p.stdout, p.stderr)
    return p.stdout.decode()


def whole_report(site):
    try:
        with open(site.report("copy.xml")) as fh:
            body = fh.read()
    except FileNotFoundError:
        return None
    return body if body.endswith("</REPORT>\n") else None


def test_hidden_fields_copy_their_scaled_value_and_if_blocks_follow_their_test(site):
    assert wait_until(lambda: whole_report(site), 40, step=0.2), site.log()
    body = whole_report(site)
    assert "in_ge" in body and "after" in body, body
    assert "in_gt" not in body, body
    # The hidden fields show neither their names nor their values.
    assert '"?"' not in body and str(2 * U) not in body and str(3 * U) not in body, body

    assert wait_until(lambda: gwtool(site, "RC_LIST", COPY_POINT) == "%d, UINT16, %d, \n" % (COPY_POINT, 2 * U), 20,
                      step=0.3), (gwtool(site, "RC_LIST", COPY_POINT), site.log())
    farm = site.devices._farm(RTU)
    reg = TASK_POINT - pump.FIRST
    assert wait_until(lambda: farm.hr(RTU, reg, 1) == [3 * U], 20, step=0.2), (farm.writes, site.log())
    assert {(fn, tuple(v)) for _, fn, a, v in farm.writes if a == reg} == {(6, (3 * U,))}, farm.writes
