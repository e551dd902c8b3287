"""ReportProc in a whole unit: type-51 rows whose reports read the text file
that the test leaves for their RTU (/tmp/saltrune/<tag>_01_00005 under the
unit's root). The JSON report parses and holds the scanned values, the XML
report passes xmllint, the CSV report has its header and value lines."""
import json
import os
import subprocess

import pytest

from saltrune_test.harness import wait_until
from saltrune_test.report_unit import RTU, ReportSite, gate_name, own_host_name
from saltrune_test.unit import build_tree

import pump

HOST = "Text Gate 1"
SOURCE = ("METER REPORT\n"
          "Flow 123.5 m3\n"
          "Count 65535 units\n"
          "Name Station \"North\" <A&B>\n"
          "Addr 10.1.2.3\n")


def tfield(name, fmt, line=1, index=1, count=0, replace="", **more):
    f = {"name": name, "format": fmt, "line": line, "index": index, "count": count, "replace": replace,
         "offset": 0, "math1": "", "math2": "", "math3": "", "swap": 0, "units": "", "rtdb": 0}
    f.update(more)
    return f


FIELDS = [tfield("Flow ", "REAL32", replace="flow"), tfield("Count ", "UINT-16", replace="count"),
          tfield("Name ", "TEXT", index=0, count=40, replace="name"), tfield("Addr ", 64, replace="ip"),
          tfield("Missing ", "UINT", replace="gone"), tfield("Count ", "UINT", replace="double", math3="*2")]
FORMS = [(1, "text.json", 1003), (2, "text.xml", 1001), (3, "text.csv", 1004)]


def automation():
    rows = [{"Ch": 1, "Rtu": RTU, "Typ": 51, "Rpt": n, "Data": pump.FIRST, "Mod": 10, "Adj": 150}
            for n, _, _ in FORMS]
    reports = [{"number": n, "name": name, "mode": mode, "publisher": "NONE", "archives": 1000,
                "header": 'xml version="1.0"', "fields": FIELDS} for n, name, mode in FORMS]
    return {"pace_ms": 1000, "group": "GRP", "rows": rows, "reports": reports}


@pytest.fixture(scope="module")
def site():
    build = build_tree()
    own_host_name(HOST)
    s = ReportSite(build, automation(), {RTU: list(pump.REGS)})
    try:
        s.start()
        # Named by the tag of the row's Data register: without a tag list, its number.
        path = s.path("/tmp/saltrune/%05d_01_%05d" % (pump.FIRST, RTU))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".part", "w") as f:
            f.write(SOURCE)
        os.rename(path + ".part", path)
    except BaseException:
        print(s.log())
        s.close()
        raise
    yield s
    stopped, _ = s.close()
    assert stopped, "processes of the unit outlived the stop"


def complete(site, name, tail):
    p = site.report(name)
    ok = wait_until(lambda: os.path.exists(p) and open(p, newline="").read().endswith(tail), 60, step=0.2)
    assert ok, (name, site.reports(), site.log())
    with open(p, newline="") as f:
        return f.read()


def test_json_report_parses_and_holds_the_scanned_values(site):
    text = complete(site, "text.json", "\n}\n")
    doc = json.loads(text)
    assert doc["gwName"] == gate_name(HOST) and doc["devName"] == "PUMP1", text
    assert doc["flow"] == pytest.approx(123.5) and doc["count"] == "65535", text
    assert doc["name"] == 'Station "North" <A&B>' and doc["ip"] == "10.1.2.3", text
    assert doc["gone"] is None and doc["double"] == 131070, text


def test_xml_report_passes_xmllint(site):
    text = complete(site, "text.xml", "</REPORT>\n")
    r = subprocess.run(["xmllint", "--noout", site.report("text.xml")], capture_output=True, text=True)
    assert r.returncode == 0, (r.stderr, text)
    assert '<field Name="count" Value="65535" />' in text, text


def test_csv_report_has_its_header_and_one_value_line(site):
    text = complete(site, "text.csv", "\n\r")
    assert text.startswith("flow,count,name,ip,gone,double\n\r"), text
    assert '123.5000,65535,"Station ""North"" <A&B>",10.1.2.3,"null",131070' in text, text
