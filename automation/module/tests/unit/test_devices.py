"""ReportProc's OMNI archive row and the MQTT file command row in a whole
unit: the unit's own poller, scheduler and point database against a
pymodbus OMNI flow computer, the scan record that Parm1 names translated
from the channel's compiled scan table, the request register writes in the
device's log and the reports held against the nine registers the device
presented; a second OMNI with one row of each OMNI 7000 alarm and OMNI
6000 miscellaneous type, held against the commands in its write log."""
import json
import os
import re
import struct
import threading
import time

import pytest

from saltrune_test import omni_archive_device as od
from saltrune_test.commands import CMD_SET_DIAG, MT_CONTROL
from saltrune_test.harness import wait_until
from saltrune_test.report_unit import CHANNEL, ReportSite, rtu
from saltrune_test.unit import build_tree

PUMP, OMNI, TABLE_OMNI = 5, 7, 8
PUMP_POLLS = 3  # the pump's polls come first in the scan table
ARCHIVE_POLL = 3  # the OMNI's poll of its trigger and data blocks, named by poll index in Parm1
RUN, OTHER_RUN = 1, 2
OTHER_TRG = 40105  # the second archive row's trigger block: idle
REPORT = 1
# One poll reads the device's registers 100 on into points 40101 on: both
# blocks, so each scan the row asks for shows the request echo and the data.
FIRST_REG, POINTS = od.regs_of(40101), 62
ARCHIVE_READ = FIRST_REG
# Only the start-up scan and the scans asked for: the rows' requests are the
# only reads the device sees.
SCAN_PERIOD_S = 3600
PACE_MS = 4000  # module time (ReportSite's clock runs 8 times faster)


def unit_point(device_point):
    """The unit's point of a device point (the device's second block from 40151 on)."""
    return 40101 + (od.regs_of(device_point) - FIRST_REG) // 2


def omni_rtu(device_port, address=OMNI):
    r = rtu(address, "OMNI%d" % address, device_port, 0)
    pair = "16 Bit HLhl"  # a 32-bit point from two registers, high word first
    r["polls"] = [{"source": 40001 + 240, "count": 2, "format": pair, "to": 40301},
                  {"source": 40001 + 250, "count": 2, "format": pair, "to": 40311},
                  {"source": 40001 + FIRST_REG, "count": POINTS, "format": pair, "to": 40101}]
    r["points"] = [{"type": "SINT32", "count": POINTS, "at": 40101}, {"type": "SINT32", "count": 2, "at": 40301},
                   {"type": "SINT32", "count": 2, "at": 40311}]
    return r


class OmniSite(ReportSite):
    def description(self, device_port):
        d = super().description(device_port)
        # A scan asked for waits for the next whole period while the RTU has a recovery time.
        d["channels"][0].update(scan_period_s=SCAN_PERIOD_S, recovery_s=0)
        pump = d["channels"][0]["rtus"][0]
        pump["polls"] = [{"source": 40001 + 8 * k, "count": 8, "format": "16 Bit HL", "to": 40001 + 8 * k}
                         for k in range(PUMP_POLLS)]
        d["channels"][0]["rtus"] += [omni_rtu(device_port), omni_rtu(device_port, TABLE_OMNI)]
        return d

    def devices_started(self):
        # The OMNI models take over their units' registers before the unit polls them.
        self.farm = next(iter(self.devices.farms.values()))
        self.omni = od.OmniDevice(self.farm, OMNI)
        self.omni.put(od.ARCH_TRG, 10, 7, 4)
        self.omni.put(od.ARCH_DATA, *od.record(4))
        self.omni.put(OTHER_TRG, 10, 2, 2)
        # A new event and a new miscellaneous report time: every table row starts a transfer.
        self.table = od.OmniDevice(self.farm, TABLE_OMNI)
        self.table.put(od.EVT_TS, 1000, 5)
        self.table.put(od.MISC_TRG, 5000, 1)

    def scan(self, rtu_address=OMNI, poll=ARCHIVE_POLL):
        """A scan of the poll now, as an operator asks for it."""
        assert "Requested Scan" in self.gw(rtu_address, "SP", poll)


# OMNI 7000 alarm rows: (type, command register, Parm2 written to Run first, command code)
ALARMS = [(19, od.EVT_CMD, 7, 4), (20, 40116, 8, 64), (21, 40117, 9, 32)]
# OMNI 6000 miscellaneous rows: (type, command register, inhibit register, report code)
MISC = [(22, od.MISC_CMD, od.MISC_INH, 0x100000), (23, 40118, 40129, 0x800000), (24, 40119, 40130, 0x200000),
        (25, 40120, 40110, 0x400000), (26, 40128, 40109, 0x80000)]


def table_rows():
    base = {"Ch": CHANNEL, "Rtu": TABLE_OMNI, "Rpt": 3, "Data": unit_point(od.ARCH_DATA)}
    rows = [dict(base, Typ=t, TrgR=od.EVT_TS, TWrp=cmd, Run=od.EVT_RUN, Parm2=run, TrVal=unit_point(od.EVT_MARK))
            for t, cmd, run, _ in ALARMS]
    rows += [dict(base, Typ=t, TrgR=od.MISC_TRG, TWrp=cmd, Inhbt=inh, TrVal=unit_point(od.MISC_MARK))
             for t, cmd, inh, _ in MISC]
    return rows


def automation():
    fields = [{"name": "d%d" % k, "offset": k, "format": "SINT"} for k in range(9)]
    archive = {"Ch": CHANNEL, "Rtu": OMNI, "Typ": 0, "Rpt": REPORT, "Data": unit_point(od.ARCH_DATA), "TrgR": od.ARCH_TRG,
               "Run": RUN, "Parm1": -ARCHIVE_POLL}
    other = dict(archive, TrgR=OTHER_TRG, Run=OTHER_RUN, Rpt=2)
    # Half a second of real time between passes: the scan a row asked for has run before its next pass.
    return {"pace_ms": PACE_MS, "rows": [archive, other, {"Ch": CHANNEL, "Rtu": OMNI, "Typ": 201}] + table_rows(),
            "reports": [{"number": REPORT, "name": "arch_${TIME}_${RTU}.json", "mode": "json", "fields": fields},
                        {"number": 2, "name": "other_${TIME}.json", "mode": "json", "fields": fields},
                        {"number": 3, "name": "table_${TIME}_${RTU}.json", "mode": "json", "fields": fields[:1]}]}


@pytest.fixture(scope="module")
def site():
    s = OmniSite(build_tree(), automation(), {PUMP: list(range(1, 25))})
    try:
        s.start()
        # The rows' own lines (scan record, writes) are at level 5.
        r = s.unit.ask(s.queue(), CMD_SET_DIAG, bytes([5, 0, 0, 0]), MT_CONTROL)
        assert r is not None, s.log()
        s.seen = Seen(s)
    except BaseException:
        print(s.log(20000))
        s.close()
        raise
    yield s
    s.seen.stop()
    stopped, _ = s.close()
    assert stopped, "processes of the unit outlived the stop"


class Seen:
    """Every whole archive report the folder held, in order of arrival: a
    report name has the second in it, so a later record of the same second
    takes the file over."""

    def __init__(self, site):
        self.site, self.data, self.done = site, [], threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        last = {}
        while not self.done.wait(0.02):
            for name in reports(self.site):
                try:
                    with open(self.site.report(name)) as f:
                        text = f.read()
                    doc = json.loads(text)
                except (OSError, ValueError):
                    continue  # being written
                if last.get(name) != text:
                    last[name] = text
                    self.data.append([doc["d%d" % k] for k in range(9)])

    def stop(self):
        self.done.set()
        self.thread.join(2)


def scan_position(site, rtu_address, poll):
    """The 0-based position of (RTU, poll) in the unit's compiled scan table."""
    with open(site.path("/usr/saltrune/config/Channel%02d/SCAN.1.cfg" % CHANNEL), "rb") as f:
        b = f.read()
    at = 4
    (n,) = struct.unpack_from("<I", b, at)
    at += 4 + n
    (n,) = struct.unpack_from("<I", b, at)
    at += 4
    records = [struct.unpack_from("<HH", b, at + k) for k in range(0, n, 12)]
    return records.index((rtu_address, poll)), records


def requests_written(site):
    return site.omni.writes_to(od.ARCH_TRG + 2)


def reports(site, pattern=r"arch_.*\.json"):
    return [n for n in site.reports() if re.fullmatch(pattern, n)]


def wait_reports(site, count, timeout=40):
    """The data of the first count archive reports."""
    ok = wait_until(lambda: len(site.seen.data) >= count, timeout, step=0.1)
    assert ok, (site.seen.data, requests_written(site), site.log())
    return site.seen.data[:count]


def test_the_archive_walk_requests_each_record_scans_it_and_reports_it(site):
    position, table = scan_position(site, OMNI, ARCHIVE_POLL)
    assert position == PUMP_POLLS + ARCHIVE_POLL - 1 and position not in (2, 3), table
    assert site.wait_log("Scan Record Rtu(%d) is Record(%d) RP_Row=1" % (OMNI, position), 30), site.log()
    data = wait_reports(site, 3)
    assert requests_written(site)[:3] == [5, 6, 7], (site.omni.writes, site.log())
    assert data == [od.record(n) for n in (5, 6, 7)]
    # Reqst reached Curr: no further request.
    time.sleep(2)
    assert requests_written(site) == [5, 6, 7]
    assert len(site.seen.data) == 3
    # The idle second row asked for nothing.
    assert not site.omni.writes_to(OTHER_TRG + 2)


def walk_text(site):
    """The record requests ("w") and the reads of the archive poll ("r") in the device's order."""
    seq = []
    for _, unit, fn, addr, _ in list(site.farm.requests):
        if unit != OMNI:
            continue
        if fn in (6, 16) and addr == od.regs_of(od.ARCH_TRG + 2):
            seq.append("w")
        elif fn == 3 and addr == ARCHIVE_READ:
            seq.append("r")
    return "".join(seq)


def test_each_record_takes_the_two_scans_the_row_asks_for(site):
    wait_reports(site, 3)
    time.sleep(1)
    # The start-up scan, then per record its request and two scans (echo, data); idle: none.
    assert re.fullmatch(r"r+wrrwrrwrr", walk_text(site)), walk_text(site)


def test_past_max_the_walk_starts_again_at_record_one(site):
    wait_reports(site, 3)
    site.omni.put(od.ARCH_TRG, 10, 3, 10)
    site.scan()
    data = wait_reports(site, 6)
    assert requests_written(site)[3:6] == [1, 2, 3], site.omni.writes
    assert data[3:] == [od.record(n) for n in (1, 2, 3)]


def file_command(kind, command, run, record):
    b = bytearray(64)
    struct.pack_into("<i", b, 0, kind)
    struct.pack_into("<HH", b, 18, run, record)
    struct.pack_into("<h", b, 24, command)
    return bytes(b)


def test_an_mqtt_file_command_moves_the_archive_walk(site):
    wait_reports(site, 6)
    wait_until(lambda: len(requests_written(site)) >= 6, 10, step=0.2)
    before = len(requests_written(site))
    site.omni.put(od.ARCH_TRG, 400)  # Max; Curr and Reqst stay at 3
    queue = site.path("/tmp/q_file")
    os.makedirs(queue, exist_ok=True)
    name = "20241203120000.0_file~omni~~%d_%d" % (CHANNEL, OMNI)
    with open(os.path.join(queue, name), "wb") as f:
        f.write(file_command(5, 0, RUN, 345))
    assert site.wait_log("Wrote to Ch-%d/Rtu-%d @%d Val=345" % (CHANNEL, OMNI, od.ARCH_TRG + 2), 20), site.log()
    assert wait_until(lambda: requests_written(site)[before:] == [345], 10, step=0.2), site.omni.writes
    assert not os.path.exists(os.path.join(queue, name))
    assert not site.omni.writes_to(OTHER_TRG + 2)
    # The device is beyond the record asked for: the walk goes on from 345.
    site.omni.put(od.ARCH_TRG + 1, 347)
    site.scan()
    ok = wait_until(lambda: requests_written(site)[before:] == [345, 346, 347], 30, step=0.2)
    assert ok, (site.omni.writes, site.log())
    assert wait_reports(site, 8)[6:] == [od.record(346), od.record(347)]


def test_omni_7000_and_6000_rows_write_the_command_of_their_type(site):
    def written():
        return {cmd: site.table.writes_to(cmd) for _, cmd, _, _ in ALARMS + MISC}

    want = {cmd: [code] for _, cmd, _, code in ALARMS + MISC}
    ok = wait_until(lambda: all(want[c] == w[:1] for c, w in written().items()), 30, step=0.2)
    assert ok, ({hex(c): [hex(v) for v in w] for c, w in written().items()}, site.table.writes, site.log())
    # Each alarm row writes its Parm2 into Run before its command.
    log = site.table.writes
    for _, cmd, run, code in ALARMS:
        assert log.index((od.EVT_RUN, run)) < log.index((cmd, code)), log
    # The device took the commands of its own command registers and stepped its markers.
    assert wait_until(lambda: site.table.get(od.EVT_MARK) >= 1 and site.table.get(od.MISC_MARK) >= 1, 10, step=0.2)
