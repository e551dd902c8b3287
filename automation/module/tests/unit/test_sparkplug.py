"""ReportProc's reports for the Sparkplug edge node: the real
SparkplugPublisher is told of each file (its name carrying the channel and
RTU), and a binary report is converted by hex2bin before the hand-over.
A unit of its own: until its bridge is up the edge node answers late or
with errors, which are its own and no test's here."""
import binascii

import pytest

from saltrune_test.report_unit import RTU, ReportSite, running, wait_files
from saltrune_test.unit import build_tree

import pump

TIME = r"\d{8}T\d{6}\.Z000"
SMALL = [pump.field("u", 2, "UINT"), pump.field("s", 3, "SINT")]


def automation():
    rows, reports = [], []
    for n, name, mode in ((33, "spb_${TIME}.txt", "txt"), (34, "spb_${TIME}.bin", "binary")):
        rows.append({"Ch": 1, "Rtu": RTU, "Typ": 51, "Rpt": n, "Data": pump.FIRST, "Mod": 10, "Adj": 150})
        reports.append({"number": n, "name": name, "mode": mode, "publisher": "SparkplugPublisher0",
                        "archives": 1000, "fields": SMALL})
    return {"pace_ms": 1000, "rows": rows, "reports": reports}


@pytest.fixture(scope="module")
def site():
    s = ReportSite(build_tree(), automation(), {RTU: pump.REGS}, sparkplug=True)
    yield from running(s)


def test_sparkplug_publisher_is_told_of_each_file(site):
    names = wait_files(site, r"spb_%s\.txt_MDR01_00005_" % TIME, 2)
    for name in names[:2]:
        assert site.wait_log("MeasurementPublisher File Name " + site.report(name), 30), site.log()


def test_binary_report_for_sparkplug_is_converted_before_the_hand_over(site):
    names = wait_files(site, r"spb_%s\.bin_MDR01_00005_" % TIME, 2)
    want = pump.packed(pump.REGS, 2, 1) + pump.packed(pump.REGS, 3, 1)
    for name in names[:2]:
        with open(site.report(name), "rb") as f:
            text = f.read()
        assert binascii.unhexlify(text.strip()) == want, text
    assert site.wait_log("MeasurementPublisher File Name " + site.report(names[0]), 30), site.log()
