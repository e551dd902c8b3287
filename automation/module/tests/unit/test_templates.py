"""The XML templates of a whole unit: the master, report and system
templates that ReportProc writes at its start from the compiled
configuration (template rows, report definitions of modes 32 and 33, the
measurement system file) are well-formed, also for an RTU name with XML
specials, and are handed over in /home/tunnel/config between the
"running" and "completed" markers only when one of them changed since
the installed ones. The hand-over folder's events are read with inotify,
so their order is the kernel's."""
import ctypes
import os
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET

import pytest

from saltrune_test import uffgen
from saltrune_test.harness import wait_until
from saltrune_test.report_unit import CHANNEL, NAME, RTU, ReportSite
from saltrune_test.unit import build_tree

ODD_RTU, ODD_NAME = 6, 'A&B "x" y'
INIT, INSTALLED, HAND_OVER = "/usr/saltrune/config/init.vexil", "/usr/saltrune/xml/template", "/home/tunnel/config"
TEMPLATES = ["flow40.xml.new", "master.xml.new", "meter41.xml.new", "system.xml.new"]
IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x2, 0x8, 0x40, 0x80, 0x100, 0x200
IN_NONBLOCK = 0o4000


def field(name, offset, fmt, count=1, math1=""):
    return {"name": name, "offset": offset, "format": fmt, "count": count, "math1": math1}


def automation(meter_fields):
    rows = [{"Ch": CHANNEL, "Rtu": RTU, "Typ": 32, "Rpt": 40, "Mod": 16, "TrgR": 15, "Test": "<5&>1"},
            {"Ch": CHANNEL, "Rtu": RTU, "Typ": 33, "Rpt": 41, "Mod": 9, "TrgR": 40010, "Inhbt": 40011},
            {"Ch": CHANNEL, "Rtu": ODD_RTU, "Typ": 32, "Rpt": 40, "Mod": 17, "TrgR": 2}]
    reports = [{"number": 40, "name": "/data/${TIME}~~flow40", "mode": 32, "header": "flow&co",
                "fields": [field("flow", 0, "UINT", math1="*10"), field("temp", 2, "SINT", 2),
                           field("tag<1>", 4, "TEXT", 3)]},
               {"number": 41, "name": "meter41", "mode": 33, "fields": meter_fields}]
    md = {"gateway": "", "ip": "", "net_delay": 5, "data_delay": 6, "keep_alive": 60, "retry": 3, "clear_time": 2,
          "clear_units": 2, "brokers": [{"address": "10.0.0.1", "port": 1883, "gateway_port": 1, "local_address": "",
                                         "local_port": 0},
                                        {"address": "b&2", "port": 8883, "gateway_port": 2,
                                         "local_address": "10.0.0.9", "local_port": 4000}],
          "publisher": {"mode": 0, "pacing_ms": 1000, "publisher": "NONE"}}
    return {"pace_ms": 1000, "rows": rows, "reports": reports, "md_system": md}


METER = [field("m", 0, "UINT")]
METER_CHANGED = METER + [field("m2", 1, "REAL32", 2)]


class Watch:
    """inotify on one folder: (event bits, name) in the kernel's order."""

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK)
        assert self.fd >= 0, ctypes.get_errno()
        mask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
        assert self.libc.inotify_add_watch(self.fd, path.encode(), mask) >= 0, ctypes.get_errno()

    def events(self):
        out = []
        while True:
            try:
                b = os.read(self.fd, 65536)
            except BlockingIOError:
                return out
            at = 0
            while at < len(b):
                _, mask, _, n = struct.unpack_from("<iIII", b, at)
                name = b[at + 16:at + 16 + n].split(b"\0", 1)[0].decode()
                out.append((mask, name))
                at += 16 + n

    def close(self):
        os.close(self.fd)


class TemplateSite(ReportSite):
    def install_standins(self):
        super().install_standins()
        # The unit's own boot files are not compiled here; the export writes into this folder.
        os.makedirs(self.path(INIT), exist_ok=True)

    def restart(self, automation=None):
        assert self.unit.stop(), self.log()
        if automation is not None:
            self.automation = automation
            self.desc["automation"] = automation
            ok, out = self.unit.compile_image("REPORTS.UFF", uffgen.uff(self.desc), uffgen.customer_file(self.desc))
            assert ok, out
            self.install_standins()
        self.unit.start()
        self.unit.wait_ready(names=uffgen.programs(self.desc), timeout=45)


@pytest.fixture(scope="module")
def site():
    s = TemplateSite(build_tree(), automation(METER), {RTU: [0] * 8, ODD_RTU: [0] * 8}, names={ODD_RTU: ODD_NAME},
                     registers=8)
    os.makedirs(s.path(HAND_OVER))
    s.watch = Watch(s.path(HAND_OVER))
    try:
        s.start()
    except BaseException:
        print(s.log(20000))
        s.close()
        raise
    yield s
    s.watch.close()
    stopped, _ = s.close()
    assert stopped, "processes of the unit outlived the stop"


def handed_over(site):
    return sorted(n for n in os.listdir(site.path(HAND_OVER)) if n.endswith(".xml.new"))


def wait_hand_over(site):
    """The events of a move, once its running marker is gone again."""
    seen = []

    def done():
        seen.extend(site.watch.events())
        return any(m & IN_DELETE and n == "running" for m, n in seen)

    assert wait_until(done, 30, step=0.1), (seen, os.listdir(site.path(HAND_OVER)), site.log())
    assert handed_over(site) == TEMPLATES and os.path.exists(site.path(HAND_OVER + "/completed"))
    return seen


def starts(site):
    return sum("Sleeping 25 sec" in l for l in site.log_lines())


def check_move(events):
    """running made, every template moved in, then completed made and running removed; the
    completed of an earlier move goes first, so it never stands beside a half-done one."""
    names = [(m, n) for m, n in events if not m & (IN_MODIFY | IN_CLOSE_WRITE)]
    kinds = [("create" if m & IN_CREATE else "moved" if m & IN_MOVED_TO else "delete" if m & IN_DELETE else m, n)
             for m, n in names]
    if kinds[:1] == [("delete", "completed")]:
        kinds = kinds[1:]
    assert kinds[0] == ("create", "running"), kinds
    moved = [n for k, n in kinds if k == "moved"]
    assert sorted(moved) == TEMPLATES, kinds
    last_move = max(i for i, (k, _) in enumerate(kinds) if k == "moved")
    assert kinds[last_move + 1:] == [("create", "completed"), ("delete", "running")], kinds
    # Nothing was written in place: only whole files arrived.
    assert not [n for m, n in events if m & (IN_MODIFY | IN_CLOSE_WRITE) and n.endswith(".xml.new")], events


def xml_of(site, name):
    path = site.path(HAND_OVER + "/" + name)
    r = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True)
    assert r.returncode == 0, (name, r.stderr, open(path).read())
    return ET.parse(path).getroot()


def test_the_first_start_hands_over_well_formed_templates(site):
    check_move(wait_hand_over(site))
    site.moved_once = True
    assert not os.path.exists(site.path(HAND_OVER + "/running"))
    for name in TEMPLATES:
        xml_of(site, name)
    master = xml_of(site, "master.xml.new")
    devices = master.findall("device")
    assert [(d.get("chan"), d.get("rtu"), d.get("name")) for d in devices] == \
        [("1", str(RTU), NAME), ("1", str(ODD_RTU), ODD_NAME.replace(" ", "_"))], ET.tostring(master)
    # Two template rows of one RTU: one device element with two reports.
    assert [r.get("name") for r in devices[0].findall("report")] == ["flow40", "meter41"]
    assert [r.get("name") for r in devices[1].findall("report")] == ["flow40"]
    first, second = [r.find("trigger/interval") for r in devices[0].findall("report")]
    assert first.attrib == {"unit": "mins", "val": "15", "inhibit": "false", "inhibit_value": "<5&>1"}
    assert second.attrib == {"unit": "addr", "val": "40010", "inhibit": "40011", "inhibit_value": ""}
    flow = xml_of(site, "flow40.xml.new")
    assert flow.attrib == {"style": "flow&co", "name": "${TIME}~~flow40", "topic": "flow40", "version": "1.0"}
    assert [(f.get("name"), f.get("dst"), f.get("src")) for f in flow.findall("field")] == \
        [("flow", "uint16", "uint16"), ("temp", "sint32", "uint16"), ("tag<1>", "char-6", "uint16")]
    assert flow.find("field/scale").attrib == {"mult": "10"}
    system = xml_of(site, "system.xml.new")
    params = {p.get("name"): p.get("val") for p in system.iter("param")}
    assert params["saltrune"] == "PLANT_NORTH" and params["numbrokers"] == "2", params
    assert params["brokerip2"] == "b&2" and params["localport2"] == "4000" and params["netdelay"] == "5"
    assert system.find("comms").attrib == {"clear": "2", "unit": "minutes"}
    # The rows the master template describes are the export's, not the main loop's.
    assert site.wait_log("Producing XML Master Templates", 1)


def install(site):
    """What the outside takes over: each handed-over template under its name up to the first "."."""
    folder = site.path(INSTALLED)
    os.makedirs(folder, exist_ok=True)
    for name in handed_over(site):
        shutil.copyfile(site.path(HAND_OVER + "/" + name), os.path.join(folder, name.split(".", 1)[0]))


def test_an_unchanged_configuration_leaves_the_hand_over_folder_alone(site):
    if not getattr(site, "moved_once", False):
        wait_hand_over(site)
    install(site)
    before = {n: os.stat(site.path(HAND_OVER + "/" + n)).st_mtime_ns for n in os.listdir(site.path(HAND_OVER))}
    site.watch.events()
    count = starts(site)
    site.restart()
    # The export ran before the start-up wait; its templates stay where they were written.
    assert wait_until(lambda: starts(site) > count, 30, step=0.1), site.log()
    assert sorted(n for n in os.listdir(site.path(INIT)) if n.endswith(".xml.new")) == TEMPLATES
    assert site.watch.events() == []
    after = {n: os.stat(site.path(HAND_OVER + "/" + n)).st_mtime_ns for n in os.listdir(site.path(HAND_OVER))}
    assert after == before


def test_a_changed_report_hands_over_every_template_again(site):
    site.watch.events()
    site.restart(automation(METER_CHANGED))
    check_move(wait_hand_over(site))
    meter = xml_of(site, "meter41.xml.new")
    assert [(f.get("name"), f.get("dst")) for f in meter.findall("field")] == [("m", "uint16"), ("m2", "real")]
    # The unchanged ones came along, as they were.
    for name in ("flow40", "master", "system"):
        with open(site.path(INSTALLED + "/" + name)) as f, open(site.path(HAND_OVER + "/" + name + ".xml.new")) as g:
            assert f.read() == g.read(), name
