"""GENRPT in PlcEngine: an application downloaded by the workbench client
has reports made from templates written by hand in the automation
processor's export forms, with a real PointDatabase as channel 3's "DBM"
and the real CoreSupervisor moving the binary reports (rw and ro
stubbed). The XML reports are read back by xmllint and expat.

The application calls GENRPT when the test sets G_RPT and clears it after
the call (saltrune_test.plc_images.report_images)."""
import os
import re
import struct
import subprocess
import xml.parsers.expat

import pytest

from saltrune_test import core as core_rig
from saltrune_test import dbm
from saltrune_test import plc_link as pl
from saltrune_test.harness import NameServer, program_path, wait_until
from saltrune_test.plc_engine import LINUX_3, identify_until_up
from saltrune_test.plc_images.report_images import report_app

CHANNEL, RTU = 3, 4
B, A, M = pl.BOOLEAN, pl.ANALOG, pl.MESSAGE
TEMPLATES = "/home/tunnel/config/"
REPORTS = "/usr/saltrune/reports/"


def node():
    n = dbm.Node(RTU)
    n.rec(dbm.UINT16, 40, 20).rec(dbm.SINT32, 70, 4).rec(dbm.UINT16, 80, 16)
    return n


def template(style, name, topic, fields, schema=None):
    """A template as the automation processor writes it; fields are
    (name, dst, addr, src, [scale or operation lines])."""
    s = '<report style="%s" name="%s" topic="%s" version="1.0">\n' % (style, name, topic)
    if schema:
        s = s[:-2] + ' schemalocation="%s">\n' % schema
    for fname, dst, addr, src, inner in fields:
        s += '  <field name="%s" ' % fname + 'dst="%s" addr="%s" src="%s">\n' % (dst, addr, src)
        for line in inner:
            s += "      %s\n" % line
        s += "  </field>\n"
    return s + "</report>"


def system_xml(name="GW7"):
    s = "<system>\n"
    for k, v in (("saltrune", name), ("ip", "10.0.0.7"), ("netdelay", "5"), ("datadelay", "5"),
                 ("keepAlive", "60"), ("retry", "3")):
        s += '  <param name="%s" val="%s"/>\n' % (k, v)
    s += '  <comms clear="1" unit="mins"/>\n  <param name="numbrokers" val="1"/>\n'
    for k, v in (("brokerip1", "10.0.0.9"), ("brokerport1", "1883"), ("gateport1", "0"),
                 ("localip1", "0.0.0.0"), ("localport1", "0")):
        s += '  <param name="%s" val="%s"/>\n' % (k, v)
    return s + "</system>\n"


class Unit:
    def __init__(self, scratch, client, image, db, root):
        self.scratch, self.client, self.image, self.db, self.root = scratch, client, image, db, root
        self.vars = pl.AppVars(client, image)

    def read(self, kind, name):
        return self.vars.read(kind, name)

    def genrpt(self, **values):
        self.vars.set(**values)
        assert self.vars.run_gate("G_RPT"), "GENRPT did not run"
        return self.read(A, "RES")

    def put(self, addr, values, fmt="<I"):
        self.db.client.write(RTU, [(addr, len(values), b"".join(struct.pack(fmt, v) for v in values))])

    def put_text(self, addr, text):
        """Two characters a register, low byte first."""
        raw = text.encode("latin-1")
        self.put(addr, [raw[i] | (raw[i + 1] << 8) for i in range(0, len(raw), 2)])

    def write(self, path, text):
        full = self.scratch.path(path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def reports(self, directory=REPORTS):
        d = self.scratch.path(directory)
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def clear(self, directory=REPORTS):
        for f in self.reports(directory):
            os.remove(os.path.join(self.scratch.path(directory), f))


@pytest.fixture
def unit(module_plc, pty, scratch, monkeypatch):
    opened = []

    def start():
        # The unit's zone: six hours west of UTC, no daylight saving.
        monkeypatch.setenv("TZ", "CST6")
        db = dbm.Dbm(scratch, program_path("POINT_DATABASE"), dbm.config_body([node()]))
        launcher = NameServer({"DBM": db.module.qid}, launcher=True)
        scratch.servers.append(launcher)
        for name in ("rw", "ro"):
            scratch.stub(name)
        root = core_rig.Rig(scratch, {"core": program_path("CORE_SUPERVISOR")})
        root.start()
        root.qid()
        root.register("Channel%02d" % CHANNEL, launcher.id)
        assert wait_until(lambda: root.find("Channel%02d" % CHANNEL) == launcher.id, 10.0), root.log_text()
        m = module_plc(LINUX_3 | CHANNEL)
        assert m.wait_log("Discovered Channel%02d" % CHANNEL, 15.0), "\n".join(m.log()[-40:])
        client = pl.LinkClient(pty.device_end, slave=1, timeout=3.0)
        opened.append(client)
        identify_until_up(client)
        img = report_app(TDIR=TEMPLATES, RDIR=REPORTS, TNAME="flow", DEV="dev", CHAN=CHANNEL, RTU=RTU)
        assert client.download(img.build()) == 0
        assert client.service(pl.link_application(1)).status == 0
        assert wait_until(lambda: client.identify().running, 10.0), "the application did not start"
        os.makedirs(scratch.path(REPORTS), exist_ok=True)
        u = Unit(scratch, client, img, db, root)
        u.module = m
        return u

    yield start
    for c in opened:
        c.close()


VORNHOLT_NAME = r"-3-4-\d{4}-\d\d-\d\d-\d{6}\.\d\.(new|bad)$"


def test_binary_reports_are_written_and_moved_by_the_root(unit):
    u = unit()
    u.put(40, [1000])
    u.put(41, [9999])
    u.write(TEMPLATES + "system.xml", system_xml())
    u.write(TEMPLATES + "flow.xml", template("Vornholt", "Flow", "${device}/flow", [
        ("K", "uint16", "3", "constant", []),
        ("F", "uint16", "40", "uint16", ['<mult val="2"/>', '<add val="1"/>'])]))
    assert u.genrpt() == 0, u.module.log()[-30:]
    files = u.reports()
    assert len(files) == 1 and re.match(r"^dev~flow~~" + VORNHOLT_NAME, files[0]), files
    assert files[0].endswith(".new")
    with open(os.path.join(u.scratch.path(REPORTS), files[0]), "rb") as f:
        assert f.read() == b"\x03\x00" + struct.pack("<H", 2 * 1000 + 1)

    # An event date out of range: the value is written, the report is bad.
    u.clear()
    u.write(TEMPLATES + "evt.xml", template("Vornholt", "Evt", "${device}/evt", [
        ("EvtDate", "real", "41", "uint32", [])]))
    assert u.genrpt(TNAME="evt") == 1
    files = u.reports()
    assert len(files) == 1 and files[0].startswith("dev~evt~~") and files[0].endswith(".bad"), files
    with open(os.path.join(u.scratch.path(REPORTS), files[0]), "rb") as f:
        assert f.read() == struct.pack("<f", 9999.0)

    # A report directory holding a blank and a single quote is moved all the same.
    odd = "/usr/saltrune/it's a dir/"
    os.makedirs(u.scratch.path(odd))
    assert u.genrpt(TNAME="flow", RDIR=odd) == 0
    files = u.reports(odd)
    assert len(files) == 1 and files[0].endswith(".new"), files

    # References into system.xml: a name no param has goes in bare, and
    # without the file every other reference is "UNKNOWN".
    u.write(TEMPLATES + "refs.xml", template("Vornholt", "Refs", "${saltrune}/${nosuch}/${device}", [
        ("K", "uint16", "3", "constant", [])]))
    u.clear()
    assert u.genrpt(TNAME="refs", RDIR=REPORTS) == 0
    assert [f.split("~~")[0] for f in u.reports()] == ["GW7~nosuch~dev"]
    os.remove(u.scratch.path(TEMPLATES + "system.xml"))
    u.clear()
    assert u.genrpt(TNAME="refs") == 0
    assert [f.split("~~")[0] for f in u.reports()] == ["UNKNOWN~UNKNOWN~dev"]
    assert u.module.wait_log("VNHLT Style")


def expat_events(path):
    """(element, text) of every element as expat reads the file."""
    out, text = [], []
    p = xml.parsers.expat.ParserCreate()
    p.StartElementHandler = lambda name, attrs: text.clear()
    p.CharacterDataHandler = text.append
    p.EndElementHandler = lambda name: out.append((name, "".join(text).strip()))
    with open(path, "rb") as f:
        p.ParseFile(f)
    return out


def test_xml_reports_are_well_formed_with_stamps_and_escapes(unit):
    u = unit()
    u.put(40, [1234])
    u.put(70, [1312024, 2359, 13124, 235958], fmt="<i")
    u.put_text(80, "01/31/2423:59:58")
    u.put_text(42, "<&  ")
    u.put(44, [0, 0])
    schema = "urn:saltrune:flow flow.xsd"
    u.write(TEMPLATES + "pyke.xml", template("Pyke", "FlowReport", "t", [
        ("Rate", "uint16", "1.50", "constant", []),
        ("Total", "uint16", "40", "uint16", ['<scale mult="10"/>']),
        ("Daniel", "daniels_datestamp", "70", "uint32", []),
        ("DanielUtc", "daniels_datestamp_utc", "70", "uint32", []),
        ("Dfm", "dfm_datestamp", "72", "uint32", []),
        ("DfmUtc", "dfm_datestamp_utc", "72", "uint32", []),
        ("Omni", "omni_datestamp", "80", "uint16", []),
        ("OmniUtc", "omni_datestamp_utc", "80", "uint16", []),
        ("Tag", "uint16", "42", "char8", []),
    ], schema=schema))
    assert u.genrpt(TNAME="pyke") == 0, u.module.log()[-30:]
    files = u.reports()
    assert len(files) == 1 and re.match(r"^pyke-3-4-\d{4}-\d\d-\d\d-\d{4}\.new$", files[0]), files
    path = os.path.join(u.scratch.path(REPORTS), files[0])
    r = subprocess.run(["xmllint", "--noout", path], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines[0] == '<?xml version="1.0" encoding="UTF-8"?>'
    assert lines[1] == '<tns:FlowReport xmlns:tns="urn:saltrune:flow"'
    assert lines[3] == 'xsi:schemaLocation="%s">' % schema
    assert lines[4:13] == [
        "\t<tns:Rate>1.50</tns:Rate>",
        "\t<tns:Total>12340</tns:Total>",
        "\t<tns:Daniel>2024-01-31T23:59:00</tns:Daniel>",
        "\t<tns:DanielUtc>2024-01-31T23:59:00-06:00</tns:DanielUtc>",
        "\t<tns:Dfm>2024-01-31T23:59:58</tns:Dfm>",
        "\t<tns:DfmUtc>2024-01-31T23:59:58-06:00</tns:DfmUtc>",
        "\t<tns:Omni>2024-01-31T23:59:58</tns:Omni>",
        "\t<tns:OmniUtc>2024-01-31T23:59:58-06:00</tns:OmniUtc>",
        "\t<tns:Tag>&lt;&amp;</tns:Tag>",
    ], lines
    assert lines[13:] == ["</tns:FlowReport>", ""]
    events = expat_events(path)
    assert events[-2] == ("tns:Tag", "<&")
    assert events[-1][0] == "tns:FlowReport" and len(events) == 10
    assert u.module.wait_log("Pyke GENRPT: Parsing file: pyke")
