"""The automation section of a unit description through the real compiler:
ReportProc.1.cfg carries the settings and every row block in order,
preportNNN the definition as written (the text form of modes 1000 and up
included), the web poster gets its launch record, the logic scripts become
their bash.NNN files and the measurement system file MD_System.1.cfg;
faults the schema cannot see are named."""
import copy
import os
import struct

import pytest

from saltrune_test import uffgen
from saltrune_test.unit import Unit, build_tree
from saltrune_test.unitdesc import DescriptionError
from saltrune_test.unitdesc.sections import automation as sec

DESC = {
    "system": {"number": 3, "name": "WELL"},
    "channels": [{"number": 1, "name": "FIELD", "rtus": [{
        "address": 5, "name": "PUMP1", "protocol": "modbus-tcp", "device": "127.0.0.1:15020",
        "polls": [{"source": 40001, "count": 4, "format": "16 Bit HL", "to": 40001}],
        "points": [{"type": "UINT16", "count": 4, "at": 40001}]}]}],
    "automation": {
        "pace_ms": 2500, "directory": "/tmp/saltrune/Reports", "group": "GRP7", "sys_status": {"channel": 1, "rtu": 5},
        "rows": [{"Ch": 1, "Rtu": 5, "Typ": 51, "Rpt": 1, "Data": 40001, "Mod": 10, "TrgR": 40003, "TrVal": -4,
                  "Adj": 150, "TWrp": 20001, "Run": 6, "Parm1": 7, "Parm2": 8, "Inhbt": 9, "Test": "GT 5",
                  "RPN-Ndx": 12, "block": 11},
                 {"Ch": 1, "Rtu": 5, "Typ": -1, "Rpt": 2, "block": 1}],
        "reports": [{"number": 1, "name": "${GATE}_${TIME}.json", "mode": "json", "publisher": "MqttLegacyClient",
                     "header": "Flow Report A", "archives": 3,
                     "fields": [{"offset": 2, "count": 2, "format": "REAL32", "swap": 2, "name": "flow",
                                 "units": "m3", "math1": "F*0.1", "math2": "+1", "math3": "^9", "rtdb": 40004}]},
                    {"number": 2, "name": "text.csv", "mode": 1004,
                     "fields": [{"line": 3, "index": 2, "count": 12, "format": 3, "name": "Flow:",
                                 "replace": "flow"}]}],
        "web_poster": {"timeout_ms": 2000, "urls": ["http://127.0.0.1:9/post"]},
    },
}


def text(s, width):
    return s.encode().ljust(width, b"\0")


@pytest.fixture(scope="module")
def compiled():
    unit = Unit(build_tree(namespace=False))
    try:
        ok, out = unit.compile_image("DESC.UFF", uffgen.uff(DESC))
        assert ok, out
        files = {}
        for name in os.listdir(unit.config_dir):
            p = os.path.join(unit.config_dir, name)
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    files[name] = f.read()
        yield files
    finally:
        unit.close()


def row(ch, rtu, typ, coms, rpt, data, mod, trgr, trval, adj, twrp, run, p1, p2, inh, test, rpn):
    return struct.pack("<15i", ch, rtu, typ, coms, rpt, data, mod, trgr, trval, adj, twrp, run, p1, p2, inh) + \
        text(test, 16) + struct.pack("<i", rpn)


def test_processing_file_holds_settings_and_blocks_in_number_order(compiled):
    rows = row(1, 5, -1, -1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", 0) + \
        row(1, 5, 51, -1, 1, 40001, 10, 40003, -4, 150, 20001, 6, 7, 8, 9, "GT 5", 12)
    want = struct.pack("<HHI", 1, 1, 2500) + text("/tmp/saltrune/Reports", 64) + text("GRP7", 16) + \
        struct.pack("<HHHI", 0, 1, 5, len(rows)) + rows
    assert compiled["ReportProc.1.cfg"] == want


def test_definitions_as_written_with_the_text_form(compiled):
    field = struct.pack("<IhHH", 2, 2, 5, 2) + text("flow", 32) + text("m3", 12) + text("F*0.1", 16) + \
        text("+1", 16) + text("^9", 16) + struct.pack("<i", 40004)
    want = text("${GATE}_${TIME}.json", 128) + struct.pack("<H", 3) + text("MqttLegacyClient", 32) + \
        text("Flow Report A", 128) + struct.pack("<HI", 3, len(field)) + field
    assert compiled["preport001"] == want
    field = struct.pack("<HHhHH", 3, 2, 12, 3, 0) + text("Flow:", 32) + text("", 12) + text("flow", 32) + \
        text("", 16) + struct.pack("<i", 0)
    want = text("text.csv", 128) + struct.pack("<H", 1004) + text("NONE", 32) + text("", 128) + \
        struct.pack("<HI", 0, len(field)) + field
    assert compiled["preport002"] == want


def test_web_poster_and_report_proc_are_launched(compiled):
    launch = compiled["Launch.conf"].decode(errors="replace")
    assert "\nReportProc.1.cfg\nReportProc\nREPTPROC\n" in launch
    assert "\nWebPoster.1.cfg\nWebPoster\nWEBPOSTR\n" in launch
    assert "WebPoster.1.cfg" in compiled
    assert uffgen.programs(uffgen.validate(copy.deepcopy(DESC)))[-2:] == ["ReportProc", "WebPoster"]


@pytest.mark.parametrize("change,line", [
    (lambda a: a["reports"].append(dict(a["reports"][0])), "automation.reports: report 1 is described twice"),
    (lambda a: a["reports"][0]["fields"][0].update(format="UINT32"), "'UINT32' is not one of"),
    (lambda a: a["reports"][1]["fields"][0].update(math1="/2"), "has replace, not math1 and math2"),
    (lambda a: a["reports"][0]["fields"][0].update(line=2), "line and replace belong to the text form"),
    (lambda a: a["rows"][0].update(Colour=1), "unknown key"),
], ids=["twice", "format", "math-in-text-form", "line-in-point-form", "unknown-row-key"])
def test_faults_name_their_field(change, line):
    d = copy.deepcopy(DESC)
    change(d["automation"])
    with pytest.raises(DescriptionError) as e:
        uffgen.validate(d)
    assert line in str(e.value), str(e.value)


def test_format_names_are_the_codes():
    assert sec.FORMATS["UINT"] == 3 and sec.FORMATS["ALLCHARS"] == 39 and sec.FORMATS["SINT-16"] == 44


SCRIPTED = copy.deepcopy(DESC)
SCRIPTED["automation"]["scripts"] = [{"number": 12, "name": "two words", "lines": ["5 =VAR1", "LABEL_1: 40001 GET"]},
                                     {"number": 3, "lines": []}]
SCRIPTED["automation"]["md_system"] = {
    "gateway": "", "ip": "10.1.2.3", "net_delay": 1, "data_delay": 2, "keep_alive": 3, "retry": 4, "clear_time": 5,
    "clear_units": 6, "brokers": [{"address": "b1", "port": 1883, "gateway_port": 7, "local_address": "l1",
                                   "local_port": 8}],
    "publisher": {"mode": 0, "pacing_ms": 1000, "publisher": "NONE"}}


@pytest.fixture(scope="module")
def scripted():
    unit = Unit(build_tree(namespace=False))
    try:
        ok, out = unit.compile_image("SCRIPTED.UFF", uffgen.uff(SCRIPTED))
        assert ok, out
        out = {}
        for name in ("bash.012", "bash.003", "MD_System.1.cfg"):
            with open(os.path.join(unit.config_dir, name), "rb") as f:
                out[name] = f.read()
        yield out
    finally:
        unit.close()


def test_scripts_become_shell_files_and_the_system_file_takes_the_system_name(scripted):
    assert scripted["bash.012"] == b"#!/bin/sh\n# Script Name=two_words\n5 =VAR1\nLABEL_1: 40001 GET\n\n"
    assert scripted["bash.003"] == b"#!/bin/sh\n# Script Name=\n\n"
    broker = text("b1", 128) + struct.pack("<HH", 1883, 7) + text("l1", 128) + struct.pack("<H", 8)
    want = struct.pack("<HH", 1, 1) + text("WELL", 128) + text("10.1.2.3", 64) + struct.pack("<6i", 1, 2, 3, 4, 5, 6) + \
        struct.pack("<I", len(broker)) + broker
    assert scripted["MD_System.1.cfg"] == want


def test_a_script_number_described_twice_is_named():
    d = copy.deepcopy(SCRIPTED)
    d["automation"]["scripts"].append({"number": 12, "lines": []})
    with pytest.raises(DescriptionError) as e:
        uffgen.validate(d)
    assert "automation.scripts: script 12 is described twice" in str(e.value), str(e.value)
