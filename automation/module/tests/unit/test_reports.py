"""ReportProc in a whole unit over a pymodbus pump: the report forms
(JSON held against the registers, binary, CSV and TXT against golden
files), the file names and the folder they stay in, the generic data row's
trigger modes and actions against the device and the point database, the
identity values of a report name, and the module's control while its
point database is stopped. One unit start carries every row; each row
writes into a template of its own, so the files tell the rows apart."""
import json
import os
import re
import signal
import struct
import time

import crcmod.predefined
import pytest

from saltrune_test.commands import (CMD_GET_CFG_NAME, CMD_GET_DIAG, CMD_MOD_STAT, CMD_SET_DIAG, CMD_TERMINATE,
                                    MT_CONTROL, TERMINATE_MAGIC)
from saltrune_test.harness import Msg, alive, queue_exists, send_to, wait_until, word
from saltrune_test.report_unit import RTU, ReportSite, files, gate_name, own_host_name, unit_address, wait_files
from saltrune_test.unit import build_tree

import pump

HOST = "North Gate 1"
SYSTEM = 42
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
QUOTED, NASTY, MARKER = 6, 7, "m"
QUOTED_NAME, NASTY_NAME = 'Q"uote\\x', "a/../b;id>" + MARKER
PLANTED = ("aaa_19990101T000000.Z000.txt", "old.txt")

# Trigger registers of the generic rows (point addresses) and what they hold.
T7, T8, T7B, T9A, T9B, T10, T8M = 40033, 40034, 40035, 40036, 40037, 40038, 40039
BLOCK, BLOCK_LEN = 40041, 5
# Points nothing polls: a counter, a still trigger, the signature and its second value.
P_COUNT, P_STILL, P_SIG = 40101, 40102, 40103


def reg(addr):
    return addr - pump.FIRST


REGS = list(pump.REGS)
REGS[reg(T7)], REGS[reg(T8)], REGS[reg(T7B)] = 7, 8, 7
REGS[reg(T9A)], REGS[reg(T9B)] = 5, 3
REGS[reg(T10)], REGS[reg(T8M)] = 10, 7
REGS[reg(BLOCK):reg(BLOCK) + BLOCK_LEN] = [1, 2, 3, 4, 5]

# (case, row fields beyond Ch/Rtu/Typ, reports on every pass, just once, or never)
GENERIC = [
    ("m0", {"Mod": 0, "TrgR": T7, "TrVal": T8}, "each"),
    ("m1", {"Mod": 1, "TrgR": T7, "TrVal": T7B}, "each"),
    ("m1no", {"Mod": 1, "TrgR": T7, "TrVal": T8}, "never"),
    ("m2", {"Mod": 2, "TrgR": T7, "TrVal": T7B}, "each"),
    ("m3no", {"Mod": 3, "TrgR": T8, "TrVal": T7}, "never"),
    ("m4no", {"Mod": 4, "TrgR": T7, "TrVal": 7}, "never"),
    ("m5", {"Mod": 5, "TrgR": T7, "TrVal": 7}, "each"),
    ("m6no", {"Mod": 6, "TrgR": T7, "TrVal": 8}, "never"),
    ("m7", {"Mod": 7, "TrgR": T7, "TrVal": 7}, "each"),
    ("m8", {"Mod": 8, "TrgR": T8M}, "once"),
    ("m9", {"Mod": 9, "TrgR": T9A}, "once"),
    ("m16", {"Mod": 16, "TrVal": 1}, "period"),
    ("m17", {"Mod": 17, "TrVal": 1}, "once"),
    ("m18", {"Mod": 18, "TrVal": 1}, "once"),
    ("m13", {"Mod": 13, "TrgR": T7, "TrVal": 7}, "never"),
    ("m99", {"Mod": 99, "TrgR": T7, "TrVal": 7}, "never"),
    ("m30", {"Mod": 30, "Data": BLOCK, "Parm2": BLOCK_LEN, "TrgR": P_SIG}, "once"),
    ("adj0", {"Mod": 5, "TrgR": T10, "TrVal": 10, "Adj": 0, "TWrp": 10, "Parm1": 1}, "once"),
    ("adj3", {"Mod": 4, "TrgR": P_COUNT, "TrVal": 999, "Adj": 3, "TWrp": 10, "Parm1": 1}, "each"),
    ("adj150", {"Mod": 5, "TrgR": P_STILL, "TrVal": 0, "Adj": 150}, "each"),
]
GENERIC_FIRST = 20  # report number of the first case

FORMS = [  # (report number, template, mode, RTU)
    (1, "${GATE}_${RTU}_${TIME}.json", "json", RTU),
    (2, "forms.bin", "binary", RTU),
    (3, "forms.csv", "csv", RTU),
    (4, "forms.txt", "txt", RTU),
]


def row(rpt, rtu=RTU, **more):
    r = {"Ch": 1, "Rtu": rtu, "Typ": 51, "Rpt": rpt, "Data": pump.FIRST, "Mod": 10, "Adj": 150}
    r.update(more)
    return r


def report(number, name, mode, fields=(), archives=1000, **more):
    return dict({"number": number, "name": name, "mode": mode, "publisher": "NONE", "archives": archives,
                 "fields": list(fields)}, **more)


def automation():
    one = [pump.field("u", 2, "UINT")]
    rows = [row(n) for n, _, _, _ in FORMS]
    reports = [report(n, name, mode, pump.FIELDS) for n, name, mode, _ in FORMS]
    rows += [row(5), row(6, rtu=QUOTED), row(7, rtu=NASTY), row(8), row(9), row(9, Ch=16)]
    reports += [report(5, "empty.json", "json"),
                report(6, "${RTU}.json", "json", one),
                report(7, "${TIME}_${RTU}.csv", "csv", one, archives=3),
                report(8, "arch_${TIME}.txt", "txt", one, archives=3),
                report(9, "id_${GATE}_${GATE###}_${SERIAL}_${ETH0}.txt", "txt", one)]
    for k, (case, fields, _) in enumerate(GENERIC):
        rows.append(row(GENERIC_FIRST + k, **fields))
        reports.append(report(GENERIC_FIRST + k, "g%s_${TIME}.txt" % case, "txt", one))
    return {"pace_ms": 1000, "group": "GRP", "rows": rows, "reports": reports}


@pytest.fixture(scope="module")
def site():
    build = build_tree()
    own_host_name(HOST)
    extra = {RTU: [{"type": "UINT16", "count": 2, "at": P_COUNT}, {"type": "UINT32", "count": 2, "at": P_SIG}]}
    s = ReportSite(build, automation(), {RTU: REGS, QUOTED: REGS, NASTY: REGS}, system=(SYSTEM, "PLANT NORTH"),
                   names={QUOTED: QUOTED_NAME, NASTY: NASTY_NAME}, extra_points=extra)
    folder = s.path("/tmp/saltrune/Reports")
    os.makedirs(folder, exist_ok=True)
    for name in PLANTED:
        with open(os.path.join(folder, name), "w") as f:
            f.write("kept\n")
    try:
        s.start()
    except BaseException:
        print(s.log())
        s.close()
        raise
    yield s
    stopped, (queues, sems) = s.close()
    assert stopped, "processes of the unit outlived the stop"


def read(site, name, mode="r"):
    with open(site.report(name), mode) as f:
        return f.read()


TIME = r"\d{8}T\d{6}\.Z000"


JSON = r".*_PUMP1_%s\.json" % TIME


def g(case):
    return r"g%s_%s\.txt" % (case, TIME)


# ------------------------------------------------------------ forms

def test_json_report_parses_and_holds_the_register_values(site):
    gate = gate_name(HOST)
    names = wait_files(site, r"%s_PUMP1_%s\.json" % (re.escape(gate), TIME), 3)
    want = pump.json_oracle(REGS)
    for name in names[-3:-1]:  # the newest may be being written
        text = read(site, name)
        doc = json.loads(text)
        assert doc.pop("gwName") == gate and doc.pop("devName") == "PUMP1", text
        assert doc == want, (name, text)
        assert "nopoint" not in text
    # One file per pass: every name has a time of its own.
    assert len(set(names)) == len(names)


def test_binary_csv_and_txt_equal_their_golden_files(site):
    for name, mode in (("forms.bin", "rb"), ("forms.csv", "rb"), ("forms.txt", "rb")):
        assert wait_until(lambda: os.path.exists(site.report(name)), 40, step=0.2), (name, site.log())
        with open(os.path.join(GOLDEN, name), "rb") as f:
            golden = f.read()
        # A report being written is shorter; the next pass writes it whole again.
        ok = wait_until(lambda: read(site, name, mode) == golden, 15, step=0.2)
        assert ok, (name, read(site, name, mode), golden)


def test_a_report_without_fields_and_an_rtu_name_with_quote_and_backslash_parse(site):
    assert wait_until(lambda: os.path.exists(site.report("empty.json")), 40, step=0.2), site.log()
    assert wait_until(lambda: read(site, "empty.json").endswith("\n}\n"), 10, step=0.2)
    doc = json.loads(read(site, "empty.json"))
    assert doc == {"gwName": gate_name(HOST), "devName": "PUMP1"}
    name = QUOTED_NAME + ".json"
    assert wait_until(lambda: os.path.exists(site.report(name)), 40, step=0.2), (files(site, ".*json"), site.log())
    assert wait_until(lambda: read(site, name).endswith("\n}\n"), 10, step=0.2)
    doc = json.loads(read(site, name))
    assert doc["devName"] == QUOTED_NAME and doc["u"] == REGS[2]


def test_archives_stay_at_their_limit_and_leave_other_files_alone(site):
    pattern = r"arch_%s\.txt" % TIME
    wait_files(site, pattern, 3)
    seen = []
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:  # some passes past the limit
        seen.append(len(files(site, pattern)))
        time.sleep(0.3)
    assert max(seen) <= 4 and min(seen[len(seen) // 2:]) >= 3, seen
    for name in PLANTED:
        assert read(site, name) == "kept\n", name
    # The JSON row's files (another report in the same folder) are not limited.
    assert len(files(site, JSON)) > 4


def test_an_rtu_name_with_shell_text_stays_a_file_name_in_the_folder(site):
    safe = NASTY_NAME.replace("/", "~")
    pattern = r"%s_%s\.csv" % (TIME, re.escape(safe))
    wait_files(site, pattern, 4)
    assert len(files(site, pattern)) <= 4
    made = []
    for top, dirs, names in os.walk(site.unit.root):
        made += [os.path.join(top, n) for n in names + dirs if n == MARKER or ";id>" in n]
    folder = site.path("/tmp/saltrune/Reports")
    assert all(os.path.dirname(p) == folder for p in made), made
    assert not [p for p in made if os.path.basename(p) == MARKER], made
    assert read(site, files(site, pattern)[-2], "rb") == b"u\n\r%d\n\r" % REGS[2]


# ------------------------------------------------------------ identity

def test_identity_values_in_a_report_name_and_the_row_on_channel_16(site):
    address = unit_address()
    name = "id_%s_%03d_%s_%s.txt" % (gate_name(HOST), SYSTEM, "SN-77", address)
    assert wait_until(lambda: os.path.exists(site.report(name)), 40, step=0.2), \
        (name, files(site, "id_.*"), site.log())
    if address == "000.000.000.000":
        assert site.wait_log("No address on eth0, eth1 or ppp0: _sEth0=000.000.000.000", 1), site.log()
    assert site.wait_log("ERROR: Could not use Chan=16 Rtu=%d Type=51" % RTU, 1), site.log()


# ------------------------------------------------------------ the generic row

def crc_signature(values):
    """The block signature: the Modbus CRC of the value bytes (four per
    point, least significant first) in the low half, of the same bytes
    reversed in the high half."""
    crc = crcmod.predefined.mkCrcFun("modbus")
    data = b"".join(struct.pack("<I", v) for v in values)
    return crc(data[::-1]) << 16 | crc(data)


def point(site, addr):
    r = site.unit.points(RTU, addr, 1)
    assert r is not None, (addr, site.log())
    return r[0][0]


def test_generic_modes_report_as_their_conditions_say(site):
    each = [c for c, _, how in GENERIC if how == "each"]
    for case in each:
        wait_files(site, g(case), 3)
    counts = {c: len(files(site, g(c))) for c, _, _ in GENERIC}
    for case, _, how in GENERIC:
        if how == "never":
            assert counts[case] == 0, (case, counts)
        if how == "once":
            assert counts[case] == 1, (case, counts, site.log())


def test_change_triggers_report_once_per_change(site):
    wait_files(site, g("m8"), 1)
    wait_files(site, g("m9"), 1)
    # The second value changes with the trigger: the XOR stays, no report.
    site.devices.set_hr(RTU, reg(T9A), [6, 0])
    site.devices.set_hr(RTU, reg(T8M), [9])
    wait_files(site, g("m8"), 2)
    assert len(files(site, g("m9"))) == 1
    site.devices.set_hr(RTU, reg(T9A), [7])
    wait_files(site, g("m9"), 2)
    assert len(files(site, g("m8"))) == 2


def test_block_signature_reports_each_change_and_lands_in_the_trigger_point(site):
    wait_files(site, g("m30"), 1)
    values = REGS[reg(BLOCK):reg(BLOCK) + BLOCK_LEN]
    assert wait_until(lambda: point(site, P_SIG) == crc_signature(values), 15, step=0.2), \
        (hex(point(site, P_SIG)), hex(crc_signature(values)), site.log())
    time.sleep(3)
    assert len(files(site, g("m30"))) == 1
    values[2] = 6
    site.devices.set_hr(RTU, reg(BLOCK), values)
    wait_files(site, g("m30"), 2)
    assert wait_until(lambda: point(site, P_SIG) == crc_signature(values), 15, step=0.2), \
        (hex(point(site, P_SIG)), hex(crc_signature(values)))
    time.sleep(3)
    assert len(files(site, g("m30"))) == 2


def test_actions_write_the_device_the_point_or_nothing(site):
    # Adj 0 at its limit: the counter restarts at Parm1, in the device and the point.
    wait_files(site, g("adj0"), 1)
    assert wait_until(lambda: site.devices.hr(RTU, reg(T10), 1) == [1], 10, step=0.2), site.devices.hr(RTU, reg(T10), 1)
    assert wait_until(lambda: point(site, T10) == 1, 10, step=0.2)
    # Adj 3 counts in the point only: the device register stays as it was.
    wait_files(site, g("adj3"), 3)
    assert wait_until(lambda: point(site, P_COUNT) >= 2, 10, step=0.2), point(site, P_COUNT)
    assert site.devices.hr(RTU, reg(P_COUNT), 1) == [0]
    # Adj 150 reports and writes nothing.
    wait_files(site, g("adj150"), 3)
    assert point(site, P_STILL) == 0 and site.devices.hr(RTU, reg(P_STILL), 1) == [0]


def test_period_modes_report_at_start_and_then_after_their_period(site):
    wait_files(site, g("m16"), 1)
    # One minute on the module's clock.
    wait_files(site, g("m16"), 2, timeout=60 / site.speed + 20)
    minutes = (time.monotonic() - site.started) * site.speed / 60
    assert len(files(site, g("m16"))) <= minutes + 1.5, (minutes, files(site, g("m16")))
    assert len(files(site, g("m17"))) == 1 and len(files(site, g("m18"))) == 1


# ------------------------------------------------------------ control

def ask(site, cmd, payload=b""):
    q = site.queue()
    assert q is not None, site.log()
    return site.unit.ask(q, cmd, payload, MT_CONTROL)


def publishing(site, row_no):
    return [l for l in site.log_lines() if "Publishing " in l and re.search(r"Row=%d\b" % row_no, l)]


def test_diagnostics_of_one_row(site):
    r = ask(site, CMD_GET_DIAG)
    assert r is not None and r.word() & (1 << 31), r
    before = len(site.log_lines())
    r = ask(site, CMD_SET_DIAG, bytes([5, 2, 2, 0]))
    assert r is not None and not r.refused
    assert wait_until(lambda: len(publishing(site, 2)) >= 2, 30, step=0.2), site.log()
    lines = site.log_lines()[before:]
    assert not [l for l in lines if "Publishing " in l and re.search(r"Row=1\b", l)], lines[-40:]
    r = ask(site, CMD_GET_DIAG)
    assert r.word() & 0xFFFF == 5 and r.word() & (1 << 30) and not r.word() & (1 << 31)
    ask(site, CMD_SET_DIAG, bytes([4, 3, 2, 0]))


def test_a_stopped_point_database_leaves_the_module_answering(site):
    r = ask(site, CMD_GET_CFG_NAME)
    assert r is not None and r.text() == "ReportProcess"
    dbm = site.pid("BasicPointDatabase")
    os.kill(dbm, signal.SIGSTOP)
    try:
        stopped_at = time.monotonic()
        while time.monotonic() - stopped_at < 4:
            r = ask(site, CMD_MOD_STAT)
            assert r is not None and not r.refused and r.word() == 0, site.log()
            time.sleep(0.5)
        count = len(files(site, JSON))
    finally:
        os.kill(dbm, signal.SIGCONT)
    wait_files(site, JSON, count + 2)


def test_terminate_needs_its_guard(site):
    qid = site.queue()
    pid = site.pid("ReportProc")
    r = ask(site, CMD_TERMINATE, word(0x1234))
    assert r is not None and r.refused and r.word() == -99
    assert site.wait_log("BAD Magic Number 0x1234", 3), site.log()
    time.sleep(0.5)
    assert alive(pid)
    t0 = time.monotonic()
    send_to(qid, Msg(MT_CONTROL, CMD_TERMINATE, site.unit.s.parent.id, struct.pack("<I", TERMINATE_MAGIC)))
    assert wait_until(lambda: not alive(pid), 6, step=0.05), site.log()
    assert time.monotonic() - t0 < 6
    assert site.wait_log("Exiting", 2), site.log()
    assert not queue_exists(qid)
    assert site.unit.s.parent.recv(MT_CONTROL, 0.5) is None  # no answer to the right guard
