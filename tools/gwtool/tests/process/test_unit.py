"""gwtool on a running unit: the root supervisor, channel 1 with its point
database, scan scheduler and Modbus master, RTU 5 on a pymodbus Modbus/TCP
device, RTU 6 on a pymodbus serial device behind a socat pty, and the
Modbus/TCP slave. Every run must leave no queue of its own behind."""
import json
import os
import re
import signal
import struct
import time

import pytest
import sysv_ipc
from pymodbus.client import ModbusTcpClient

from saltrune_test import gwtool as g
from saltrune_test.harness import ipc_table, queue_key, wait_until

C, R5, R6 = g.CHANNEL, g.TCP_RTU, g.SERIAL_RTU


def ok(r, status=0):
    assert r.status == status, r
    assert not r.queues_left, r
    return r.out


def test_written_point_reads_back_with_and_without_its_tag_name(site):
    assert ok(site.gw(C, R5, "WV_DBM", 40001, "UINT16", 1234)) == ""
    assert ok(site.gw(C, R5, "RC_LIST", 40001)) == "40001, UINT16, 1234, FlowRate\n"
    assert ok(site.gw(C + 100, R5, "RC_LIST", 40001)) == "40001, UINT16, 1234, \n"
    # A name ending in another point's digits answers for its own point only.
    assert ok(site.gw(C, R5, "RC_LIST", 40002, 40004)) == "40002, UINT16, 0, Alarm40001\n40004, UINT16, 0, \n"
    walk = ok(site.gw(C, R5, "RC_ALL"))
    assert "40001,UINT16, 1234, 0x04d2,FlowRate\n" in walk
    assert "40020,UINT16, 0, 0x0000,\n" in walk
    assert ok(site.gw(C + 100, R5, "RC_ALL")).count(",FlowRate") == 0


def test_every_type_round_trips(site):
    forty = "x" * 40
    table = [
        ("BOOLEAN", "1", "1"), ("SINT8", "-5", "-5"), ("UINT8", "200", "200"), ("SINT16", "-2", "-2"),
        ("UINT16", "65535", "65535"), ("SINT32", "-100000", "-100000"), ("UINT32", "4294967295", "4294967295"),
        ("REAL32", "2.5", "2.5"), ("TEXT32", forty, '"%s"' % ("x" * 32)), ("TEXT256", "a b c", '"a b c"'),
        ("REAL64", "1e300", "1E+300"), ("SINT64", "-9000000000", "-9000000000"),
        ("UINT64", "18446744073709551615", "18446744073709551615"),
    ]
    names = {"TEXT32": "TEXT32", "TEXT256": "TEXT256", "SINT64": "LONG64", "UINT64": "LONG64"}
    for type_name, value, shown in table:
        addr = g.TYPE_POINTS[type_name]
        ok(site.gw(C, R5, "WV_DBM", addr, type_name, value))
        tag = "Label" if addr == 108 else ""
        assert ok(site.gw(C, R5, "RC_LIST", addr)) == "%d, %s, %s, %s\n" % (
            addr, names.get(type_name, type_name), shown, tag), type_name
    js = json.loads(ok(site.gw(C, R5, "RJ_LIST", *g.TYPE_POINTS.values())))["d"]
    assert js["r106"] == 4294967295 and js["r110"] == 1e300 and js["r112"] == 18446744073709551615
    assert js["Label"] == "x" * 32


def test_json_listings_parse_with_escaped_names_and_texts(site):
    text = 'say "hi" \\ back'
    ok(site.gw(C, R5, "WV_DBM", 108, "TEXT32", text))
    ok(site.gw(C, R5, "WV_DBM", 40003, "UINT16", 7))
    for args in [("RJ_ALL",), ("RJ_NZ",), ("RJ_LIST", 108, 40003), ("RJ_BLOCK", 40001, 5)]:
        d = json.loads(ok(site.gw(C, R5, *args)))["d"]
        assert d["rtuName"] == g.RTU_NAME, args
        assert d["rtuAddress"] == str(R5)
    d = json.loads(ok(site.gw(C, R5, "RJ_ALL")))["d"]
    assert d["Label"] == text and d['Say"Hi\\'] == "7"
    assert d["End of List"] == "End of List"
    d = json.loads(ok(site.gw(C + 100, R5, "RJ_LIST", 108)))["d"]
    assert d["r108"] == text and d["r99999"] == 0
    nz = json.loads(ok(site.gw(C, R5, "RJ_NZ")))["d"]
    assert "r40004" not in nz and nz["EOL"] == "End_of_List"


def test_summary_and_blocks(site):
    assert ok(site.gw(C, R6, "RC_SUM")) == \
        "\nData Type      Count  Address\n----------     -----  -------  UINT16         100   40001\n"
    ok(site.gw(C, R5, "WM_DBM", 40011, "UINT16", 3, 11, 12, 13))
    assert ok(site.gw(C, R5, "RC_BLOCK", 40011, 4)) == \
        "40011, UINT16, 11, \n40012, UINT16, 12, \n40013, UINT16, 13, \n40014, UINT16, 0, \n"
    summary = ok(site.gw(C, R5, "RC_SUM"))
    assert "  UINT16          20   40001\n" in summary and "  UTF_TEXT         1     300\n" in summary


def test_utf_point_is_read_through_a_segment_of_the_tool(site):
    shm_before = ipc_table("shm")
    assert ok(site.gw(C, R5, "RC_LIST", g.UTF_POINT)) == '%d, UTF_STRING, "", \n' % g.UTF_POINT
    assert '\t"r%d": "",\n' % g.UTF_POINT in ok(site.gw(C, R5, "RJ_ALL"))
    assert ipc_table("shm") == shm_before


def test_refusals_and_their_statuses(site):
    r = site.gw(C, R5, "RC_BLOCK", 40001, 101)
    assert ok(r, 14) == "ERROR: 101 is too many(100)"
    assert ok(site.gw(C, R5, "XYZ"), 99) == "Unknown Command [XYZ]\n"
    assert ok(site.gw(C, R5, "WM_DBM", 40001, "UINT16", 4, 1, 2, 3), 14) == \
        "ERROR: Not correct Number of Parameters 10 versus 11\n"
    assert ok(site.gw(C, R5, "WM_DBM", 40001, "UINT16", 17, *range(17)), 13)
    assert ok(site.gw(C, R5, "WV_DBM", 40001, "UINT17", 1), 11) == "ERROR: Unknown Data Type UINT17\n"
    # The point database refuses a write to an address that is no point.
    assert "ERROR: Value=" in ok(site.gw(C, R5, "WV_DBM", 45000, "UINT16", 1), 23)
    assert ok(site.gw(C, R5, "RC_LIST", *range(40001, 40034)), 10)
    assert ok(site.gw(C, R5, "RC_LIST", 45000), 16) == "ERROR: Value=2 from DBM\n"
    assert ok(site.gw(C, R5, "RC_ALL", "extra"), 10) == "ERROR: Incorrect number of arguments"


def test_device_writes_reach_the_pymodbus_registers(site):
    out = ok(site.gw(C, R5, "WV_DEVICE", 40010, "SINT16", -2))
    assert "Found Protocol(ModbusPoller,Rtu00005)" in out
    assert site.devices.hr(R5, 9, 1) == [0xFFFE]
    ok(site.gw(C, R5, "WM_DEVICE", 40012, "UINT16", 2, 77, 78))
    assert site.devices.hr(R5, 11, 2) == [77, 78]
    assert ok(site.gw(C, 99, "WV_DEVICE", 40010, "UINT16", 1), 13)


def timeouts(site):
    m = re.search(r"\nTimeouts=(\d+)\n", ok(site.gw(C, R5, "DS")))
    return int(m.group(1))


def test_device_status_follows_the_device(site):
    out = ok(site.gw(C, R5, "DS"))
    assert "RTU#=5 Protocol=ModbusPoller Name=%s\n" % g.RTU_NAME in out
    assert "Circuit=CONNECTED" in out
    assert "Circuit Type=TCP/IP  127.0.0.1:%d" % site.device_port in out
    before = timeouts(site)
    name = site.devices.site_of(R5)
    site.devices.stop(name)
    try:
        assert wait_until(lambda: timeouts(site) >= before + 2, 4 * g.SCAN_PERIOD_S + 5), site.log()
    finally:
        site.devices.start(name)
    assert "Circuit=" in ok(site.gw(C, R6, "DS"))


def reads_of(site, addr):
    return sum(1 for r in site.farm().requests if r[2] == 3 and r[3] == addr)


def test_scan_poll_reads_the_record_at_once(site):
    addr = g.POLLED[0] + 5 - 40001  # poll 2's first holding register
    n = reads_of(site, addr)
    # Just after a scheduled read the next one is a scan period away.
    assert wait_until(lambda: reads_of(site, addr) > n, 3 * g.SCAN_PERIOD_S), site.log()
    n = reads_of(site, addr)
    out = ok(site.gw(C, R5, "SP", 2))
    assert "Requested Scan of Table Row=1\n" in out
    assert wait_until(lambda: reads_of(site, addr) > n, g.SCAN_PERIOD_S * 0.6)
    assert "ERROR: Did not find matching RTU=5 Poll=9" in ok(site.gw(C, R5, "SP", 9), 13)


def test_all_devices_listing_makes_no_queue(site, tmp_path):
    r = site.gw(-1, -1, "DS")
    ok(r)
    with open(site.unit.s.path("/tmp/saltrune/ModbusPoller.dtl")) as f:
        lines = f.read().splitlines()
    assert len(lines) == 4, lines
    assert lines[0].endswith("/Channel01/ModbusPoller00005.1.cfg") and lines[2].endswith("ModbusPoller00006.1.cfg")
    # Without a root: still listed, so nothing of the frame ran.
    root = tmp_path / "root"
    os.makedirs(root / "tmp" / "saltrune")
    os.makedirs(root / "usr" / "saltrune")
    os.symlink(site.unit.config_dir, root / "usr" / "saltrune" / "config")
    env = dict(site.tool.env, SALTRUNE_ROOT=str(root))
    r = site.gw(-1, -1, "DS", env=env)
    assert r.status == 0 and "ModbusPoller00006.1.cfg" in r.out, r
    assert (root / "tmp" / "saltrune" / "ModbusPoller.dtl").exists()


def test_a_parent_queue_keyed_by_its_pid_survives_a_child_run(site):
    try:
        q = sysv_ipc.MessageQueue(os.getpid(), sysv_ipc.IPC_CREX)
    except sysv_ipc.ExistentialError:
        pytest.skip("a queue keyed by this pid exists already")
    try:
        ok(site.gw(C, R5, "WM_DBM", 40015, "UINT16", 2, 5, 6))
        assert sysv_ipc.MessageQueue(os.getpid()).id == q.id
    finally:
        q.remove()


def test_slave_statistics_count_the_polls(site):
    client = ModbusTcpClient("127.0.0.1", port=site.slave_port, timeout=2, retries=0)
    try:
        assert client.connect()
        for _ in range(3):
            rr = client.read_holding_registers(0, 4, slave=R6)
            assert not rr.isError(), rr
        out = ok(site.gw("MbTcpSlave00", 1, "SS"))
    finally:
        client.close()
    assert out.startswith("Protocol is MbTcpSlave001 : FileBuffer 0x10001/0x%x/0x3c\n" % site.slave_port), out
    assert "\nVer/Rev=1/1\nNetwork Port=%d\nTime To Live=60\n" % site.slave_port in out
    assert "Slave ID=6\nSource Channel / Rtu=1 / 6\n" in out
    assert "Poll Requests=3\nPoll Replies=3\n" in out
    assert ok(site.gw("NoSuchModule", 1, "SS"), 19) == \
        "ERROR: could not open %s\n" % site.unit.s.path("/usr/saltrune/config/NoSuchModule01.1.cfg")
    assert ok(site.gw("MbTcpSlave00", 1), 10)


def test_silent_point_database_ends_the_read_after_six_seconds(site):
    dbm = site.unit.channel_queue("DBM")
    pid = queue_key(dbm)
    os.kill(pid, signal.SIGSTOP)
    try:
        assert wait_until(lambda: g.stopped(pid), 5)
        r = site.gw(C, R5, "RC_LIST", 40001)
    finally:
        os.kill(pid, signal.SIGCONT)
    assert r.status == 1, r
    assert 5.5 < r.seconds < 9, r
    assert not r.queues_left
    # The late reply went to a queue that is gone; the next run is clean.
    assert ok(site.gw(C, R5, "RC_LIST", 40001)) == "40001, UINT16, 1234, FlowRate\n"
